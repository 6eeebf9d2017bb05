// The FAT reader on its own: finding the volume, the sanity checks of boot
// sector, partition table and FAT (each broken alone), the FAT walk on
// fragmented, looping and cut chains, directory rules and sectors.

#include "platform/drives/fat_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/testing/image_drive_fixture.h"

namespace {

using image_test::Bytes;
using image_test::ImageBuilder;
using platform::testing::ScratchDir;

std::string ReadAll(const fat::Image& image, std::string_view path) {
  fat::Entry e;
  if (image.LookUp(path, e) != fat::Find::Found) return "<missing>";
  std::string out(fat::Image::FileSize(e), '\0');
  fat::Image::Cursor cursor;
  out.resize(image.ReadFile(e, cursor, 0, out.data(), static_cast<std::uint32_t>(out.size())));
  return out;
}

/// Offset of the first directory entry whose 11-byte name is name83.
std::size_t EntryOffset(const Bytes& image, std::string_view name83) {
  auto at = std::search(image.begin(), image.end(), name83.begin(), name83.end());
  EXPECT_NE(at, image.end()) << name83;
  return static_cast<std::size_t>(at - image.begin());
}

std::string Pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k) s[k] = static_cast<char>(seed + k * 7 + k / 511);
  return s;
}

// A 1.44 MB floppy with one file of three 512-byte clusters.
Bytes SmallFloppy(const ScratchDir& dir) {
  ImageBuilder b(dir, "small.img", "-f 1440 -v SMALL");
  b.File("\\DATA.BIN", Pattern(1500, 'a'));
  return b.Read();
}

// Each sanity check names its own failure; the image is broken in that one
// field only, so a check that fires for the wrong reason shows.
TEST(FatImageTest, EachBrokenFieldHasItsOwnFailure) {
  ScratchDir dir;
  const Bytes good = SmallFloppy(dir);
  ASSERT_EQ(fat::Image(good).Status(), fat::Failure::None);
  struct Row {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    int width;  // bytes
    fat::Failure expected;
  } rows[] = {
      {"bytes per sector 256", 11, 256, 2, fat::Failure::BadBytesPerSector},
      {"sectors per cluster 0", 13, 0, 1, fat::Failure::BadSectorsPerCluster},
      {"sectors per cluster 3", 13, 3, 1, fat::Failure::BadSectorsPerCluster},
      {"reserved sectors 0", 14, 0, 2, fat::Failure::BadReservedSectors},
      {"FAT count 0", 16, 0, 1, fat::Failure::BadFatCount},
      {"root entries 0", 17, 0, 2, fat::Failure::BadRootEntries},
      {"media byte 12h", 21, 0x12, 1, fat::Failure::BadMediaByte},
      {"sectors per FAT 0", 22, 0, 2, fat::Failure::BadFatSize},
      {"sectors per FAT too few", 22, 2, 2, fat::Failure::BadFatSize},
      {"total sectors inside system area", 19, 20, 2, fat::Failure::BadTotalSectors},
      {"FAT id byte 00h", 512, 0x00, 1, fat::Failure::BadFatId},
  };
  for (const Row& row : rows) {
    Bytes broken = good;
    for (int k = 0; k < row.width; ++k) broken[row.at + k] = static_cast<std::uint8_t>(row.value >> (8 * k));
    fat::Image image(broken);
    EXPECT_EQ(fat::FailureName(image.Status()), fat::FailureName(row.expected)) << row.what;
    EXPECT_FALSE(image.Ready()) << row.what;
  }
}

