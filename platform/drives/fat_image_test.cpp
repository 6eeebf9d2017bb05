// SPDX-License-Identifier: MIT
// The FAT reader on its own: finding the volume, the sanity checks of boot
// sector, partition table and FAT (each broken alone), the FAT walk on
// fragmented, looping and cut chains, directory rules and sectors.

#include "platform/drives/fat_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/testing/image_drive_fixture.h"

namespace {

using image_test::Bytes;
using image_test::ImageBuilder;
using platform::testing::ScratchDir;

// A file read whole in one call; the fault is that of the read.
std::string ReadAll(const fat::Image& image, std::string_view path, fat::Fault* fault = nullptr) {
  fat::Entry e;
  if (image.LookUp(path, e) != fat::Find::Found) return "<missing>";
  std::string out(fat::Image::FileSize(e), '\0');
  fat::Image::Cursor cursor;
  fat::Image::ReadResult read = image.ReadFile(e, cursor, 0, out.data(), static_cast<std::uint32_t>(out.size()));
  out.resize(read.bytes);
  if (fault) *fault = read.fault;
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
  // A FIFO in the image's place is refused at once; its open does not wait
  // for a writer.
  ASSERT_EQ(::mkfifo(dir.HostPath("fifo.img").c_str(), 0600), 0);
  EXPECT_EQ(fat::Image(dir.HostPath("fifo.img")).Status(), fat::Failure::CannotOpen);
  EXPECT_EQ(fat::Image(dir.Path()).Status(), fat::Failure::CannotOpen);  // a folder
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
    std::uint32_t got = image.ReadFile(e, cursor, position, piece, sizeof piece).bytes;
    std::uint32_t expected = std::min<std::uint32_t>(sizeof piece, 9000 - std::min(position, 9000u));
    ASSERT_EQ(got, expected) << position;
    EXPECT_EQ(std::string(piece, got), big.substr(position, got)) << position;
  }
}

void SetFat12(Bytes& b, unsigned cluster, unsigned value) {
  std::size_t at = 512 + cluster + cluster / 2;  // the first FAT of a 1.44 MB floppy
  unsigned word = b[at] | b[at + 1] << 8;
  word = cluster & 1 ? (word & 0x000F) | value << 4 : (word & 0xF000) | value;
  image_test::PutLe16(b, at, static_cast<std::uint16_t>(word));
}

