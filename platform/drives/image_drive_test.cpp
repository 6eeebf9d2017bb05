// SPDX-License-Identifier: MIT
// Image drives through the Drive interface: what a program sees of a FAT
// image must equal what mdir and mattrib show of it (names, order,
// attributes, sizes, dates), files read back as written, and every change
// fails as on a write-protected disk.

#include "platform/drives/image_drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "platform/runtime/failure_note.h"
#include "platform/testing/image_drive_fixture.h"

namespace {

using image_test::ImageBuilder;
using platform::testing::ScratchDir;

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.back() != '\\') out += '\\';
  return out + std::string(name);
}

std::string ReadAll(dos::Drive& drive, std::string_view path) {
  std::unique_ptr<dos::DriveFile> file;
  if (drive.OpenFile(path, 0, file) != dos::err::None) return "<cannot open>";
  std::uint32_t size = 0;
  file->Size(size);
  std::string out;
  char chunk[1000];
  for (std::uint32_t done = 1; done > 0;) {
    EXPECT_EQ(file->ReadAt(static_cast<std::uint32_t>(out.size()), chunk, sizeof chunk, done), dos::err::None);
    out.append(chunk, done);
  }
  EXPECT_EQ(out.size(), size) << path;
  return out;
}

/// A floppy with a label, hidden and system entries, a long name, a deleted
/// entry, a deep tree and a directory spanning many clusters.
struct RichFloppy {
  ScratchDir dir;
  ImageBuilder image{dir, "rich.img", "-f 1440 -v RICHDISK"};
  RichFloppy() {
    image.File("\\README.TXT", "read me\r\n", "2021-03-04 05:06:08")
        .File("\\GONE.TXT", "deleted")
        .File("\\IO.SYS", "io", "1991-07-01 12:00:00")
        .Attrib("\\IO.SYS", "+h +s +r")
        .File("\\Long File Name.txt", "long")
        .File("\\NOEXT", "")
        .Dir("\\HIDDEN")
        .Attrib("\\HIDDEN", "+h")
        .File("\\HIDDEN\\SECRET.COM", std::string(3000, '\x90'))
        .Attrib("\\HIDDEN\\SECRET.COM", "+h -a")
        .Dir("\\MANY")
        .ManyFiles("\\MANY", 60)
        .ManyFiles("\\", 30)
        .Delete("\\GONE.TXT");
    std::string deep;
    for (int level = 1; level <= 8; ++level) {
      deep += "\\L" + std::to_string(level);
      image.Dir(deep);
    }
    image.File(deep + "\\BOTTOM.EXE", "MZ bottom");
  }
};

// Every directory lists like mdir lists it: same names in the same order,
// sizes, dates and times; attributes as mattrib shows them; "." and ".."
// in subdirectories; the label (which mdir shows apart) first in the root.
TEST(ImageDriveTest, ListingsEqualMdirAndMattrib) {
  RichFloppy rich;
  auto drive = dos::MakeImageDrive(rich.image.Path());
  ASSERT_EQ(drive->CheckReady(), dos::err::None);
  for (const char* dir : {"\\", "\\HIDDEN", "\\MANY", "\\L1\\L2\\L3\\L4\\L5\\L6\\L7\\L8"}) {
    std::vector<dos::DirEntry> entries;
    ASSERT_EQ(drive->ListDirectory(dir, entries), dos::err::None) << dir;
    if (std::string_view(dir) == "\\") {
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.front().name, "RICHDISK");
      EXPECT_EQ(entries.front().attr, dos::attr::VolumeId);
      entries.erase(entries.begin());
    }
    auto shown = image_test::ParseMdir(rich.image.Mdir(dir));
    auto attrs = image_test::ParseMattrib(rich.image.Mattrib(dir));
    ASSERT_EQ(entries.size(), shown.size()) << dir;
    ASSERT_EQ(entries.size(), attrs.size()) << dir;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const dos::DirEntry& e = entries[k];
      std::string upper = shown[k].name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(e.name.View(), upper) << dir << " #" << k;
      EXPECT_EQ((e.attr & dos::attr::Directory) != 0, shown[k].directory) << e.name.View();
      EXPECT_EQ(e.size, shown[k].size) << e.name.View();
      EXPECT_EQ(image_test::Stamp(e.packedTime), shown[k].stamp) << e.name.View();
      EXPECT_EQ(e.attr & 0x27, attrs[k]) << e.name.View();
    }
  }
}