// Whole-image failures: too short, no boot sector, cut inside the system
// area, too many clusters for FAT16, a host file that cannot be opened.
TEST(FatImageTest, ImageLevelFailures) {
  ScratchDir dir;
  const Bytes good = SmallFloppy(dir);

  EXPECT_EQ(fat::Image(std::span(good).first(100)).Status(), fat::Failure::TooSmall);
  Bytes zeroed = good;
  std::fill(zeroed.begin(), zeroed.begin() + 512, 0);
  EXPECT_EQ(fat::Image(zeroed).Status(), fat::Failure::NoBootSector);
  EXPECT_EQ(fat::Image(std::span(good).first(8192)).Status(), fat::Failure::SystemAreaTruncated);

  Bytes huge = good;  // 16-bit count 0, 32-bit count of two million 512-byte clusters
  image_test::PutLe16(huge, 19, 0);
  image_test::PutLe32(huge, 32, 2'000'000);
  EXPECT_EQ(fat::Image(huge).Status(), fat::Failure::TooManyClusters);

  EXPECT_EQ(fat::Image(dir.HostPath("missing.img")).Status(), fat::Failure::CannotOpen);
}

// A master boot sector is recognised by its table; a table without a FAT
// partition, or with one beyond the image's end, makes the drive not ready
// but still a hard disk.
TEST(FatImageTest, PartitionTableFailures) {
  Bytes mbr(64 * 512, 0);
  image_test::WritePartitionTable(mbr, 0x83, 1, 63, 16, 63);
  fat::Image linux(mbr);
  EXPECT_EQ(linux.Status(), fat::Failure::NoFatPartition);
  EXPECT_EQ(linux.ImageKind(), fat::Kind::HardDisk);

  Bytes far(64 * 512, 0);
  image_test::WritePartitionTable(far, 0x06, 1000, 5000, 16, 63);
  EXPECT_EQ(fat::Image(far).Status(), fat::Failure::PartitionOutsideImage);
}

// A file spread over several runs of clusters (a hole left by a deleted file
// is reused first) reads back byte for byte, FAT12 odd and even entries alike.
TEST(FatImageTest, FragmentedFileReadsWhole) {
  ScratchDir dir;
  ImageBuilder b(dir, "frag.img", "-f 1440");
  b.File("\\A.BIN", Pattern(3000, 'A')).File("\\B.BIN", Pattern(2000, 'B')).File("\\C.BIN", Pattern(700, 'C'));
  b.Delete("\\B.BIN");
  const std::string big = Pattern(9000, 'D');
  b.File("\\D.BIN", big);
  Bytes bytes = b.Read();
  fat::Image image(bytes);
  ASSERT_TRUE(image.Ready());
  EXPECT_EQ(image.VolumeLayout().fatBits, 12);
  EXPECT_EQ(ReadAll(image, "\\D.BIN"), big);
  EXPECT_EQ(ReadAll(image, "\\A.BIN"), Pattern(3000, 'A'));

  // Reads at odd positions and sizes, forward and backward, give the same bytes.
  fat::Entry e;
  ASSERT_EQ(image.LookUp("\\D.BIN", e), fat::Find::Found);
  fat::Image::Cursor cursor;
  for (std::uint32_t position : {8000u, 511u, 512u, 4095u, 0u, 8999u, 9000u}) {
    char piece[777] = {};
    std::uint32_t got = image.ReadFile(e, cursor, position, piece, sizeof piece);
    std::uint32_t expected = std::min<std::uint32_t>(sizeof piece, 9000 - std::min(position, 9000u));
    ASSERT_EQ(got, expected) << position;
    EXPECT_EQ(std::string(piece, got), big.substr(position, got)) << position;
  }
}

