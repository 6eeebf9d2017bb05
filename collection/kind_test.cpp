// Kinds by content: every archive format the scanner opens as a drive, FAT
// floppies and hard disks told apart as the image drive tells them, and
// files that only look a little like them stay loose files.
#include "collection/kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace collection {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes With(std::size_t size, std::size_t at, const std::string& magic) {
  Bytes b(size, 0);
  std::copy(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

// A boot sector with a parameter block: 512 bytes a sector, media byte.
Bytes BootSector(std::uint8_t media) {
  Bytes b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  b[11] = 0x00;
  b[12] = 0x02;
  b[13] = 1;
  b[14] = 1;
  b[16] = 2;
  b[21] = media;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

Bytes PartitionTable(std::uint8_t type, std::uint32_t start) {
  Bytes b(512, 0);
  b[446 + 4] = type;
  for (int k = 0; k < 4; ++k) b[446 + 8 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(start >> (8 * k));
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

struct Case {
  const char* what;
  Bytes head;
  std::uint64_t size;
  Kind kind;
};

TEST(Kind, ByContent) {
  using namespace std::string_literals;
  Bytes brokenBpb = BootSector(0xF0);
  brokenBpb[11] = 0x07;  // 1799 bytes a sector: no reader takes it
  Bytes fatInMiddle = BootSector(0xF0);
  fatInMiddle[510] = 0;
  fatInMiddle[0] = 0;  // neither jump nor signature: a data file
  const std::vector<Case> cases = {
      {"zip", With(100, 0, "PK\x03\x04"), 100, Kind::Zip},
      {"empty zip", With(22, 0, "PK\x05\x06"), 22, Kind::Zip},
      {"7z", With(100, 0, "7z\xBC\xAF\x27\x1C"), 100, Kind::SevenZip},
      {"rar", With(100, 0, "Rar!\x1A\x07\x00"s), 100, Kind::Rar},
      {"cab", With(100, 0, "MSCF\0\0\0\0"s), 100, Kind::Cab},
      {"lzh", With(100, 0, "\x1F\x9C-lh5-"), 100, Kind::Lzh},
      {"tar", With(1024, 257, "ustar"), 1024, Kind::Tar},
      {"cpio", With(200, 0, "070701"), 200, Kind::Cpio},
      {"iso", With(HeadBytes, 32769, "CD001"), 1 << 20, Kind::Iso},
      {"1.44 MB floppy", BootSector(0xF0), 1474560, Kind::Floppy},
      {"superfloppy hard disk", BootSector(0xF8), 20 << 20, Kind::HardDisk},
      {"partitioned hard disk", PartitionTable(0x06, 63), 20 << 20, Kind::HardDisk},
      {"floppy boot sector with a broken parameter block", brokenBpb, 1474560, Kind::Floppy},
      {"table entry at sector 0 is no table", PartitionTable(0x06, 0), 20 << 20, Kind::None},
      {"parameter block without jump or signature", fatInMiddle, 1474560, Kind::None},
      {"short file", With(3, 0, "PK\x03"), 3, Kind::None},
      {"COM program", With(600, 0, "\xE9\x10\x01"), 600, Kind::None},
      {"iso magic beyond the file's end", With(1000, 0, ""), 1000, Kind::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KindName(KindOfContent(c.head.data(), c.head.size(), c.size)), KindName(c.kind)) << c.what;
}

TEST(Kind, ArchivesAndCdImagesHoldMembers) {
  for (Kind k : {Kind::Zip, Kind::Lzh, Kind::SevenZip, Kind::Rar, Kind::Cab, Kind::Tar, Kind::Cpio, Kind::Iso})
    EXPECT_TRUE(HoldsMembers(k)) << KindName(k);
  for (Kind k : {Kind::Floppy, Kind::HardDisk, Kind::Folder, Kind::File, Kind::None})
    EXPECT_FALSE(HoldsMembers(k)) << KindName(k);
}

}  // namespace
}  // namespace collection
