// SPDX-License-Identifier: MIT
#include "platform/drives/folder_host.h"

#include <algorithm>
#include <cerrno>

#include "platform/runtime/failure_note.h"

namespace dos::folder {

std::uint32_t PackHostTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return PackTime(DateTime{});
  if (tm.tm_year > 207) return PackTime(DateTime{2107, 12, 31, 23, 59, 58});
  DateTime d;
  d.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  d.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  d.day = static_cast<std::uint16_t>(tm.tm_mday);
  d.hour = static_cast<std::uint16_t>(tm.tm_hour);
  d.minute = static_cast<std::uint16_t>(tm.tm_min);
  d.second = static_cast<std::uint16_t>(std::min(tm.tm_sec, 59));
  return PackTime(d);
}

Error FromErrno(int e, Error notFound) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return notFound;
    case EROFS: return err::WriteProtected;
    case EMFILE:
    case ENFILE: return err::TooManyOpenFiles;
    default: return err::AccessDenied;
  }
}

void NoteFdError(hostfs::HostFs& fs, int fd, int errnoValue) { host::NoteHostError(FdPath(fs, fd).View(), errnoValue); }

}  // namespace dos::folder
