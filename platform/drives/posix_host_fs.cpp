// SPDX-License-Identifier: MIT
// The host file system through POSIX: each call is the system call it
// stands for, with nothing added, so the folder drive behaves on the host
// exactly as if it called the host itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/drives/host_fs.h"
#include "platform/drives/read_ahead.h"

namespace dos::hostfs {
namespace {

// The name of a descriptor under /proc: calls on it reach the inode the
// descriptor holds, also for an O_PATH descriptor the f* calls refuse.
struct SelfPath {
  char text[40];
  explicit SelfPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

class PosixDir : public DirReader {
 public:
  explicit PosixDir(DIR* dir) : dir_(dir) {}
  ~PosixDir() override { ::closedir(dir_); }
  PosixDir(const PosixDir&) = delete;
  PosixDir& operator=(const PosixDir&) = delete;
  const char* Next() override {
    dirent* entry = ::readdir(dir_);
    return entry ? entry->d_name : nullptr;
  }
  int Fd() override { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

class PosixFs : public HostFs {
 public:
  bool RealPath(const char* path, std::string& resolved) override {
    char buffer[PATH_MAX];
    if (!::realpath(path, buffer)) return false;
    resolved = buffer;
    return true;
  }
  int Stat(const char* path, struct stat& st) override { return ::stat(path, &st); }
  int Access(const char* path, int mode) override { return ::access(path, mode); }
  int Open(const char* path, int flags) override { return ::open(path, flags); }
  long GetXattr(const char* path, const char* name, void* value, std::size_t size) override {
    return ::getxattr(path, name, value, size);
  }
  std::unique_ptr<DirReader> OpenDir(const char* path) override {
    DIR* dir = ::opendir(path);
    if (!dir) return nullptr;
    return std::make_unique<PosixDir>(dir);
  }
  void ReadAhead(const char* path) override { readahead::Hint(path); }
  void ReadAheadFolder(const char* path) override { readahead::HintFolder(path); }

  int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
    return ::openat(dirFd, name, flags, mode);
  }
  int StatAt(int dirFd, const char* name, struct stat& st, int flags) override {
    return ::fstatat(dirFd, name, &st, flags);
  }
  std::uint64_t BirthAt(int dirFd, const char* name, int flags) override {
    struct statx sx {};
    if (::statx(dirFd, name, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
    return static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  }
  int UnlinkAt(int dirFd, const char* name) override { return ::unlinkat(dirFd, name, 0); }
  int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) override {
    return ::renameat(fromDirFd, from, toDirFd, to);
  }

  int Close(int fd) override { return ::close(fd); }
  int FStat(int fd, struct stat& st) override { return ::fstat(fd, &st); }
  // fchmod refuses an O_PATH descriptor (EBADF): its /proc name is used then.
  int FChmod(int fd, mode_t mode) override {
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::chmod(SelfPath(fd).text, mode);
  }
  long FGetXattr(int fd, const char* name, void* value, std::size_t size) override {
    ssize_t n = ::fgetxattr(fd, name, value, size);
    if (n >= 0 || errno != EBADF) return n;
    return ::getxattr(SelfPath(fd).text, name, value, size);
  }
  int FSetXattr(int fd, const char* name, const void* value, std::size_t size) override {
    if (::fsetxattr(fd, name, value, size, 0) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::setxattr(SelfPath(fd).text, name, value, size, 0);
  }
  int FRemoveXattr(int fd, const char* name) override {
    if (::fremovexattr(fd, name) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::removexattr(SelfPath(fd).text, name);
  }
  int FTruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  bool ReadsFromAnyThread() const override { return true; }
  long PRead(int fd, void* buffer, std::size_t count, off_t position) override {
    return ::pread(fd, buffer, count, position);
  }
  long PWrite(int fd, const void* buffer, std::size_t count, off_t position) override {
    return ::pwrite(fd, buffer, count, position);
  }
  int FUtimens(int fd, const timespec times[2]) override { return ::futimens(fd, times); }
  std::size_t PathOf(int fd, char* buffer, std::size_t capacity) override {
    if (capacity == 0) return 0;
    ssize_t n = ::readlink(SelfPath(fd).text, buffer, capacity - 1);
    std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    buffer[length] = '\0';
    return length;
  }

  timespec Now() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
};

}  // namespace

HostFs& Posix() {
  static PosixFs fs;
  return fs;
}

}  // namespace dos::hostfs
