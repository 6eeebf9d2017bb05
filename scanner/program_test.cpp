// SPDX-License-Identifier: MIT
// Every way out of the program: exit code, what is left on the screen, and
// the directories given back; the batch exit code; the summary and the
// closing report.
#include "scanner/program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "detect/filescan.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/dos/kit.h"
#include "platform/machine/memory.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"
#include "platform/text/cp437.h"
#include "run/results.h"
#include "run/screen.h"
#include "run/state.h"
#include "scanner/hooks.h"
#include "scanner/testing/program_support.h"
#include "scanner/traversal.h"
#include "sigdb/database.h"
#include "sysarea/memscan.h"
#include "sysarea/trojan.h"

namespace scanner {
namespace {

using platform::testing::ScratchDir;
using testing::Row;

bool TranscriptHas(const std::string& line) {
  for (const std::string& l : con::Transcript())
    if (l == line) return true;
  return false;
}

bool ScreenHas(const std::string& text) {
  for (int y = 1; y <= 25; ++y)
    if (con::RowText(y).find(text) != std::string::npos) return true;
  return false;
}

bool ScreenBlank() {
  for (int y = 1; y <= 25; ++y)
    if (!Row(y).empty()) return false;
  return true;
}

void FatalInFileScan() { rt::RunError(rt::RunErrorCode::DriveNotReady); }
void BreakInFileScan() {
  rt::RequestBreak();
  con::KeyPressed();
}
void FindInFileScan() { ReportFind(); }
void EscInFileScan() { abortRequested = true; }

struct WayOutCase {
  const char* name;
  std::vector<const char*> params;
  std::string dosVersion;
  void (*fileScan)();
  int exitCode;
  const char* transcriptLine;  ///< a line the run must show ("" none)
  const char* screenText;      ///< text left on the screen ("" for a blank screen)
  bool databaseWiped;          ///< ScannerExit ran
};

// C:\UTIL is current; D: has D:\OLD current and holds TOOLS with a file.
TEST(WaysOut, EachWayOutOfTheProgram) {
  const WayOutCase cases[] = {
      {"DOS too old", {"D:\\TOOLS"}, "2.11", nullptr, 0, "DOS version must be 3.0 or higher", "", false},
      {"virus list", {"/L", "/P"}, "", nullptr, 0, "", "Press any key to continue...", true},
      {"path error", {"C:\\NOSUCH\\*.EXE"}, "", nullptr, 0, "C:\\NOSUCH cannot be found or drive not ready.", "", true},
      {"help", {"D:\\TOOLS", "/H"}, "", nullptr, 0, "", "test memory for virus infection", true},
      {"batch end, no find",
       {"D:\\TOOLS", "/B"},
       "",
       nullptr,
       0,
       "     0 virus(es) found",
       "     1 file(s) tested",
       true},
      {"batch end, one find", {"D:\\TOOLS", "/B"}, "", FindInFileScan, 1, "     1 virus(es) found", "", true},
      {"normal end", {"D:\\TOOLS"}, "", nullptr, 0, "     1 file(s) tested", "Free virus mailbox", true},
      {"fatal: no such drive", {"Q:"}, "", nullptr, 0, "Invalid drive number", "", true},
      {"fatal during the scan", {"D:\\TOOLS", "/S"}, "", FatalInFileScan, 0, "Drive not ready", "", true},
      {"Esc during the scan",
       {"D:\\TOOLS", "/S"},
       "",
       EscInFileScan,
       0,
       "     0 file(s) tested",
       "Free virus mailbox",
       true},
      {"user break", {"D:\\TOOLS", "/S"}, "", BreakInFileScan, 255, "", "", true},
  };
  for (const WayOutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir driveC, driveD;
    driveC.MakeDir("UTIL");
    driveD.MakeDir("OLD");
    driveD.WriteFile("TOOLS/X.COM", "plain");
    platform::Config config;
    config.drives = "C=" + driveC.Path() + ";D=" + driveD.Path();
    config.hostCurrentDir = driveC.HostPath("UTIL");
    config.dosVersion = c.dosVersion;
    platform::testing::StartForTest(config);
    ASSERT_EQ(dos::ChangeDir("D:\\OLD"), 0);
    ASSERT_EQ(dos::ChangeDir("C:\\UTIL"), 0);
    ProgramHooksInUse().walk.scanFile = c.fileScan ? c.fileScan : detect::ScanFile;

    EXPECT_EQ(testing::RunWith(ZentrovaProgram, c.params), c.exitCode);
    ResetProgramHooks();

    if (*c.transcriptLine) {
      EXPECT_TRUE(TranscriptHas(c.transcriptLine));
    }
    if (*c.screenText) {
      EXPECT_TRUE(ScreenHas(c.screenText));
    } else {
      EXPECT_TRUE(ScreenBlank());
    }
    EXPECT_EQ(detect::SignatureDatabase[1].name.Empty(), c.databaseWiped);
    EXPECT_FALSE(driveC.Exists("ZENTROVA.LOG"));
    Text dir;
    dos::GetCurrentDir(0, dir);
    EXPECT_EQ(dir, "C:\\UTIL");
    dos::GetCurrentDir(4, dir);
    EXPECT_EQ(dir, "D:\\OLD");
  }
}

// The memory test (/M) and the trojan check come once, before the first
// drive, however many drives /A takes up; their lines are light red.
TEST(MainSequence, MemoryTestAndTrojanLineBeforeTheDrives) {
  ScratchDir c, d;
  std::string marker = cp437::ToUtf8(sysarea::TrojanMarkerPath.substr(3));
  for (char& ch : marker)
    if (ch == '\\') ch = '/';
  c.MakeDir(marker);
  d.WriteFile("X.COM", "plain");
  platform::Config config;
  config.drives = "C=" + c.Path() + ";D=" + d.Path();
  config.hostCurrentDir = c.Path();
  platform::testing::StartForTest(config);
  const sysarea::ResidentGroup& int21 = sysarea::ResidentSignatureTable[0];
  mem::WriteBlock(0x5000, 0x0100, int21.signatures[0].bytes, int21.signatures[0].length);
  mem::SetVector(0x21, {0x0100, 0x5000});

  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"/M", "/A", "/B"}), 0);
  std::vector<std::string> head;
  for (const std::string& l : con::Transcript())
    if (l.rfind("Memory", 0) == 0 || l.rfind("AIDS", 0) == 0 || l.rfind("Scanning partition", 0) == 0)
      head.push_back(l);
  std::string memoryLine = "Memory infected with " + std::string(int21.names[0].View());
  EXPECT_EQ(head,
            (std::vector<std::string>{memoryLine, "AIDS Information (trojan horse) found on drive C:",
                                      "Scanning partition & boot sector ...", "Scanning partition & boot sector ..."}));
  EXPECT_TRUE(TranscriptHas("Testing directory D:\\:"));
}

