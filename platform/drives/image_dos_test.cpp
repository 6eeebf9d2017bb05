// SPDX-License-Identifier: MIT
// Image drives through the DOS services: the drive contract every kind keeps,
// run over an mtools-made floppy, and the sector services of a drive table
// that mixes folders, floppies and hard-disk images.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos/dos.h"
#include "platform/machine/memory.h"
#include "platform/testing/drive_contract.h"
#include "platform/testing/image_drive_fixture.h"

namespace platform::testing {
namespace {

using image_test::ImageBuilder;

std::string MtoolsTime(std::uint32_t packed) {
  dos::DateTime d = dos::UnpackTime(packed);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute, d.second);
  return text;
}

std::string MattribFlags(std::uint8_t attr, bool directory) {
  std::string flags;
  if (!directory) flags += attr & dos::attr::Archive ? "+a " : "-a ";
  if (attr & dos::attr::Hidden) flags += "+h ";
  if (attr & dos::attr::System) flags += "+s ";
  if (attr & dos::attr::ReadOnly) flags += "+r ";
  return flags;
}

// The fixture as a 1.44 MB floppy with a volume label, entries in the
// fixture's order, their attributes and (for files) their times.
std::string BuildImage(const ScratchDir& dir, const Fixture& fixture) {
  ImageBuilder image(dir, "contract.img", "-f 1440 -v CONTRACT");
  for (const FixtureEntry& e : fixture) {
    std::string path = "\\" + e.path;
    if (e.directory) image.Dir(path);
    else image.File(path, e.content, MtoolsTime(e.packedTime));
    std::string flags = MattribFlags(e.attr, e.directory);
    if (flags != "+a " && !flags.empty()) image.Attrib(path, flags);
  }
  return image.Path();
}

const DriveKind& ImageDriveKind() {
  static const DriveKind kind{"Image", false, BuildImage, nullptr};
  return kind;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Image, DriveContract, ::testing::Values(&ImageDriveKind()), KindName);

namespace {

/// A drive table of A: floppy image, C: folder, D: partitioned hard-disk
/// image, E: broken image, F: superfloppy.
class MixedDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    ImageBuilder floppy(dir_, "a.img", "-f 720 -v FLOPPY");
    floppy.File("\\A.TXT", "on a");
    constexpr std::uint32_t Start = 63, Cylinders = 6, Heads = 16, Spt = 63;
    ImageBuilder hd(dir_, "d.img", "-t 5 -h 16 -s 63 -c 1 -H 63", std::uint64_t{Cylinders} * Heads * Spt * 512,
                    Start * 512);
    hd.Dir("\\DOS").File("\\DOS\\D.TXT", "on d");
    hdBytes_ = hd.Read();
    image_test::WritePartitionTable(hdBytes_, 0x04, Start, Cylinders * Heads * Spt - Start, Heads, Spt);
    hdBytes_[0] = 0xFA;
    hd.Write(hdBytes_);
    ImageBuilder super(dir_, "f.img", "-t 5 -h 16 -s 63 -m 0xf8");
    superBytes_ = super.Read();
    dir_.MakeDir("c");
    std::string broken = dir_.WriteFile("e.img", std::string(8192, '\xF6'));
    platform::Config config;
    config.drives =
        "A=" + floppy.Path() + ";C=" + dir_.HostPath("c") + ";D=" + hd.Path() + ";E=" + broken + ";F=" + super.Path();
    config.hostCurrentDir = dir_.HostPath("c");
    StartForTest(config);
  }

  ScratchDir dir_;
  image_test::Bytes hdBytes_, superBytes_;
};