// A damaged chain is a read error where the damage is met, never wrong or
// missing bytes passed off as the file: the read gives the bytes of the
// chain's distinct clusters before the damage, then the fault names the
// check and the cluster whose FAT entry is wrong. Damage past the file's
// size is met by no read. Reads in 64 KB pieces, as a program reads.
TEST(FatImageTest, BrokenChainsAreReadErrors) {
  ScratchDir dir;
  const Bytes good = SmallFloppy(dir);  // DATA.BIN, 1500 bytes, in clusters 2, 3, 4
  const std::size_t entry = EntryOffset(good, "DATA    BIN");
  struct Row {
    const char* what;
    unsigned cluster, value;  // FAT entry to change (0: none)
    std::uint32_t size;       // new file size (0: keep)
    int first;                // new first cluster (-1: keep)
    std::uint64_t bytes;      // what the reads give before the fault
    fat::Damage damage;
    std::uint32_t at;  // the cluster the fault names
  } rows[] = {
      {"intact", 0, 0, 0, -1, 1500, fat::Damage::None, 0},
      {"end mark before the size", 3, 0xFFF, 0, -1, 1024, fat::Damage::ChainEndsEarly, 3},
      {"size past the chain's end", 0, 0, 5000, -1, 1536, fat::Damage::ChainEndsEarly, 4},
      {"chain into a free entry", 3, 0x000, 0, -1, 1024, fat::Damage::ChainFreeEntry, 3},
      {"bad-cluster mark", 3, 0xFF7, 0, -1, 1024, fat::Damage::ChainBadCluster, 3},
      {"reserved value", 3, 0xFF0, 0, -1, 1024, fat::Damage::ChainReservedValue, 3},
      {"reserved value 1", 2, 0x001, 0, -1, 512, fat::Damage::ChainReservedValue, 2},
      {"chain off the disk", 2, 0xFEF, 0, -1, 512, fat::Damage::ChainLeavesVolume, 2},
      {"loop back to the start, 2 GiB size", 4, 0x002, 0x7FFFFFFF, -1, 1536, fat::Damage::ChainLoops, 4},
      {"loop into the middle", 4, 0x003, 0x7FFFFFFF, -1, 1536, fat::Damage::ChainLoops, 4},
      {"cluster pointing at itself", 2, 0x002, 0, -1, 512, fat::Damage::ChainLoops, 2},
      {"loop after the file's end", 4, 0x002, 0, -1, 1500, fat::Damage::None, 0},
      {"first cluster 0 with a size", 0, 0, 0, 0, 0, fat::Damage::BadFirstCluster, 0},
      {"first cluster 1", 0, 0, 0, 1, 0, fat::Damage::BadFirstCluster, 1},
      {"first cluster off the disk", 0, 0, 0, 0x0FF0, 0, fat::Damage::BadFirstCluster, 0x0FF0},
      // The volume's last cluster is 2848 (0xB20); the next number is off it.
      {"chain one cluster past the last", 2, 0xB21, 0, -1, 512, fat::Damage::ChainLeavesVolume, 2},
      {"first cluster one past the last", 0, 0, 0, 0xB21, 0, fat::Damage::BadFirstCluster, 0xB21},
  };
  ASSERT_EQ(fat::Image(good).VolumeLayout().clusterCount, 2847u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes b = good;
    if (row.cluster) SetFat12(b, row.cluster, row.value);
    if (row.size) image_test::PutLe32(b, entry + 28, row.size);
    if (row.first >= 0) image_test::PutLe16(b, entry + 26, static_cast<std::uint16_t>(row.first));
    fat::Image image(b);
    ASSERT_TRUE(image.Ready());
    fat::Entry e;
    ASSERT_EQ(image.LookUp("\\DATA.BIN", e), fat::Find::Found);
    fat::Image::Cursor cursor;
    std::uint64_t total = 0;
    std::string chunk(65536, '\0');
    fat::Fault fault;
    for (;;) {
      fat::Image::ReadResult read = image.ReadFile(e, cursor, static_cast<std::uint32_t>(total), chunk.data(), 65536);
      // The file's own bytes come back as they are (past them lies slack).
      const std::size_t own = std::min<std::uint64_t>(read.bytes, 1500 - std::min<std::uint64_t>(total, 1500));
      EXPECT_TRUE(chunk.compare(0, own, Pattern(1500, 'a'), std::min<std::uint64_t>(total, 1500), own) == 0);
      total += read.bytes;
      fault = read.fault;
      if (fault || read.bytes < 65536) break;
    }
    EXPECT_EQ(total, row.bytes);
    EXPECT_EQ(static_cast<int>(fault.damage), static_cast<int>(row.damage)) << fat::FaultText(fault).View();
    EXPECT_EQ(fault.cluster, row.at);
    // A read that starts past the damage fails at once; so does one that
    // starts before it and reaches it.
    if (row.damage != fat::Damage::None) {
      fat::Image::Cursor fresh;
      EXPECT_EQ(image.ReadFile(e, fresh, static_cast<std::uint32_t>(row.bytes), chunk.data(), 10).fault.damage,
                row.damage);
      EXPECT_EQ(image.ReadFile(e, fresh, 0, chunk.data(), 65536).bytes, row.bytes);
    }
  }
  fat::Fault loop{fat::Damage::ChainLoops, 123, 0};
  EXPECT_EQ(fat::FaultText(loop).View(), "FAT chain loops at cluster 123");
}

