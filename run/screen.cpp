// SPDX-License-Identifier: MIT
#include "run/screen.h"

#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dos/host_errors.h"
#include "platform/runtime/runtime.h"
#include "run/state.h"

namespace scanner {

bool resultExit = false;

namespace {

// Upper-case forms of code page 437 characters 81h to A7h.
constexpr std::uint8_t CaseTable[39] = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,
    0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A,
    0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,
};

// Box-drawing characters of code page 437.
constexpr char TopLeft = static_cast<char>(218);
constexpr char TopRight = static_cast<char>(191);
constexpr char BottomLeft = static_cast<char>(192);
constexpr char BottomRight = static_cast<char>(217);
constexpr char Horizontal = static_cast<char>(196);
constexpr char Vertical = static_cast<char>(179);

// The pop-up stack: a copy of the whole screen under each open box.
struct PopupEntry {
  std::uint8_t saved[con::ScreenBytes];
  std::int16_t x1, y1, x2, y2;
};
constexpr int MaxPopups = 2;
PopupEntry PopupStack[MaxPopups + 1];  // entries 1 and 2
int popupCount = 0;

// Fatal run-time error codes and their messages; the last message belongs
// to every code that is not listed.
constexpr int ErrorCodeCount = 41;
constexpr std::int16_t RunErrorCodes[ErrorCodeCount] = {
    2,   3,   4,   5,   6,   12,  15,  16,  17,  100, 101, 102, 103, 104, 105, 106, 150, 151, 152, 153, 154,
    155, 156, 157, 158, 159, 160, 161, 162, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 255, 99,
};
constexpr std::string_view RunErrorMessages[ErrorCodeCount + 1] = {
    "File not found",
    "Path not found",
    "Too many open files",
    "File access denied",
    "Invalid file handle",
    "Invalid file access code",
    "Invalid drive number",
    "Cannot remove current directory",
    "Cannot rename across drives",
    "Disk read error",
    "Disk write error",
    "File not assigned",
    "File not open",
    "File not open for input",
    "File not open for output",
    "Invalid numeric format",
    "Disk is write-protected",
    "Unknown unit",
    "Drive not ready",
    "Unknown command",
    "CRC error in data",
    "Drive request structure too large",
    "Disk seek error",
    "Unknown disk type",
    "Sector not found",
    "Printer out of paper",
    "Device write fault",
    "Device read fault",
    "Hardware failure",
    "Division by zero",
    "Range check error",
    "Stack overflow error",
    "Heap overflow error",
    "Invalid pointer operation",
    "Floating point overflow",
    "Floating point underflow",
    "Invalid floating point operation",
    "Overlay manager not installed",
    "Overlay file read error",
    "Terminated by user",
    "Internal error",
    "Unknown error",
};

// The window of the caller, with the cursor's place on the screen, so a
// dialog can give both back: setting a window homes the cursor, and the
// dialogs leave the cursor where their own drawing put it.
struct SavedWindow {
  int x1, y1, x2, y2;
};

SavedWindow CurrentWindow() { return {con::WindowLeft(), con::WindowTop(), con::WindowRight(), con::WindowBottom()}; }

void RestoreWindowKeepCursor(const SavedWindow& w) {
  int screenX = con::WindowLeft() + con::WhereX() - 1;
  int screenY = con::WindowTop() + con::WhereY() - 1;
  con::Window(w.x1, w.y1, w.x2, w.y2);
  if (screenX >= w.x1 && screenX <= w.x2 && screenY >= w.y1 && screenY <= w.y2)
    con::GotoXY(screenX - w.x1 + 1, screenY - w.y1 + 1);
}

// The pop-ups choose their colours directly, the same in both video modes.
void SetPopupColor(int color) {
  con::SetTextAttr(static_cast<std::uint8_t>((con::TextAttr() & 0xF0) | (color & 0x0F)));
}

void WriteRepeated(char c, int count) {
  for (int k = 0; k < count; ++k) con::WriteChar(c);
}

}  // namespace

void SetColor(int color) {
  std::uint8_t attr = con::TextAttr();
  if (ScanOptions.monochrome) attr = static_cast<std::uint8_t>(attr | 0x08);
  else attr = static_cast<std::uint8_t>((attr & 0xF0) | (color & 0x0F));
  con::SetTextAttr(attr);
}

void SetBackground(int color) {
  int background = ScanOptions.monochrome ? 0 : (color & 0x07);
  con::SetTextAttr(static_cast<std::uint8_t>((con::TextAttr() & 0x8F) | (background << 4)));
}

void ClearWindow() {
  if (ScanOptions.monochrome) SetBackground(con::color::Black);
  con::ClrScr();
}

void WriteCentered(int row, std::string_view text) {
  // Centred on an 80-column line whatever the window; an odd remainder
  // rounds the column up: 49 characters start in column 16.
  int column = (con::Columns - static_cast<int>(text.size()) + 1) / 2;
  con::GotoXY(column, row);
  con::Write(text);
}

// One horizontal edge of a frame: the left corner, x2 - x1 line pieces from
// x1 + 1, then the right corner at x2, which overwrites the last piece.
void DrawFrameEdge(int x1, int x2, int y, char left, char right) {
  con::GotoXY(x1, y);
  con::WriteChar(left);
  con::GotoXY(x1 + 1, y);
  WriteRepeated(Horizontal, x2 - x1);
  con::GotoXY(x2, y);
  con::WriteChar(right);
}

