// SPDX-License-Identifier: MIT
#pragma once
// What the parts of the folder drive share about the host: DOS sizes and
// times of host files, the DOS error of a host errno, host paths built on
// the stack. Internal to the folder drive (folder_drive.cpp and the listing
// cache, attribute store and file access beside it).

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/drives/dos_types.h"
#include "platform/drives/host_fs.h"

namespace dos::folder {

/// The largest size DOS can tell (2 GiB - 1): larger host files show as this.
constexpr std::uint32_t MaxDosFileSize = 0x7FFFFFFF;

/// A host modification time as a packed DOS date and time, clamped to the
/// years DOS can show (1980-2107).
std::uint32_t PackHostTime(std::time_t t);

inline std::uint32_t DosSize(off_t size) {
  return size > static_cast<off_t>(MaxDosFileSize) ? MaxDosFileSize : static_cast<std::uint32_t>(size);
}

/// The DOS error of a failed host call: a missing name is notFound
/// (err::FileNotFound or err::PathNotFound as the caller looks), EROFS
/// err::WriteProtected, EMFILE/ENFILE err::TooManyOpenFiles, everything
/// else err::AccessDenied.
Error FromErrno(int e, Error notFound);

/// A host path built on the stack: folder, "/", name.
struct HostPath {
  char text[PATH_MAX];
  bool Set(std::string_view dir, std::string_view name) {
    if (dir.size() + 1 + name.size() >= sizeof text) return false;
    std::memcpy(text, dir.data(), dir.size());
    text[dir.size()] = '/';
    std::memcpy(text + dir.size() + 1, name.data(), name.size());
    text[dir.size() + 1 + name.size()] = '\0';
    return true;
  }
  const char* CStr() const { return text; }
};

/// The host path of an open descriptor, for a failure note: an open file
/// keeps no name of its own, so opening allocates nothing.
struct FdPath {
  char text[PATH_MAX];
  std::size_t length = 0;
  FdPath(hostfs::HostFs& fs, int fd) : length(fs.PathOf(fd, text, sizeof text)) {}
  std::string_view View() const { return {text, length}; }
};

/// Notes a failed call on a descriptor under the descriptor's host path.
void NoteFdError(hostfs::HostFs& fs, int fd, int errnoValue);

}  // namespace dos::folder
