// SPDX-License-Identifier: MIT
// The scanner on disk images, end to end: floppy and hard-disk images made
// by the tests with mtools, mapped with DOS_DRIVES and scanned by the built
// program as a script runs it (no terminal), or in-process where a test must
// script keys. What matters here: both system sectors and every file of an
// image are searched, the exit code counts the finds per image, and nothing
// on an image ever changes, whatever /D and /P ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/filescan.h"
#include "platform/console/console.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/hooks.h"
#include "scanner/program.h"
#include "scanner/testing/e2e_support.h"
#include "scanner/testing/program_support.h"
#include "scanner/traversal.h"
#include "sigdb/database.h"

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

// The README's loop over a folder of images, run as written there (from
// README.md, with the program built here): each image's exit code is its
// own number of finds, an upper-case suffix counts, an image that cannot be
// scanned whole reads "incomplete", never as 255 finds, a report that cannot
// be written leaves its image unscanned and says so, the reports go beside
// the collection, and an empty folder runs nothing.
std::string ReadmeImageLoop() {
  std::ifstream readme(KIT_README);
  std::string loop, line;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (line.rfind("shopt -s nullglob", 0) == 0) inside = true;
    if (!inside) continue;
    const std::string program = "build/scanner/zentrova";
    if (std::size_t at = line.find(program); at != std::string::npos)
      line.replace(at, program.size(), Quote(ZENTROVA_BINARY));
    loop += line + "\n";
    if (line == "done") break;
  }
  return loop;
}

TEST(ImageScan, TheReadmeLoopGivesTheOutcomePerImage) {
  Viruses v = PickViruses();
  const std::string loop = ReadmeImageLoop();
  ASSERT_NE(loop.find("done"), std::string::npos) << "no loop in " KIT_README;
  ScratchDir dir;
  dir.MakeDir("images");
  ImageBuilder clean(dir, "images/clean.img", "-f 1440");
  clean.File("\\CLEAN.COM", std::string(400, '\x90'));
  ImageBuilder boot(dir, "images/BOOT.IMG", "-f 720");
  Floppy(boot, v.stoned);
  ImageBuilder mixed(dir, "images/mixed.img", "-f 1440");
  mixed.Dir("\\BIN").File("\\BIN\\A.COM", Infected(v.com)).File("\\B.EXE", InfectedExe(v.exe));
  Floppy(mixed, v.brain);
  dir.WriteFile("images/broken.img", std::string(5000, 'Z'));
  ImageBuilder unwritten(dir, "images/unwritten.img", "-f 1440");
  dir.MakeDir("reports/unwritten.img.txt");  // a folder where its report would go
  dir.WriteFile("images/notes.txt", "not an image");

  // Standard error (the scanner's reasons, the shell's) is not the loop's summary.
  const std::string run = "cd " + Quote(dir.Path()) + " && bash -c " + Quote("exec 2>/dev/null\n" + loop);
  EXPECT_EQ(image_test::Shell(run),
            "images/BOOT.IMG: 1 find(s)\n"
            "images/broken.img: incomplete (standard error says why)\n"
            "images/clean.img: 0 find(s)\n"
            "images/mixed.img: 3 find(s)\n"
            "images/unwritten.img: not scanned, reports/unwritten.img.txt cannot be written\n");
  EXPECT_NE(dir.ReadFile("reports/mixed.img.txt").find("3 virus(es) found"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.HostPath("images/mixed.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.HostPath("images/mixed.img.txt")));

  dir.MakeDir("empty/images");
  EXPECT_EQ(image_test::Shell("cd " + Quote(dir.HostPath("empty")) + " && bash -c " + Quote(loop)), "");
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
  // Trailing blanks are cut from report lines; standard error says it too
  // (no failure of the scan: the exit code stays the find count).
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "    Error: Cannot open logfile \\ZENTROVA.LOG"), r.lines.end());
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                      "zentrova: Cannot open logfile A:\\ZENTROVA.LOG: " + image.Path() + ":\\ZENTROVA.LOG"),
            r.lines.end());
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

// ---- damaged and hostile images ----------------------------------------------------