// An image cut inside the data area is still a disk: whole files read; a
// file that runs past the cut fails there, naming the first missing cluster.
TEST(FatImageTest, TruncatedDataAreaIsAReadError) {
  ScratchDir dir;
  ImageBuilder b(dir, "cut.img", "-f 1440");
  b.File("\\FIRST.TXT", "first").File("\\LONG.BIN", Pattern(20000, 'L'));
  Bytes bytes = b.Read();
  std::size_t cut = 33 * 512 + 512 + 4096;  // data area, FIRST.TXT's cluster, part of LONG.BIN
  fat::Image image(std::span<const std::uint8_t>(bytes).first(cut));
  ASSERT_TRUE(image.Ready());
  EXPECT_EQ(ReadAll(image, "\\FIRST.TXT"), "first");
  fat::Fault fault;
  EXPECT_EQ(ReadAll(image, "\\LONG.BIN", &fault), Pattern(20000, 'L').substr(0, 4096));
  EXPECT_EQ(fault.damage, fat::Damage::PastImageEnd);
  EXPECT_EQ(fault.cluster, 3u + 8u);  // LONG.BIN starts at cluster 3; 8 clusters lie before the cut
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
  b.Dir("\\OUTER\\INNER\\DEEP");
  const Bytes good = b.Read();
  const std::size_t outer = EntryOffset(good, "OUTER      "), inner = EntryOffset(good, "INNER      ");
  const std::size_t twin = EntryOffset(good, "TWIN       "), deep = EntryOffset(good, "DEEP       ");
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
      {"entry pointing at its own directory", deep, innerCluster, "\\OUTER\\INNER\\DEEP"},
      {"entry pointing at an ancestor", deep, outerCluster, "\\OUTER\\INNER\\DEEP"},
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

// The first FAT16 entry of a 16 MB volume made by mtools (one reserved
// sector, clusters of one sector, 512 root entries).
struct Fat16Disk {
  static constexpr std::size_t Fat = 512, SectorsPerFat = 127, DataStart = (1 + 2 * SectorsPerFat + 32) * 512;
  static std::size_t ClusterAt(unsigned cluster) { return DataStart + (cluster - 2) * std::size_t{512}; }
  static void Link(Bytes& b, unsigned cluster, unsigned next) {
    image_test::PutLe16(b, Fat + 2 * cluster, static_cast<std::uint16_t>(next));
  }
};

void PutEntry(Bytes& b, std::size_t at, std::string_view name83, std::uint8_t attr, std::uint16_t cluster) {
  std::copy(name83.begin(), name83.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  b[at + 11] = attr;
  image_test::PutLe16(b, at + 26, cluster);
  image_test::PutLe32(b, at + 28, 0);
}

// A directory's chain is walked once, each distinct cluster one time, and
// the listing says where it ended early: a loop (its entries come once, not
// once per turn), a break, the end of a cut image, or FAT's limit of 65,536
// entries. The sectors read are the directory's own.
TEST(FatImageTest, DirectoryChainsAreWalkedOnce) {
  ScratchDir dir;
  ImageBuilder b(dir, "fat16.img", "-t 32 -h 16 -s 64 -c 1", 16u << 20);
  b.Dir("\\SUB");
  const Bytes made = b.Read();
  const std::uint16_t sub = static_cast<std::uint16_t>(made[EntryOffset(made, "SUB        ") + 26] |
                                                       made[EntryOffset(made, "SUB        ") + 27] << 8);
  // SUB rewritten as a chain of `clusters` full clusters from cluster sub,
  // "." and ".." and then files F0000001.TXT ... (no clusters of their own).
  auto longDirectory = [&](unsigned clusters) {
    Bytes bytes = made;
    unsigned file = 0;
    for (unsigned k = 0; k < clusters; ++k) {
      const unsigned cluster = sub + k;
      Fat16Disk::Link(bytes, cluster, k + 1 < clusters ? cluster + 1 : 0xFFFF);
      for (unsigned slot = 0; slot < 16; ++slot) {
        const std::size_t at = Fat16Disk::ClusterAt(cluster) + 32 * slot;
        if (k == 0 && slot == 0) {
          PutEntry(bytes, at, ".          ", 0x10, sub);
        } else if (k == 0 && slot == 1) {
          PutEntry(bytes, at, "..         ", 0x10, 0);
        } else {
          char name[12];
          std::snprintf(name, sizeof name, "F%07uTXT", ++file);
          PutEntry(bytes, at, name, 0x20, 0);
        }
      }
    }
    return bytes;
  };
  struct Row {
    const char* what;
    unsigned clusters;
    void (*patch)(Bytes&, unsigned sub);
    unsigned keep;  // whole clusters of the directory kept before the cut (0: no cut)
    std::size_t entries;
    fat::Damage damage;
    std::uint32_t at;
  } rows[] = {
      {"three clusters", 3, [](Bytes&, unsigned) {}, 0, 48, fat::Damage::None, 0},
      {"the last cluster points at the first", 3, [](Bytes& d, unsigned s) { Fat16Disk::Link(d, s + 2, s); }, 0, 48,
       fat::Damage::ChainLoops, 2},
      {"a cluster points at itself", 3, [](Bytes& d, unsigned s) { Fat16Disk::Link(d, s + 1, s + 1); }, 0, 32,
       fat::Damage::ChainLoops, 1},
      {"a free entry in the chain", 3, [](Bytes& d, unsigned s) { Fat16Disk::Link(d, s + 1, 0); }, 0, 32,
       fat::Damage::ChainFreeEntry, 1},
      {"a chain off the volume", 3, [](Bytes& d, unsigned s) { Fat16Disk::Link(d, s + 1, 0xFF00); }, 0, 32,
       fat::Damage::ChainLeavesVolume, 1},
      {"the image ends in the second cluster", 3, [](Bytes&, unsigned) {}, 1, 16, fat::Damage::PastImageEnd, 1},
      {"65,536 entries", 4096, [](Bytes&, unsigned) {}, 0, 65536, fat::Damage::None, 0},
      {"one cluster past 65,536 entries", 4097, [](Bytes&, unsigned) {}, 0, 65536, fat::Damage::DirectoryTooLong, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes bytes = longDirectory(row.clusters);
    row.patch(bytes, sub);
    if (row.keep) bytes.resize(Fat16Disk::ClusterAt(sub + row.keep) + 256);
    fat::Image image(bytes);
    ASSERT_TRUE(image.Ready());
    std::uint16_t cluster = 0;
    ASSERT_TRUE(image.EnterDirectory("\\SUB", cluster));
    const std::uint64_t before = image.SectorsRead();
    std::vector<fat::Entry> entries;
    const fat::Listing listing = image.ListDirectory(cluster, entries);
    EXPECT_EQ(entries.size(), row.entries);
    EXPECT_EQ(static_cast<int>(listing.fault.damage), static_cast<int>(row.damage))
        << fat::FaultText(listing.fault).View();
    if (row.damage != fat::Damage::None) {
      EXPECT_EQ(listing.fault.cluster, sub + row.at);
    }
    EXPECT_LE(image.SectorsRead() - before, std::min<std::uint64_t>(row.clusters, 4097));
    EXPECT_EQ(listing.invalidNames + listing.duplicateNames, 0u);
  }
}

// A "." stored inside the name bytes with a blank extension ("D.X" as an
// 8-byte name) decodes as if "X" were the extension, which no path can
// name: such an entry is left out of the listing and counted, so every
// listed name is found by its look-up.
TEST(FatImageTest, ADotInsideTheStoredNameIsNoListedName) {
  ScratchDir dir;
  ImageBuilder b(dir, "dot.img", "-f 1440");
  b.Dir("\\SUB").File("\\SUB\\N1.COM", "n1").File("\\SUB\\KEEP.COM", "keep");
  Bytes bytes = b.Read();
  const std::string to = "D.X        ";
  std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(EntryOffset(bytes, "N1      COM")));
  fat::Image image(bytes);
  std::uint16_t sub = 0;
  ASSERT_TRUE(image.EnterDirectory("\\SUB", sub));
  std::vector<fat::Entry> entries;
  const fat::Listing listing = image.ListDirectory(sub, entries);
  std::vector<std::string> names;
  for (const fat::Entry& e : entries) names.emplace_back(e.name.View());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "KEEP.COM"}));
  EXPECT_EQ(listing.invalidNames, 1u);
  EXPECT_EQ(listing.firstInvalid.View(), to);
  fat::Entry e;
  EXPECT_EQ(image.LookUp("\\SUB\\D.X", e), fat::Find::FileNotFound);
  EXPECT_EQ(image.LookUp("\\SUB\\KEEP.COM", e), fat::Find::Found);
}