// Files on image drives open and read through DOS handles like any other.
TEST_F(MixedDrives, FilesReadThroughHandles) {
  struct Row {
    const char* name;
    const char* content;
  } rows[] = {{"A:\\A.TXT", "on a"}, {"D:\\DOS\\D.TXT", "on d"}};
  for (const Row& row : rows) {
    std::uint16_t h = 0, done = 0;
    ASSERT_EQ(dos::Open(row.name, 0, h), dos::err::None) << row.name;
    char buffer[16] = {};
    EXPECT_EQ(dos::Read(h, buffer, sizeof buffer, done), dos::err::None);
    EXPECT_EQ(std::string(buffer, done), row.content);
    EXPECT_EQ(dos::Close(h), dos::err::None);
  }
  EXPECT_EQ(dos::ChangeDir("D:\\DOS"), dos::err::None);
  Text cur;
  EXPECT_EQ(dos::GetCurrentDir(0, cur), dos::err::None);
  EXPECT_EQ(cur.View(), "D:\\DOS");
  dos::SearchRec rec;
  EXPECT_EQ(dos::FindFirst("E:\\*.*", 0, rec), dos::err::DriveNotReady);
}

// INT 25h reads the volume's sectors (the partition's boot sector on a hard
// disk), fails with "not ready" on a broken image; INT 13h numbers disks by
// their letter's distance from the first fixed disk, as the boot scan does:
// C: folder 80h (no sectors), D: 81h, E: broken 82h (fails), F: 83h.
TEST_F(MixedDrives, SectorServices) {
  std::uint8_t sector[512];
  EXPECT_EQ(dos::AbsoluteRead(3, 0, 1, sector), dos::SectorStatus::Ok);
  EXPECT_EQ(0, std::memcmp(sector, hdBytes_.data() + 63 * 512, 512));
  EXPECT_EQ(dos::AbsoluteRead(0, 0, 1, sector), dos::SectorStatus::Ok);
  EXPECT_EQ(sector[21], 0xF9);
  EXPECT_EQ(dos::AbsoluteRead(4, 0, 1, sector), dos::SectorStatus::NotReady);
  EXPECT_EQ(dos::AbsoluteRead(0, 1440, 1, sector), dos::SectorStatus::SectorNotFound);  // past the volume's end

  EXPECT_FALSE(dos::BiosReadSector(0x80, 0, 0, 1, sector));
  ASSERT_TRUE(dos::BiosReadSector(0x81, 0, 0, 1, sector));
  EXPECT_EQ(0, std::memcmp(sector, hdBytes_.data(), 512));
  ASSERT_TRUE(dos::BiosReadSector(0x81, 0, 1, 1, sector));
  EXPECT_EQ(0, std::memcmp(sector, hdBytes_.data() + 63 * 512, 512));
  EXPECT_FALSE(dos::BiosReadSector(0x82, 0, 0, 1, sector));
  ASSERT_TRUE(dos::BiosReadSector(0x83, 0, 0, 1, sector));
  EXPECT_EQ(0, std::memcmp(sector, superBytes_.data(), 512));
  EXPECT_FALSE(dos::BiosReadSector(0x81, 6, 0, 1, sector));  // past the image's end
}

// The drive parameter blocks carry each drive's media byte: a floppy its
// BPB's, folders and hard disks F8h.
TEST_F(MixedDrives, MediaBytesInDriveParameterBlocks) {
  std::uint16_t segment = 0, offset = 0;
  dos::ListOfLists(segment, offset);
  std::uint16_t dpbOffset = mem::ReadWord(segment, offset), dpbSegment = mem::ReadWord(segment, offset + 2);
  std::string seen;
  while (!(dpbOffset == 0xFFFF && dpbSegment == 0xFFFF)) {
    char line[32];
    std::snprintf(line, sizeof line, "%c:%02X ", 'A' + mem::ReadByte(dpbSegment, dpbOffset),
                  mem::ReadByte(dpbSegment, static_cast<std::uint16_t>(dpbOffset + 23)));
    seen += line;
    std::uint16_t next = mem::ReadWord(dpbSegment, static_cast<std::uint16_t>(dpbOffset + 25));
    dpbSegment = mem::ReadWord(dpbSegment, static_cast<std::uint16_t>(dpbOffset + 27));
    dpbOffset = next;
  }
  EXPECT_EQ(seen, "A:F9 C:F8 D:F8 E:F0 F:F8 ");
}

}  // namespace
}  // namespace platform::testing