// Broken chains end the read early instead of crashing or hanging: a chain
// into a free cluster, one that points off the disk, one that loops with a
// size of 2 GiB (the step bound ends it), a first cluster out of range.
TEST(FatImageTest, BrokenChainsReadShort) {
  ScratchDir dir;
  const Bytes good = SmallFloppy(dir);  // DATA.BIN in clusters 2, 3, 4
  const std::size_t fat = 512, entry = EntryOffset(good, "DATA    BIN");
  auto setFat12 = [&](Bytes& b, unsigned cluster, unsigned value) {
    std::size_t at = fat + cluster + cluster / 2;
    unsigned word = b[at] | b[at + 1] << 8;
    word = cluster & 1 ? (word & 0x000F) | value << 4 : (word & 0xF000) | value;
    image_test::PutLe16(b, at, static_cast<std::uint16_t>(word));
  };
  struct Row {
    const char* what;
    unsigned cluster, value;  // FAT entry to change (0: none)
    std::uint32_t size;       // new file size (0: keep)
    std::uint16_t first;      // new first cluster (0: keep)
    std::uint64_t atMost;     // bytes the read may return
  } rows[] = {
      {"chain into a free cluster", 3, 0x000, 0, 0, 1024},
      {"chain off the disk", 2, 0xFF0 - 1, 0, 0, 512},
      {"loop with a 2 GiB size", 4, 0x002, 0x7FFFFFFF, 0, 2847ull * 512},
      {"first cluster out of range", 0, 0, 0, 0x0FF0, 0},
      {"first cluster 0 with a size", 0, 0, 0, 1, 0},
  };
  for (const Row& row : rows) {
    Bytes b = good;
    if (row.cluster) setFat12(b, row.cluster, row.value);
    if (row.size) image_test::PutLe32(b, entry + 28, row.size);
    if (row.first) image_test::PutLe16(b, entry + 26, row.first == 1 ? 0 : row.first);
    fat::Image image(b);
    ASSERT_TRUE(image.Ready()) << row.what;
    fat::Entry e;
    ASSERT_EQ(image.LookUp("\\DATA.BIN", e), fat::Find::Found);
    fat::Image::Cursor cursor;
    std::uint64_t total = 0;
    std::string chunk(65536, '\0');
    for (;;) {
      std::uint32_t got = image.ReadFile(e, cursor, static_cast<std::uint32_t>(total), chunk.data(), 65536);
      total += got;
      if (got < 65536) break;
    }
    EXPECT_LE(total, row.atMost) << row.what;
  }
}

// An image cut inside the data area is still a disk: whole files read,
// a file that runs past the cut reads short.
TEST(FatImageTest, TruncatedDataAreaReadsShort) {
  ScratchDir dir;
  ImageBuilder b(dir, "cut.img", "-f 1440");
  b.File("\\FIRST.TXT", "first").File("\\LONG.BIN", Pattern(20000, 'L'));
  Bytes bytes = b.Read();
  std::size_t cut = 33 * 512 + 512 + 4096;  // data area, FIRST.TXT's cluster, part of LONG.BIN
  fat::Image image(std::span<const std::uint8_t>(bytes).first(cut));
  ASSERT_TRUE(image.Ready());
  EXPECT_EQ(ReadAll(image, "\\FIRST.TXT"), "first");
  EXPECT_EQ(ReadAll(image, "\\LONG.BIN"), Pattern(20000, 'L').substr(0, 4096));
}

// DOS 1 floppies carry no BPB; size and the FAT's media byte give the layout.
TEST(FatImageTest, OldFloppiesWithoutBpb) {
  struct Row {
    const char* format;
    std::uint8_t media;
  } rows[] = {{"-f 160", 0xFE}, {"-f 180", 0xFC}, {"-f 320", 0xFF}, {"-f 360", 0xFD}};
  for (const Row& row : rows) {
    ScratchDir dir;
    ImageBuilder b(dir, "old.img", row.format);
    b.File("\\COMMAND.COM", Pattern(5000, 'c'));
    Bytes bytes = b.Read();
    std::fill(bytes.begin() + 3, bytes.begin() + 62, 0);  // no BPB left, still a jump
    fat::Image image(bytes);
    ASSERT_EQ(image.Status(), fat::Failure::None) << row.format;
    EXPECT_EQ(image.MediaByte(), row.media) << row.format;
    EXPECT_EQ(image.ImageKind(), fat::Kind::Floppy);
    EXPECT_EQ(ReadAll(image, "\\COMMAND.COM"), Pattern(5000, 'c')) << row.format;
  }
}

