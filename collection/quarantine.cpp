// SPDX-License-Identifier: MIT
#include "collection/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "collection/members.h"
#include "collection/progress.h"
#include "platform/drives/drive.h"
#include "platform/drives/host_fs.h"
#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

// Names tried in the folder before a file is given up as unplaceable.
constexpr unsigned MostAttempts = 1000;

std::int64_t NanosecondsOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

std::string RealPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The host file that holds an item: the outermost archive of a member.
std::string OuterFileOf(const std::string& itemName) {
  const std::size_t member = itemName.find(MemberSeparator);
  return member == std::string::npos ? itemName : itemName.substr(0, member);
}

void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
    return;
  }
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The record of a file from its stat and birth time, in a folder whose own
// stat is given.
HostFileRecord RecordOf(const struct stat& st, std::uint64_t birth, const struct stat& folder) {
  HostFileRecord record;
  record.identity.device = static_cast<std::uint64_t>(st.st_dev);
  record.identity.file = static_cast<std::uint64_t>(st.st_ino);
  record.identity.folderDevice = static_cast<std::uint64_t>(folder.st_dev);
  record.identity.folder = static_cast<std::uint64_t>(folder.st_ino);
  record.identity.birth = birth;
  record.size = static_cast<std::uint64_t>(st.st_size);
  record.mtimeNs = NanosecondsOf(st.st_mtim);
  return record;
}