// Esc read by the file scan deep in the tree of C: ends the walk and the
// drive loop at once; the summary follows and the directories come back.
TEST(MainSequence, EscDuringAFileEndsTheScanWithTheSummary) {
  ScratchDir c, d;
  for (const char* f : {"A/A1/X.COM", "A/A2/Y.COM", "B/Z.COM", "R.COM"}) c.WriteFile(f, "plain");
  d.WriteFile("V.COM", "plain");
  platform::Config config;
  config.drives = "C=" + c.Path() + ";D=" + d.Path();
  config.hostCurrentDir = c.HostPath("B");
  platform::testing::StartForTest(config);
  con::PushKeys("\x1b");
  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"/A", "/B"}), 0);
  std::vector<std::string> announced;
  for (const std::string& l : con::Transcript())
    if (l.rfind("Testing directory", 0) == 0) announced.push_back(l);
  EXPECT_EQ(announced, (std::vector<std::string>{"Testing directory C:\\A\\A1:"}));
  EXPECT_TRUE(TranscriptHas("     1 file(s) tested"));
  Text dir;
  dos::GetCurrentDir(0, dir);
  EXPECT_EQ(dir, "C:\\B");
}

// With /A, Esc on a drive after the start drive ends the loop and that drive
// gets back the directory it had. A later run in the same process that ends
// before its drive loop leaves that drive alone: nothing remembered by the
// earlier walk is restored again.
void EscOnDriveD() {
  if (currentDirectoryText[0] == 'D') abortRequested = true;
}

