// SPDX-License-Identifier: MIT
// The console's cell model and its two faces without a terminal: the writing
// rules the scanner's screen is laid out by, the transcript that a redirected
// run leaves as its report, and the scripted keys the programs' tests use.

#include "platform/console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace {

using Lines = std::vector<std::string>;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { con::Start(con::Face::Memory, false); }
};

std::string Cells(int x, int y, int count) {
  std::string text;
  for (int k = 0; k < count; ++k) text += static_cast<char>(con::CellAt(x + k, y).ch);
  return text;
}

// Writing in the window's last column moves to column 1 of the next row at
// once: the scanner's screen layout relies on this exact rule.
TEST_F(ConsoleTest, WritingInTheLastColumnWrapsToTheNextRow) {
  con::GotoXY(79, 3);
  con::Write("ABC");
  EXPECT_EQ(Cells(79, 3, 2), "AB");
  EXPECT_EQ(con::CellAt(1, 4).ch, 'C');
  EXPECT_EQ(con::WhereX(), 2);
  EXPECT_EQ(con::WhereY(), 4);

  con::Window(11, 5, 20, 9);  // the same rule at a narrow window's edge
  con::GotoXY(9, 1);
  con::Write("xyz");
  EXPECT_EQ(Cells(19, 5, 2), "xy");
  EXPECT_EQ(con::CellAt(11, 6).ch, 'z');
  EXPECT_EQ(con::CellAt(21, 5).ch, ' ');
}

// A line end on the window's last row scrolls only the window, and the new
// row is blank in the current attribute (the scan window keeps its colours).
TEST_F(ConsoleTest, LineEndOnTheLastRowScrollsTheWindow) {
  con::GotoXY(1, 1);
  con::Write("title");
  con::Window(1, 8, 80, 25);
  for (int k = 0; k < 18; ++k) con::WriteLn("row" + std::to_string(k));
  // 18 lines in an 18-row window: the last line end scrolled once.
  EXPECT_EQ(Cells(1, 8, 4), "row1");
  EXPECT_EQ(Cells(1, 24, 5), "row17");
  EXPECT_EQ(Cells(1, 1, 5), "title");
  con::SetTextAttr(0x1F);
  con::WriteLn("last");
  EXPECT_EQ(Cells(1, 24, 4), "last");
  EXPECT_EQ(con::CellAt(40, 25).attr, 0x1F);
  EXPECT_EQ(con::CellAt(40, 25).ch, ' ');
  EXPECT_EQ(con::WhereY(), 18);
}

// A frame character in the last column of the window's last row scrolls the
// window: frames must never be drawn on that row, and the screen shows why.
TEST_F(ConsoleTest, LastCellOfTheWindowScrollsWhenWritten) {
  con::Window(10, 5, 20, 10);
  con::GotoXY(1, 6);
  con::Write("keep");
  con::GotoXY(11, 6);
  con::WriteChar(static_cast<char>(217));
  EXPECT_EQ(Cells(10, 4 + 5, 4), "keep");  // moved up one row
  EXPECT_EQ(con::CellAt(20, 9).ch, 217);
  EXPECT_EQ(con::CellAt(20, 10).ch, ' ');
  EXPECT_EQ(con::WhereX(), 1);
  EXPECT_EQ(con::WhereY(), 6);
}

// Invalid windows are ignored; a valid one homes the cursor. GotoXY outside
// the window is ignored (the cursor stays).
TEST_F(ConsoleTest, WindowsAndCursorPositions) {
  struct Case {
    int x1, y1, x2, y2;
    bool valid;
  };
  const Case cases[] = {
      {1, 1, 80, 25, true},  {15, 12, 65, 15, true}, {5, 5, 5, 5, true},   {0, 1, 80, 25, false}, {1, 0, 80, 25, false},
      {1, 1, 81, 25, false}, {1, 1, 80, 26, false},  {10, 5, 9, 6, false}, {10, 6, 12, 5, false},
  };
  for (const Case& c : cases) {
    con::Window(2, 3, 40, 20);
    con::GotoXY(4, 4);
    con::Window(c.x1, c.y1, c.x2, c.y2);
    SCOPED_TRACE(std::to_string(c.x1) + "," + std::to_string(c.y1) + "," + std::to_string(c.x2) + "," +
                 std::to_string(c.y2));
    EXPECT_EQ(con::WindowLeft(), c.valid ? c.x1 : 2);
    EXPECT_EQ(con::WindowBottom(), c.valid ? c.y2 : 20);
    EXPECT_EQ(con::WhereX(), c.valid ? 1 : 4);
    EXPECT_EQ(con::WhereY(), c.valid ? 1 : 4);
  }

  con::Window(11, 5, 20, 9);
  const int outside[][2] = {{0, 1}, {1, 0}, {11, 1}, {1, 6}, {-3, 2}};
  for (const auto& p : outside) {
    con::GotoXY(3, 2);
    con::GotoXY(p[0], p[1]);
    EXPECT_EQ(con::WhereX(), 3);
    EXPECT_EQ(con::WhereY(), 2);
  }
  con::GotoXY(10, 4);  // the window's last column is reachable
  con::WriteChar('E');
  EXPECT_EQ(con::CellAt(20, 8).ch, 'E');
}

