// SPDX-License-Identifier: MIT
// The console's cell model: the 80 x 25 screen, the text window, the cursor
// and the current attribute, with the writing rules of the classic Pascal CRT
// unit, and the two faces without a terminal (transcript and memory).
//
// Writing, in short: a character goes to the cursor cell in the current
// attribute and the cursor moves right; past the window's right edge it goes
// to column 1 of the next row at once, and a move below the window's last row
// scrolls the window up one row (the new row blank in the current attribute).
// So in an 80-column window, "ABC" written at column 79 leaves "AB" on the row,
// "C" in column 1 of the next row, and the cursor at column 2 there.
//
// The transcript: a line end (LF) writes the cursor's row as plain text. A
// line longer than the window wraps; the rows it filled are kept (fixed
// slots) while the writing flows on, and the line end writes them first, each
// once. Moving the cursor by hand (GotoXY, Window, ClrScr) drops them: rows
// filled that way are drawings (frames), not lines of text. A progress text
// that a later line overwrites before any line end therefore never shows.

#include "platform/console/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/console/console_host.h"
#include "platform/runtime/runtime.h"
#include "platform/text/cp437.h"

namespace con {
namespace {

constexpr std::uint8_t NormalAttr = 0x07;
constexpr std::uint8_t Blank = ' ';
constexpr int MaxWrappedRows = Rows;           // rows of one line kept until its line end
constexpr int RowUtf8Bytes = Columns * 3 + 2;  // cp437 glyphs need at most 3 bytes

struct Screen {
  Cell cells[Rows][Columns];
  int x1, y1, x2, y2;  // window, screen coordinates
  int cx, cy;          // cursor, screen coordinates
  std::uint8_t attr;
  bool changed;  // something to show since the last redraw
};

// Rows that a wrapping line filled, oldest first, until its line end.
struct WrappedRows {
  std::uint8_t chars[MaxWrappedRows][Columns];
  int count;
};

// The cursor's row without a terminal: text written on it since the cursor
// last moved (pending, screen columns fromX to toX), and whether a key read
// wrote it out already (the line end then does not repeat it).
struct OpenRow {
  bool pending;
  bool written;
  int fromX;
  int toX;
};

struct Scripted {
  std::deque<char> keys;
  std::vector<std::string> transcript;
  std::vector<int> tones;
  int bells = 0;
};

Screen screen;
WrappedRows wrapped;
OpenRow openRow;
Scripted memory;
Face face = Face::Memory;
bool monochrome = false;
bool scanCodeNext = false;  // ReadKey gave an extended key's 0; its scan code comes next

bool Interactive() { return face == Face::Interactive; }

// ---- the interactive side, started lazily -----------------------------------

// The interactive face takes the terminal on its first screen operation, so a
// program that never draws leaves the terminal alone. When the terminal
// cannot be taken, the console carries on as a transcript.
bool FullScreen() {
  if (!Interactive()) return false;
  if (host::EnsureFullScreen()) return true;
  face = Face::Transcript;
  return false;
}

// The first drawing operation takes the terminal (one test per call).
void TakeOverOnFirstDraw() {
  if (Interactive() && !host::FullScreenActive()) FullScreen();
}

void Show(bool force) {
  if (!FullScreen()) return;
  if (host::Render({screen.cells, screen.cx, screen.cy}, screen.changed, force)) screen.changed = false;
}

// ---- transcript lines ---------------------------------------------------------

// UTF-8 of code page 437 bytes, bytes below 20h as blanks; returns the
// length (out holds at least 3 bytes per character).
int ToPlainUtf8(const std::uint8_t* chars, int count, char* out) {
  int n = 0;
  for (int k = 0; k < count; ++k) n += cp437::EncodeUtf8(chars[k] < 0x20 ? U' ' : cp437::ToUnicode(chars[k]), out + n);
  return n;
}

// A screen row as plain UTF-8, trailing blanks cut when asked.
int RowToUtf8(const std::uint8_t* chars, char* out, bool cutTrailing) {
  int end = Columns;
  if (cutTrailing)
    while (end > 0 && (chars[end - 1] == Blank || chars[end - 1] < 0x20)) --end;
  return ToPlainUtf8(chars, end, out);
}

OutputFailureHandler outputFailureHandler = nullptr;
bool outputFailed = false;

// The first failure is told once; the program goes on, and later lines are
// still tried (a full disk may get room again).
void NoteOutputFailure(int hostErrno) {
  if (outputFailed) return;
  outputFailed = true;
  if (outputFailureHandler) outputFailureHandler(hostErrno);
}

// Writes all of a buffer to standard output after whatever the C library
// still holds, so console lines and other output keep their order.
// A request to end (SIGTERM) that interrupts a write blocked on a reader
// who does not read ends the output: the run then ends instead of waiting.
bool stdoutAbandoned = false;

void WriteStdout(const char* bytes, int length) {
  std::fflush(stdout);
  while (length > 0 && !stdoutAbandoned) {
    ssize_t done = ::write(STDOUT_FILENO, bytes, static_cast<size_t>(length));
    if (done < 0 && errno == EINTR) {
      stdoutAbandoned = rt::BreakSignal() != 0;
      continue;
    }
    if (done <= 0) {  // a closed pipe or a full disk loses the lines, never the program
      NoteOutputFailure(done < 0 ? errno : ENOSPC);
      return;
    }
    bytes += done;
    length -= static_cast<int>(done);
  }
}

void EmitLine(std::string_view utf8) {
  if (face == Face::Memory) {
    memory.transcript.emplace_back(utf8);
  } else if (face == Face::Transcript) {
    char line[RowUtf8Bytes + 1];
    std::size_t n = utf8.size() < RowUtf8Bytes ? utf8.size() : RowUtf8Bytes;
    std::memcpy(line, utf8.data(), n);
    line[n] = '\n';
    WriteStdout(line, static_cast<int>(n + 1));
  }
}

void EmitRow(const std::uint8_t* chars) {
  char utf8[RowUtf8Bytes];
  int n = RowToUtf8(chars, utf8, true);
  EmitLine({utf8, static_cast<std::size_t>(n)});
}

void CopyRowChars(int screenY, std::uint8_t* out) {
  for (int x = 0; x < Columns; ++x) out[x] = screen.cells[screenY - 1][x].ch;
}

void KeepWrappedRow() {
  if (Interactive()) return;
  if (wrapped.count == MaxWrappedRows) {  // a very long line: the oldest row goes out now
    EmitRow(wrapped.chars[0]);
    std::memmove(wrapped.chars[0], wrapped.chars[1], sizeof(wrapped.chars[0]) * (MaxWrappedRows - 1));
    --wrapped.count;
  }
  CopyRowChars(screen.cy, wrapped.chars[wrapped.count++]);
}

void DropWrappedRows() {
  wrapped.count = 0;
  openRow = OpenRow{};
}

// Blanks the columns of row outside fromX..toX; true when any character
// that shows is left.
bool KeepColumns(std::uint8_t* row, int fromX, int toX) {
  bool any = false;
  for (int x = 1; x <= Columns; ++x) {
    if (x < fromX || x > toX) row[x - 1] = Blank;
    any = any || (row[x - 1] != Blank && row[x - 1] >= 0x20);
  }
  return any;
}

// A row that already went out as an open row (a question before its safe
// answer) adds only what was written on it since: blanks that wipe the
// rest of it (the summary's first line) add nothing, so the question is
// not written twice.
void EmitLineEnd() {
  if (Interactive()) return;
  for (int k = 0; k < wrapped.count; ++k) EmitRow(wrapped.chars[k]);
  wrapped.count = 0;
  const OpenRow ending = openRow;
  openRow = OpenRow{};
  if (ending.written && !ending.pending) return;
  std::uint8_t row[Columns];
  CopyRowChars(screen.cy, row);
  if (ending.written && !KeepColumns(row, ending.fromX, ending.toX)) return;
  EmitRow(row);
}

// Without a terminal a question, a pause or an error left without a line
// end would be overwritten unseen: a key read (or its safe answer, or the
// poll between files) first writes the row as far as it is written.
// Only what was written since the cursor moved goes out, at its columns: a
// prompt placed on a row that still shows an older line (the pause beside
// the summary) does not repeat that line.
void EmitOpenRow() {
  if (Interactive() || !openRow.pending) return;
  for (int k = 0; k < wrapped.count; ++k) EmitRow(wrapped.chars[k]);
  wrapped.count = 0;
  std::uint8_t row[Columns];
  CopyRowChars(screen.cy, row);
  if (!KeepColumns(row, openRow.fromX, openRow.toX)) return;  // only blanks: nothing anyone would miss
  EmitRow(row);
  openRow = OpenRow{false, true, 0, 0};
}

// ---- the cell model -------------------------------------------------------------

void FillRow(int screenY, int fromX, int toX, std::uint8_t attr) {
  for (int x = fromX; x <= toX; ++x) screen.cells[screenY - 1][x - 1] = {Blank, attr};
  screen.changed = true;
}

void ScrollWindowUp() {
  for (int y = screen.y1; y < screen.y2; ++y)
    for (int x = screen.x1; x <= screen.x2; ++x) screen.cells[y - 1][x - 1] = screen.cells[y][x - 1];
  FillRow(screen.y2, screen.x1, screen.x2, screen.attr);
}

void NextRow() {
  if (screen.cy < screen.y2) ++screen.cy;
  else ScrollWindowUp();
}

void PutChar(std::uint8_t c) {
  screen.cells[screen.cy - 1][screen.cx - 1] = {c, screen.attr};
  screen.changed = true;
  if (!openRow.pending) openRow = OpenRow{true, openRow.written, screen.cx, screen.cx};
  if (screen.cx > openRow.toX) openRow.toX = screen.cx;
  if (++screen.cx <= screen.x2) return;
  KeepWrappedRow();
  screen.cx = screen.x1;
  openRow.fromX = screen.x1;
  openRow.toX = 0;
  NextRow();
}

void Bell() {
  if (face == Face::Memory) ++memory.bells;
  if (Interactive() && FullScreen()) host::Bell();
}

void WriteByte(std::uint8_t c) {
  switch (c) {
    case '\r': screen.cx = screen.x1; break;
    case '\n':
      EmitLineEnd();
      NextRow();
      break;
    case 0x07: Bell(); break;
    case 0x08:
      if (screen.cx > screen.x1) --screen.cx;
      break;
    default: PutChar(c);
  }
  screen.changed = true;
}

void ResetScreen() {
  for (int y = 1; y <= Rows; ++y) FillRow(y, 1, Columns, NormalAttr);
  screen.x1 = 1;
  screen.y1 = 1;
  screen.x2 = Columns;
  screen.y2 = Rows;
  screen.cx = 1;
  screen.cy = 1;
  screen.attr = NormalAttr;
  DropWrappedRows();
}

// ---- keys -------------------------------------------------------------------------

// Ctrl-C read as a key is Ctrl-Break: the program ends through its exit chain.
char BreakOnCtrlC(char key) {
  if (key == 3) {
    rt::RequestBreak();
    rt::CheckBreak();
  }
  return key;
}

char NextScriptedKey() {
  if (memory.keys.empty()) return 0;
  char key = memory.keys.front();
  memory.keys.pop_front();
  return BreakOnCtrlC(key);
}

}  // namespace

// ---- window, cursor, attribute ---------------------------------------------------

void Window(int x1, int y1, int x2, int y2) {
  TakeOverOnFirstDraw();
  if (x1 < 1 || y1 < 1 || x2 > Columns || y2 > Rows || x1 > x2 || y1 > y2) return;
  screen.x1 = x1;
  screen.y1 = y1;
  screen.x2 = x2;
  screen.y2 = y2;
  screen.cx = x1;
  screen.cy = y1;
  screen.changed = true;
  DropWrappedRows();
}
int WindowLeft() { return screen.x1; }
int WindowTop() { return screen.y1; }
int WindowRight() { return screen.x2; }
int WindowBottom() { return screen.y2; }

void GotoXY(int x, int y) {
  TakeOverOnFirstDraw();
  int sx = screen.x1 + x - 1, sy = screen.y1 + y - 1;
  if (x < 1 || y < 1 || sx > screen.x2 || sy > screen.y2) return;
  screen.cx = sx;
  screen.cy = sy;
  screen.changed = true;
  DropWrappedRows();
}
int WhereX() { return screen.cx - screen.x1 + 1; }
int WhereY() { return screen.cy - screen.y1 + 1; }
std::uint8_t TextAttr() { return screen.attr; }
void SetTextAttr(std::uint8_t attr) { screen.attr = attr; }

// ---- output -------------------------------------------------------------------------

void Write(std::string_view text) {
  rt::CheckBreak();
  TakeOverOnFirstDraw();
  for (char c : text) WriteByte(static_cast<std::uint8_t>(c));
}
void WriteChar(char c) { Write({&c, 1}); }
void WriteLn(std::string_view text) {
  Write(text);
  Write("\r\n");
}

void ClrScr() {
  TakeOverOnFirstDraw();
  for (int y = screen.y1; y <= screen.y2; ++y) FillRow(y, screen.x1, screen.x2, screen.attr);
  screen.cx = screen.x1;
  screen.cy = screen.y1;
  DropWrappedRows();
}

void ClrEol() {
  TakeOverOnFirstDraw();
  FillRow(screen.cy, screen.cx, screen.x2, screen.attr);
}

void TranscriptLine(std::string_view text) {
  if (Interactive()) return;
  // Any length goes out whole, converted in row-sized pieces.
  std::string memoryLine;
  char utf8[RowUtf8Bytes];
  do {
    int take = text.size() < Columns ? static_cast<int>(text.size()) : Columns;
    int n = ToPlainUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), take, utf8);
    text.remove_prefix(static_cast<std::size_t>(take));
    if (face == Face::Memory) {
      memoryLine.append(utf8, static_cast<std::size_t>(n));
    } else {
      if (text.empty()) utf8[n++] = '\n';
      WriteStdout(utf8, n);
    }
  } while (!text.empty());
  if (face == Face::Memory) memory.transcript.push_back(std::move(memoryLine));
}