TEST(MainSequence, EscOnALaterDriveAndTheRunAfterIt) {
  ScratchDir c, d;
  c.WriteFile("X.COM", "plain");
  d.WriteFile("SUB/V.COM", "plain");
  d.MakeDir("NEW");
  platform::Config config;
  config.drives = "C=" + c.Path() + ";D=" + d.Path();
  config.hostCurrentDir = c.Path();
  platform::testing::StartForTest(config);
  ASSERT_EQ(dos::ChangeDir("D:\\SUB"), 0);
  ASSERT_EQ(dos::ChangeDir("C:\\"), 0);
  Text dir;

  ProgramHooksInUse().walk.scanFile = EscOnDriveD;
  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"/A", "/B"}), 0);
  ResetProgramHooks();
  EXPECT_TRUE(TranscriptHas("Testing directory D:\\SUB:"));
  EXPECT_FALSE(TranscriptHas("Testing directory D:\\:"));
  EXPECT_TRUE(TranscriptHas("     0 virus(es) found"));
  dos::GetCurrentDir(4, dir);
  EXPECT_EQ(dir, "D:\\SUB");
  dos::GetCurrentDir(0, dir);
  EXPECT_EQ(dir, "C:\\");

  ASSERT_EQ(dos::ChangeDir("D:\\NEW"), 0);
  ASSERT_EQ(dos::ChangeDir("C:\\"), 0);
  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"/A", "/H"}), 0);
  dos::GetCurrentDir(4, dir);
  EXPECT_EQ(dir, "D:\\NEW");
  dos::GetCurrentDir(0, dir);
  EXPECT_EQ(dir, "C:\\");
}

// Every way out gives the log file's handle back, also those that end before
// the summary closes the log: a process that runs the scanner many times
// would otherwise run out of handles.
TEST(WaysOut, LogFileHandleGivenBackOnEveryWayOut) {
  struct Case {
    const char* name;
    std::vector<const char*> params;
    void (*fileScan)();
    const char* log;
  };
  const Case cases[] = {
      {"help", {"/P", "/H"}, nullptr, ""},
      {"fatal during the scan", {"/P"}, FatalInFileScan, ""},
      {"user break", {"/P"}, BreakInFileScan, ""},
      {"batch end", {"/P", "/B"}, nullptr, "No virus found\r\n"},
      {"normal end", {"/P"}, nullptr, "No virus found\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir drive;
    drive.WriteFile("X.COM", "plain");
    platform::testing::StartWithDriveC(drive);
    int freeBefore = kit::FreeHandles();
    ProgramHooksInUse().walk.scanFile = c.fileScan ? c.fileScan : detect::ScanFile;
    for (int run = 0; run < 3; ++run) testing::RunWith(ZentrovaProgram, c.params);
    ResetProgramHooks();
    EXPECT_EQ(kit::FreeHandles(), freeBefore);
    EXPECT_EQ(drive.ReadFile("ZENTROVA.LOG"), c.log);
  }
}

// The help screen, its colours and the key it waits for.
TEST(WaysOut, HelpScreenLinesAndColours) {
  ScratchDir c;
  platform::testing::StartWithDriveC(c);
  con::PushKeys("xy");
  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"/?"}), 0);
  EXPECT_EQ(con::ReadKey(), 'y');  // one key was read
  // Twenty lines after an empty one fill rows 6-25; the last line end
  // scrolls the window (rows 5-25) up by one.
  struct Line {
    int row;
    const char* text;
    std::uint8_t attr;
  };
  for (Line l : {Line{5, "Syntax:", 0x1A}, Line{6, "  ZENTROVA [Path][Searchmask] [/Option] [/Option] [...]", 0x1E},
                 Line{10, "       [/A]         test all drives/all subdirectories", 0x1E},
                 Line{17, "       [/P]         write protokoll to \\ZENTROVA.LOG", 0x1E}, Line{20, "Examples:", 0x1A},
                 Line{21, "     ZENTROVA C:\\ /S         test all files with standard extentions", 0x1F},
                 Line{23, "     ZENTROVA C:\\UTIL\\*.COM  test all .COM files in C:\\UTIL\\", 0x1F},
                 Line{24, "     The program can be terminated anytime by pressing ESC", 0x1E}, Line{25, "", 0x1E}}) {
    EXPECT_EQ(Row(l.row), l.text) << l.row;
    EXPECT_EQ(testing::AttrAt(testing::FirstColumn(l.row) ? testing::FirstColumn(l.row) : 1, l.row), l.attr) << l.row;
  }
  EXPECT_EQ(testing::CharAt(1, 1), 218);  // the banner stays above
}