// Only directories that form a tree can be entered: an entry whose cluster
// is off the disk, is named twice in one parent, or whose "." and ".." do
// not point at itself and its parent is listed but cannot be entered, so a
// crafted image cannot make a walk loop or fan out.
TEST(FatImageTest, DirectoriesMustFormATree) {
  ScratchDir dir;
  ImageBuilder b(dir, "tree.img", "-f 1440");
  b.Dir("\\OUTER").Dir("\\OUTER\\INNER").File("\\OUTER\\INNER\\X.TXT", "x").Dir("\\TWIN");
  const Bytes good = b.Read();
  const std::size_t outer = EntryOffset(good, "OUTER      "), inner = EntryOffset(good, "INNER      ");
  const std::size_t twin = EntryOffset(good, "TWIN       ");
  const std::uint16_t outerCluster = static_cast<std::uint16_t>(good[outer + 26] | good[outer + 27] << 8);
  const std::uint16_t innerCluster = static_cast<std::uint16_t>(good[inner + 26] | good[inner + 27] << 8);
  struct Row {
    const char* what;
    std::size_t entry;
    std::uint16_t cluster;
    const char* path;  // may no longer be entered
  } rows[] = {
      {"cluster off the disk", inner, 0x0FF0, "\\OUTER\\INNER"},
      {"cluster 0 below the root", inner, 0, "\\OUTER\\INNER"},
      {"entry pointing at its own parent", inner, outerCluster, "\\OUTER\\INNER"},
      {"a second name for a directory", twin, outerCluster, "\\TWIN"},
      {"a subdirectory taken as a child of the root", twin, innerCluster, "\\TWIN"},
  };
  {
    fat::Image image(good);
    std::uint16_t c = 0;
    EXPECT_TRUE(image.EnterDirectory("\\OUTER\\INNER", c));
    EXPECT_EQ(c, innerCluster);
    EXPECT_TRUE(image.EnterDirectory("\\TWIN", c));
  }
  for (const Row& row : rows) {
    Bytes broken = good;
    image_test::PutLe16(broken, row.entry + 26, row.cluster);
    fat::Image image(broken);
    std::uint16_t c = 0;
    EXPECT_FALSE(image.EnterDirectory(row.path, c)) << row.what;
    fat::Entry e;
    EXPECT_EQ(image.LookUp(std::string(row.path) + "\\X.TXT", e), fat::Find::PathNotFound) << row.what;
    EXPECT_TRUE(image.EnterDirectory("\\OUTER", c)) << row.what;
  }
}

// Logical sectors count from the volume's boot sector; a floppy has no
// physical sectors; reads beyond the volume fail.
TEST(FatImageTest, FloppySectors) {
  ScratchDir dir;
  const Bytes bytes = SmallFloppy(dir);
  fat::Image image(bytes);
  EXPECT_EQ(image.MediaByte(), 0xF0);
  EXPECT_EQ(image.ImageKind(), fat::Kind::Floppy);
  std::uint8_t sector[1024];
  ASSERT_TRUE(image.ReadSectors(0, 2, sector));
  EXPECT_EQ(0, std::memcmp(sector, bytes.data(), 1024));
  EXPECT_TRUE(image.ReadSectors(2879, 1, sector));
  EXPECT_FALSE(image.ReadSectors(2879, 2, sector));
  EXPECT_FALSE(image.ReadPhysical(0, 0, 1, sector));
}

