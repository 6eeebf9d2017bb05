// SPDX-License-Identifier: MIT
#pragma once
// The host file system as the folder drive uses it: every host call the
// folder drive makes goes through one HostFs, so that a test can put an
// in-memory tree behind the drive and make any call fail with any errno
// (platform/drives/fake_host_fs.h).
//
// The calls keep the shape of the POSIX calls they stand for: a call that
// fails returns -1 (or null, or false) and leaves the reason in errno;
// descriptors are ints owned by the caller until Close. Paths are
// NUL-terminated host paths (UTF-8 names joined by "/").

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace dos::hostfs {

/// An open host directory being read, entry by entry.
class DirReader {
 public:
  virtual ~DirReader() = default;
  /// The next entry's name ("." and ".." included, as the host gives them);
  /// null at the end.
  virtual const char* Next() = 0;
  /// A descriptor of the directory, for the *At calls; owned by the reader.
  virtual int Fd() = 0;
};

class HostFs {
 public:
  virtual ~HostFs() = default;

  // ---- by path ---------------------------------------------------------

  /// The absolute path with no link, "." or ".." in it; false (errno) when
  /// a component is missing.
  virtual bool RealPath(const char* path, std::string& resolved) = 0;
  /// stat(2): follows links. Errors: ENOENT, ENOTDIR, EACCES, ELOOP, ...
  virtual int Stat(const char* path, struct stat& st) = 0;
  /// access(2) with X_OK and the like.
  virtual int Access(const char* path, int mode) = 0;
  /// open(2) with O_* flags (no O_CREAT); a descriptor or -1.
  virtual int Open(const char* path, int flags) = 0;
  /// getxattr(2): the length read or -1 (ENODATA when none is stored,
  /// ENOTSUP where the host keeps none, EACCES, ERANGE).
  virtual long GetXattr(const char* path, const char* name, void* value, std::size_t size) = 0;
  /// opendir(3); null (errno) when the folder cannot be read.
  virtual std::unique_ptr<DirReader> OpenDir(const char* path) = 0;
  /// Asks the host to fetch the file into its page cache ahead of reading
  /// (platform/drives/read_ahead.h); never fails.
  virtual void ReadAhead(const char* path) = 0;
  /// The same for the first files of the folder at path, in name order.
  virtual void ReadAheadFolder(const char* path) = 0;

  // ---- relative to an open folder ------------------------------------

  /// openat(2); with O_CREAT, mode is the new file's permission bits.
  virtual int OpenAt(int dirFd, const char* name, int flags, mode_t mode = 0) = 0;
  /// fstatat(2); flags 0 or AT_SYMLINK_NOFOLLOW.
  virtual int StatAt(int dirFd, const char* name, struct stat& st, int flags) = 0;
  /// The creation time of name in dirFd (or of dirFd itself with name ""
  /// and AT_EMPTY_PATH) in nanoseconds; 0 when the host keeps none or the
  /// call fails.
  virtual std::uint64_t BirthAt(int dirFd, const char* name, int flags) = 0;
  /// unlinkat(2) of a file.
  virtual int UnlinkAt(int dirFd, const char* name) = 0;
  /// renameat(2), replacing a file of the new name.
  virtual int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) = 0;

  // ---- by descriptor ---------------------------------------------------

  virtual int Close(int fd) = 0;
  virtual int FStat(int fd, struct stat& st) = 0;
  /// Changes the permission bits; also on an O_PATH descriptor (which then
  /// must not be a link).
  virtual int FChmod(int fd, mode_t mode) = 0;
  /// The extended attribute calls on a descriptor, also an O_PATH one.
  virtual long FGetXattr(int fd, const char* name, void* value, std::size_t size) = 0;
  virtual int FSetXattr(int fd, const char* name, const void* value, std::size_t size) = 0;
  virtual int FRemoveXattr(int fd, const char* name) = 0;
  virtual int FTruncate(int fd, off_t length) = 0;
  /// Whether PRead may be called from other threads at the same time
  /// (reading ahead in worker threads).
  virtual bool ReadsFromAnyThread() const { return false; }
  /// pread(2)/pwrite(2): the bytes moved or -1 (EINTR to be retried).
  virtual long PRead(int fd, void* buffer, std::size_t count, off_t position) = 0;
  virtual long PWrite(int fd, const void* buffer, std::size_t count, off_t position) = 0;
  /// futimens(2).
  virtual int FUtimens(int fd, const timespec times[2]) = 0;
  /// The host path a descriptor was opened by (for failure notes), cut to
  /// fit capacity with its terminator; the length written, 0 when unknown.
  virtual std::size_t PathOf(int fd, char* buffer, std::size_t capacity) = 0;

  // ---- the host clock --------------------------------------------------

  /// The time now, as file times are stamped.
  virtual timespec Now() = 0;
};

/// The host itself: each call is the POSIX call it stands for.
HostFs& Posix();

}  // namespace dos::hostfs