// The virus list: two names per row, 32 a page, entry 33 on page 2, five
// pages with a pause each and the last pause after entry 158.
TEST(WaysOut, VirusListPages) {
  ScratchDir c;
  platform::testing::StartWithDriveC(c);
  con::PushKeys("123456");
  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"/L", "/S"}), 0);
  EXPECT_EQ(con::ReadKey(), '6');  // five pauses took five keys

  detect::loadDatabase();
  auto name = [](int i) { return std::string(detect::SignatureDatabase[i].name.View()); };
  // The last page: entries 129-158 from screen row 7, the pause two rows
  // below the last one at column 50.
  EXPECT_EQ(testing::Cells(1, 7, static_cast<int>(name(129).size())), name(129));
  EXPECT_EQ(testing::Cells(40, 7, static_cast<int>(name(130).size())), name(130));
  EXPECT_EQ(testing::Cells(40, 21, static_cast<int>(name(158).size())), name(158));
  EXPECT_EQ(Row(22), "");
  EXPECT_EQ(testing::Cells(50, 24, 28), "Press any key to continue...");
  // Page 1 ended with entries 31 and 32 on its sixteenth row; the pause's
  // prompt is kept in the transcript as its own row; 33 opened the second
  // page.
  const auto& lines = con::Transcript();
  ASSERT_GE(lines.size(), 18u);
  std::size_t first = 0;
  while (first < lines.size() && lines[first].rfind(name(1), 0) != 0) ++first;
  ASSERT_LT(first + 17, lines.size());
  EXPECT_EQ(lines[first + 15].substr(0, name(31).size()), name(31));
  EXPECT_EQ(lines[first + 16], std::string(49, ' ') + "Press any key to continue...");
  EXPECT_EQ(lines[first + 17].substr(0, name(33).size()), name(33));
}

// The batch exit code is the number of finds, at most 254; with finds the
// screen is cleared on the way out, without it keeps the summary.
TEST(WaysOut, BatchExitCodes) {
  struct Case {
    int finds, exitCode;
  };
  static int finds = 0;
  for (Case c : {Case{0, 0}, Case{3, 3}, Case{254, 254}, Case{255, 254}, Case{300, 254}, Case{70000, 254}}) {
    SCOPED_TRACE(c.finds);
    con::Start(con::Face::Memory, false);
    finds = c.finds;
    int code = testing::RunWith(
        [] {
          StartScreen();
          ResetRunState();
          ScanOptions.batchMode = true;
          ScanTotals.virusesFound = finds;
          EndOfRun();
        },
        {});
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(ScreenBlank(), c.finds != 0);
    EXPECT_EQ(BatchExitCode(c.finds), c.exitCode);
  }
}