// What the test put there: exact attribute bytes, a packed time with its
// seconds, and the long-named file under its short name.
TEST(ImageDriveTest, EntriesAsPlanted) {
  RichFloppy rich;
  auto drive = dos::MakeImageDrive(rich.image.Path());
  struct Row {
    const char* path;
    std::uint8_t attr;
    std::uint32_t size;
    dos::DateTime when;  // year 0: not checked
  } rows[] = {
      {"\\README.TXT", dos::attr::Archive, 9, {2021, 3, 4, 5, 6, 8}},
      {"\\IO.SYS",
       dos::attr::Archive | dos::attr::Hidden | dos::attr::System | dos::attr::ReadOnly,
       2,
       {1991, 7, 1, 12, 0, 0}},
      {"\\HIDDEN", dos::attr::Directory | dos::attr::Hidden, 0, {0}},
      {"\\HIDDEN\\SECRET.COM", dos::attr::Hidden, 3000, {0}},
      {"\\LONGFI~1.TXT", dos::attr::Archive, 4, {0}},
      {"\\noext", dos::attr::Archive, 0, {0}},
  };
  for (const Row& row : rows) {
    dos::DirEntry e;
    ASSERT_EQ(drive->Stat(row.path, e), dos::err::None) << row.path;
    EXPECT_EQ(e.attr, row.attr) << row.path;
    EXPECT_EQ(e.size, row.size) << row.path;
    if (row.when.year) {
      EXPECT_EQ(e.packedTime, dos::PackTime(row.when)) << row.path;
    }
  }
  dos::DirEntry gone;
  EXPECT_EQ(drive->Stat("\\GONE.TXT", gone), dos::err::FileNotFound);
}

// Walking the whole tree through the drive reaches every file, and each
// reads back byte for byte.
TEST(ImageDriveTest, WholeTreeReadsBack) {
  RichFloppy rich;
  auto drive = dos::MakeImageDrive(rich.image.Path());
  int files = 0, dirs = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    std::vector<dos::DirEntry> entries;
    ASSERT_EQ(drive->ListDirectory(dir, entries), dos::err::None) << dir;
    ++dirs;
    for (const dos::DirEntry& e : entries) {
      std::string name(e.name.View());
      if (name == "." || name == ".." || (e.attr & dos::attr::VolumeId)) continue;
      std::string path = Join(dir, name);
      if (e.attr & dos::attr::Directory) {
        walk(path);
        continue;
      }
      ++files;
      std::string data = ReadAll(*drive, path);
      if (name.rfind("F0", 0) == 0) {
        EXPECT_EQ(data, "file " + std::to_string(std::stoi(name.substr(1, 3))));
      }
    }
  };
  walk("\\");
  EXPECT_EQ(dirs, 1 + 1 + 1 + 8);
  EXPECT_EQ(files, 4 + 1 + 60 + 30 + 1);
  EXPECT_EQ(ReadAll(*drive, "\\L1\\L2\\L3\\L4\\L5\\L6\\L7\\L8\\BOTTOM.EXE"), "MZ bottom");
  EXPECT_EQ(ReadAll(*drive, "\\HIDDEN\\SECRET.COM"), std::string(3000, '\x90'));
}

// Every change fails as on a write-protected disk, after the names are
// looked up as DOS looks them up.
TEST(ImageDriveTest, ChangesFailAsWriteProtected) {
  RichFloppy rich;
  auto drive = dos::MakeImageDrive(rich.image.Path());
  std::unique_ptr<dos::DriveFile> file;
  EXPECT_EQ(drive->CreateFile("\\NEW.TXT", 0, file), dos::err::WriteProtected);
  EXPECT_EQ(drive->CreateFile("\\README.TXT", 0, file), dos::err::WriteProtected);
  EXPECT_EQ(drive->CreateFile("\\NODIR\\NEW.TXT", 0, file), dos::err::PathNotFound);
  EXPECT_EQ(drive->DeleteFile("\\README.TXT"), dos::err::WriteProtected);
  EXPECT_EQ(drive->DeleteFile("\\MISSING.TXT"), dos::err::FileNotFound);
  EXPECT_EQ(drive->SetAttributes("\\IO.SYS", 0), dos::err::WriteProtected);

  ASSERT_EQ(drive->OpenFile("\\README.TXT", 2, file), dos::err::None);
  std::uint32_t done = 1;
  EXPECT_EQ(file->WriteAt(0, "x", 1, done), dos::err::WriteProtected);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->SetTime(0), dos::err::WriteProtected);
  EXPECT_EQ(ReadAll(*drive, "\\README.TXT"), "read me\r\n");
}

