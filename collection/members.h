// SPDX-License-Identifier: MIT
#pragma once
// The members of an archive, CD image or compressed stream: their names and
// first bytes (to find the images and archives inside), and the copy of one
// member into a private file (to scan it as an item of its own). The reader
// is the one the kinds table names: the project's own readers of the
// DOS-era formats (archive_formats::Open) for ARJ, ARC/PAK, ZOO and LZH,
// libarchive for the others and for LZH when the own reader declines. A
// compressed stream holds one member, named as its file without the
// compression suffix ("disk1.img.gz" holds "disk1.img"; "data" when nothing
// is left). Names are UTF-8 as the archive drive gives them: ZIP and LZH
// names without a stated character set are code page 437, a ZIP's by the
// rule of platform/archive/formats/zip_names.h.
//
// An item inside an archive is named by the archive's path, "//" and the
// member's path, once per level: "/c/games.zip//disks/disk1.img". A
// normalised host path never holds "//", so the name cannot be misread.

#include <cstdint>
#include <memory>
#include <string>

#include "collection/kind.h"

namespace collection {

/// The text that joins an archive's path and a member's path.
inline constexpr std::string_view MemberSeparator = "//";

/// Members are copied up to this size (the largest FAT16 disk); a larger
/// one, or one that turns out larger than it claimed, as an archive bomb
/// does, is refused, so a bomb costs bounded time and temporary space.
inline constexpr std::uint64_t LargestCopiedMember = 2ull << 30;

/// The name of a compressed stream's one member.
std::string StreamMemberName(const std::string& streamName);

/// Reads the regular members of one archive in order.
class ArchiveReader {
 public:
  ArchiveReader();
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  /// Opens a host file of a kind that holds members (streamName: the name
  /// a compressed stream's member is named after); false with a reason when
  /// no reader takes it.
  bool Open(const std::string& path, Kind kind, const std::string& streamName, std::string& error);
  /// Moves to the next regular member: its normalised path (no leading
  /// "/" or "./", no "//"), its size as the archive says (0: not stated).
  /// False at the end, or with error set when the archive is damaged.
  bool Next(std::string& name, std::uint64_t& size, std::string& error);
  /// Reads up to capacity bytes of the current member's start.
  std::size_t ReadHead(std::uint8_t* buffer, std::size_t capacity);
  /// Writes head (bytes read so far by ReadHead) and the rest of the
  /// current member to fd; false with a reason for a read or write error or
  /// a member larger than limit.
  bool CopyRest(const std::uint8_t* head, std::size_t count, int fd, std::uint64_t limit, std::string& error);

  class Backend;

 private:
  std::unique_ptr<Backend> backend_;
};

/// Copies the member an item name ("a.zip//x/b.zip//c.img") stands for to
/// the new file target (mode 0600), through private files beside target for
/// the levels between, each at most limit bytes. False with a reason when a
/// level cannot be read or holds no such member.
bool CopyNestedMember(const std::string& itemName, const std::string& target, std::uint64_t limit, std::string& error);

/// Splits an item name at its first separator: the host file and the rest
/// (empty when the item is no member).
void SplitItemName(const std::string& itemName, std::string& hostFile, std::string& memberPath);

}  // namespace collection
