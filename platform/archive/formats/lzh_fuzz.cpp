// SPDX-License-Identifier: MIT
// Fuzz target for the LZH reader: the input bytes are a host file. The
// target opens it with the LZH reader alone, lists it and extracts every
// member within a 1 MiB limit into a sink that checks the stated size is
// never passed. Any crash,
// hang or sanitizer report is a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/archive/formats/readers.h"

namespace {

class CountingSink final : public archive_formats::Sink {
 public:
  explicit CountingSink(std::uint64_t cap) : cap_(cap) {}
  bool Write(const std::uint8_t* data, std::size_t count) override {
    for (std::size_t k = 0; k < count; k += 4096) sum_ += data[k];  // touch the bytes
    total_ += count;
    if (total_ > cap_) std::abort();  // past the stated size
    return true;
  }

 private:
  std::uint64_t cap_, total_ = 0;
  unsigned sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("lzh_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::string reason;
  auto archive = archive_formats::OpenLzh(fd, size, reason);  // owns fd when it returns one
  if (!archive) {
    close(fd);
    return 0;
  }
  archive->Complete(reason);
  for (std::size_t k = 0; k < archive->Members().size(); ++k) {
    CountingSink sink(archive->Members()[k].size);
    archive->Extract(k, 1u << 20, sink, reason);
  }
  return 0;
}
