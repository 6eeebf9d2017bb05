// SPDX-License-Identifier: MIT
// The one place that names the kit's reader of each DOS-era kind of the
// kinds table (the rows whose reader is kinds::Reader::DosEra). The archive
// drive and the collection open a file as the kind the table tells
// (OpenAs); Open, for a file whose kind is not known, lets each reader bid
// on the contents in the list's order, the first that takes it wins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archive/formats/readers.h"

namespace archive_formats {
namespace {

using Opener = std::unique_ptr<Archive> (*)(int, std::uint64_t, std::string&);

struct ReaderRow {
  kinds::Kind kind;
  Opener open;
};
constexpr ReaderRow kReaders[] = {
    {kinds::Kind::Arj, OpenArj},
    {kinds::Kind::Arc, OpenArc},
    {kinds::Kind::Zoo, OpenZoo},
    {kinds::Kind::Lzh, OpenLzh},
};

/// Opens hostPath and hands it to each reader of kind (every reader for
/// kinds::Kind::Unknown) in turn.
std::unique_ptr<Archive> OpenWith(const std::string& hostPath, kinds::Kind kind, std::string& reason) {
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
  for (const ReaderRow& row : kReaders) {
    if (kind != kinds::Kind::Unknown && row.kind != kind) continue;
    if (auto archive = row.open(fd, size, reason)) return archive;
    if (!reason.empty()) break;
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

const char* FormatName(Format format) {
  switch (format) {
    case Format::Arj: return "arj";
    case Format::Arc: return "arc";
    case Format::Zoo: return "zoo";
    case Format::Lzh: return "lzh";
  }
  return "arj";
}

bool ReadsKind(kinds::Kind kind) {
  for (const ReaderRow& row : kReaders)
    if (row.kind == kind) return true;
  return false;
}

std::unique_ptr<Archive> Open(const std::string& hostPath, std::string& reason) {
  return OpenWith(hostPath, kinds::Kind::Unknown, reason);
}

std::unique_ptr<Archive> OpenAs(kinds::Kind kind, const std::string& hostPath, std::string& reason) {
  reason.clear();
  if (kind == kinds::Kind::Unknown || !ReadsKind(kind)) return nullptr;
  return OpenWith(hostPath, kind, reason);
}

}  // namespace archive_formats