// The file at name in an open folder as it is now; false (errno) when it
// cannot be looked at or is no regular file (a link is not followed).
bool RecordAt(int folderFd, const std::string& name, HostFileRecord& record) {
  struct stat folder {};
  struct stat st {};
  if (::fstat(folderFd, &folder) != 0 || ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  record = RecordOf(st, dos::hostfs::Posix().BirthAt(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW), folder);
  return true;
}

// The same of an open file, in the folder it was opened in.
bool RecordOfOpen(int fd, int folderFd, HostFileRecord& record) {
  struct stat folder {};
  struct stat st {};
  if (::fstat(folderFd, &folder) != 0 || ::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  record = RecordOf(st, dos::hostfs::Posix().BirthAt(fd, "", AT_EMPTY_PATH), folder);
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether a host file lies where its item's finds lie: a folder's loose
// files directly in it (a report naming any other file, from a scanner gone
// wrong, is refused), an image's or archive's finds in its outermost file.
bool InItem(const ItemResult& result, const std::string& named) {
  if (result.kind != Kind::Folder) return named == OuterFileOf(result.item);
  const std::size_t slash = named.rfind('/');
  return slash != std::string::npos && named.compare(0, slash, result.item) == 0 && slash == result.item.size();
}

// Copies the whole of in (from its start) to out, then syncs out; keeps
// the modification time, so the copy says when its original was changed.
// A file written to while it is copied fails (EAGAIN): the copy is not
// the file that was scanned.
bool CopyContents(int in, int out, const struct timespec& mtime) {
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    at += n;
  }
  struct stat after {};
  if (::fstat(in, &after) != 0) return false;
  if (after.st_mtim.tv_sec != mtime.tv_sec || after.st_mtim.tv_nsec != mtime.tv_nsec) {
    errno = EAGAIN;
    return false;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ::futimens(out, times);
  return ::fsync(out) == 0;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Makes a copy of in in the quarantine folder under the first free name
// for name: an unnamed file linked in once it is whole and synced; where
// the file system makes no unnamed files, a new name made exclusively
// (removed again when the copy fails).
bool CopyInto(int folderFd, int in, const struct timespec& mtime, const std::string& name, std::string& candidate) {
  const Fd unnamed(::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (unnamed.fd >= 0) {
    if (!CopyContents(in, unnamed.fd, mtime)) return false;
    const std::string path = "/proc/self/fd/" + std::to_string(unnamed.fd);
    for (unsigned attempt = 0; attempt < MostAttempts; ++attempt) {
      candidate = QuarantineName(name, attempt);
      if (::linkat(AT_FDCWD, path.c_str(), folderFd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return ::fsync(folderFd) == 0;
      if (errno != EEXIST) return false;
    }
    return false;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  for (unsigned attempt = 0; attempt < MostAttempts; ++attempt) {
    candidate = QuarantineName(name, attempt);
    const Fd out(::openat(folderFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0 && errno == EEXIST) continue;
    if (out.fd < 0) return false;
    if (CopyContents(in, out.fd, mtime) && ::fsync(folderFd) == 0) return true;
    const int reason = errno;
    ::unlinkat(folderFd, candidate.c_str(), 0);
    errno = reason;
    return false;
  }
  return false;
}

// Moves name without ever replacing a name in the folder: renameat2 where
// the file system has it, else a new link and the old one removed. errno
// EXDEV: another file system.
bool MoveInto(int fromFd, const std::string& name, int folderFd, std::string& candidate) {
  bool linkInstead = false;
  for (unsigned attempt = 0; attempt < MostAttempts; ++attempt) {
    candidate = QuarantineName(name, attempt);
    if (!linkInstead && ::renameat2(fromFd, name.c_str(), folderFd, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (!linkInstead && errno == EINVAL) linkInstead = true;
    if (linkInstead) {
      if (::linkat(fromFd, name.c_str(), folderFd, candidate.c_str(), 0) == 0) {
        if (::unlinkat(fromFd, name.c_str(), 0) == 0) return true;
        const int reason = errno;
        ::unlinkat(folderFd, candidate.c_str(), 0);
        errno = reason;
        return false;
      }
      if (errno == EPERM) errno = EXDEV;  // a file system without hard links: copied instead
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

bool RecordHostFile(const std::string& path, HostFileRecord& record) {
  std::string folder, name;
  SplitPath(path, folder, name);
  const Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir.fd >= 0 && RecordAt(dir.fd, name, record);
}

bool SameHostFile(const HostFileRecord& a, const HostFileRecord& b) {
  return dos::SameFile(a.identity, b.identity) && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

std::string QuarantineName(const std::string& baseName, unsigned attempt) {
  if (attempt == 0) return baseName;
  const std::string suffix = "." + std::to_string(attempt);
  std::string base = baseName;
  if (base.size() + suffix.size() > NAME_MAX) {
    base.resize(NAME_MAX - suffix.size());
    // Never half a UTF-8 sequence: back to the start of the one cut.
    while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
    if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xC0) base.pop_back();
  }
  return base + suffix;
}

Quarantine::~Quarantine() {
  if (folderFd_ >= 0) ::close(folderFd_);
}

bool Quarantine::Open(QuarantineMode mode, const std::string& folder, std::string& error) {
  mode_ = mode;
  folder_ = folder;
  if (mode == QuarantineMode::None) return true;
  const char* option = mode == QuarantineMode::Move ? "--move-to" : "--copy-to";
  folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Refused before the scan: a run of hours must not end with every move
  // failing.
  if (folderFd_ < 0 || ::faccessat(folderFd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    error = std::string(option) + " " + folder + ": " + std::strerror(errno);
    return false;
  }
  const std::string real = RealPathOf(folder);
  if (!real.empty()) folder_ = real;
  return true;
}

void Quarantine::Prepare(const std::vector<Item>& items) {
  if (mode_ == QuarantineMode::None) return;
  auto note = [this](const std::string& path, std::size_t index) {
    auto found = files_.find(path);
    if (found == files_.end()) {
      HostFileRecord record;
      if (!RecordHostFile(path, record)) return;
      found = files_.emplace(path, record).first;
    }
    found->second.lastUser = std::max(found->second.lastUser, index);
  };
  for (std::size_t index = 0; index < items.size(); ++index) {
    const Item& item = items[index];
    if (!item.walkError.empty()) continue;
    // Only a file reached by its own name: one behind a link may lie
    // anywhere, outside the paths walked too.
    const std::string real = RealOf(OuterFileOf(item.name));
    if (real.empty() || real != OuterFileOf(item.name)) continue;
    if (item.kind != Kind::Folder) {
      note(real, index);
      continue;
    }
    // A folder's loose files, links left out: a link's file is recorded
    // where it lies, when that is in the walk.
    DIR* dir = ::opendir(real.c_str());
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        note(Joined(real, entry->d_name), index);
    }
    ::closedir(dir);
  }
}

std::string Quarantine::RealOf(const std::string& path) const {
  // Once looked up, a name keeps its real path: after a move the file is
  // no longer there to be looked up, and later items of it still ask.
  const auto known = real_.find(path);
  if (known != real_.end()) return known->second;
  std::string real = RealPathOf(path);
  if (!real.empty()) real_.emplace(path, real);
  return real;
}

std::vector<std::string> Quarantine::HostFilesOf(const ItemResult& result) const {
  std::vector<std::string> files;
  for (const FindRecord& find : result.finds) files.push_back(HostFileOf(result, find));
  return files;
}

std::string Quarantine::HostFileOf(const ItemResult& result, const FindRecord& find) const {
  // The records are kept by names without links: a name with a link in it
  // finds none and is refused. Empty: the name cannot be looked at.
  std::string named = result.kind == Kind::Folder ? find.host : OuterFileOf(result.item);
  return RealOf(named).empty() ? std::string() : named;
}

std::size_t Quarantine::LastNeeded(std::size_t index, const ItemResult& result) const {
  std::size_t last = index;
  if (mode_ == QuarantineMode::None) return last;
  for (const std::string& file : HostFilesOf(result)) {
    const auto found = files_.find(file);
    if (found != files_.end()) last = std::max(last, found->second.lastUser);
  }
  return last;
}

void Quarantine::Handle(ItemResult& result) {
  if (mode_ == QuarantineMode::None || result.finds.empty()) return;
  const std::vector<std::string> files = HostFilesOf(result);
  std::vector<std::string> reported;  // each file's error once an item
  for (std::size_t k = 0; k < result.finds.size(); ++k) {
    FindRecord& find = result.finds[k];
    const std::string named = result.kind == Kind::Folder ? find.host : OuterFileOf(result.item);
    const std::string& file = files[k];  // named, when it can be looked at
    const std::string notPlaced = mode_ == QuarantineMode::Move ? "not moved" : "not copied";
    std::string error;
    if (!InItem(result, named)) {
      error = "not a file of the paths walked: " + notPlaced;
    } else if (file.empty()) {
      const int reason = RealPathOf(named).empty() ? errno : ENOENT;
      error = std::string("cannot be looked at: ") + std::strerror(reason) + "; " + notPlaced;
    } else if (const auto done = done_.find(file); done != done_.end()) {
      find.quarantined = done->second;
      continue;
    } else if (const auto failed = failed_.find(file); failed != failed_.end()) {
      error = failed->second;
    } else if (std::string place; HandleFile(file, place, error)) {
      done_[file] = place;
      find.quarantined = place;
      continue;
    } else {
      failed_[file] = error;
    }
    if (std::find(reported.begin(), reported.end(), named) != reported.end()) continue;
    reported.push_back(named);
    // The item's line on standard error names its first error; a file
    // behind others gets a line of its own.
    if (!result.errors.empty()) {
      progress::Clear();
      std::fprintf(stderr, "zentrova-collection: %s: %s\n", text::TerminalEscape(named).c_str(),
                   text::TerminalEscape(error).c_str());
    }
    result.errors.push_back(ErrorRecord{named, error, named});
  }
  if (!result.errors.empty()) result.status = "error";
}

bool Quarantine::HandleFile(const std::string& file, std::string& place, std::string& error) {
  const bool move = mode_ == QuarantineMode::Move;
  const std::string verb = move ? "moved" : "copied";
  const auto record = files_.find(file);
  if (record == files_.end()) {
    error = "not a file of the paths walked: not " + verb;
    return false;
  }
  std::string folder, name;
  SplitPath(file, folder, name);
  const Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  HostFileRecord now;
  if (dir.fd < 0 || !RecordAt(dir.fd, name, now)) {
    error = std::string("cannot be looked at: ") + std::strerror(errno) + "; not " + verb;
    return false;
  }
  const std::string changed = "not the file that was scanned (changed or replaced since): not " + verb;
  if (!SameHostFile(now, record->second)) {
    error = changed;
    return false;
  }
  if (move) {
    std::string candidate;
    if (MoveInto(dir.fd, name, folderFd_, candidate)) {
      HostFileRecord moved;
      if (!RecordAt(folderFd_, candidate, moved) || moved.identity.file != now.identity.file ||
          moved.identity.device != now.identity.device) {
        // Replaced between the look and the rename: put back what came.
        ::renameat2(folderFd_, candidate.c_str(), dir.fd, name.c_str(), RENAME_NOREPLACE);
        error = changed;
        return false;
      }
      ::fsync(folderFd_);
      place = Joined(folder_, candidate);
      return true;
    }
    if (errno != EXDEV) {
      error = "cannot be moved to " + folder_ + ": " + std::strerror(errno);
      return false;
    }
  }
  // A copy (or a move across file systems): from the descriptor checked.
  const Fd in(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  HostFileRecord opened;
  if (in.fd < 0 || !RecordOfOpen(in.fd, dir.fd, opened)) {
    error = std::string("cannot be read: ") + std::strerror(errno) + "; not " + verb;
    return false;
  }
  if (!SameHostFile(opened, record->second)) {
    error = changed;
    return false;
  }
  struct stat source {};
  ::fstat(in.fd, &source);
  std::string candidate;
  if (!CopyInto(folderFd_, in.fd, source.st_mtim, name, candidate)) {
    error = errno == EAGAIN ? "written to while it was copied: not " + verb
                            : "cannot be copied to " + folder_ + ": " + std::strerror(errno);
    return false;
  }
  place = Joined(folder_, candidate);
  if (!move) return true;
  // The copy is whole and synced: the original may go, if it is still the
  // file copied.
  if (!RecordAt(dir.fd, name, now) || !SameHostFile(now, record->second)) {
    error = "copied to " + place + ", but the original changed meanwhile and stays";
    return false;
  }
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0) {
    error = "copied to " + place + ", but the original cannot be removed: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace collection
