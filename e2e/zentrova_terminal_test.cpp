// SPDX-License-Identifier: MIT
// The scanner in a real terminal of 80 x 25, as a user runs it: its screens
// as the terminal shows them (texts and colours), its pauses and questions
// answered by typed keys, Esc, Alt keys and Ctrl-C, and the terminal given
// back with the modes it had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/terminal_session.h"
#include "platform/testing/scratch.h"
#include "sigdb/database.h"

namespace {

using e2e::Screen;
using e2e::TerminalColour;
using e2e::TerminalSession;
using platform::testing::ScratchDir;

constexpr const char* PressAnyKey = "Press any key to continue...";

std::string Name(int entry) { return std::string(detect::SignatureDatabase[entry].name.View()); }
std::string Signature(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(sig.chars, sig.length);
}

// A .COM virus entry with a long signature; flagged: one that the repair
// offer names (listed for removal), else one it does not.
int ComEntry(bool flagged) {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    std::string name = Name(i);
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (detect::SignatureDatabase[i].signature.length < 10) continue;
    std::uint8_t mask = detect::TypeMasks[i];
    if ((mask & (detect::TypeCom | detect::TypeExe)) != detect::TypeCom) continue;
    if (((mask & detect::ListForRemoval) != 0) == flagged) return i;
  }
  return 0;
}

std::string Infected(int entry) { return std::string(100, '\x90') + Signature(entry) + std::string(100, '\x90'); }

// Starts zentrova with drive C: = the folder (also the current folder).
// environment: assignments placed before the command ("TERM=vt100").
bool StartZentrova(TerminalSession& t, const ScratchDir& c, const std::string& params, int columns = 80, int rows = 25,
                   const std::string& environment = {}) {
  std::string command =
      "cd '" + c.Path() + "' && " + environment + " DOS_DRIVES='C=" + c.Path() + "' '" ZENTROVA_BINARY "' " + params;
  return t.Start(command, columns, rows);
}

#define SKIP_WITHOUT_TMUX() \
  if (!TerminalSession::Available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)"

// The pause of the end of the run: at column 50 of screen row 24, the
// summary above it, the program waiting.
bool PauseShown(const Screen& s) { return s.Row(24).find(PressAnyKey) == 49; }

// The pause after the repair offer.
bool RepairOfferPauseShown(const Screen& s) { return s.Contains("If you wish repair") && PauseShown(s); }

// Writes the infected A.COM and after it cleanFiles clean files B<first>.COM,
// B<first+1>.COM ... of cleanSize bytes, starts zentrova /D and waits for the
// delete question about A.COM.
::testing::AssertionResult StartAtDeleteQuestion(TerminalSession& t, const ScratchDir& c, int entry, int cleanFiles,
                                                 int first, std::size_t cleanSize) {
  c.WriteFile("A.COM", Infected(entry));
  for (int k = 0; k < cleanFiles; ++k)
    c.WriteFile("B" + std::to_string(first + k) + ".COM", std::string(cleanSize, '\x90'));
  if (!StartZentrova(t, c, "/D")) return ::testing::AssertionFailure() << "zentrova did not start";
  if (!t.WaitForText("Delete file A.COM (Y/N)?")) return ::testing::AssertionFailure() << t.Capture().Dump();
  return ::testing::AssertionSuccess();
}

// Ends the run and checks what every way out must leave: the exit code and
// the terminal's modes as they were before.
void ExpectEnd(TerminalSession& t, int exitCode) {
  ASSERT_TRUE(t.WaitForExit()) << "the program did not end:\n" << t.Capture().Dump();
  EXPECT_EQ(t.ExitCode(), exitCode);
  EXPECT_FALSE(t.ModesBefore().empty());
  EXPECT_EQ(t.ModesAfter(), t.ModesBefore()) << "the terminal's modes changed";
}

// The foreground colour of the first letter of row y.
int RowColour(const Screen& s, int y) {
  std::string row = s.Row(y);
  std::size_t first = row.find_first_not_of(' ');
  return s.At(static_cast<int>(first == std::string::npos ? 0 : first) + 1, y).fg;
}