// Names are data from the disk. Only what DOS could ask for is listed and
// found: an entry named "\\", "..\\CLEAN.TXT", "A.B.COM", " LEAD", a
// control character, or "." and ".." anywhere but a subdirectory's first two
// slots is left out and counted; a second entry with a name already used
// is left out too (a look-up finds the first); lower-case letters (code
// page 437 ones too) are taken as DOS would have stored them; labels stay
// as they are.
TEST(FatImageTest, OnlyDosNamesAreListedAndFound) {
  ScratchDir dir;
  ImageBuilder b(dir, "names.img", "-f 1440 -v LABEL");
  b.Dir("\\SUB").File("\\CLEAN.TXT", "clean");
  for (const char* name : {"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8", "N9"})
    b.File(std::string("\\SUB\\") + name + ".COM", name);
  Bytes bytes = b.Read();
  struct Rename {
    const char* from;
    const char* to;
  } renames[] = {
      {"N1      COM", "\\          "}, {"N2      COM", "..\\CLEANTXT"},   {"N3      COM", "A.B     COM"},
      {"N4      COM", " LEAD   COM"},  {"N5      COM", "BEL\x07    COM"}, {"N6      COM", ".          "},
      {"N7      COM", "lower   com"},  {"N8      COM", "LOWER   COM"},    {"N9      COM", "caf\x82    com"},
  };
  for (const Rename& r : renames) {
    const std::string to = r.to;
    std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(EntryOffset(bytes, r.from)));
  }
  fat::Image image(bytes);
  std::uint16_t sub = 0;
  ASSERT_TRUE(image.EnterDirectory("\\SUB", sub));
  std::vector<fat::Entry> entries;
  const fat::Listing listing = image.ListDirectory(sub, entries);
  std::vector<std::string> names;
  for (const fat::Entry& e : entries) names.emplace_back(e.name.View());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "LOWER.COM", "CAF\x90.COM"}));  // é upper-cased to É
  EXPECT_EQ(listing.invalidNames, 6u);
  EXPECT_EQ(listing.firstInvalid.View(), "\\          ");
  EXPECT_EQ(listing.duplicateNames, 1u);
  EXPECT_EQ(listing.firstDuplicate.View(), "LOWER.COM");
  fat::Entry e;
  EXPECT_EQ(image.LookUp("\\SUB\\LOWER.COM", e), fat::Find::Found);
  EXPECT_EQ(ReadAll(image, "\\SUB\\LOWER.COM"), "N7");  // the first of the two
  // The listing keeps that first one too: the twins have the same size, so
  // only the clusters tell them apart.
  const fat::Entry& listed = entries[2];
  EXPECT_EQ(listed.firstCluster, e.firstCluster);
  EXPECT_EQ(listed.size, e.size);
  EXPECT_EQ(image.LookUp("\\SUB\\A.B", e), fat::Find::FileNotFound);
  EXPECT_EQ(image.LookUp("\\SUB\\..\\CLEAN.TXT", e), fat::Find::PathNotFound);
  entries.clear();
  image.ListDirectory(0, entries);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name.View(), "LABEL");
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
  } rows[] = {{0, 0, 1, 0},  {0, 1, 1, 63},  {1, 0, 5, 1012}, {40, 15, 63, Cylinders * Heads * Spt - 1},
              {0, 0, 0, -1}, {0, 0, 64, -1}, {0, 16, 1, -1},  {41, 0, 1, -1}};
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