// The errors of look-ups, as DOS gives them.
TEST(ImageDriveTest, LookUpErrors) {
  RichFloppy rich;
  auto drive = dos::MakeImageDrive(rich.image.Path());
  std::unique_ptr<dos::DriveFile> file;
  dos::DirEntry e;
  std::vector<dos::DirEntry> entries;
  EXPECT_EQ(drive->Stat("\\NOPE.TXT", e), dos::err::FileNotFound);
  EXPECT_EQ(drive->Stat("\\NODIR\\A.TXT", e), dos::err::PathNotFound);
  EXPECT_EQ(drive->Stat("\\README.TXT\\A.TXT", e), dos::err::PathNotFound);
  EXPECT_EQ(drive->OpenFile("\\HIDDEN", 0, file), dos::err::AccessDenied);
  EXPECT_EQ(drive->OpenFile("\\RICHDISK", 0, file), dos::err::FileNotFound);  // the label is no file
  EXPECT_EQ(drive->ListDirectory("\\README.TXT", entries), dos::err::PathNotFound);
  EXPECT_EQ(drive->ListDirectory("\\NODIR", entries), dos::err::PathNotFound);
  EXPECT_EQ(drive->Stat("\\hidden\\secret.com", e), dos::err::None);  // names match case-insensitively
}

// A broken image is a drive that is not ready, for every service.
TEST(ImageDriveTest, BrokenImageIsNotReady) {
  ScratchDir dir;
  std::string path = dir.WriteFile("junk.img", std::string(4096, 'j'));
  auto drive = dos::MakeImageDrive(path);
  std::vector<dos::DirEntry> entries;
  dos::DirEntry e;
  std::unique_ptr<dos::DriveFile> file;
  std::uint8_t sector[512];
  EXPECT_EQ(drive->CheckReady(), dos::err::DriveNotReady);
  EXPECT_EQ(drive->ListDirectory("\\", entries), dos::err::DriveNotReady);
  EXPECT_EQ(drive->Stat("\\A", e), dos::err::DriveNotReady);
  EXPECT_EQ(drive->OpenFile("\\A", 0, file), dos::err::DriveNotReady);
  EXPECT_EQ(drive->ReadSectors(0, 1, sector), dos::SectorStatus::NotReady);
  EXPECT_FALSE(drive->IsHardDiskImage());
  EXPECT_EQ(dos::MakeImageDrive(dir.HostPath("absent.img"))->CheckReady(), dos::err::DriveNotReady);
}

std::size_t EntryAt(const image_test::Bytes& image, std::string_view name83) {
  auto at = std::search(image.begin(), image.end(), name83.begin(), name83.end());
  EXPECT_NE(at, image.end()) << name83;
  return static_cast<std::size_t>(at - image.begin());
}