// Without finds: one pause, after the summary; a key ends the run with the
// closing notice, which stays on the terminal in its colour (yellow).
TEST(ZentrovaTerminal, OnePauseWithoutFinds) {
  SKIP_WITHOUT_TMUX();
  ScratchDir c;
  c.WriteFile("CLEAN.COM", std::string(3000, '\x90'));
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, ""));
  Screen s;
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  EXPECT_NE(s.Row(2).find("Zentrova - Virus Search Program 2.24  [1-17-1991]"), std::string::npos) << s.Dump();
  int tested = s.FindRow("     1 file(s) tested");
  ASSERT_NE(tested, 0) << s.Dump();
  EXPECT_EQ(s.Row(tested + 1), "     0 virus(es) found");
  EXPECT_EQ(RowColour(s, tested), TerminalColour(14));
  EXPECT_FALSE(t.Ended());
  t.Type("x");
  ExpectEnd(t, 0);
  s = t.Capture();
  int notice = s.FindRow("ORVAID");
  ASSERT_NE(notice, 0) << "the last screen is not left on the terminal:\n" << s.Dump();
  EXPECT_EQ(RowColour(s, notice), TerminalColour(14)) << "the closing notice lost its colour";
  EXPECT_FALSE(s.Contains(PressAnyKey)) << "a second pause:\n" << s.Dump();
}

// With a find the repair offer names: a second pause after it. The find is
// shown in light red.
TEST(ZentrovaTerminal, SecondPauseAfterTheRepairOffer) {
  SKIP_WITHOUT_TMUX();
  int entry = ComEntry(true);
  ASSERT_NE(entry, 0);
  ScratchDir c;
  c.WriteFile("SICK.COM", Infected(entry));
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, ""));
  Screen s;
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  int find = s.FindRow("SICK.COM contains virulent code of " + Name(entry));
  ASSERT_NE(find, 0) << s.Dump();
  EXPECT_EQ(RowColour(s, find), TerminalColour(12));
  EXPECT_TRUE(s.Contains("     1 virus(es) found")) << s.Dump();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitUntil(
      [](const Screen& x) { return x.Contains("If you wish repair of the virus(es)") && PauseShown(x); }, s))
      << s.Dump();
  EXPECT_TRUE(s.Contains("     If you wish repair of the virus(es) " + Name(entry) + ",")) << s.Dump();
  EXPECT_FALSE(t.Ended());
  t.Keys({"Space"});
  ExpectEnd(t, 0);
  EXPECT_TRUE(t.Capture().Contains("ORVAID"));
}

// A find the repair offer does not name: one pause only.
TEST(ZentrovaTerminal, OnePauseWhenNoFindIsFlagged) {
  SKIP_WITHOUT_TMUX();
  int entry = ComEntry(false);
  if (entry == 0) GTEST_SKIP() << "every .COM entry is listed for removal";
  ScratchDir c;
  c.WriteFile("SICK.COM", Infected(entry));
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, ""));
  Screen s;
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  EXPECT_TRUE(s.Contains("     1 virus(es) found")) << s.Dump();
  t.Type("x");
  ExpectEnd(t, 0);
  EXPECT_FALSE(t.Capture().Contains("If you wish repair"));
}

// Esc stops the scan: with the delete question as a fixed point in the
// scan, "n" keeps the file and the Esc typed after it ends the walk at the
// next file; the summary and the pause still follow.
TEST(ZentrovaTerminal, EscStopsTheScan) {
  SKIP_WITHOUT_TMUX();
  int entry = ComEntry(true);
  ASSERT_NE(entry, 0);
  ScratchDir c;
  TerminalSession t;
  ASSERT_TRUE(StartAtDeleteQuestion(t, c, entry, 200, 1000, 4000));
  t.Type("n\x1b");  // one write: the Esc is there when the scan goes on
  Screen s;
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  int tested = s.FindRow(" file(s) tested");
  ASSERT_NE(tested, 0) << s.Dump();
  int count = std::atoi(s.Row(tested).c_str());
  EXPECT_GE(count, 1);
  EXPECT_LT(count, 201) << "Esc did not stop the scan";
  EXPECT_TRUE(c.Exists("A.COM"));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitUntil(RepairOfferPauseShown, s));
  t.Keys({"Enter"});
  ExpectEnd(t, 0);
}

