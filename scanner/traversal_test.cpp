// SPDX-License-Identifier: MIT
// The walk: order of directories and files, hidden directories, the cut
// announcement, masks, the drive loop over mapped drives with gaps, Esc in
// the middle of a tree, and directories the walk cannot enter or that lie
// too deep.
#include "scanner/traversal.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "detect/filescan.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"
#include "run/screen.h"
#include "run/state.h"
#include "scanner/hooks.h"
#include "scanner/program.h"
#include "scanner/testing/program_support.h"

namespace scanner {
namespace {

using platform::testing::ScratchDir;

// What the walk hands to the file scan: directory and name of each file.
std::vector<std::string> visited;
std::string abortAt;  // a file whose scan "reads Esc"
const ScratchDir* removeFrom = nullptr;
std::string removeWhenVisiting, removeThis;

void RecordFile() {
  std::string path = std::string(currentDirectoryText.View()) + "|" + std::string(FileSearch.name.View());
  visited.push_back(path);
  if (path == abortAt) abortRequested = true;
  if (removeFrom && path == removeWhenVisiting) {
    std::filesystem::remove_all(removeFrom->HostPath(removeThis));
  }
}

// The main sequence from the command line to the end of the drive loop.
void WalkOnly() {
  StartScreen();
  ResetWalkState();
  PrepareRun();
  DriveLoop();
  rt::Halt(0);
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    visited.clear();
    abortAt.clear();
    removeFrom = nullptr;
    ProgramHooksInUse().walk.scanFile = RecordFile;
  }
  void TearDown() override { ResetProgramHooks(); }

  void Start(const ScratchDir& c) { platform::testing::StartWithDriveC(c); }
  void Start(const std::string& drives, const std::string& hostCurrent) {
    platform::Config config;
    config.drives = drives;
    config.hostCurrentDir = hostCurrent;
    platform::testing::StartForTest(config);
  }

  // The "Testing directory" lines, without the prefix and the colon tail.
  static std::vector<std::string> Announced() {
    std::vector<std::string> dirs;
    const std::string prefix = "Testing directory ";
    for (const std::string& line : con::Transcript()) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string dir = line.substr(prefix.size());
      if (!dir.empty() && dir.back() == ':') dir.pop_back();
      dirs.push_back(dir);
    }
    return dirs;
  }
  static std::vector<std::string> Lines(const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& line : con::Transcript())
      if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
  }
};

using Dirs = std::vector<std::string>;

// Post-order: every directory after its subdirectories, the start last, in
// the order DOS lists them; files mask by mask in DOS order.
TEST_F(WalkTest, PostOrderOverTheTree) {
  ScratchDir c;
  for (const char* f : {"A/A1/X.COM", "A/A2/Y.EXE", "A/Z.COM", "B/W.SYS", "R.COM"}) c.WriteFile(f, "x");
  Start(c);
  EXPECT_EQ(testing::RunWith(WalkOnly, {"C:\\", "/S"}), 0);
  EXPECT_EQ(Announced(), (Dirs{"C:\\A\\A1", "C:\\A\\A2", "C:\\A", "C:\\B", "C:\\"}));
  EXPECT_EQ(visited, (Dirs{"C:\\A\\A1|X.COM", "C:\\A\\A2|Y.EXE", "C:\\A|Z.COM", "C:\\B|W.SYS", "C:\\|R.COM"}));
}

// Without /S only the start directory is scanned, and its line is whole.
TEST_F(WalkTest, WithoutSubdirectoriesOnlyTheStart) {
  ScratchDir c;
  for (const char* f : {"UTIL/SUB/X.COM", "UTIL/B.EXE", "UTIL/A.COM", "UTIL/C.PIF", "UTIL/D.TXT", "UTIL/E.OV1"})
    c.WriteFile(f, "x");
  Start(c);
  EXPECT_EQ(testing::RunWith(WalkOnly, {"C:\\UTIL"}), 0);
  EXPECT_EQ(Lines("Testing directory "), (Dirs{std::string("Testing directory C:\\UTIL") + ":"}));
  EXPECT_EQ(visited, (Dirs{"C:\\UTIL|A.COM", "C:\\UTIL|B.EXE", "C:\\UTIL|E.OV1", "C:\\UTIL|C.PIF"}));
}

// The user mask: "*.*" takes every file whatever its extension; a mask that
// matches nothing still announces every directory.
TEST_F(WalkTest, UserMasks) {
  struct Case {
    const char* mask;
    Dirs files;
  };
  for (const Case& k : {Case{"C:\\*.*", {"C:\\S|D.TXT", "C:\\|A.COM", "C:\\|B", "C:\\|C.DOC"}}, Case{"C:\\*.XYZ", {}},
                        Case{"C:\\?.COM", {"C:\\|A.COM"}}}) {
    SCOPED_TRACE(k.mask);
    visited.clear();
    ScratchDir c;
    for (const char* f : {"A.COM", "B", "C.DOC", "S/D.TXT"}) c.WriteFile(f, "x");
    Start(c);
    EXPECT_EQ(testing::RunWith(WalkOnly, {k.mask, "/S"}), 0);
    EXPECT_EQ(Announced(), (Dirs{"C:\\S", "C:\\"}));
    EXPECT_EQ(visited, k.files);
  }
}

