#pragma once
// The members of an archive or CD image, read with libarchive: their names
// and first bytes (to find the images and archives inside), and the copy of
// one member into a private file (to scan it as an item of its own).
//
// An item inside an archive is named by the archive's path, "//" and the
// member's path, once per level: "/c/games.zip//disks/disk1.img". A
// normalised host path never holds "//", so the name cannot be misread.

#include <archive.h>

#include <cstdint>
#include <string>

namespace collection {

/// The text that joins an archive's path and a member's path.
inline constexpr std::string_view MemberSeparator = "//";

/// Members are copied up to this size (the largest FAT16 disk); a larger
/// one, or one that turns out larger than it claimed, as an archive bomb
/// does, is refused, so a bomb costs bounded time and temporary space.
inline constexpr std::uint64_t LargestCopiedMember = 2ull << 30;

/// Reads the regular members of one archive in order.
class ArchiveReader {
 public:
  ArchiveReader();
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  /// Opens a host file; false with a reason when libarchive knows no
  /// format for it or cannot read it.
  bool Open(const std::string& path, std::string& error);
  /// Moves to the next regular member: its normalised path (no leading
  /// "/" or "./", no "//"), its size as the archive says. False at the end,
  /// or with error set when the archive is damaged.
  bool Next(std::string& name, std::uint64_t& size, std::string& error);
  /// Reads up to capacity bytes of the current member's start.
  std::size_t ReadHead(std::uint8_t* buffer, std::size_t capacity);
  /// Writes head (bytes read so far) and the rest of the current member to
  /// fd; false with a reason for a read or write error or a member larger
  /// than LargestCopiedMember.
  bool CopyRest(const std::uint8_t* head, std::size_t count, int fd, std::string& error);

 private:
  struct archive* archive_;
};

/// Copies the member an item name ("a.zip//x/b.zip//c.img") stands for to
/// the new file target (mode 0600), through private files beside target for
/// the levels between. False with a reason when a level cannot be read or
/// holds no such member.
bool CopyNestedMember(const std::string& itemName, const std::string& target, std::string& error);

/// Splits an item name at its first separator: the host file and the rest
/// (empty when the item is no member).
void SplitItemName(const std::string& itemName, std::string& hostFile, std::string& memberPath);

}  // namespace collection