// Alt and a letter is one extended key: at the delete question it is no
// "yes", it does not stop the scan, and it answers no pause after it.
TEST(ZentrovaTerminal, AltKeyIsOneKeyAndNoEsc) {
  SKIP_WITHOUT_TMUX();
  int entry = ComEntry(true);
  ASSERT_NE(entry, 0);
  ScratchDir c;
  TerminalSession t;
  ASSERT_TRUE(StartAtDeleteQuestion(t, c, entry, 40, 100, 2000));
  t.Keys({"M-y"});
  Screen s;
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  EXPECT_TRUE(s.Contains("    41 file(s) tested")) << "the Alt key stopped the scan:\n" << s.Dump();
  EXPECT_TRUE(c.Exists("A.COM"));
  // An Alt key at the pause answers it, and only it.
  t.Keys({"M-x"});
  ASSERT_TRUE(t.WaitUntil(RepairOfferPauseShown, s)) << s.Dump();
  ASSERT_TRUE(t.WaitInputTaken());
  EXPECT_FALSE(t.WaitForExit(1)) << "one Alt key answered two pauses";
  t.Keys({"M-x"});
  ExpectEnd(t, 0);
}

// Ctrl-C ends the program at once with exit code 255, at a pause and at the
// delete question, and the terminal comes back as it was.
TEST(ZentrovaTerminal, CtrlCEndsWith255AndRestoresTheTerminal) {
  SKIP_WITHOUT_TMUX();
  int entry = ComEntry(true);
  ASSERT_NE(entry, 0);
  for (bool atQuestion : {false, true}) {
    SCOPED_TRACE(atQuestion ? "at the delete question" : "at the pause");
    ScratchDir c;
    c.WriteFile("A.COM", Infected(entry));
    TerminalSession t;
    ASSERT_TRUE(StartZentrova(t, c, atQuestion ? "/D" : ""));
    if (atQuestion) {
      ASSERT_TRUE(t.WaitForText("(Y/N)?")) << t.Capture().Dump();
    } else {
      Screen s;
      ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
    }
    t.Keys({"C-c"});
    ExpectEnd(t, 255);
    EXPECT_TRUE(c.Exists("A.COM"));
  }
}

// The error box takes every key but Esc and ignores it: letters, Enter, a
// function key, an Alt key, NUL (Ctrl-Space); Esc closes it.
TEST(ZentrovaTerminal, ErrorBoxWaitsForEsc) {
  SKIP_WITHOUT_TMUX();
  ScratchDir c;
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, "'C:\\NOSUCH\\*.EXE'"));
  ASSERT_TRUE(t.WaitForText("Continue with ESC")) << t.Capture().Dump();
  Screen s = t.Capture();
  EXPECT_TRUE(s.Contains("C:\\NOSUCH cannot be found or drive not r")) << s.Dump();
  t.Keys({"x", "Enter", "F1", "M-x", "C-Space", "Space"});
  ASSERT_TRUE(t.WaitInputTaken());
  EXPECT_FALSE(t.WaitForExit(1)) << "a key other than Esc closed the box";
  EXPECT_TRUE(t.Capture().Contains("Continue with ESC"));
  t.Keys({"Escape"});
  ExpectEnd(t, 0);
}