// ClrScr and ClrEol clear only inside the window, with the current
// attribute: that is how the scanner paints its coloured areas.
TEST_F(ConsoleTest, ClearingUsesTheWindowAndTheCurrentAttribute) {
  con::Write("outside");
  con::Window(5, 3, 10, 4);
  con::SetTextAttr(0x1E);
  con::Write("abc");
  con::ClrScr();
  EXPECT_EQ(con::WhereX(), 1);
  EXPECT_EQ(con::WhereY(), 1);
  EXPECT_EQ(con::CellAt(5, 3).ch, ' ');
  EXPECT_EQ(con::CellAt(5, 3).attr, 0x1E);
  EXPECT_EQ(con::CellAt(10, 4).attr, 0x1E);
  EXPECT_EQ(con::CellAt(11, 4).attr, 0x07);
  EXPECT_EQ(con::CellAt(5, 5).attr, 0x07);
  EXPECT_EQ(Cells(1, 1, 7), "outside");

  con::Write("123456");
  con::GotoXY(3, 2);
  con::Write("zz");
  con::GotoXY(3, 1);
  con::SetTextAttr(0x40);
  con::ClrEol();
  EXPECT_EQ(Cells(5, 3, 6), "12    ");
  EXPECT_EQ(con::CellAt(7, 3).attr, 0x40);
  EXPECT_EQ(con::CellAt(11, 3).attr, 0x07);
  EXPECT_EQ(Cells(7, 4, 2), "zz");
}