// A hidden subdirectory is marked in its announcement and in the path the
// log lines use; the start directory is never marked.
TEST_F(WalkTest, HiddenDirectoriesAreMarked) {
  ScratchDir c;
  c.WriteFile("HID/IN/X.COM", "x");
  c.WriteFile("HID/Y.COM", "x");
  constexpr char Hidden[] = "0x12";
  if (setxattr(c.HostPath("HID").c_str(), "user.DOSATTRIB", Hidden, 4, 0) != 0)
    GTEST_SKIP() << "no extended attributes here";
  Start(c);
  EXPECT_EQ(testing::RunWith(WalkOnly, {"/S"}), 0);
  EXPECT_EQ(Announced(), (Dirs{"C:\\HID\\IN", "C:\\HID [Hidden Directory]", "C:\\"}));
  EXPECT_EQ(Lines("Testing directory C:\\HID [")[0], std::string("Testing directory C:\\HID [Hidden Directory]") + ":");
  EXPECT_EQ(visited[1], "C:\\HID [Hidden Directory]|Y.COM");

  con::ClearTranscript();
  EXPECT_EQ(testing::RunWith(WalkOnly, {"C:\\HID", "/S"}), 0);
  EXPECT_EQ(Announced(), (Dirs{"C:\\HID\\IN", "C:\\HID"}));
}

// Announcements of the walk are cut to 79 characters; the one of a run
// without /S is written whole.
TEST_F(WalkTest, LongAnnouncementsAreCutTo79) {
  ScratchDir c;
  const std::string deep = "DIRECTRY/ABCDEFGH/IJKLMNOP/QRSTUVWX/LONGNAME/FINAL/DEEPER/BOTTOM";
  c.MakeDir(deep);
  Start(c);
  EXPECT_EQ(testing::RunWith(WalkOnly, {"/S"}), 0);
  std::string full = "Testing directory C:\\DIRECTRY\\ABCDEFGH\\IJKLMNOP\\QRSTUVWX\\LONGNAME\\FINAL\\DEEPER\\BOTTOM";
  ASSERT_GT(full.size(), 79u);
  EXPECT_EQ(Lines("Testing directory ")[0], full.substr(0, 79));

  con::Start(con::Face::Memory, false);
  EXPECT_EQ(testing::RunWith(WalkOnly, {"C:\\DIRECTRY\\ABCDEFGH\\IJKLMNOP\\QRSTUVWX\\LONGNAME\\FINAL\\DEEPER\\BOTTOM"}),
            0);
  std::string shown;
  for (const std::string& line : con::Transcript()) shown += line;
  EXPECT_NE(shown.find(full.substr(20) + ":"), std::string::npos);
}

// /A takes C: upward: a letter that is no drive is skipped when the next one
// is a drive, two in a row end the loop, a drive that is not ready is
// skipped; each drive gets back the directory it had (a drive reached
// through the check of the letter before it gets its root).
TEST_F(WalkTest, AllDrivesWithGaps) {
  struct Case {
    const char* name;
    std::string layout;  // letters: x = drive, n = not ready, - = none (from C:)
    Dirs roots;
  };
  for (const Case& k :
       {Case{"C D", "xx", {"C:\\", "D:\\"}}, Case{"C, no D, E", "x-x", {"C:\\", "E:\\"}},
        Case{"C, no D, no E, F", "x--x", {"C:\\"}}, Case{"C, D not ready, E", "xnx", {"C:\\", "E:\\"}}}) {
    SCOPED_TRACE(k.name);
    visited.clear();
    ScratchDir drives[4];
    std::string table;
    for (std::size_t i = 0; i < k.layout.size(); ++i) {
      char letter = static_cast<char>('C' + i);
      drives[i].WriteFile("SUB/" + std::string(1, letter) + ".COM", "x");
      if (k.layout[i] == '-') continue;
      std::string path = k.layout[i] == 'n' ? drives[i].Path() + "/missing" : drives[i].Path();
      table += std::string(table.empty() ? "" : ";") + letter + "=" + path;
    }
    Start(table, drives[0].Path());
    for (std::size_t i = 1; i < k.layout.size(); ++i)
      if (k.layout[i] == 'x') {
        ASSERT_EQ(dos::ChangeDir(std::string(1, static_cast<char>('C' + i)) + ":\\SUB"), 0);
      }
    ASSERT_EQ(dos::ChangeDir("C:\\"), 0);

    EXPECT_EQ(testing::RunWith(WalkOnly, {"/A"}), 0);
    Dirs expected;
    for (const std::string& root : k.roots) {
      expected.push_back(root + "SUB");
      expected.push_back(root);
    }
    EXPECT_EQ(Announced(), expected);
    Text dir;
    dos::GetCurrentDir(0, dir);
    EXPECT_EQ(dir, "C:\\");
    for (std::size_t i = 1; i < k.layout.size(); ++i) {
      if (k.layout[i] != 'x') continue;
      std::string letter(1, static_cast<char>('C' + i));
      auto drive = static_cast<std::uint8_t>(3 + i);
      ASSERT_EQ(dos::GetCurrentDir(drive, dir), 0);
      bool scanned = false;
      for (const std::string& root : k.roots) scanned |= root == letter + ":\\";
      bool reachedByCheck = k.layout[i - 1] != 'x';
      EXPECT_EQ(dir.View(), letter + (scanned && reachedByCheck ? ":\\" : ":\\SUB")) << letter;
    }
  }
}