// Damage and hostile names reach the failure note in host terms: the image
// file, the path inside it, and what was wrong. A listing notes once per
// directory (a scan lists a directory once per search mask); a damaged read
// fails with the read fault and notes every time. A broken image names the
// check that failed.
TEST(ImageDriveTest, DamageAndSkippedEntriesAreNoted) {
  ScratchDir dir;
  ImageBuilder image(dir, "notes.img", "-f 1440");
  image.Dir("\\SUB").File("\\SUB\\GOOD.COM", "good").File("\\SUB\\BAD.COM", "bad").File("\\SUB\\TWIN.COM", "2");
  image.File("\\LONG.BIN", std::string(2000, 'l'));
  image_test::Bytes bytes = image.Read();
  const std::string badName = "..\\CLEAN\x01TX";
  std::copy(badName.begin(), badName.end(), bytes.begin() + static_cast<std::ptrdiff_t>(EntryAt(bytes, "BAD     COM")));
  const std::string twin = "GOOD    COM";
  std::copy(twin.begin(), twin.end(), bytes.begin() + static_cast<std::ptrdiff_t>(EntryAt(bytes, "TWIN    COM")));
  const std::size_t entry = EntryAt(bytes, "LONG    BIN");
  const unsigned first = bytes[entry + 26] | bytes[entry + 27] << 8;
  // LONG.BIN's second cluster points back at its first: the loop is met at
  // the third. The first FAT of a 1.44 MB floppy; FAT12 entries.
  const unsigned loop = first + 1;
  const std::size_t at = 512 + loop + loop / 2;
  const unsigned word = bytes[at] | bytes[at + 1] << 8;
  image_test::PutLe16(bytes, at,
                      static_cast<std::uint16_t>(loop & 1 ? (word & 0x000F) | first << 4 : (word & 0xF000) | first));
  image.Write(bytes);
  auto drive = dos::MakeImageDrive(image.Path());
  std::vector<dos::DirEntry> entries;

  const unsigned before = dos::host::LastFailure().serial;
  ASSERT_EQ(drive->ListDirectory("\\SUB", entries), dos::err::None);
  std::vector<std::string> names;
  for (const dos::DirEntry& e : entries) names.emplace_back(e.name.View());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "GOOD.COM"}));
  ASSERT_TRUE(dos::host::FailureNotedSince(before));
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), image.Path() + ":\\SUB");
  EXPECT_EQ(std::string(dos::host::LastFailure().reason),
            "1 entry with no valid DOS name skipped, the first \"..\\CLEAN\\x01TX\"; "
            "1 entry with a name already used skipped, the first GOOD.COM");
  const unsigned listed = dos::host::LastFailure().serial;
  ASSERT_EQ(drive->ListDirectory("\\SUB", entries), dos::err::None);
  EXPECT_FALSE(dos::host::FailureNotedSince(listed)) << "noted twice";

  std::unique_ptr<dos::DriveFile> file;
  ASSERT_EQ(drive->OpenFile("\\LONG.BIN", 0, file), dos::err::None);
  char buffer[4096];
  std::uint32_t done = 0;
  EXPECT_EQ(file->ReadAt(0, buffer, 512, done), dos::err::None);
  EXPECT_EQ(file->ReadAt(0, buffer, sizeof buffer, done), dos::err::ReadFault);
  EXPECT_EQ(done, 1024u);  // the two clusters before the damage
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), image.Path() + ":\\LONG.BIN");
  EXPECT_EQ(std::string(dos::host::LastFailure().reason), "FAT chain loops at cluster " + std::to_string(loop));

  // \SUB\SELF points back at \SUB: listed, but not entered.
  ImageBuilder tree(dir, "tree.img", "-f 1440");
  tree.Dir("\\SUB").Dir("\\SUB\\SELF");
  image_test::Bytes treeBytes = tree.Read();
  const std::size_t self = EntryAt(treeBytes, "SELF       ");
  treeBytes[self + 26] = treeBytes[EntryAt(treeBytes, "SUB        ") + 26];
  treeBytes[self + 27] = treeBytes[EntryAt(treeBytes, "SUB        ") + 27];
  tree.Write(treeBytes);
  auto treeDrive = dos::MakeImageDrive(tree.Path());
  EXPECT_EQ(treeDrive->ListDirectory("\\SUB\\SELF", entries), dos::err::PathNotFound);
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), tree.Path() + ":\\SUB\\SELF");
  EXPECT_EQ(std::string(dos::host::LastFailure().reason).rfind("directory not entered: its entry (cluster ", 0), 0u);
  const unsigned refused = dos::host::LastFailure().serial;
  EXPECT_EQ(treeDrive->ListDirectory("\\SUB\\NONE", entries), dos::err::PathNotFound);
  EXPECT_FALSE(dos::host::FailureNotedSince(refused)) << "a missing directory is no damage";

  const std::string junk = dir.WriteFile("junk.img", std::string(4096, 'j'));
  EXPECT_EQ(dos::MakeImageDrive(junk)->CheckReady(), dos::err::DriveNotReady);
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), junk);
  EXPECT_EQ(std::string(dos::host::LastFailure().reason), "not a FAT12/FAT16 disk image (failed check: NoBootSector)");
}

// Sectors through the drive: logical reads, the media byte for the drive
// parameter block, and a read past the volume's end.
TEST(ImageDriveTest, SectorsThroughTheDrive) {
  RichFloppy rich;
  auto drive = dos::MakeImageDrive(rich.image.Path());
  image_test::Bytes bytes = rich.image.Read();
  std::uint8_t sector[512];
  ASSERT_EQ(drive->ReadSectors(0, 1, sector), dos::SectorStatus::Ok);
  EXPECT_EQ(0, std::memcmp(sector, bytes.data(), 512));
  EXPECT_EQ(drive->ReadSectors(2880, 1, sector), dos::SectorStatus::SectorNotFound);
  EXPECT_EQ(drive->MediaByte(), 0xF0);
  EXPECT_FALSE(drive->IsHardDiskImage());
}

}  // namespace
