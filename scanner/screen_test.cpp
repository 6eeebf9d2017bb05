// SPDX-License-Identifier: MIT
// The scanner's screen: banner layout, centring, frames, pop-ups and the
// message box, upper-casing, and the exit handler's ways of ending.
#include "run/screen.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/runtime/runtime.h"
#include "platform/text/shortname.h"
#include "run/results.h"
#include "run/state.h"
#include "scanner/options.h"
#include "scanner/testing/program_support.h"
#include "sigdb/database.h"

namespace scanner {
namespace {

using testing::AttrAt;
using testing::Cells;
using testing::CharAt;
using testing::FirstColumn;
using testing::Row;

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    con::Start(con::Face::Memory, false);
    ScanOptions = ScanOptionsRecord{};
    StartScreen();
    rt::RemoveExitProc(RunErrorHandler);
    detect::loadDatabase();
  }
};

// The banner is what every run shows first: frame, centred title and notice,
// the count of known viruses, in white on blue (bright on black with /BW).
TEST_F(ScreenTest, BannerRowsOneToFiveCellByCell) {
  struct Case {
    bool monochrome;
    std::uint8_t frame, count;
  };
  for (Case c : {Case{false, 0x1F, 0x1A}, Case{true, 0x0F, 0x0F}}) {
    SCOPED_TRACE(c.monochrome ? "monochrome" : "colour");
    con::Start(con::Face::Memory, false);
    ScanOptions.monochrome = c.monochrome;
    ShowBanner();

    EXPECT_EQ(CharAt(1, 1), 218);
    EXPECT_EQ(CharAt(80, 1), 191);
    EXPECT_EQ(CharAt(1, 4), 192);
    EXPECT_EQ(CharAt(80, 4), 217);
    for (int x = 2; x <= 79; ++x) {
      EXPECT_EQ(CharAt(x, 1), 196) << x;
      EXPECT_EQ(CharAt(x, 4), 196) << x;
    }
    for (int y : {2, 3}) {
      EXPECT_EQ(CharAt(1, y), 179);
      EXPECT_EQ(CharAt(80, y), 179);
    }
    for (int y = 1; y <= 5; ++y)
      for (int x = 1; x <= 80; ++x)
        if (y < 5 || CharAt(x, y) != ' ') {
          ASSERT_EQ(AttrAt(x, y), y < 5 ? c.frame : c.count) << x << "," << y;
        }

    EXPECT_EQ(FirstColumn(2), 1);
    EXPECT_EQ(Cells(2, 2, 78),
              std::string(14, ' ') + "Zentrova - Virus Search Program 2.24  [1-17-1991]" + std::string(15, ' '));
    std::string notice(house::NoticeLine);
    int noticeColumn = (80 - static_cast<int>(notice.size()) + 1) / 2;
    EXPECT_EQ(Cells(noticeColumn, 3, static_cast<int>(notice.size())), notice);
    EXPECT_EQ(Cells(noticeColumn - 1, 3, 1), " ");
    EXPECT_EQ(FirstColumn(5), 6);
    EXPECT_EQ(Row(5).substr(5), "This version of Zentrova can recognize 158 different viruses/strains");
    EXPECT_EQ(Row(6), "");
    EXPECT_EQ(con::WindowTop(), 1);
    EXPECT_EQ(con::WindowBottom(), 25);
  }
}

// Centring is computed for 80 columns, an odd remainder rounding up.
TEST_F(ScreenTest, WriteCenteredColumns) {
  struct Case {
    int length, column;
  };
  for (Case c : {Case{49, 16}, Case{68, 6}, Case{79, 1}, Case{1, 40}, Case{0, 40}}) {
    con::Start(con::Face::Memory, false);
    WriteCentered(3, std::string(static_cast<std::size_t>(c.length), 'x'));
    EXPECT_EQ(c.length == 0 ? con::WhereX() : FirstColumn(3), c.column) << c.length;
  }
}

// With /BW colours only set the intensity bit and backgrounds stay black, so
// monochrome laptops show every text bright on black.
TEST_F(ScreenTest, MonochromeColoursStayBrightOnBlack) {
  ScanOptions.monochrome = true;
  con::SetTextAttr(0x07);
  SetColor(con::color::LightRed);
  SetColor(con::color::Yellow);
  EXPECT_EQ(con::TextAttr(), 0x0F);
  SetBackground(con::color::Blue);
  EXPECT_EQ(con::TextAttr(), 0x0F);
  con::SetTextAttr(0x4E);
  ClearWindow();
  EXPECT_EQ(AttrAt(40, 12), 0x0E);

  ScanOptions.monochrome = false;
  con::SetTextAttr(0x07);
  SetColor(con::color::LightRed);
  SetBackground(con::color::Blue);
  EXPECT_EQ(con::TextAttr(), 0x1C);
}