// A host tree holds far more files than a 16-bit count: the summary shows
// the true numbers, and a batch run with that many finds still ends with 254.
TEST(EndOfRun, CountsOfALargeTreeDoNotWrap) {
  con::Start(con::Face::Memory, false);
  int code = testing::RunWith(
      [] {
        StartScreen();
        ResetRunState();
        ScanOptions.batchMode = true;
        ScanTotals.filesTested = 70000;
        ScanTotals.virusesFound = 40000;
        EndOfRun();
      },
      {});
  EXPECT_EQ(code, 254);
  EXPECT_TRUE(TranscriptHas(" 70000 file(s) tested"));
  EXPECT_TRUE(TranscriptHas(" 40000 virus(es) found"));
}

// The summary right-aligns both counts in six columns; the repair offer
// names the flagged entries, wrapping before a name that would pass column
// 80 (continuation rows start with five blanks) and keeps the final ", ";
// without a flagged entry it is left out. The closing notice always follows.
TEST(EndOfRun, SummaryRepairOfferAndClosingNotice) {
  static std::vector<int> flagged;
  std::vector<int> many;
  for (int i = 1; i <= detect::EntryCount && many.size() < 12; ++i) many.push_back(i);
  struct Case {
    std::vector<int> entries;
    std::size_t offerRows;
  };
  // "Zero Bug, " leaves room for the last words on the first row, "Vienna
  // Virus, " does not.
  for (const Case& c : {Case{{}, 0}, Case{{29}, 1}, Case{{5}, 2}, Case{many, 0}}) {
    con::Start(con::Face::Memory, false);
    detect::loadDatabase();
    flagged = c.entries;
    testing::RunWith(
        [] {
          StartScreen();
          ResetRunState();
          ScanTotals.filesTested = 1234;
          ScanTotals.virusesFound = static_cast<std::int16_t>(flagged.size() + 1);
          for (int i : flagged) ScanTotals.found[i] = true;
          con::Window(1, 8, 80, 25);
          EndOfRun();
        },
        {});
    EXPECT_TRUE(TranscriptHas("  1234 file(s) tested"));
    char count[16];
    std::snprintf(count, sizeof count, "%6d", static_cast<int>(c.entries.size() + 1));
    EXPECT_TRUE(TranscriptHas(std::string(count) + " virus(es) found"));
    EXPECT_EQ(con::Transcript().back().rfind(" telephone 0999", 0), 0u);

    std::vector<std::string> rows;
    for (const std::string& l : con::Transcript()) {
      if (rows.empty() && l.rfind("     If you wish repair", 0) != 0) continue;
      rows.push_back(l);
      if (l.find("send the infected files to:") != std::string::npos) break;
    }
    if (c.entries.empty()) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    if (c.offerRows) {
      EXPECT_EQ(rows.size(), c.offerRows);
    } else {
      EXPECT_GT(rows.size(), 1u);
    }
    std::string joined = rows[0];
    for (std::size_t k = 1; k < rows.size(); ++k) {
      EXPECT_EQ(rows[k].substr(0, 5), "     ");
      EXPECT_NE(rows[k][5], ' ');
      joined += " " + rows[k].substr(5);
    }
    for (const std::string& r : rows) EXPECT_LE(r.size(), 79u);
    std::string expected = "     If you wish repair of the virus(es) ";
    for (int i : c.entries) expected += std::string(detect::SignatureDatabase[i].name.View()) + ", ";
    EXPECT_EQ(joined, expected + "send the infected files to:");
    // The three address lines are centred; the town's row, which ends
    // without a line end, is in a report without a terminal too.
    for (std::string_view line : {house::CompanyName, house::CompanyStreet, house::CompanyTown}) {
      std::string text(line);
      EXPECT_TRUE(TranscriptHas(std::string(static_cast<std::size_t>((80 - text.size() + 1) / 2 - 1), ' ') + text))
          << text;
    }
  }
}

}  // namespace
}  // namespace scanner