// ---- screen memory -------------------------------------------------------------------

std::uint16_t ScreenSegment() {
  std::uint8_t mode = VideoMode();
  return (mode == 7 || mode == 2) ? 0xB000 : 0xB800;
}

void CopyScreenOut(std::uint8_t* bytes4000) {
  for (int y = 0; y < Rows; ++y)
    for (int x = 0; x < Columns; ++x) {
      *bytes4000++ = screen.cells[y][x].ch;
      *bytes4000++ = screen.cells[y][x].attr;
    }
}

void CopyScreenIn(const std::uint8_t* bytes4000) {
  for (int y = 0; y < Rows; ++y)
    for (int x = 0; x < Columns; ++x) {
      screen.cells[y][x].ch = *bytes4000++;
      screen.cells[y][x].attr = *bytes4000++;
    }
  screen.changed = true;
  DropWrappedRows();
}

Cell CellAt(int screenX, int screenY) {
  if (screenX < 1 || screenX > Columns || screenY < 1 || screenY > Rows) return {Blank, NormalAttr};
  return screen.cells[screenY - 1][screenX - 1];
}

// ---- keyboard ----------------------------------------------------------------------------

bool KeyPressed() {
  rt::CheckBreak();
  EmitOpenRow();
  if (face == Face::Memory) return !memory.keys.empty();
  if (!FullScreen()) return false;
  Show(false);
  return host::TerminalKeyWaiting();
}