// The help screen: every line in its place and colour; a key ends it, and
// the screen stays on the terminal in its colours.
TEST(ZentrovaTerminal, HelpScreenLinesAndColours) {
  SKIP_WITHOUT_TMUX();
  struct Line {
    int colour;
    const char* text;
  };
  const Line help[] = {
      {10, "Syntax:"},
      {14, "  ZENTROVA [Path][Searchmask] [/Option] [/Option] [...]"},
      {14, "       [Path]       path to test"},
      {14, "       [Searchmask] files to test (standard = *.EXE, *.COM, *.PIF,"},
      {14, "                    *.BIN, *.SYS, *.OVL, *.OVR, *.OVG, *.OV1, *.OV2)"},
      {14, "       [/A]         test all drives/all subdirectories"},
      {14, "       [/B]         Batch-Mode"},
      {14, "       [/BW]        must be set for some laptops with monochrome display"},
      {14, "       [/D]         delete infected files"},
      {14, "       [/E]         extensive search: search any file for any virus"},
      {14, "       [/H]         this help message"},
      {14, "       [/L]         list of supported virus types"},
      {14, "       [/P]         write protokoll to \\ZENTROVA.LOG"},
      {14, "       [/S]         scan all subdirectories"},
      {14, "       [/M]         test memory for virus infection"},
      {10, "Examples:"},
      {15, "     ZENTROVA C:\\ /S         test all files with standard extentions"},
      {15, "                             in all subdirectories of drive C:"},
      {15, "     ZENTROVA C:\\UTIL\\*.COM  test all .COM files in C:\\UTIL\\"},
      {14, "     The program can be terminated anytime by pressing ESC"},
  };
  ScratchDir c;
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, "/H"));
  ASSERT_TRUE(t.WaitForText("terminated anytime by pressing ESC")) << t.Capture().Dump();
  // The last line's line end scrolls the help window (rows 5-25) by one.
  auto check = [&](const Screen& s, int firstRow) {
    int y = firstRow;
    for (const Line& line : help) {
      EXPECT_EQ(s.Row(y), line.text) << "row " << y << "\n" << s.Dump();
      EXPECT_EQ(RowColour(s, y), TerminalColour(line.colour)) << line.text;
      EXPECT_EQ(s.At(1, y).bg, TerminalColour(1)) << "row " << y << " not on blue";
      ++y;
    }
  };
  check(t.Capture(), 5);
  EXPECT_FALSE(t.Ended());
  t.Keys({"M-h"});
  ExpectEnd(t, 0);
  // Left on the terminal in its colours; the wrapper's prompt line may have
  // scrolled it, so the rows are found by their text.
  Screen after = t.Capture();
  int first = after.FindRow("Syntax:");
  ASSERT_NE(first, 0) << after.Dump();
  ASSERT_LE(first + 19, static_cast<int>(after.rows.size())) << after.Dump();
  check(after, first);
}

// The trojan's marker directory on C: gives its line in light red before
// any drive is scanned.
TEST(ZentrovaTerminal, TrojanLineInLightRed) {
  SKIP_WITHOUT_TMUX();
  const std::string nb = "\u00A0";  // code page 437 FFh
  auto name = [&](int spaceAt) {
    std::string n;
    for (int k = 0; k < 7; ++k) n += k == spaceAt ? " " : nb;
    return n;
  };
  ScratchDir c;
  c.MakeDir(name(3) + "/" + name(2) + "/" + name(4) + "/ERROR IN.THE");
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, ""));
  Screen s;
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  int line = s.FindRow("AIDS Information (trojan horse) found on drive C:");
  ASSERT_EQ(line, 8) << s.Dump();
  EXPECT_EQ(s.At(1, line).fg, TerminalColour(12));
  EXPECT_EQ(RowColour(s, line + 1), TerminalColour(15)) << "the colour after the line is white";
  t.Type("x");
  ExpectEnd(t, 0);
}

// /L shows 32 names a page, two a row, with a pause after each page and one
// after the last name: five pages, five pauses.
TEST(ZentrovaTerminal, VirusListPageBreaks) {
  SKIP_WITHOUT_TMUX();
  detect::loadDatabase();
  auto pair = [](int odd) {
    std::string row = Name(odd);
    if (odd + 1 <= detect::EntryCount) row += std::string(39 - row.size(), ' ') + Name(odd + 1);
    return row;
  };
  ScratchDir c;
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, "/L"));
  for (int page = 0; page < 5; ++page) {
    SCOPED_TRACE(page + 1);
    int first = page * 32 + 1;
    int last = std::min(first + 31, detect::EntryCount);
    int rows = (last - first + 2) / 2;
    Screen s;
    bool shown =
        t.WaitUntil([&](const Screen& x) { return x.Row(7) == pair(first) && x.Row(6 + rows) == pair(last - 1); }, s);
    ASSERT_TRUE(shown) << s.Dump();
    EXPECT_EQ(s.Row(7 + rows).find_first_not_of(' '), std::string::npos) << s.Dump();
    // The pause at column 50, two rows below the cursor (which the last
    // line end left on the row after the names).
    int pauseRow = 7 + rows + 2;
    EXPECT_EQ(s.Row(pauseRow).find(PressAnyKey), 49u) << s.Dump();
    EXPECT_FALSE(t.Ended());
    t.Keys({page % 2 ? "F2" : "q"});
  }
  ExpectEnd(t, 0);
}