// The control characters: CR to column 1, LF a row down (same column), BS
// back within the row only, BEL sounds and writes nothing.
TEST_F(ConsoleTest, ControlCharacters) {
  struct Case {
    const char* text;
    const char* row1;
    const char* row2;
    int x, y;
  };
  const Case cases[] = {
      {"abc\rX", "Xbc", "", 2, 1},   {"abc\nX", "abc", "   X", 5, 2}, {"abc\r\nX", "abc", "X", 2, 2},
      {"abc\b\bX", "aXc", "", 3, 1}, {"\b\bX", "X", "", 2, 1},        {"ab\acd", "abcd", "", 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    con::Start(con::Face::Memory, false);
    con::Write(c.text);
    EXPECT_EQ(con::RowText(1).substr(0, 4), (std::string(c.row1) + "    ").substr(0, 4));
    EXPECT_EQ(con::RowText(2).substr(0, 4), (std::string(c.row2) + "    ").substr(0, 4));
    EXPECT_EQ(con::WhereX(), c.x);
    EXPECT_EQ(con::WhereY(), c.y);
  }
  EXPECT_EQ(con::Bells(), 1);
}

// The transcript is the report of a redirected run: each line end writes the
// cursor's row once, trailing blanks cut; what was overwritten before the
// line end (the "Scanning" progress text) never shows; a line that wraps
// shows whole; drawings made by cursor moves (frames) do not show.
TEST_F(ConsoleTest, TranscriptLines) {
  con::Window(1, 8, 80, 25);
  con::WriteLn("Path C:\\UTIL   ");
  con::GotoXY(7, con::WhereY());
  con::Write("Scanning A.COM                         ");
  con::GotoXY(1, con::WhereY());
  con::WriteLn("B.EXE infected with Testvirus-1");
  std::string longLine(100, 'x');
  longLine += "END";
  con::WriteLn(longLine);
  con::WriteLn(std::string(80, '='));
  con::GotoXY(1, 3);
  con::Write(std::string(80, static_cast<char>(196)));  // a frame line through the last column
  con::GotoXY(1, 7);
  con::WriteLn("\x01tab\tend\x10");
  con::TranscriptLine("Error");

  const Lines expected = {
      "Path C:\\UTIL",
      "B.EXE infected with Testvirus-1",
      std::string(80, 'x'),
      std::string(20, 'x') + "END",
      std::string(80, '='),
      "",  // the row the 80-character line wrapped onto, ended by its CR LF
      " tab end",
      "Error",
  };
  EXPECT_EQ(con::Transcript(), expected);
}

// Without a terminal a row left without a line end is kept when a key is
// read or polled for: only what was written since the cursor moved, at its
// columns, and once (a line end after it does not repeat it). Progress text
// that the cursor leaves before the poll is not kept.
TEST_F(ConsoleTest, TranscriptKeepsRowsBeforeKeyReads) {
  con::Window(1, 8, 80, 25);
  con::WriteLn("     5 virus(es) found");
  con::GotoXY(50, con::WhereY() - 1);
  con::Write("Press any key to continue...");
  con::ReadKey();
  con::ClrScr();
  con::GotoXY(7, 1);
  con::Write("Scanning A.COM                         ");
  con::GotoXY(1, 1);
  con::Write("    Error: Cannot open A.COM                 ");
  EXPECT_FALSE(con::KeyPressed());
  con::GotoXY(7, 1);
  con::Write("Scanning B.COM                         ");
  con::GotoXY(1, 1);
  EXPECT_FALSE(con::KeyPressed());
  con::WriteLn("B.COM contains virulent code of Testvirus-1");
  con::Write("Delete file B.COM (Y/N)? ");
  con::ReadKey();
  con::WriteLn();

  const Lines expected = {
      "     5 virus(es) found",       std::string(49, ' ') + "Press any key to continue...",
      "    Error: Cannot open A.COM", "B.COM contains virulent code of Testvirus-1",
      "Delete file B.COM (Y/N)?",
  };
  EXPECT_EQ(con::Transcript(), expected);
}

// Code page 437 text reaches the transcript as its Unicode characters.
TEST_F(ConsoleTest, TranscriptShowsTextInCodePage437AsUtf8) {
  con::WriteLn("\x82t\xE9 \xC4\xB3");
  con::TranscriptLine(std::string(90, 'a') + "\x9C");
  const Lines expected = {"\u00E9t\u0398 \u2500\u2502", std::string(90, 'a') + "\u00A3"};
  EXPECT_EQ(con::Transcript(), expected);
}

// A line far longer than the screen still reaches the transcript whole.
TEST_F(ConsoleTest, VeryLongLineIsNotLost) {
  con::Window(1, 20, 80, 25);
  std::string text;
  for (int k = 0; k < 40; ++k) text += std::string(80, static_cast<char>('A' + k % 26));
  con::WriteLn(text.substr(0, text.size() - 5));
  std::string joined;
  for (const std::string& line : con::Transcript()) joined += line;
  EXPECT_EQ(joined, text.substr(0, text.size() - 5));
}

// The pop-ups save and restore the screen as 4000 bytes, row by row, each
// cell its character then its attribute.
TEST_F(ConsoleTest, ScreenCopyRoundTrip) {
  con::GotoXY(80, 1);
  con::SetTextAttr(0x4E);
  con::Write("Q");
  con::GotoXY(2, 25);
  con::Write("Z");
  std::uint8_t saved[con::ScreenBytes];
  con::CopyScreenOut(saved);
  EXPECT_EQ(saved[79 * 2], 'Q');
  EXPECT_EQ(saved[79 * 2 + 1], 0x4E);
  EXPECT_EQ(saved[(24 * 80 + 1) * 2], 'Z');
  EXPECT_EQ(saved[1], 0x07);

  con::SetTextAttr(0x70);
  con::ClrScr();
  EXPECT_EQ(con::CellAt(80, 1).ch, ' ');
  con::CopyScreenIn(saved);
  EXPECT_EQ(con::CellAt(80, 1).ch, 'Q');
  EXPECT_EQ(con::CellAt(80, 1).attr, 0x4E);
  EXPECT_EQ(con::CellAt(2, 25).ch, 'Z');
  EXPECT_EQ(con::CellAt(3, 25).attr, 0x07);
}

// Scripted keys come in order; with none left there is no key and a
// blocking read returns 0 at once: the safe answer every program expects.
TEST_F(ConsoleTest, ScriptedKeysAndNoKey) {
  EXPECT_FALSE(con::KeyPressed());
  EXPECT_EQ(con::ReadKey(), 0);
  con::PushKeys(std::string("y\x1b\0\x3B", 4));
  EXPECT_TRUE(con::KeyPressed());
  EXPECT_EQ(con::ReadKey(), 'y');
  EXPECT_EQ(con::ReadKey(), 27);
  EXPECT_EQ(con::ReadKey(), 0);
  EXPECT_TRUE(con::KeyPressed());
  EXPECT_EQ(con::ReadKey(), 0x3B);
  EXPECT_FALSE(con::KeyPressed());
  EXPECT_EQ(con::ReadKey(), 0);
  con::PushKeys("k");
  EXPECT_EQ(con::TerminalWaitKey(), 'k');
  EXPECT_EQ(con::TerminalWaitKey(), 0);
}

// Ctrl-C read as a key is Ctrl-Break: the program ends with exit code 255.
TEST_F(ConsoleTest, CtrlCKeyEndsTheProgram) {
  con::PushKeys("\x03");
  try {
    con::ReadKey();
    FAIL() << "Ctrl-C did not halt";
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, 255);
  }
}

