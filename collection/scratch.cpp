// SPDX-License-Identifier: MIT
#include "collection/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace collection {
namespace {

constexpr const char* Prefix = "zentrova-collection.";
constexpr const char* LockName = "/run.lock";

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveTree(const std::string& dir) { ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A folder of a dead run: ours, a real folder, with a lock file that can be
// locked now. The lock is kept (in fd) while the folder is removed.
bool DeadRun(int parent, const char* name, int& fd) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  const std::string lock = std::string(name) + LockName;
  fd = ::openat(parent, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  fd = -1;
  return false;
}

}  // namespace

bool Scratch::Make() {
  const std::string folder = TemporaryFolder();
  RemoveStaleScratch(folder);
  std::string pattern = folder + "/" + Prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return false;
  char resolved[PATH_MAX];
  path_ = ::realpath(pattern.c_str(), resolved) ? resolved : pattern;
  const std::string unnamed = path_ + "/run.lock.new";
  lockFd_ = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0 || ::rename(unnamed.c_str(), (path_ + LockName).c_str()) != 0) {
    const int saved = errno;
    RemoveTree(path_);
    path_.clear();
    errno = saved;
    return false;
  }
  return true;
}

Scratch::~Scratch() {
  if (!path_.empty()) RemoveTree(path_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

int RemoveStaleScratch(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (std::strncmp(entry->d_name, Prefix, std::strlen(Prefix)) == 0) names.emplace_back(entry->d_name);
  int removed = 0;
  for (const std::string& name : names) {
    int fd = -1;
    if (!DeadRun(::dirfd(dir), name.c_str(), fd)) continue;
    std::string path = folder;
    path += '/';
    path += name;
    RemoveTree(path);
    ::close(fd);
    ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace collection