// The message box sits at columns 15-65, rows 12-15 with its title in the
// top border, the message cut to 48 characters and the Esc hint below.
TEST_F(ScreenTest, MessageBoxLayoutAndCut) {
  con::SetTextAttr(0x1F);
  std::string message(60, 'm');
  for (std::size_t k = 0; k < message.size(); ++k) message[k] = static_cast<char>('A' + k % 26);
  int n = OpenPopup(15, 12, 65, 15, "Error");
  WritePopupLine(n, 1, message);
  con::SetTextAttr(static_cast<std::uint8_t>((con::TextAttr() & 0xF0) | 12));
  WritePopupLine(n, 2, "Continue with ESC");

  EXPECT_EQ(n, 1);
  EXPECT_EQ(CharAt(15, 12), 218);
  EXPECT_EQ(CharAt(65, 12), 191);
  EXPECT_EQ(CharAt(15, 15), 192);
  EXPECT_EQ(CharAt(65, 15), 217);
  EXPECT_EQ(CharAt(15, 13), 179);
  EXPECT_EQ(CharAt(65, 14), 179);
  EXPECT_EQ(Cells(37, 12, 5), "Error");
  EXPECT_EQ(AttrAt(37, 12), 0x1B);
  EXPECT_EQ(Cells(16, 13, 48), message.substr(0, 48));
  EXPECT_EQ(CharAt(64, 13), ' ');
  EXPECT_EQ(AttrAt(16, 13), 0x1E);
  EXPECT_EQ(Cells(31, 14, 17), "Continue with ESC");
  EXPECT_EQ(AttrAt(32, 14), 0x1C);
  ClosePopup(n);
}

// Keys other than Esc leave the box open; Esc closes it and the screen
// under it comes back byte for byte, window and colour untouched.
TEST_F(ScreenTest, MessageBoxWaitsForEscAndRestoresTheScreen) {
  con::SetTextAttr(0x1F);
  for (int y = 1; y <= 25; ++y) con::WriteLn("background row " + std::to_string(y));
  con::Window(1, 8, 80, 25);
  con::SetTextAttr(0x1E);
  auto before = testing::Screen();

  // Letters, F1 (0 ;), the NUL key (0 3: its 3 is no Ctrl-C), Alt-X (0 -).
  con::PushKeys(std::string("xy\0;\0\x03\0\x2D", 8) + "\x1bz");
  MessageBox("Error", "Drive not ready");

  EXPECT_EQ(testing::Screen(), before);
  EXPECT_EQ(OpenPopupCount(), 0);
  EXPECT_EQ(con::WindowTop(), 8);
  ASSERT_TRUE(con::KeyPressed());
  EXPECT_EQ(con::ReadKey(), 'z');
  EXPECT_EQ(con::Transcript().back(), "Drive not ready");
}

// A key stroke is one answer: an extended key's scan code is read with its
// 0, so it cannot answer the next pause too.
TEST_F(ScreenTest, KeyStrokeTakesTheScanCodeWithItsLead) {
  con::PushKeys(
      std::string("a\0\x2D\0\x03"
                  "b",
                  6));
  EXPECT_EQ(ReadKeyStroke(), 'a');
  EXPECT_EQ(ReadKeyStroke(), 0);
  EXPECT_EQ(ReadKeyStroke(), 0);
  EXPECT_EQ(ReadKeyStroke(), 'b');
  EXPECT_FALSE(con::KeyPressed());
  EXPECT_EQ(ReadKeyStroke(), 0);  // no key
}

// Two pop-ups at most: a third draws nothing and closing 0 does nothing.
TEST_F(ScreenTest, PopupStackHoldsTwo) {
  auto clean = testing::Screen();
  int first = OpenPopup(15, 12, 65, 15, "One");
  auto withOne = testing::Screen();
  int second = OpenPopup(20, 5, 60, 9, "Two");
  auto withTwo = testing::Screen();
  int third = OpenPopup(1, 1, 10, 5, "Three");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(third, 0);
  EXPECT_EQ(testing::Screen(), withTwo);
  ClosePopup(third);
  EXPECT_EQ(testing::Screen(), withTwo);
  ClosePopup(second);
  EXPECT_EQ(testing::Screen(), withOne);
  ClosePopup(first);
  EXPECT_EQ(testing::Screen(), clean);
}