// A run with standard output and standard error apart.
struct SplitRun {
  std::vector<std::string> lines;  ///< standard output
  std::string errors;              ///< standard error
  int exitCode = -1;
};

SplitRun RunApart(const ScratchDir& dir, const std::string& drives, const std::string& binary,
                  const std::vector<std::string>& params) {
  const std::string errors = dir.HostPath("stderr.txt");
  std::string command = "DOS_DRIVES=" + Quote(drives) + " " + Quote(binary);
  for (const std::string& p : params) command += " " + Quote(p);
  Result r = scanner::testing::RunProgramLines("( " + command + " 2>" + Quote(errors) + " )");
  Bytes err = image_test::ReadHostFile(errors);
  return {r.lines, std::string(err.begin(), err.end()), r.exitCode};
}

std::uint16_t Le16At(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::size_t EntryAt(const Bytes& image, std::string_view name83) {
  auto at = std::search(image.begin(), image.end(), name83.begin(), name83.end());
  EXPECT_NE(at, image.end()) << name83;
  return static_cast<std::size_t>(at - image.begin());
}

// The first FAT of a 1.44 MB floppy (one sector a cluster).
constexpr std::size_t FloppyFat = 512;
void SetFat12(Bytes& b, unsigned cluster, unsigned value) {
  std::size_t at = FloppyFat + cluster + cluster / 2;
  unsigned word = Le16At(b, at);
  word = cluster & 1 ? (word & 0x000F) | value << 4 : (word & 0xF000) | value;
  image_test::PutLe16(b, at, static_cast<std::uint16_t>(word));
}

// One table of broken images. Each is a 1.44 MB floppy with an empty \HOLD
// folder, an infected DAMAGED.COM (six clusters) and after it an infected
// LATER.COM whose clusters lie before DAMAGED.COM's (it took the clusters of
// a file deleted in \HOLD), so even an image cut inside DAMAGED.COM still
// holds it. Each row breaks one field. The scan shows "Error reading file"
// for the damaged file and goes on: LATER.COM is still found; standard
// error names the image, the file in it and the check that failed, and the
// batch run, incomplete, ends with 255; torvek ends with the read fault (30) as its
// run-time error on the damaged file, and with 0 on the other.
TEST(DamagedImages, ABrokenFileIsAReadErrorAndTheScanGoesOn) {
  Viruses v = PickViruses();
  ScratchDir dir;
  ImageBuilder image(dir, "base.img", "-f 1440");
  std::string damaged = Infected(v.com);
  damaged += std::string(3000 - damaged.size(), '\x90');
  image.Dir("\\HOLD").File("\\HOLD\\X.TMP", std::string(2000, 'x')).File("\\DAMAGED.COM", damaged);
  image.Delete("\\HOLD\\X.TMP").File("\\LATER.COM", Infected(v.com));
  const Bytes base = image.Read();
  const std::size_t entry = EntryAt(base, "DAMAGED COM");
  const unsigned first = Le16At(base, entry + 26);
  ASSERT_LT(Le16At(base, EntryAt(base, "LATER   COM") + 26), first) << "LATER.COM must lie before DAMAGED.COM";
  ASSERT_GT(EntryAt(base, "LATER   COM"), entry) << "LATER.COM must come after DAMAGED.COM";
  const std::size_t dataStart = 33 * 512;
  auto clusterEnd = [&](unsigned cluster) { return dataStart + (cluster - 1) * 512; };

  const std::string find = "LATER.COM contains virulent code of " + Name(v.com);
  struct Row {
    const char* what;
    void (*patch)(Bytes&, std::size_t entry, unsigned first);
    std::size_t cutAt;  // image bytes kept (0: all)
    const char* check;  // the check named on standard error (nullptr: intact)
  } rows[] = {
      {"intact", [](Bytes&, std::size_t, unsigned) {}, 0, nullptr},
      {"chain loops", [](Bytes& b, std::size_t, unsigned f) { SetFat12(b, f + 2, f); }, 0,
       "FAT chain loops at cluster "},
      {"chain ends early", [](Bytes& b, std::size_t, unsigned f) { SetFat12(b, f + 2, 0xFFF); }, 0,
       "FAT chain ends early at cluster "},
      {"chain into a free entry", [](Bytes& b, std::size_t, unsigned f) { SetFat12(b, f + 2, 0x000); }, 0,
       "(free entry)"},
      {"bad-cluster mark in the chain", [](Bytes& b, std::size_t, unsigned f) { SetFat12(b, f + 2, 0xFF7); }, 0,
       "(bad-cluster mark)"},
      {"chain leaves the volume", [](Bytes& b, std::size_t, unsigned f) { SetFat12(b, f + 2, 0xF00); }, 0,
       "FAT chain leaves the volume at cluster "},
      {"first cluster 0", [](Bytes& b, std::size_t e, unsigned) { image_test::PutLe16(b, e + 26, 0); }, 0,
       "first cluster 0 is not on the volume"},
      {"first cluster 1", [](Bytes& b, std::size_t e, unsigned) { image_test::PutLe16(b, e + 26, 1); }, 0,
       "first cluster 1 is not on the volume"},
      {"size past the chain", [](Bytes& b, std::size_t e, unsigned) { image_test::PutLe32(b, e + 28, 0x7FFFFFFF); }, 0,
       "FAT chain ends early at cluster "},
      {"image cut inside the file", [](Bytes&, std::size_t, unsigned) {}, clusterEnd(first + 2),
       "lies past the end of the image file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes bytes = base;
    row.patch(bytes, entry, first);
    if (row.cutAt) bytes.resize(row.cutAt);
    image_test::WriteHostFile(image.Path(), bytes);
    const std::string drives = "A=" + image.Path();

    const bool readError = row.check != nullptr;
    SplitRun scan = RunApart(dir, drives, ZENTROVA_BINARY, {"A:", "/S", "/B"});
    const std::vector<std::string> expected{
        BootLine,
        "Testing directory A:\\HOLD:",
        "Testing directory A:\\:",
        readError ? "Error reading file DAMAGED.COM" : "DAMAGED.COM contains virulent code of " + Name(v.com),
        find,
        "",
        "",
        "     2 file(s) tested",
        readError ? "     1 virus(es) found" : "     2 virus(es) found",
    };
    EXPECT_EQ(scan.lines, expected);
    EXPECT_EQ(scan.exitCode, readError ? 255 : 2);  // a file left unscanned: the run is incomplete
    // Standard error names the image, the file in it and the check.
    const std::string place = image.Path() + ":\\DAMAGED.COM: ";
    if (readError) {
      EXPECT_NE(scan.errors.find(place), std::string::npos) << scan.errors;
      EXPECT_NE(scan.errors.find(row.check, scan.errors.find(place)), std::string::npos) << scan.errors;
    } else {
      EXPECT_EQ(scan.errors, "");
    }

    SplitRun damagedSum = RunApart(dir, drives, TORVEK_BINARY, {"A:\\DAMAGED.COM"});
    EXPECT_EQ(damagedSum.exitCode, readError ? 30 : 0);
    if (readError) {
      EXPECT_NE(damagedSum.errors.find(place), std::string::npos) << damagedSum.errors;
      // The unfinished " Open file" line ends before the failure's line.
      EXPECT_NE(damagedSum.errors.find(" Bytes  \ntorvek: error reading file A:\\DAMAGED.COM: " + place),
                std::string::npos)
          << damagedSum.errors;
    }
    EXPECT_EQ(RunApart(dir, drives, TORVEK_BINARY, {"A:\\LATER.COM"}).exitCode, 0);
  }
}

// The clusters of a chain in the first FAT of a 1.44 MB floppy.
std::vector<unsigned> Chain(const Bytes& b, unsigned first) {
  std::vector<unsigned> chain;
  for (unsigned c = first; c >= 2 && c < 0xFF0 && chain.size() < 4000;) {
    chain.push_back(c);
    unsigned word = Le16At(b, FloppyFat + c + c / 2);
    c = c & 1 ? word >> 4 : word & 0xFFF;
  }
  return chain;
}

void Rename(Bytes& b, std::string_view from83, std::string_view to83) {
  std::copy(to83.begin(), to83.end(), b.begin() + static_cast<std::ptrdiff_t>(EntryAt(b, from83)));
}

void PointAt(Bytes& b, std::string_view entry83, std::string_view target83) {
  image_test::PutLe16(b, EntryAt(b, entry83) + 26, Le16At(b, EntryAt(b, target83) + 26));
}

// Directories are data from the disk: names that are no DOS names are left
// out (never resolved as paths), a later entry with a name already used is
// left out (it could never be opened), a looping directory chain is read
// once, and a subdirectory entry that points at itself or at an ancestor
// cannot be entered. Each row breaks one field of a small floppy; every scan
// comes to its end, the infected LATER.COM in the root is found, and the
// host's error channel names the directory and what was wrong in it.
TEST(DamagedImages, HostileDirectoriesAreNeitherFollowedNorResolved) {
  Viruses v = PickViruses();
  const std::string later = "LATER.COM contains virulent code of " + Name(v.com);
  const std::string tail = "     1 virus(es) found";
  struct Row {
    const char* what;
    std::function<void(ImageBuilder&)> build;
    std::function<void(Bytes&)> patch;
    std::vector<std::string> expected;  // the lines after the boot line
    int exitCode;
    const char* error;  // on standard error after the image's path ("": none)
  } rows[] = {
      {"an entry named \\ with attribute 10h",
       [](ImageBuilder& b) { b.Dir("\\BACK"); },
       [](Bytes& b) { Rename(b, "BACK       ", "\\          "); },
       {"Testing directory A:\\:", later, "", "", "     1 file(s) tested", tail},
       255,
       ":\\: 1 entry with no valid DOS name skipped, the first \"\\          \""},
      {"an entry named ..\\CLEAN.TXT",
       [&](ImageBuilder& b) {
         b.Dir("\\SUB").File("\\SUB\\XCLEANXX.TXT", Infected(v.com)).File("\\CLEAN.TXT", "clean");
       },
       [](Bytes& b) { Rename(b, "XCLEANXXTXT", "..\\CLEANTXT"); },
       {"Testing directory A:\\SUB:", "Testing directory A:\\:", later, "", "", "     2 file(s) tested", tail},
       255,
       ":\\SUB: 1 entry with no valid DOS name skipped, the first \"..\\CLEANTXT\""},
      {"a lower-case name on the disk",
       [&](ImageBuilder& b) { b.File("\\LOWER.COM", Infected(v.com)); },
       [](Bytes& b) { Rename(b, "LOWER   COM", "lower   com"); },
       {"Testing directory A:\\:", "LOWER.COM contains virulent code of " + Name(v.com), later, "", "",
        "     2 file(s) tested", "     2 virus(es) found"},
       2,
       ""},
      {"a second entry with a name already used",
       [&](ImageBuilder& b) { b.File("\\TWIN.COM", "clean").File("\\TWIN2.COM", Infected(v.com)); },
       [](Bytes& b) { Rename(b, "TWIN2   COM", "TWIN    COM"); },
       {"Testing directory A:\\:", later, "", "", "     2 file(s) tested", tail},
       255,
       ":\\: 1 entry with a name already used skipped, the first TWIN.COM"},
      {"a looping directory chain",
       // ".", "..", 45 files and LAST.COM fill three clusters: no end entry.
       [&](ImageBuilder& b) { b.Dir("\\SUB").ManyFiles("\\SUB", 45).File("\\SUB\\LAST.COM", "last"); },
       [](Bytes& b) {
         std::vector<unsigned> chain = Chain(b, Le16At(b, EntryAt(b, "SUB        ") + 26));
         ASSERT_EQ(chain.size(), 3u);
         SetFat12(b, chain.back(), chain.front());
       },
       {"Testing directory A:\\SUB:", "Testing directory A:\\:", later, "", "", "    47 file(s) tested", tail},
       255,
       ":\\SUB: FAT chain loops at cluster "},
      {"a subdirectory entry pointing at its own directory",
       [](ImageBuilder& b) { b.Dir("\\SUB").Dir("\\SUB\\SELF"); },
       [](Bytes& b) { PointAt(b, "SELF       ", "SUB        "); },
       {"    Error: Cannot enter directory A:\\SUB\\SELF",
        "Testing directory A:\\SUB:", "Testing directory A:\\:", later, "", "", "     1 file(s) tested", tail},
       255,
       ":\\SUB\\SELF: directory not entered"},
      {"a subdirectory entry pointing at an ancestor",
       [](ImageBuilder& b) { b.Dir("\\SUB").Dir("\\SUB\\INNER").Dir("\\SUB\\INNER\\UP"); },
       [](Bytes& b) { PointAt(b, "UP         ", "SUB        "); },
       {"    Error: Cannot enter directory A:\\SUB\\INNER\\UP", "Testing directory A:\\SUB\\INNER:",
        "Testing directory A:\\SUB:", "Testing directory A:\\:", later, "", "", "     1 file(s) tested", tail},
       255,
       ":\\SUB\\INNER\\UP: directory not entered"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    ImageBuilder image(dir, "a.img", "-f 1440");
    row.build(image);
    image.File("\\LATER.COM", Infected(v.com));
    Bytes bytes = image.Read();
    row.patch(bytes);
    image.Write(bytes);
    SplitRun scan = RunApart(dir, "A=" + image.Path(), ZENTROVA_BINARY, {"A:\\*.*", "/S", "/B"});
    std::vector<std::string> expected{BootLine};
    expected.insert(expected.end(), row.expected.begin(), row.expected.end());
    EXPECT_EQ(scan.lines, expected);
    EXPECT_EQ(scan.exitCode, row.exitCode);
    // The host's error channel names the image, the directory in it and
    // what was wrong; a lower-case name is no damage.
    if (row.error[0] == '\0') {
      EXPECT_EQ(scan.errors, "");
    } else {
      EXPECT_NE(scan.errors.find(image.Path() + row.error), std::string::npos) << scan.errors;
    }
  }
}

// The image of the report: a 148 kB FAT16 disk (a 16 MB volume cut after its
// first data clusters) whose subdirectory chain points at itself. The scan
// lists it once (it once counted 917,336 files), and torvek reads a file in
// it at once.
TEST(DamagedImages, ALoopingDirectoryOnACutFat16DiskIsReadOnce) {
  Viruses v = PickViruses();
  ScratchDir dir;
  ImageBuilder image(dir, "fat16.img", "-t 32 -h 16 -s 64 -c 1", 16u << 20);
  // ".", "..", 13 empty files and X.COM fill the directory's one cluster, so
  // no end entry stops a walk that goes round the loop.
  image.Dir("\\SUB");
  for (int k = 0; k < 13; ++k) image.File("\\SUB\\E" + std::to_string(k) + ".TXT", "");
  image.File("\\SUB\\X.COM", Infected(v.com));
  Bytes bytes = image.Read();
  const std::size_t sub = EntryAt(bytes, "SUB        ");
  const std::uint16_t cluster = Le16At(bytes, sub + 26);
  const std::size_t fatAt = 512;  // one reserved sector; FAT16: two bytes a cluster
  image_test::PutLe16(bytes, fatAt + 2u * cluster, cluster);
  bytes.resize(148 * 1024);
  image.Write(bytes);
  const std::string drives = "C=" + image.Path();
  SplitRun scan = RunApart(dir, drives, ZENTROVA_BINARY, {"C:\\", "/S", "/B"});
  EXPECT_EQ(scan.lines, (std::vector<std::string>{
                            BootLine, "Testing directory C:\\SUB:", "X.COM contains virulent code of " + Name(v.com),
                            "Testing directory C:\\:", "", "", "     1 file(s) tested", "     1 virus(es) found"}));
  EXPECT_EQ(scan.exitCode, 255);  // the damage makes the run incomplete, whatever it found
  EXPECT_NE(scan.errors.find("damaged directory: C:\\SUB: " + image.Path() + ":\\SUB: FAT chain loops at cluster " +
                             std::to_string(cluster)),
            std::string::npos)
      << scan.errors;
  EXPECT_EQ(RunApart(dir, drives, TORVEK_BINARY, {"C:\\SUB\\X.COM"}).exitCode, 0);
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
