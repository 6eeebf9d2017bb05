// SPDX-License-Identifier: MIT
#pragma once
// The abstract drive behind a DOS drive letter. The DOS services (platform/dos) keep
// the drive table, current directories, path resolution, search snapshots and the
// handle table; a drive only answers for paths inside itself.
//
// Paths handed to a drive are absolute within the drive, upper case, "\"
// separated, already resolved ("\" is the root, "\UTIL\SUB" a directory,
// "\UTIL\X.COM" a file), each component a valid 8.3 DOS name in code page 437.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives/dos_types.h"
#include "platform/text/pstring.h"

namespace dos {

/// One directory entry as DOS shows it.
struct DirEntry {
  PString<12> name;  ///< "NAME.EXT" or "NAME"; "." and ".." in subdirectories
  std::uint8_t attr = 0;
  std::uint32_t packedTime = 0;  ///< date << 16 | time
  std::uint32_t size = 0;
};

/// An open file of a drive.
class DriveFile {
 public:
  virtual ~DriveFile() = default;
  /// Reads up to count bytes at position; done may be short at the end.
  virtual Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
  /// Reads as ReadAt does, but data may point to the bytes where the drive
  /// holds them already (valid until the next read of any file) instead of
  /// a copy in buffer; else data is buffer.
  virtual Error LendAt(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t*& data,
                       std::uint32_t& done) {
    data = static_cast<const std::uint8_t*>(buffer);
    return ReadAt(position, buffer, count, done);
  }
  virtual Error WriteAt(std::uint32_t position, const void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
  virtual Error Size(std::uint32_t& size) = 0;
  virtual Error GetTime(std::uint32_t& packed) = 0;
  virtual Error SetTime(std::uint32_t packed) = 0;
  /// Which file this is on its drive (FileIdentity without the drive
  /// letter); false when the drive cannot tell.
  virtual bool Identify(FileIdentity& /*id*/) const { return false; }
};

/// True when two identities name the same file of a drive.
inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.file == b.file && a.folderDevice == b.folderDevice && a.folder == b.folder &&
         a.birth == b.birth;
}

class Drive {
 public:
  virtual ~Drive() = default;

  /// 0 when the drive can be used, else err::DriveNotReady (a mapped path that
  /// does not exist, an image that cannot be read or is not a FAT disk).
  virtual Error CheckReady() = 0;

  /// The entries of a directory in the order DOS returns them: a folder drive
  /// sorted by DOS name with "." and ".." first in subdirectories and its
  /// volume label in the root; an image drive in directory order, an archive
  /// drive in archive order, after its label in the root. Fails with
  /// err::PathNotFound when dir is not a directory.
  virtual Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) = 0;

  /// Looks one entry up by its path (case-insensitive match of the DOS name).
  virtual Error Stat(std::string_view path, DirEntry& entry) = 0;

  /// access 0, 1 or 2. A directory gives err::AccessDenied.
  virtual Error OpenFile(std::string_view path, std::uint8_t access, std::unique_ptr<DriveFile>& file) = 0;
  /// Creates or truncates; never follows a host link.
  virtual Error CreateFile(std::string_view path, std::uint8_t attributes, std::unique_ptr<DriveFile>& file) = 0;
  virtual Error DeleteFile(std::string_view path) = 0;
  /// Deletes path only while it names the file id describes (what an open
  /// file of it identified). Errors: those of DeleteFile, and
  /// err::AccessDenied when the name now names another file. A drive whose
  /// files can change under it overrides this so that nothing but that file
  /// can be removed.
  virtual Error DeleteIdentified(std::string_view path, const FileIdentity& id) {
    std::unique_ptr<DriveFile> file;
    if (Error e = OpenFile(path, 0, file)) return e;
    FileIdentity now;
    if (!file->Identify(now) || !SameFile(now, id)) return err::AccessDenied;
    file.reset();
    return DeleteFile(path);
  }
  virtual Error SetAttributes(std::string_view path, std::uint8_t attributes) = 0;
  /// Renames the file from to the name to in the same directory in one
  /// step, replacing a file of that name (which keeps its permission bits
  /// where the host allows): a reader sees the old file or the new one,
  /// never neither. Errors: those of the paths, err::AccessDenied when to
  /// is a directory, a link or another directory's. The default is a drive
  /// that cannot be written.
  virtual Error RenameReplacing(std::string_view /*from*/, std::string_view /*to*/) { return err::WriteProtected; }

  /// Logical sectors (INT 25h): SectorStatus::NotReady on a drive without
  /// sectors (a folder drive) or an image that cannot be read,
  /// SectorStatus::SectorNotFound for sectors beyond the volume.
  virtual SectorStatus ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer) = 0;
  /// The media descriptor byte for the drive parameter block (F8h fixed disk).
  virtual std::uint8_t MediaByte() = 0;
  /// A hint that the file at path (as for OpenFile) is about to be read:
  /// a drive may start fetching it. Changes nothing a call returns; the
  /// default does nothing.
  virtual void ReadAhead(std::string_view /*path*/) {}
  /// A hint that a program walking the tree is about to be done with the
  /// files of the directory dir: a drive may start fetching the first files
  /// of the folder a depth-first walk in listing order enters next (dir's
  /// first subdirectory, else the next one after it in its parent, and so
  /// on up). Changes nothing a call returns; the default does nothing.
  virtual void ReadAheadNextFolder(std::string_view /*dir*/) {}
  /// A hard-disk image: physical sectors by CHS for INT 13h.
  virtual bool IsHardDiskImage() { return false; }
  virtual bool ReadPhysical(std::uint16_t /*cyl*/, std::uint8_t /*head*/, std::uint8_t /*sector*/, void* /*buffer*/) {
    return false;
  }
};

/// Makes the drive for a host path: a folder drive for a directory (or a path
/// that does not exist: not ready), an image drive for a regular file.
std::unique_ptr<Drive> MakeFolderDrive(const std::string& hostPath);
std::unique_ptr<Drive> MakeImageDrive(const std::string& hostPath);

}  // namespace dos