char ReadKey() {
  rt::CheckBreak();
  EmitOpenRow();
  int key = -1;
  if (face == Face::Memory) {
    if (!memory.keys.empty()) {
      key = static_cast<unsigned char>(memory.keys.front());
      memory.keys.pop_front();
    }
  } else if (FullScreen()) {
    Show(true);
    key = host::ReadTerminalKey(true);
  }
  if (key < 0) return 0;  // no key
  // The byte after an extended key's 0 is its scan code: scan code 3 (the
  // NUL key) is no Ctrl-C.
  if (scanCodeNext) {
    scanCodeNext = false;
    return static_cast<char>(key);
  }
  scanCodeNext = key == 0;
  return BreakOnCtrlC(static_cast<char>(key));
}

// ---- speaker, timing, video ------------------------------------------------------------------

void Sound(int hertz) {
  if (face == Face::Memory) memory.tones.push_back(hertz);
  if (Interactive() && FullScreen()) host::Bell();
}
void NoSound() {}

void Delay(int milliseconds) {
  if (!Interactive() || milliseconds <= 0 || !FullScreen()) return;
  Show(true);
  host::Sleep(milliseconds);
}

std::uint8_t VideoMode() { return monochrome ? 7 : 3; }

void ResetTextMode() { ResetScreen(); }

