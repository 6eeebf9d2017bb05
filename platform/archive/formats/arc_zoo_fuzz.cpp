// SPDX-License-Identifier: MIT
// Fuzz target: any bytes as an ARC/PAK or ZOO file (through the dispatcher,
// so the other readers bid too): list it, then extract every member into a
// sink that drops the bytes, under a limit of 1 MiB.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archive/formats/archive_formats.h"

namespace {

class DropSink final : public archive_formats::Sink {
 public:
  bool Write(const std::uint8_t*, std::size_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("arc_zoo_fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::string reason;
  auto archive = archive_formats::Open("/proc/self/fd/" + std::to_string(fd), reason);
  if (archive == nullptr) return 0;
  archive->Complete(reason);
  DropSink sink;
  for (std::size_t k = 0; k < archive->Members().size(); ++k) archive->Extract(k, 1 << 20, sink, reason);
  return 0;
}