void DrawFrame(int x1, int y1, int x2, int y2) {
  DrawFrameEdge(x1, x2, y1, TopLeft, TopRight);
  for (int y = y1 + 1; y <= y2 - 1; ++y) {
    con::GotoXY(x1, y);
    con::WriteChar(Vertical);
    con::GotoXY(x2, y);
    con::WriteChar(Vertical);
  }
  DrawFrameEdge(x1, x2, y2, BottomLeft, BottomRight);
}

void DrawTitleFrame(int top, int bottom) { DrawFrame(1, top, con::Columns, bottom); }

void ShowTitleScreen(std::string_view title, std::string_view subtitle) {
  con::Window(1, 1, con::Columns, con::Rows);
  ClearWindow();
  DrawTitleFrame(1, 4);
  WriteCentered(2, title);
  WriteCentered(3, subtitle);
  con::Window(1, 5, con::Columns, con::Rows);
}

std::uint8_t GetVideoMode() { return con::VideoMode(); }

int OpenPopup(int x1, int y1, int x2, int y2, std::string_view title) {
  SavedWindow caller = CurrentWindow();
  if (popupCount >= MaxPopups) return 0;
  int n = ++popupCount;
  con::Window(1, 1, con::Columns, con::Rows);
  PopupEntry& entry = PopupStack[n];
  entry.x1 = static_cast<std::int16_t>(x1);
  entry.y1 = static_cast<std::int16_t>(y1);
  entry.x2 = static_cast<std::int16_t>(x2);
  entry.y2 = static_cast<std::int16_t>(y2);
  con::CopyScreenOut(entry.saved);
  DrawFrame(x1, y1, x2, y2);
  SetPopupColor(con::color::LightCyan);
  WritePopupLine(n, 0, title);
  con::Window(x1 + 1, y1 + 1, x2 - 1, y2 - 1);
  con::ClrScr();
  SetPopupColor(con::color::Yellow);
  RestoreWindowKeepCursor(caller);
  return n;
}

void WritePopupLine(int popup, int rowOffset, std::string_view text) {
  if (popup < 1 || popup > popupCount) return;
  const PopupEntry& entry = PopupStack[popup];
  SavedWindow caller = CurrentWindow();
  con::Window(entry.x1, 1, entry.x2, con::Rows);
  int width = entry.x2 - entry.x1;
  if (static_cast<int>(text.size()) > width - 2) text = text.substr(0, static_cast<std::size_t>(width - 2));
  int column = (width - static_cast<int>(text.size()) + 2) / 2;
  con::GotoXY(column, entry.y1 + rowOffset);
  con::Write(text);
  RestoreWindowKeepCursor(caller);
}

void ClosePopup(int popup) {
  if (popup == 0 || popupCount == 0) return;
  con::CopyScreenIn(PopupStack[popupCount].saved);
  --popupCount;
}

void MessageBox(std::string_view title, std::string_view message) {
  int n = OpenPopup(15, 12, 65, 15, title);
  con::TranscriptLine(title);
  con::TranscriptLine(message);
  WritePopupLine(n, 1, message);
  SetPopupColor(con::color::LightRed);
  WritePopupLine(n, 2, "Continue with ESC");
  SetPopupColor(con::color::Yellow);
  // Without a terminal a read gives "no key" at once: the box closes then.
  // An extended key (also NUL) comes as 0 and its scan code; both are read
  // and ignored.
  for (;;) {
    char key = con::ReadKey();
    if (key == con::key::Esc) break;
    if (key == con::key::Extended) {
      if (!con::KeyPressed()) break;
      con::ReadKey();
    }
  }
  ClosePopup(n);
}

char ReadKeyStroke() {
  char key = con::ReadKey();
  if (key == 0 && con::KeyPressed()) con::ReadKey();
  return key;
}

void ShowError(std::string_view message) {
  con::WriteChar('\a');
  MessageBox("Error", message);
}

char UpCaseChar(char c) {
  auto b = static_cast<std::uint8_t>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 'a' + 'A');
  if (b >= 0x81 && b <= 0xA7) return static_cast<char>(CaseTable[b - 0x81]);
  return c;
}

Text UpperCase(std::string_view text) {
  Text out;
  for (char c : text) out.Append(UpCaseChar(c));
  return out;
}

std::string_view RunErrorMessage(int code) {
  for (int k = 0; k < ErrorCodeCount; ++k)
    if (RunErrorCodes[k] == code) return RunErrorMessages[k];
  return RunErrorMessages[ErrorCodeCount];
}

void StartScreen() {
  popupCount = 0;
  resultExit = false;
  rt::InstallExitProc(RunErrorHandler);
}

int OpenPopupCount() { return popupCount; }

void RunErrorHandler() {
  constexpr int StackOverflow = static_cast<int>(rt::RunErrorCode::StackOverflow);
  constexpr int UserBreak = 255;  // Ctrl-Break's exit code
  int code = rt::ExitCode();
  if (code != 0) con::ResetTextMode();
  rt::RemoveExitProc(RunErrorHandler);
  if (code != 0 && code != StackOverflow && code != UserBreak && !resultExit) {
    Text message{"fatal error, the run ended: "};
    message.Append(RunErrorMessage(code));
    host_errors::ReportMessage(message);
    ShowError(RunErrorMessage(code));
    rt::SetExitCode(IncompleteRunExitCode());
  }
  if (code == StackOverflow) con::WriteLn("Stack overflow error");
}

}  // namespace scanner
