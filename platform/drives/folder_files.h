// SPDX-License-Identifier: MIT
#pragma once
// The folder drive's file access: open host files as DOS files, host folders
// reached without following links, and creating a file without harming
// other links of an old one. Every call goes through the host seam.
//
// An open file keeps its descriptor and the folder it was opened in; a
// write updates that folder's cached listing (NoteWrittenThroughFile) so a
// log written into a large folder does not make it be read again. Open
// files come from a fixed pool: opening a file on the scan path allocates
// nothing.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/drives/drive.h"
#include "platform/drives/host_fs.h"
#include "platform/text/pstring.h"

namespace dos::folder {

// An open host folder reached from the drive's root without following a
// link, and what fstat says of it.
struct FolderHandle {
  hostfs::HostFs& fs;
  int fd = -1;
  struct stat st {};
  explicit FolderHandle(hostfs::HostFs& host) : fs(host) {}
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() {
    if (fd >= 0) fs.Close(fd);
  }
};

class FileAccess {
 public:
  explicit FileAccess(hostfs::HostFs& fs) : fs_(fs) {}

  /// Opens hostDir (root, or a folder below root) one component at a time
  /// with O_NOFOLLOW: a folder on the way that has become a link fails with
  /// ELOOP or ENOTDIR, a hostDir outside root with ENOENT. False with errno
  /// set.
  bool OpenFolder(const std::string& root, const std::string& hostDir, FolderHandle& out) const;

  /// Creates hostName in the open folder as a new file, open read-write in
  /// fd. An existing file is not truncated: the new one is written under a
  /// temporary name and renamed over it, so a hard link elsewhere keeps the
  /// old contents; it keeps the old file's permission bits. A link or a
  /// non-regular file is refused (err::AccessDenied, noted), never followed.
  /// Where the folder takes no new names, a file without other links is
  /// emptied in place. Errors: those of FromErrno with err::PathNotFound for
  /// a missing name (each noted), err::AccessDenied.
  Error CreateReplacing(const FolderHandle& folder, const std::string& hostDir, const std::string& hostName, int& fd);

  /// Whether hostName in the open folder may be removed: a folder is
  /// refused (err::AccessDenied); with id, only while the folder is the one
  /// the file was opened in (else err::PathNotFound) and the name still
  /// leads to that file (device, inode, creation time; a link: its target),
  /// else err::AccessDenied. A name gone gives err::FileNotFound. Every
  /// refusal but that of a folder is noted.
  Error CheckRemovable(const FolderHandle& folder, const std::string& hostDir, const char* hostPath,
                       const std::string& hostName, const FileIdentity* id);
  /// Removes hostName from the open folder. Errors (noted): those of
  /// FromErrno with err::FileNotFound for a name gone.
  Error Remove(const FolderHandle& folder, const char* hostPath, const std::string& hostName);

  /// Makes the DOS file of fd (a file named dosName in the host folder
  /// dirDev/dirIno), or closes fd and gives err::AccessDenied when it is no
  /// regular file. A file larger than DOS sizes opens; the note says it is
  /// seen in part.
  Error Adopt(int fd, dev_t dirDev, ino_t dirIno, const PString<12>& dosName, std::unique_ptr<DriveFile>& file);

 private:
  // A folder this user may not add names to: a file with no other link can
  // only be emptied in place, which touches nothing else. It must still be
  // the file looked at (no link, same inode).
  Error TruncateSoleLink(const FolderHandle& folder, const char* hostPath, const std::string& hostName,
                         const struct stat& old, int& fd);

  hostfs::HostFs& fs_;
};

/// A file named dosName in the host folder dirDev/dirIno was written to or
/// given a time through an open file: the folder drives update their
/// cached listings of that folder from st. Defined by the folder drive.
void NoteWrittenThroughFile(dev_t dirDev, ino_t dirIno, const PString<12>& dosName, const struct stat& st);

}  // namespace dos::folder
