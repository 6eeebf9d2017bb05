// SPDX-License-Identifier: MIT
#pragma once
// An in-memory host file system for tests of the folder drive: a tree of
// folders, files and links kept in memory behind the drive's host seam
// (platform/drives/host_fs.h). It records every call the drive makes and can
// make any call fail with any errno, by the call's name and the host path it
// touches, so each failure path of the drive can be driven on purpose.
//
// Calls are named as the POSIX calls they stand for: "realpath", "stat",
// "access", "open", "getxattr", "opendir", "openat", "fstatat", "statx",
// "unlinkat", "renameat", "close", "fstat", "fchmod", "fgetxattr",
// "fsetxattr", "fremovexattr", "ftruncate", "pread", "pwrite", "futimens".
// The path of a call is the absolute host path it touches: the path given,
// the folder's path and the name for the *at calls (for renameat both the
// old and the new name match), the path a descriptor was opened by.
//
// Permission bits are kept and reported but not enforced (the drive is
// tested as root would run it); refusals are injected instead. The clock
// steps one second with every change, and Now() lies a second after the
// last change, so a folder's listing can be trusted as soon as it is read.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives/host_fs.h"

namespace platform::testing {

class FakeHostFs : public dos::hostfs::HostFs {
 public:
  FakeHostFs();
  ~FakeHostFs() override;
  FakeHostFs(const FakeHostFs&) = delete;
  FakeHostFs& operator=(const FakeHostFs&) = delete;

  // ---- building and looking at the tree (never recorded, never failing)

  /// Makes path and the folders above it.
  void MakeDir(std::string_view path, mode_t mode = 0755);
  /// Writes a file (making the folders above it), replacing its content.
  void WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
  /// A symbolic link at path leading to target (absolute or relative).
  void MakeLink(std::string_view path, std::string_view target);
  /// A second name for the file at existing.
  void MakeHardLink(std::string_view existing, std::string_view path);
  /// Removes a file or a folder with all it holds, as another process would.
  void Remove(std::string_view path);
  /// Sets the modification time (seconds) of an entry.
  void SetModified(std::string_view path, std::time_t seconds);
  void SetMode(std::string_view path, mode_t mode);
  void SetXattr(std::string_view path, std::string_view name, std::string_view value);
  /// From now on the inode number of a file whose last name went (Remove,
  /// unlinkat) is given to the next new entry, as ext4 and tmpfs do: a file
  /// made in its place then has the same device and inode, and only its
  /// birth time tells it from the one that went.
  void ReuseInodes();

  bool Exists(std::string_view path) const;
  /// The content of a file ("" when missing).
  std::string Content(std::string_view path) const;
  /// The permission bits (07777) of an entry; 0 when missing.
  mode_t Mode(std::string_view path) const;
  /// An extended attribute of an entry; false when it has none of that name.
  bool Xattr(std::string_view path, std::string_view name, std::string& value) const;
  /// The names in a folder, sorted ("" when missing).
  std::vector<std::string> Names(std::string_view path) const;

  // ---- failures and the record -----------------------------------------

  /// Makes call fail with errnoValue on path (exact; a path ending in "*"
  /// matches every path starting with what precedes it; "" matches every
  /// path), times times (-1: every time). The latest matching rule wins.
  void Fail(std::string_view call, std::string_view path, int errnoValue, int times = -1);
  /// Runs change once, just before the next call of that name on path is
  /// carried out: another process acting at that moment (a race).
  void Before(std::string_view call, std::string_view path, std::function<void()> change);
  void ClearFailures();
  /// Every call made, in order, as "call path".
  const std::vector<std::string>& Calls() const { return calls_; }
  /// True when call was made on path (matched as in Fail).
  bool Called(std::string_view call, std::string_view path) const;
  void ClearCalls() { calls_.clear(); }
  /// How many descriptors are open (a folder being read holds one).
  std::size_t OpenDescriptors() const { return fds_.size(); }

  // ---- the seam ------------------------------------------------------------

  bool RealPath(const char* path, std::string& resolved) override;
  int Stat(const char* path, struct stat& st) override;
  int Access(const char* path, int mode) override;
  int Open(const char* path, int flags) override;
  long GetXattr(const char* path, const char* name, void* value, std::size_t size) override;
  std::unique_ptr<dos::hostfs::DirReader> OpenDir(const char* path) override;
  void ReadAhead(const char* path) override;
  void ReadAheadFolder(const char* path) override;
  int OpenAt(int dirFd, const char* name, int flags, mode_t mode = 0) override;
  int StatAt(int dirFd, const char* name, struct stat& st, int flags) override;
  std::uint64_t BirthAt(int dirFd, const char* name, int flags) override;
  int UnlinkAt(int dirFd, const char* name) override;
  int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) override;
  int Close(int fd) override;
  int FStat(int fd, struct stat& st) override;
  int FChmod(int fd, mode_t mode) override;
  long FGetXattr(int fd, const char* name, void* value, std::size_t size) override;
  int FSetXattr(int fd, const char* name, const void* value, std::size_t size) override;
  int FRemoveXattr(int fd, const char* name) override;
  int FTruncate(int fd, off_t length) override;
  long PRead(int fd, void* buffer, std::size_t count, off_t position) override;
  long PWrite(int fd, const void* buffer, std::size_t count, off_t position) override;
  int FUtimens(int fd, const timespec times[2]) override;
  std::size_t PathOf(int fd, char* buffer, std::size_t capacity) override;
  timespec Now() override;

  struct Node;

 private:
  struct OpenFile {
    std::shared_ptr<Node> node;
    std::string path;
    int flags = 0;
  };
  struct Rule {
    std::string call;
    std::string path;
    int errnoValue = 0;
    int times = -1;
    std::function<void()> before;  // a race instead of a failure
  };
  class Reader;

  // Records the call; true (errno set) when a rule makes it fail.
  bool Refused(std::string_view call, std::string_view path, std::string_view otherPath = {});
  // The node at a path from the root or below a folder; null with errno.
  std::shared_ptr<Node> Find(std::string_view path, bool followLast) const;
  std::shared_ptr<Node> FindFrom(std::shared_ptr<Node> from, std::string_view path, bool followLast, int depth) const;
  // The folder a new entry of path goes in, and its last name; null with errno.
  std::shared_ptr<Node> ParentOf(std::string_view path, std::string& name) const;
  std::shared_ptr<Node> ForceDirs(std::string_view path);
  OpenFile* Descriptor(int fd);
  std::string PathAt(int dirFd, std::string_view name);
  int Adopt(std::shared_ptr<Node> node, std::string path, int flags);
  // Opens what a path led to, checking the flags against its kind.
  int OpenFound(std::shared_ptr<Node> node, std::string path, int flags);
  void Touch(Node& node);    // content changed
  void Changed(Node& node);  // inode changed (mode, xattr, links)
  ino_t NewIno();
  void Unlinked(const Node& node);  // a name went: its inode may be given again
  void Fill(const Node& node, struct stat& st) const;
  long ReadXattr(const Node& node, const char* name, void* value, std::size_t size) const;

  std::shared_ptr<Node> root_;
  std::map<int, OpenFile> fds_;
  int nextFd_ = 100;
  ino_t nextIno_ = 2;
  bool reuseInodes_ = false;
  std::vector<ino_t> freeInos_;
  timespec clock_{};
  std::vector<Rule> rules_;
  std::vector<std::string> calls_;
};

}  // namespace platform::testing
