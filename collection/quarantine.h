// SPDX-License-Identifier: MIT
#pragma once
// Quarantine: with --move-to DIR or --copy-to DIR, each infected host file
// is moved or copied into DIR once the items that read it are done.
//
// The host file of a find is the file a user holds: a loose file of a
// folder, or the outermost image or archive file that holds the find (an
// image or archive is moved whole; a member is never cut out of its
// archive). A file is handled only when no item still to finish reads it
// (the other views of a self-extractor, the other members of an archive,
// the folder a program lies in), so a move never takes a file from under a
// scan; the items' lines wait for it in item order.
//
// Only the file that was scanned is moved: before the scan each host file
// of the walk is recorded as the scanner's delete (/D) records an open
// file (dos::FileIdentity: device, inode, the folder holding its name and
// its birth time; compared by dos::SameFile), with its size and
// modification time; at the move, the file at that name must still be
// that file, else it stays where it is and its item has an error. A file
// that is no host file of the walk is refused the same way: only a file
// reached by its own name is placed, never one through a link (which may
// lead anywhere, outside the paths walked too; a link's file inside them is
// placed by its own name when it is found there).
//
// The name in DIR never overwrites: the host file's name, or that name
// with ".1", ".2", ... added, each taken by a call that fails when the name
// exists (renameat2 with RENAME_NOREPLACE, linkat, O_EXCL). A move within
// one file system is that rename; across file systems the file is copied
// (from the descriptor that was checked), synced with DIR, and only then
// removed. A copy is made as an unnamed file and linked into DIR when it
// is whole, so DIR never shows half a file (where the file system has no
// unnamed files, it is made under its name and removed if it fails). A file that cannot be moved or
// copied is an error of its item (its line on standard error names the
// host file); its finds then say nothing of a place.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collection/scan.h"
#include "collection/walk.h"
#include "platform/drives/dos_types.h"

namespace collection {

enum class QuarantineMode { None, Move, Copy };

/// A host file as it was before the scan.
struct HostFileRecord {
  dos::FileIdentity identity;  ///< as /D records it (drive unused)
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::size_t lastUser = 0;  ///< the last item (by index) that reads it
};

/// Looks at the host file at path (no links in it): false (errno) when it
/// cannot be looked at or is no regular file.
bool RecordHostFile(const std::string& path, HostFileRecord& record);

/// Whether two records describe the same file, unchanged.
bool SameHostFile(const HostFileRecord& a, const HostFileRecord& b);

/// The name a file takes in the quarantine folder at the given attempt:
/// its own name first, then with ".N" added (cut so the whole fits a host
/// name, never inside a UTF-8 sequence).
std::string QuarantineName(const std::string& baseName, unsigned attempt);

class Quarantine {
 public:
  /// Opens the folder; false with a reason when it is no folder this
  /// process can write into.
  bool Open(QuarantineMode mode, const std::string& folder, std::string& error);
  QuarantineMode Mode() const { return mode_; }

  /// Before the scan: records the host files of the items (the loose files
  /// of folders, each image's or archive's outermost file) and the last item
  /// that reads each.
  void Prepare(const std::vector<Item>& items);

  /// The last item that must have finished before result's files can be
  /// handled (index itself when none comes after it).
  std::size_t LastNeeded(std::size_t index, const ItemResult& result) const;

  /// Moves or copies result's infected host files (each once a run): sets
  /// each find's place, or adds an error to the item.
  void Handle(ItemResult& result);

  ~Quarantine();

 private:
  std::string RealOf(const std::string& path) const;
  std::vector<std::string> HostFilesOf(const ItemResult& result) const;
  std::string HostFileOf(const ItemResult& result, const FindRecord& find) const;
  bool HandleFile(const std::string& file, std::string& place, std::string& error);

  QuarantineMode mode_ = QuarantineMode::None;
  std::string folder_;
  int folderFd_ = -1;
  std::map<std::string, HostFileRecord> files_;      // by name, each its own real path (no link in it)
  std::map<std::string, std::string> done_;          // name -> its place in the folder
  std::map<std::string, std::string> failed_;        // name -> why it stays
  mutable std::map<std::string, std::string> real_;  // a host name -> its real path, as first seen
};

}  // namespace collection
