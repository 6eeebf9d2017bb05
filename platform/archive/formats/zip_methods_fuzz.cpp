// SPDX-License-Identifier: MIT
// Fuzz target for the old ZIP methods: the first input byte picks the method
// (1-6 or 9) and the general-purpose flags (implode's window and literal
// tree), the next two the stated size; the rest is the packed data. The
// target decodes it into a sink that checks the stated size is never
// passed. Any crash, hang or sanitizer report is a fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/archive/formats/archive_formats.h"

namespace {

class CountingSink final : public archive_formats::Sink {
 public:
  explicit CountingSink(std::uint64_t cap) : cap_(cap) {}
  bool Write(const std::uint8_t*, std::size_t count) override {
    total_ += count;
    if (total_ > cap_) std::abort();  // past the stated size
    return true;
  }

 private:
  std::uint64_t cap_, total_ = 0;
};

constexpr unsigned kMethods[] = {1, 2, 3, 4, 5, 6, 9, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned method = kMethods[data[0] & 7];
  const auto flags = static_cast<std::uint16_t>(data[0] >> 2 & 0x06);
  const std::uint64_t stated = static_cast<std::uint64_t>(data[1]) | static_cast<std::uint64_t>(data[2]) << 8;
  const int fd = memfd_create("zip_methods_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 3 && write(fd, data + 3, size - 3) != static_cast<ssize_t>(size - 3)) {
    close(fd);
    return 0;
  }
  CountingSink sink(stated);
  std::string reason;
  archive_formats::DecodeZipMember(fd, 0, size - 3, method, flags, stated, sink, reason);
  close(fd);
  return 0;
}