// A partitioned FAT16 hard disk: logical sector 0 is the partition's boot
// sector, CHS reads cover the whole image through the table's geometry.
TEST(FatImageTest, PartitionedHardDisk) {
  ScratchDir dir;
  constexpr std::uint32_t Heads = 16, Spt = 63, Cylinders = 41, Start = 63;
  constexpr std::uint64_t Size = std::uint64_t{Cylinders} * Heads * Spt * 512;
  ImageBuilder b(dir, "hd.img", "-t 40 -h 16 -s 63 -H 63 -v HARDDISK", Size, Start * 512);
  b.Dir("\\DOS").File("\\DOS\\SYS.COM", Pattern(70000, 's'));
  Bytes bytes = b.Read();
  image_test::WritePartitionTable(bytes, 0x06, Start, 40 * Heads * Spt, Heads, Spt);
  bytes[0] = 0xFA;  // boot code, not a jump
  fat::Image image(bytes);
  ASSERT_EQ(image.Status(), fat::Failure::None);
  EXPECT_EQ(image.VolumeLayout().fatBits, 16);
  EXPECT_EQ(image.ImageKind(), fat::Kind::HardDisk);
  EXPECT_EQ(image.MediaByte(), 0xF8);
  EXPECT_EQ(ReadAll(image, "\\DOS\\SYS.COM"), Pattern(70000, 's'));

  std::uint8_t sector[512];
  ASSERT_TRUE(image.ReadSectors(0, 1, sector));
  EXPECT_EQ(0, std::memcmp(sector, bytes.data() + Start * 512, 512));
  struct Row {
    std::uint16_t c;
    std::uint8_t h, s;
    std::int64_t lba;  // -1: the read fails
  } rows[] = {{0, 0, 1, 0}, {0, 1, 1, 63}, {1, 0, 5, 1012}, {40, 15, 63, Cylinders * Heads * Spt - 1},
              {0, 0, 0, -1}, {0, 0, 64, -1}, {0, 16, 1, -1}, {41, 0, 1, -1}};
  for (const Row& row : rows) {
    bool ok = image.ReadPhysical(row.c, row.h, row.s, sector);
    EXPECT_EQ(ok, row.lba >= 0) << row.c << "/" << int(row.h) << "/" << int(row.s);
    if (ok && row.lba >= 0) {
      EXPECT_EQ(0, std::memcmp(sector, bytes.data() + row.lba * 512, 512));
    }
  }

  // The partition's own boot sector broken: still a hard disk, not ready.
  Bytes broken = bytes;
  broken[Start * 512 + 13] = 0;
  fat::Image notReady(broken);
  EXPECT_EQ(notReady.Status(), fat::Failure::BadSectorsPerCluster);
  EXPECT_TRUE(notReady.ReadPhysical(0, 0, 1, sector));
}

// A hard disk formatted without a partition table (media F8h at offset 0).
TEST(FatImageTest, Superfloppy) {
  ScratchDir dir;
  ImageBuilder b(dir, "super.img", "-t 40 -h 16 -s 63 -m 0xf8");
  b.File("\\A.TXT", "superfloppy");
  Bytes bytes = b.Read();
  fat::Image image(bytes);
  ASSERT_TRUE(image.Ready());
  EXPECT_EQ(image.ImageKind(), fat::Kind::HardDisk);
  EXPECT_EQ(image.MediaByte(), 0xF8);
  EXPECT_EQ(ReadAll(image, "\\A.TXT"), "superfloppy");
  std::uint8_t sector[512];
  ASSERT_TRUE(image.ReadPhysical(0, 0, 1, sector));
  EXPECT_EQ(0, std::memcmp(sector, bytes.data(), 512));
}

// The host-file path gives the same volume as the bytes.
TEST(FatImageTest, HostFileAndBytesAgree) {
  ScratchDir dir;
  ImageBuilder b(dir, "host.img", "-f 720");
  b.File("\\A.TXT", Pattern(4000, 'h'));
  fat::Image fromFile(b.Path());
  ASSERT_TRUE(fromFile.Ready());
  EXPECT_EQ(ReadAll(fromFile, "\\A.TXT"), Pattern(4000, 'h'));
  EXPECT_EQ(fromFile.MediaByte(), 0xF9);
}

}  // namespace
