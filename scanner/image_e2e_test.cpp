// The scanner on disk images, end to end: floppy and hard-disk images made
// by the tests with mtools, mapped with DOS_DRIVES and scanned by the built
// program as a script runs it (no terminal), or in-process where a test must
// script keys. What matters here: both system sectors and every file of an
// image are searched, the exit code counts the finds per image, and nothing
// on an image ever changes, whatever /D and /P ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sigdb/database.h"
#include "detect/filescan.h"
#include "platform/console/console.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/hooks.h"
#include "scanner/testing/e2e_support.h"
#include "scanner/program.h"
#include "scanner/testing/program_support.h"
#include "scanner/traversal.h"

namespace scanner {
namespace {

using image_test::Bytes;
using image_test::ImageBuilder;
using image_test::Quote;
using platform::testing::ScratchDir;

const std::string BootLine = "Scanning partition & boot sector ...";
// Inside the boot code: past the BPB (it ends at 3Eh), before the partition
// table (1BEh) of a master boot sector.
constexpr std::size_t BootCode = 0x80;
constexpr std::size_t MasterCode = 0x40;

using Result = scanner::testing::ProgramRun;

// Runs zentrova without a terminal: drives is the DOS_DRIVES text, each
// parameter is quoted for the shell; standard error joins the report.
Result RunZentrova(const std::string& drives, const std::vector<std::string>& params) {
  std::string command = "DOS_DRIVES=" + Quote(drives) + " " + Quote(ZENTROVA_BINARY);
  for (const std::string& p : params) command += " " + Quote(p);
  return scanner::testing::RunProgramLines(command);
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines that name a find, in report order.
std::vector<std::string> Finds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find(" contains ") != std::string::npos) out.push_back(l);
  return out;
}

int EntryNamed(std::string_view name) {
  for (int i = 1; i <= detect::EntryCount; ++i)
    if (detect::SignatureDatabase[i].name == name) return i;
  return 0;
}

std::string Signature(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(sig.chars, sig.length);
}
std::string Name(int entry) { return std::string(detect::SignatureDatabase[entry].name.View()); }

void Plant(Bytes& bytes, std::size_t at, int entry) {
  std::string sig = Signature(entry);
  std::copy(sig.begin(), sig.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The entries the tests plant: two boot-sector viruses, a COM-only and an
// EXE-only file virus (none the file scanner treats specially).
struct Viruses {
  int brain = 0, stoned = 0, com = 0, exe = 0;
};

Viruses PickViruses() {
  detect::loadDatabase();
  Viruses v;
  v.brain = EntryNamed("Brain Virus");
  v.stoned = EntryNamed("Stoned Virus");
  for (int i = 1; i <= detect::EntryCount && (!v.com || !v.exe); ++i) {
    std::string name = Name(i);
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (detect::SignatureDatabase[i].signature.length < 10) continue;
    std::uint8_t kind = detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe);
    if (!v.com && kind == detect::TypeCom) v.com = i;
    if (!v.exe && kind == detect::TypeExe) v.exe = i;
  }
  EXPECT_TRUE(v.brain && v.stoned && v.com && v.exe);
  return v;
}

std::string Infected(int entry) { return std::string(300, '\x90') + Signature(entry) + std::string(300, '\x90'); }
std::string InfectedExe(int entry) { return "MZ" + std::string(700, '\0') + Signature(entry); }

// A 1.44 MB floppy; bootVirus (0: none) planted in its boot code.
ImageBuilder& Floppy(ImageBuilder& image, int bootVirus) {
  if (bootVirus) {
    Bytes bytes = image.Read();
    Plant(bytes, BootCode, bootVirus);
    image.Write(bytes);
  }
  return image;
}

// A small partitioned hard disk: 4 heads, 17 sectors a track; the FAT12
// partition starts at sector 17 and fills 30 cylinders, a 31st is spare.
constexpr std::uint32_t Heads = 4, Spt = 17, Cylinders = 30;
constexpr std::uint32_t PartitionStart = Spt;

struct HardDisk {
  ImageBuilder image;
  HardDisk(const ScratchDir& dir, std::string_view name)
      : image(dir, name,
              "-t " + std::to_string(Cylinders) + " -h " + std::to_string(Heads) + " -s " + std::to_string(Spt) +
                  " -H " + std::to_string(Spt) + " -v HARDDISK",
              std::uint64_t{Cylinders + 1} * Heads * Spt * 512, std::uint64_t{PartitionStart} * 512) {}

  // Writes the partition table and plants the viruses (0: none) in the
  // master boot code and in the partition's boot code.
  void Sectors(int masterVirus, int bootVirus) {
    Bytes bytes = image.Read();
    image_test::WritePartitionTable(bytes, 0x01, PartitionStart, Cylinders * Heads * Spt, Heads, Spt);
    bytes[0] = 0xFA;  // code, so the master boot sector never passes for a boot sector
    if (masterVirus) Plant(bytes, MasterCode, masterVirus);
    if (bootVirus) Plant(bytes, PartitionStart * 512 + BootCode, bootVirus);
    image.Write(bytes);
  }
};

// A floppy with an infected boot sector and a tree of programs, scanned as
// A: in a script: the boot find, each file find, every file counted, and
// the number of finds as exit code.
TEST(ImageScan, FloppyInABatchRun) {
  Viruses v = PickViruses();
  ScratchDir dir;
  ImageBuilder image(dir, "a.img", "-f 1440 -v FLOPPY");
  image.Dir("\\GAMES").Dir("\\UTIL").Dir("\\UTIL\\DRIVERS");
  image.File("\\GAMES\\PACMAN.COM", Infected(v.com))
      .File("\\GAMES\\CHESS.EXE", InfectedExe(v.exe))
      .File("\\UTIL\\DISKTOOL.COM", std::string(5000, '\x90'))
      .File("\\UTIL\\DRIVERS\\MOUSE.SYS", std::string(700, '\x90'))
      .File("\\README.TXT", Infected(v.com));  // not a program: no standard mask takes it
  Floppy(image, v.brain);

  Result r = RunZentrova("A=" + image.Path(), {"A:", "/S", "/B"});
  const std::vector<std::string> expected{
      BootLine,
      "The boot sector contains virulent code of Brain Virus",
      "Testing directory A:\\GAMES:",
      "PACMAN.COM contains virulent code of " + Name(v.com),
      "CHESS.EXE contains virulent code of " + Name(v.exe),
      "Testing directory A:\\UTIL\\DRIVERS:",
      "Testing directory A:\\UTIL:",
      "Testing directory A:\\:",
      "",
      "",
      "     4 file(s) tested",
      "     3 virus(es) found",
  };
  EXPECT_EQ(r.lines, expected);
  EXPECT_EQ(r.exitCode, 3);
}

// A folder of images scanned one by one in a shell loop: each image's exit
// code is its own number of finds.
TEST(ImageScan, ShellLoopGivesTheExitCodePerImage) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.MakeDir("images");
  ImageBuilder clean(dir, "images/clean.img", "-f 1440");
  clean.File("\\CLEAN.COM", std::string(400, '\x90'));
  ImageBuilder boot(dir, "images/boot.img", "-f 720");
  Floppy(boot, v.stoned);
  ImageBuilder mixed(dir, "images/mixed.img", "-f 1440");
  mixed.Dir("\\BIN").File("\\BIN\\A.COM", Infected(v.com)).File("\\B.EXE", InfectedExe(v.exe));
  Floppy(mixed, v.brain);

  std::string script = "for img in " + Quote(dir.HostPath("images")) +
                       "/*.img; do DOS_DRIVES=\"A=$img\" " + Quote(ZENTROVA_BINARY) +
                       " A: /S /B >/dev/null </dev/null; echo \"${img##*/} $?\"; done";
  EXPECT_EQ(image_test::Shell("bash -c " + Quote(script)), "boot.img 1\nclean.img 0\nmixed.img 3\n");
}

// A hard-disk image: its partition's boot sector and the master boot sector
// are both searched. The BIOS disk number is the drive's place among the
// fixed disks (folder drives count: they are fixed disks too), so D: after a
// folder C: or after another hard-disk image reads BIOS disk 81h, which is
// D:'s own disk.
TEST(ImageScan, HardDiskImageBothSystemSectors) {
  Viruses v = PickViruses();
  ScratchDir dir;
  HardDisk disk(dir, "hd.img");
  disk.image.Dir("\\DOS").File("\\DOS\\EDIT.COM", Infected(v.com)).File("\\COMMAND.COM", std::string(900, 'x'));
  disk.Sectors(v.stoned, v.brain);
  HardDisk other(dir, "other.img");
  other.Sectors(0, 0);
  ImageBuilder floppy(dir, "a.img", "-f 1440");
  dir.MakeDir("folder");
  const std::string hd = disk.image.Path(), folder = dir.HostPath("folder");

  struct Case {
    const char* name;
    std::string drives;
    const char* start;
  } cases[] = {
      {"C: alone", "C=" + hd, "C:\\"},
      {"D: after a folder C:", "C=" + folder + ";D=" + hd, "D:\\"},
      {"D: after another hard disk", "C=" + other.image.Path() + ";D=" + hd, "D:\\"},
      {"D: with a floppy A: and a folder C:", "A=" + floppy.Path() + ";C=" + folder + ";D=" + hd, "D:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunZentrova(c.drives, {c.start, "/S", "/B"});
    const char drive = c.start[0];
    EXPECT_EQ(Finds(r.lines), (std::vector<std::string>{
                                  "The boot sector contains virulent code of Brain Virus",
                                  "The master boot sector contains virulent code of Stoned Virus",
                                  "EDIT.COM contains virulent code of " + Name(v.com),
                              }));
    EXPECT_TRUE(Has(r.lines, std::string("Testing directory ") + drive + ":\\DOS:"));
    EXPECT_TRUE(Has(r.lines, "     2 file(s) tested"));
    EXPECT_EQ(r.exitCode, 3);
  }
}

// A floppy image mapped between fixed disks: the boot scan takes the BIOS
// disk number as the letter's distance from the first fixed disk, so each
// hard-disk image must answer to that number, or a clean disk is reported
// with the next disk's master boot sector virus (and that disk's own is
// missed).
TEST(ImageScan, FloppyBetweenFixedDisksReadsEachDisksOwnMasterSector) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.MakeDir("folder");
  ImageBuilder floppy(dir, "d.img", "-f 1440");
  HardDisk clean(dir, "clean.img");
  clean.Sectors(0, 0);
  HardDisk infected(dir, "infected.img");
  infected.Sectors(v.stoned, 0);
  const std::string drives = "C=" + dir.HostPath("folder") + ";D=" + floppy.Path() + ";E=" + clean.image.Path() +
                             ";F=" + infected.image.Path();
  EXPECT_TRUE(Finds(RunZentrova(drives, {"E:\\", "/B"}).lines).empty());
  EXPECT_EQ(Finds(RunZentrova(drives, {"F:\\", "/B"}).lines),
            std::vector<std::string>{"The master boot sector contains virulent code of Stoned Virus"});
}

// One virus in both system sectors is one find: the master boot sector is
// not searched for a signature the boot sector already showed.
TEST(ImageScan, SameVirusInBothSectorsIsReportedOnce) {
  Viruses v = PickViruses();
  ScratchDir dir;
  HardDisk disk(dir, "hd.img");
  disk.Sectors(v.stoned, v.stoned);
  Result r = RunZentrova("C=" + disk.image.Path(), {"C:\\", "/B"});
  EXPECT_EQ(Finds(r.lines), std::vector<std::string>{"The boot sector contains virulent code of Stoned Virus"});
  EXPECT_EQ(r.exitCode, 1);
}

// A folder drive has no sectors to read: the boot scan shows its first line
// and nothing more, and the directory follows at once.
TEST(ImageScan, FolderDriveGivesNoBootOutput) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("drive/X.COM", Infected(v.com));
  Result r = RunZentrova("C=" + dir.HostPath("drive"), {"C:\\", "/B"});
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], BootLine);
  EXPECT_EQ(r.lines[1], "Testing directory C:\\:");
  EXPECT_EQ(r.exitCode, 1);
}