// Esc during a file ends the walk at once: nothing after it is announced or
// scanned, no further drive is taken up, and the directories come back.
TEST_F(WalkTest, EscInTheMiddleOfTheTree) {
  ScratchDir c, d;
  for (const char* f : {"A/A1/X.COM", "A/A1/Y.COM", "A/A2/Y.EXE", "A/Z.COM", "B/W.SYS", "R.COM"}) c.WriteFile(f, "x");
  d.WriteFile("V.COM", "x");
  Start("C=" + c.Path() + ";D=" + d.Path(), c.Path());
  abortAt = "C:\\A\\A1|X.COM";
  EXPECT_EQ(testing::RunWith(WalkOnly, {"/A"}), 0);
  EXPECT_EQ(Announced(), (Dirs{"C:\\A\\A1"}));
  EXPECT_EQ(visited, (Dirs{"C:\\A\\A1|X.COM"}));
  Text dir;
  dos::GetCurrentDir(0, dir);
  EXPECT_EQ(dir, "C:\\");
}

// A directory that vanishes (or may not be entered) between the search that
// found it and the walk's change into it is reported and skipped with its
// subtree; the run goes on.
TEST_F(WalkTest, DirectoryThatCannotBeEnteredIsSkipped) {
  ScratchDir c;
  for (const char* f : {"A/X.COM", "B/IN/Y.COM", "C/Z.COM"}) c.WriteFile(f, "x");
  Start(c);
  removeFrom = &c;
  removeWhenVisiting = "C:\\A|X.COM";
  removeThis = "B";
  EXPECT_EQ(testing::RunWith(WalkOnly, {"/S"}), 0);
  EXPECT_EQ(Lines("    Error: "), (Dirs{"    Error: Cannot enter directory C:\\B"}));
  EXPECT_EQ(Announced(), (Dirs{"C:\\A", "C:\\C", "C:\\"}));
  EXPECT_EQ(visited, (Dirs{"C:\\A|X.COM", "C:\\C|Z.COM"}));
}

// A directory that goes away while its files are searched is reported
// once; the masks after it are not tried, the walk goes on.
TEST_F(WalkTest, DirectoryGoneDuringItsScanIsReported) {
  ScratchDir c;
  for (const char* f : {"A/X.COM", "A/Y.EXE", "B/Z.COM"}) c.WriteFile(f, "x");
  Start(c);
  removeFrom = &c;
  removeWhenVisiting = "C:\\A|X.COM";
  removeThis = "A";
  EXPECT_EQ(testing::RunWith(WalkOnly, {"/S"}), 0);
  EXPECT_EQ(Lines("    Error: "), (Dirs{"    Error: Cannot enter directory C:\\A"}));
  EXPECT_EQ(visited, (Dirs{"C:\\A|X.COM", "C:\\B|Z.COM"}));
  EXPECT_EQ(Announced(), (Dirs{"C:\\A", "C:\\B", "C:\\"}));
}

// The walk keeps 40 levels: the 40th is scanned, what lies below it is not
// entered, and one line says so.
TEST_F(WalkTest, TreeDeeperThanFortyLevels) {
  ScratchDir c;
  std::string path, dosPath = "C:";
  for (int level = 1; level <= 44; ++level) {
    path += (level > 1 ? "/" : "") + std::string("D");
    if (level <= 39) dosPath += "\\D";
    c.WriteFile(path + "/F.COM", "x");
  }
  Start(c);
  EXPECT_EQ(testing::RunWith(WalkOnly, {"/S"}), 0);
  // The line is longer than a row: it wraps on the screen and in the report.
  std::string shown;
  for (const std::string& line : con::Transcript()) shown += line;
  std::string message = "    Error: Directory tree too deep: " + dosPath;
  EXPECT_NE(shown.find(message + "Testing directory " + dosPath.substr(0, 40)), std::string::npos);
  EXPECT_EQ(shown.find("too deep"), shown.rfind("too deep"));
  ASSERT_EQ(visited.size(), 39u);
  EXPECT_EQ(visited.front(), dosPath + "|F.COM");
  EXPECT_EQ(Announced().size(), 40u);
}

}  // namespace
}  // namespace scanner