// Tones are recorded for the alert tests; Start clears them with the rest.
TEST_F(ConsoleTest, TonesAndStartResets) {
  con::Sound(1000);
  con::NoSound();
  con::Sound(440);
  con::Delay(100000);  // no time passes without a terminal
  EXPECT_EQ(con::Tones(), (std::vector<int>{1000, 440}));
  con::Window(3, 3, 9, 9);
  con::SetTextAttr(0x1F);
  con::WriteLn("x");
  con::PushKeys("a");
  con::Start(con::Face::Memory, false);
  EXPECT_TRUE(con::Tones().empty());
  EXPECT_TRUE(con::Transcript().empty());
  EXPECT_FALSE(con::KeyPressed());
  EXPECT_EQ(con::WindowLeft(), 1);
  EXPECT_EQ(con::WindowRight(), 80);
  EXPECT_EQ(con::TextAttr(), 0x07);
  EXPECT_EQ(con::CellAt(3, 3).ch, ' ');
  EXPECT_EQ(con::CellAt(3, 3).attr, 0x07);
}

// The video mode tells the pop-ups where the screen memory lies.
TEST_F(ConsoleTest, VideoModeAndScreenSegment) {
  EXPECT_EQ(con::VideoMode(), 3);
  EXPECT_EQ(con::ScreenSegment(), 0xB800);
  con::Start(con::Face::Memory, true);
  EXPECT_EQ(con::VideoMode(), 7);
  EXPECT_EQ(con::ScreenSegment(), 0xB000);
}

// Resetting the text mode clears the whole screen, whatever the window.
TEST_F(ConsoleTest, ResetTextModeClearsEverything) {
  con::SetTextAttr(0x1F);
  con::Write("top");
  con::Window(10, 10, 20, 20);
  con::Write("in");
  con::ResetTextMode();
  EXPECT_EQ(con::CellAt(1, 1).ch, ' ');
  EXPECT_EQ(con::CellAt(1, 1).attr, 0x07);
  EXPECT_EQ(con::CellAt(10, 10).ch, ' ');
  EXPECT_EQ(con::WindowTop(), 1);
  EXPECT_EQ(con::WindowBottom(), 25);
  EXPECT_EQ(con::WhereX(), 1);
  EXPECT_EQ(con::WhereY(), 1);
  EXPECT_EQ(con::TextAttr(), 0x07);
}

// Captures what the transcript face writes to standard output.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    Restore();
    std::fclose(file_);
  }
  std::string Take() {
    Restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Without a terminal the lines go to standard output in order with other
// output of the program, and nothing else (no screen codes) goes there.
TEST(ConsoleTranscriptFace, WritesPlainLinesToStandardOutput) {
  StdoutCapture capture;
  con::Start(con::Face::Transcript, false);
  con::SetTextAttr(0x4F);
  con::GotoXY(1, 2);
  con::WriteLn("Report \xB3 done    ");
  std::printf("between\n");
  con::TranscriptLine("Error");
  con::TerminalClear();
  EXPECT_FALSE(con::KeyPressed());
  EXPECT_EQ(con::ReadKey(), 0);
  con::Sound(880);
  con::Flush();
  con::Shutdown();
  EXPECT_EQ(capture.Take(), "Report \u2502 done\nbetween\nError\n");
  EXPECT_TRUE(con::Tones().empty());
  con::Start(con::Face::Memory, false);
}

}  // namespace