void Flush() { Show(true); }

// A DOS program's last screen stays visible after it ends; the full-screen
// view lives on the terminal's alternate screen, so the rows that show
// something are written again, in their colours, once the terminal is given
// back.
void Shutdown() {
  if (Interactive() && host::FullScreenActive()) host::EndFullScreenLeaving({screen.cells, screen.cx, screen.cy});
  else host::EndFullScreen();
  // What is written after the terminal is given back goes out as lines.
  if (Interactive()) face = Face::Transcript;
}

// ---- faces ----------------------------------------------------------------------------------------

void SetOutputFailureHandler(OutputFailureHandler handler) {
  outputFailureHandler = handler;
  outputFailed = false;
}

void Start(Face f, bool monoVideo) {
  if (face == Face::Interactive && f != Face::Interactive) host::EndFullScreen();
  face = f;
  monochrome = monoVideo;
  scanCodeNext = false;
  ResetScreen();
  memory = Scripted{};
}

Face CurrentFace() { return face; }

void PushKeys(std::string_view keys) { memory.keys.insert(memory.keys.end(), keys.begin(), keys.end()); }
const std::vector<std::string>& Transcript() { return memory.transcript; }
void ClearTranscript() { memory.transcript.clear(); }
const std::vector<int>& Tones() { return memory.tones; }
int Bells() { return memory.bells; }