// A window smaller than 80 x 25 shows a notice with its size instead of a
// cut screen; a key is held back (the notice says so) and answers no pause;
// once the window is 80 x 25 the whole screen shows, the pause with it.
TEST(ZentrovaTerminal, SmallWindowShowsANoticeAndHidesNoPause) {
  SKIP_WITHOUT_TMUX();
  ScratchDir c;
  TerminalSession t;
  ASSERT_TRUE(StartZentrova(t, c, "", 60, 20));
  ASSERT_TRUE(t.WaitForText("This window has 60 x 20. Please enlarge it.")) << t.Capture().Dump();
  Screen s = t.Capture();
  EXPECT_TRUE(s.Contains("The program needs a window of 80 x 25 characters.")) << s.Dump();
  t.Type("x");
  ASSERT_TRUE(t.WaitForText("Keys are taken again once the window is large enough.")) << t.Capture().Dump();
  EXPECT_FALSE(t.Ended());
  t.Resize(80, 25);
  ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
  EXPECT_TRUE(s.Contains("     0 file(s) tested")) << s.Dump();
  EXPECT_FALSE(t.Ended());
  t.Type("x");
  ExpectEnd(t, 0);
}

// A terminal that cannot move its cursor (TERM=dumb, or a TERM without a
// description) gets the plain lines, as without a terminal: no screen it
// cannot show, no pause answered blind (questions take the safe answer).
TEST(ZentrovaTerminal, TerminalWithoutCursorAddressingGetsLines) {
  SKIP_WITHOUT_TMUX();
  const int entry = ComEntry(false) ? ComEntry(false) : ComEntry(true);
  for (const char* term : {"dumb", "no-such-terminal"}) {
    SCOPED_TRACE(term);
    ScratchDir c;
    c.WriteFile("A.COM", Infected(entry));
    TerminalSession t;
    ASSERT_TRUE(StartZentrova(t, c, "/D", 80, 25, std::string("TERM=") + term));
    ExpectEnd(t, 0);
    const Screen s = t.Capture();
    EXPECT_TRUE(s.Contains("A.COM contains virulent code of " + Name(entry))) << s.Dump();
    EXPECT_TRUE(s.Contains("Delete file A.COM (Y/N)?")) << s.Dump();
    EXPECT_TRUE(s.Contains("     1 virus(es) found")) << s.Dump();
    EXPECT_FALSE(s.Contains("Zentrova - Virus Search Program")) << "the banner box is a full screen's:\n" << s.Dump();
    EXPECT_TRUE(c.Exists("A.COM"));
  }
}

// A terminal without an alternate screen (vt100) still shows the full
// screen after the program gives it back: a batch run with finds clears
// it, as on every terminal, while a normal end leaves the last screen.
TEST(ZentrovaTerminal, TerminalWithoutAlternateScreenIsClearedWhereTheRunSaysSo) {
  SKIP_WITHOUT_TMUX();
  const int entry = ComEntry(false) ? ComEntry(false) : ComEntry(true);
  struct Case {
    const char* what;
    bool infected;
    const char* params;
    int exitCode;
    const char* lastScreenText;  // a text of the last screen
    bool lastScreenStays;
  } cases[] = {
      {"batch run with a find", true, "/B", 1, "virus(es) found", false},
      {"normal end", false, "", 0, "ORVAID", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir c;
    c.WriteFile("A.COM", k.infected ? Infected(entry) : std::string(300, '\x90'));
    TerminalSession t;
    ASSERT_TRUE(StartZentrova(t, c, k.params, 80, 25, "TERM=vt100"));
    if (!k.infected) {
      Screen s;
      ASSERT_TRUE(t.WaitUntil(PauseShown, s)) << s.Dump();
      t.Type("x");
    }
    ExpectEnd(t, k.exitCode);
    const Screen s = t.Capture();
    EXPECT_EQ(s.Contains(k.lastScreenText), k.lastScreenStays) << s.Dump();
    if (!k.lastScreenStays) {
      EXPECT_EQ(s.Dump().find_first_not_of(" \n"), std::string::npos) << s.Dump();
    }
  }
}

}  // namespace