// Every file of an image is searched, however many directory sectors and
// clusters its directories take (a nearly full root directory of a floppy,
// a long subdirectory), whatever its attributes, and both system sectors of a hard disk are: the count of
// files tested is the count of files on the image.
TEST(ImageScan, EveryFileOfAnImageIsSearched) {
  Viruses v = PickViruses();
  ScratchDir dir;
  ImageBuilder floppy(dir, "a.img", "-f 1440");
  floppy.ManyFiles("\\", 200).Dir("\\SUB").ManyFiles("\\SUB", 30).File("\\SUB\\LAST.COM", Infected(v.com));
  // Hidden, system and read-only files count; a deleted entry does not; a
  // long name's extra entries do not count as files.
  floppy.File("\\IO.SYS", "io").File("\\RO.COM", "ro").File("\\GONE.COM", "gone").File("\\Long name.com", "long");
  floppy.Attrib("\\IO.SYS", "+h +s").Attrib("\\RO.COM", "+r").Delete("\\GONE.COM");
  Floppy(floppy, v.brain);
  HardDisk disk(dir, "hd.img");
  disk.image.Dir("\\A").Dir("\\A\\B").ManyFiles("\\A\\B", 150).ManyFiles("\\A", 5).File("\\Z.EXE", InfectedExe(v.exe));
  disk.Sectors(v.stoned, v.brain);

  struct Case {
    std::string drives;
    const char* start;
    const char* tested;
    std::vector<std::string> finds;
  } cases[] = {
      {"A=" + floppy.Path(),
       "A:\\*.*",
       "   234 file(s) tested",
       {"The boot sector contains virulent code of Brain Virus", "LAST.COM contains virulent code of " + Name(v.com)}},
      {"C=" + disk.image.Path(),
       "C:\\*.*",
       "   156 file(s) tested",
       {"The boot sector contains virulent code of Brain Virus",
        "The master boot sector contains virulent code of Stoned Virus",
        "Z.EXE contains virulent code of " + Name(v.exe)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Result r = RunZentrova(c.drives, {c.start, "/S", "/B"});
    EXPECT_TRUE(Has(r.lines, c.tested));
    EXPECT_EQ(Finds(r.lines), c.finds);
    EXPECT_EQ(r.exitCode, static_cast<int>(c.finds.size()));
  }
}

// /D and /P on an image in a script: the log cannot be made on the
// read-only disk, so logging is off with its message; with no key to answer
// the delete question every file stays; the image keeps every byte.
TEST(ImageScan, DeleteAndLogInAScriptLeaveTheImageAsItWas) {
  Viruses v = PickViruses();
  ScratchDir dir;
  ImageBuilder image(dir, "a.img", "-f 1440");
  image.Dir("\\GAMES").File("\\GAMES\\PACMAN.COM", Infected(v.com)).File("\\CHESS.EXE", InfectedExe(v.exe));
  Floppy(image, v.brain);
  const Bytes before = image.Read();

  Result r = RunZentrova("A=" + image.Path(), {"A:\\", "/S", "/D", "/P", "/B"});
  // Trailing blanks are cut from report lines.
  EXPECT_EQ(r.lines.front(), "    Error: Cannot open logfile \\ZENTROVA.LOG");
  EXPECT_EQ(Finds(r.lines).size(), 3u);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(image.Read(), before);
  EXPECT_NE(image.Mdir("\\GAMES").find("PACMAN"), std::string::npos);
}

// In-process runs, for scripted keys.
class ImageRun : public ::testing::Test {
 protected:
  void TearDown() override { ResetProgramHooks(); }

  void Start(const std::string& drives) {
    platform::Config config;
    config.drives = drives;
    config.hostCurrentDir = dir.Path();
    platform::testing::StartForTest(config);
  }
  bool TranscriptHas(const std::string& line) { return Has(con::Transcript(), line); }

  ScratchDir dir;
};

// Esc waiting before the boot scan's first entry ends the scan there: no
// boot line beyond the first; the walk still announces its first directory
// and then scans no file.
TEST_F(ImageRun, EscBeforeTheFirstBootEntry) {
  Viruses v = PickViruses();
  ImageBuilder image(dir, "a.img", "-f 1440");
  image.File("\\X.COM", Infected(v.com));
  Floppy(image, v.brain);
  Start("A=" + image.Path());
  con::PushKeys("\x1b");

  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"A:", "/S", "/B"}), 0);
  const std::vector<std::string>& lines = con::Transcript();
  auto boot = std::find(lines.begin(), lines.end(), BootLine);
  ASSERT_NE(boot, lines.end());
  EXPECT_EQ(*(boot + 1), "Testing directory A:\\:");
  EXPECT_TRUE(Finds(lines).empty());
  EXPECT_TRUE(TranscriptHas("     0 file(s) tested"));
  EXPECT_TRUE(TranscriptHas("     0 virus(es) found"));
}

