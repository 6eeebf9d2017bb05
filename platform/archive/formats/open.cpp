// SPDX-License-Identifier: MIT
// The one place that names every DOS-era format the project reads: each
// reader bids on the file's contents in turn, the first that takes it wins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archive/formats/readers.h"

namespace archive_formats {

const char* FormatName(Format format) {
  switch (format) {
    case Format::Arj: return "arj";
    case Format::Arc: return "arc";
    case Format::Zoo: return "zoo";
    case Format::Lzh: return "lzh";
  }
  return "arj";
}

std::unique_ptr<Archive> Open(const std::string& hostPath, std::string& reason) {
  reason.clear();
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  using Opener = std::unique_ptr<Archive> (*)(int, std::uint64_t, std::string&);
  for (Opener open : {OpenArj, OpenArc, OpenZoo, OpenLzh}) {
    if (auto archive = open(fd, size, reason)) return archive;
    if (!reason.empty()) break;
  }
  ::close(fd);
  return nullptr;
}

}  // namespace archive_formats