std::string RowText(int screenY) {
  if (screenY < 1 || screenY > Rows) return {};
  std::uint8_t row[Columns];
  CopyRowChars(screenY, row);
  char utf8[RowUtf8Bytes];
  int n = RowToUtf8(row, utf8, false);
  return {utf8, static_cast<std::size_t>(n)};
}

// ---- plain line programs --------------------------------------------------------------------

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void TerminalClear() {
  if (face == Face::Memory || host::FullScreenActive()) return;
  // A terminal that cannot move its cursor (TERM=dumb) would show the
  // sequence as text.
  if (!host::TerminalCanAddressCursor()) return;
  static constexpr char Clear[] = "\x1b[H\x1b[2J";
  if (StdoutIsTerminal()) {
    WriteStdout(Clear, sizeof(Clear) - 1);
  } else if (::isatty(STDERR_FILENO) == 1) {
    // Output redirected: the screen is still the terminal the messages go
    // to, and the escape codes must not land in the output file.
    std::fflush(stderr);
    [[maybe_unused]] ssize_t done = ::write(STDERR_FILENO, Clear, sizeof(Clear) - 1);
  }
}

char TerminalWaitKey(Prompt prompt) {
  if (face == Face::Memory) return NextScriptedKey();
  if (host::FullScreenActive()) return ReadKey();
  // A prompt nobody can see (its channel redirected) is not waited behind.
  const int promptFd = prompt == Prompt::OnStandardError ? STDERR_FILENO : STDOUT_FILENO;
  if (!StdinIsTerminal() || ::isatty(promptFd) != 1) return 0;
  std::fflush(stdout);
  return BreakOnCtrlC(host::ReadPlainTerminalKey());
}

}  // namespace con