// Parameters, masks and answers are compared in upper case, accented
// letters included.
TEST_F(ScreenTest, UpCaseCharCodePage437) {
  struct Case {
    std::uint8_t in, out;
  };
  for (Case c : {Case{'a', 'A'}, Case{'z', 'Z'}, Case{'A', 'A'}, Case{'1', '1'}, Case{0x81, 0x9A}, Case{0x82, 0x90},
                 Case{0x83, 'A'}, Case{0x87, 0x80}, Case{0x94, 0x99}, Case{0xA4, 0xA5}, Case{0xA7, 'O'},
                 Case{0x80, 0x80}, Case{0xA8, 0xA8}, Case{0xE1, 0xE1}})
    EXPECT_EQ(static_cast<std::uint8_t>(UpCaseChar(static_cast<char>(c.in))), c.out) << int(c.in);
  EXPECT_EQ(UpperCase("c:\\util\\*.com"), "C:\\UTIL\\*.COM");
}

// Masks and folder-drive names upper-case the letters up to A5h alike, or
// a mask with an accented letter would never match the file it names.
TEST_F(ScreenTest, MasksAndDriveNamesUpperCaseAlike) {
  for (int c = 0; c <= 0xA5; ++c)
    EXPECT_EQ(UpCaseChar(static_cast<char>(c)), dos::shortname::UpCase(static_cast<char>(c))) << c;
}

TEST_F(ScreenTest, RunErrorMessages) {
  struct Case {
    int code;
    const char* message;
  };
  for (Case c : {Case{2, "File not found"}, Case{15, "Invalid drive number"}, Case{152, "Drive not ready"},
                 Case{162, "Hardware failure"}, Case{209, "Overlay file read error"}, Case{255, "Terminated by user"},
                 Case{99, "Internal error"}, Case{18, "Unknown error"}, Case{0, "Unknown error"}})
    EXPECT_EQ(RunErrorMessage(c.code), c.message) << c.code;
}

// The exit handler: a fatal error becomes the "Error" box and exit code 0;
// a break and a batch result keep their code; every non-zero code resets
// the text mode (the screen is cleared); 202 writes its line and keeps 202.
TEST_F(ScreenTest, RunErrorHandlerWaysOut) {
  struct Case {
    const char* name;
    void (*body)();
    int exitCode;
    bool box, cleared;
  };
  static const Case cases[] = {
      {"normal end",
       [] {
         StartScreen();
         rt::Halt(0);
       },
       0, false, false},
      {"drive not ready",
       [] {
         StartScreen();
         rt::RunError(rt::RunErrorCode::DriveNotReady);
       },
       0, true, true},
      {"unknown code",
       [] {
         StartScreen();
         rt::RunError(rt::FromIoResult(dos::err::NoMoreFiles));
       },
       0, true, true},
      {"user break",
       [] {
         StartScreen();
         rt::Halt(255);
       },
       255, false, true},
      {"batch result",
       [] {
         StartScreen();
         resultExit = true;
         rt::Halt(3);
       },
       3, false, true},
      {"stack overflow",
       [] {
         StartScreen();
         rt::RunError(rt::RunErrorCode::StackOverflow);
       },
       202, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    con::Start(con::Face::Memory, false);
    con::SetTextAttr(0x1F);
    con::WriteLn("left on the screen");
    EXPECT_EQ(testing::RunWith(c.body, {}), c.exitCode);
    bool boxShown = con::Transcript().size() >= 3 && con::Transcript()[1] == "Error";
    EXPECT_EQ(boxShown, c.box);
    EXPECT_EQ(Row(1) != "left on the screen", c.cleared);
    if (c.cleared && c.exitCode != 202) {
      EXPECT_EQ(Row(1), "");
    }
    EXPECT_FALSE(rt::ExitProcInstalled(RunErrorHandler));
  }
  con::Start(con::Face::Memory, false);
  testing::RunWith(
      [] {
        StartScreen();
        rt::RunError(rt::FromIoResult(dos::err::NoMoreFiles));
      },
      {});
  EXPECT_EQ(con::Transcript().back(), "Unknown error");
  EXPECT_EQ(con::Bells(), 1);
  con::Start(con::Face::Memory, false);
  testing::RunWith(
      [] {
        StartScreen();
        rt::RunError(rt::RunErrorCode::StackOverflow);
      },
      {});
  EXPECT_EQ(Row(1), "Stack overflow error");
}

}  // namespace
}  // namespace scanner