// The keys the file scan reads for PACMAN.COM: any key at the file's start
// and at its one chunk (dropped), then "y" for the delete question.
void ScanAnsweringYes() {
  con::PushKeys("aby");
  detect::ScanFile();
}

// "y" to the delete question on an image: the delete fails as on a
// write-protected disk, the run ends in the "Error" box with exit code 255
// (a batch run that did not finish, not the find count), the log was never
// made, and the image keeps every byte.
TEST_F(ImageRun, DeletingOnAnImageEndsInTheWriteProtectedBox) {
  Viruses v = PickViruses();
  ImageBuilder image(dir, "a.img", "-f 1440");
  image.File("\\PACMAN.COM", Infected(v.com));
  Floppy(image, v.brain);
  const Bytes before = image.Read();
  const std::string find = "PACMAN.COM contains virulent code of " + Name(v.com);  // the run wipes the names
  Start("A=" + image.Path());
  ProgramHooksInUse().walk.scanFile = ScanAnsweringYes;

  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"A:\\", "/D", "/P", "/B"}), 255);
  EXPECT_TRUE(TranscriptHas("    Error: Cannot open logfile \\ZENTROVA.LOG"));
  EXPECT_TRUE(TranscriptHas("The boot sector contains virulent code of Brain Virus"));
  EXPECT_TRUE(TranscriptHas(find));
  EXPECT_TRUE(TranscriptHas("Error"));
  EXPECT_TRUE(TranscriptHas("Disk is write-protected"));
  for (const std::string& l : con::Transcript()) EXPECT_EQ(l.find("has been deleted"), std::string::npos) << l;
  EXPECT_FALSE(TranscriptHas("     2 virus(es) found"));  // the run ended at the failure
  EXPECT_EQ(image.Read(), before);
}

// The images the build makes beside the sample drive scan as planted: the
// boot find first, then the file finds, their number the exit code.
TEST(SampleImages, ScanAsPlanted) {
  struct Case {
    const char* path;
    const char* drives;
    const char* start;
    const char* systemFind;
  } cases[] = {
      {SAMPLE_FLOPPY_IMAGE, "A=", "A:", "The boot sector contains virulent code of "},
      {SAMPLE_HARDDISK_IMAGE, "C=", "C:\\", "The master boot sector contains virulent code of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (image_test::ReadHostFile(c.path).empty()) GTEST_SKIP() << "no sample images (mtools missing at build time)";
    Result r = RunZentrova(std::string(c.drives) + c.path, {c.start, "/S", "/B"});
    std::vector<std::string> finds = Finds(r.lines);
    ASSERT_GE(finds.size(), 2u);
    EXPECT_EQ(finds[0].rfind(c.systemFind, 0), 0u) << finds[0];
    EXPECT_EQ(r.exitCode, static_cast<int>(finds.size()));
  }
}

}  // namespace
}  // namespace scanner
