// SPDX-License-Identifier: MIT
// Fuzz target for the ARJ reader: the input bytes are an archive file (a
// memory file, so the reader's preads see them). The target opens it, reads
// the listing's state and extracts every member under a 1 MiB limit into a
// sink that counts. Any crash, hang or sanitizer report is a fault, as is a
// member that decodes to more bytes than it states.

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
  bool Write(const std::uint8_t*, std::size_t count) override {
    written += count;
    return true;
  }
  std::uint64_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("arj_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  std::string reason;
  auto archive = archive_formats::OpenArj(fd, size, reason);
  if (!archive) {
    ::close(fd);
    return 0;
  }
  archive->Complete(reason);
  for (std::size_t k = 0; k < archive->Members().size(); ++k) {
    CountingSink sink;
    const bool ok = archive->Extract(k, 1u << 20, sink, reason);
    if (sink.written > archive->Members()[k].size) std::abort();
    if (!ok && reason.empty()) std::abort();
  }
  return 0;
}
