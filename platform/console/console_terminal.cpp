// SPDX-License-Identifier: MIT
// The console's host terminal side: the full-screen view through ncurses
// (taken over lazily, given back on every way out), the terminal keys as the
// keyboard BIOS reports them, and the plain key wait that leaves the screen
// alone.
//
// Colours: an attribute byte is background * 16 + foreground (the blink bit
// 80h is not shown). PC colour numbers run blue-green-cyan-red where curses
// runs red-green-yellow-blue, hence the table; the bright half (8-15) uses
// the terminal's own bright colours when it has 16, else bold.

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncurses.h>

#include "platform/console/console_host.h"
#include "platform/console/keys.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/cp437.h"
// Last: from here on the ncurses names are calls through the loaded library.
#include "platform/console/curses_calls.h"

namespace con::host {
namespace {

constexpr auto FrameTime = std::chrono::milliseconds(33);  // at most ~30 redraws a second
constexpr short CursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
constexpr int KeyQueueSize = 8;
constexpr int ResetTextSize = 64;

// The terminal as it was before the take-over, and the terminal's own
// strings that leave full-screen mode, kept where a signal handler can use
// them without allocating.
struct Restore {
  termios saved;
  bool haveSaved;
  char leave[ResetTextSize];  // leave the alternate screen, show the cursor, plain colours
  int leaveLength;
};

struct FullScreenState {
  SCREEN* screen;
  bool active;
  bool failed;  // tried once and could not: stay a transcript
  bool sixteenColours;
  bool colours;
  std::chrono::steady_clock::time_point lastDraw;
  int keys[KeyQueueSize];  // keys read ahead (0 + scan code pairs)
  int keyCount;
  View lastView;  // what was last shown, redrawn after a resize
  bool haveView;
  bool noticeShown;  // the window is too small: the notice is on it
  bool keyHeldBack;  // a key came while the window was too small
};

Restore restore;
FullScreenState full;
volatile sig_atomic_t signalRestoring = 0;

// Every signal whose default action ends the process (SIGINT is
// Ctrl-Break, SIGKILL and SIGSTOP cannot be caught, SIGPIPE and SIGXFSZ the
// programs ignore). A signal someone else already handles (the platform
// makes SIGTERM, SIGHUP and SIGQUIT end a run as Ctrl-C does) is left to
// that handler.
constexpr int FatalSignals[] = {SIGTERM, SIGHUP,  SIGQUIT, SIGSEGV,   SIGBUS,  SIGFPE,  SIGABRT,
                                SIGILL,  SIGTRAP, SIGSYS,  SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM,
                                SIGPROF, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR,  SIGPIPE};
constexpr std::size_t FatalSignalCount = sizeof(FatalSignals) / sizeof(FatalSignals[0]);
struct sigaction previousAction[FatalSignalCount];
bool guarded[FatalSignalCount] = {};
bool signalsInstalled = false;

// ---- giving the terminal back ------------------------------------------------------

void AppendLeave(const char* capability) {
  char* text = tigetstr(const_cast<char*>(capability));
  if (text == nullptr || text == reinterpret_cast<char*>(-1)) return;
  int n = static_cast<int>(std::strlen(text));
  if (restore.leaveLength + n > ResetTextSize) return;
  std::memcpy(restore.leave + restore.leaveLength, text, static_cast<std::size_t>(n));
  restore.leaveLength += n;
}

// Async-signal-safe: the terminal modes and the leave strings only.
void RestoreTerminalRaw() {
  if (restore.leaveLength > 0) {
    ssize_t ignored = ::write(STDOUT_FILENO, restore.leave, static_cast<std::size_t>(restore.leaveLength));
    (void)ignored;
  }
  if (restore.haveSaved) tcsetattr(STDIN_FILENO, TCSANOW, &restore.saved);
}

void OnFatalSignal(int number) {
  if (!signalRestoring) {
    signalRestoring = 1;
    if (full.active || restore.haveSaved) RestoreTerminalRaw();
  }
  for (std::size_t k = 0; k < FatalSignalCount; ++k)
    if (FatalSignals[k] == number && guarded[k]) sigaction(number, &previousAction[k], nullptr);
  raise(number);
}

void InstallSignalGuards() {
  if (signalsInstalled) return;
  signalsInstalled = true;
  for (std::size_t k = 0; k < FatalSignalCount; ++k) {
    struct sigaction current {};
    if (sigaction(FatalSignals[k], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    guarded[k] = sigaction(FatalSignals[k], &action, &previousAction[k]) == 0;
  }
}

void EndAtExit() { EndFullScreen(); }

void OnInterrupt(int) { rt::RequestBreak(); }

bool interruptClaimed = false;

// An interrupt signal is Ctrl-Break, ended through the exit chain at the next
// console call. Claimed only while the console holds the terminal and only
// when nobody else has: ncurses would otherwise take it and end the process
// past the exit chain, and a raw terminal would be left behind.
void ClaimInterruptSignal() {
  struct sigaction current {};
  if (interruptClaimed || sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  interruptClaimed = sigaction(SIGINT, &action, nullptr) == 0;
}

void ReleaseInterruptSignal() {
  if (!interruptClaimed) return;
  interruptClaimed = false;
  signal(SIGINT, SIG_DFL);
}

// ---- taking the terminal over -------------------------------------------------------------

// ncurses shows Unicode only under a UTF-8 character type; a plain C locale
// gets the C library's UTF-8 one.
void UseUtf8Characters() {
  setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) return;
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) setlocale(LC_CTYPE, "C.utf8");
}

void SetUpColours() {
  full.colours = has_colors();
  if (!full.colours) return;
  start_color();
  full.sixteenColours = COLORS >= 16 && COLOR_PAIRS > 16 * 8;
  int foregrounds = full.sixteenColours ? 16 : 8;
  for (int bg = 0; bg < 8; ++bg)
    for (int fg = 0; fg < foregrounds; ++fg) {
      int pair = 1 + fg + bg * foregrounds;
      if (pair >= COLOR_PAIRS) continue;
      short colour = static_cast<short>(CursesColour[fg & 7] + (fg & 8));
      init_pair(static_cast<short>(pair), colour, CursesColour[bg]);
    }
}

// A window smaller than the screen would cut rows and columns off, among
// them the pauses' "Press any key": instead of a cut screen it shows what to
// do, and keys wait until the whole screen can be seen.
bool WindowTooSmall() { return LINES < Rows || COLS < Columns; }

// Writes text centred on a row of the window, broken at blanks into lines
// of the window's width; returns the next free row.
int WriteNoticeText(int row, const std::string& text) {
  std::size_t width = COLS > 0 ? static_cast<std::size_t>(COLS) : 1;
  std::size_t start = 0;
  while (start < text.size() && row < LINES) {
    std::size_t length = text.size() - start;
    if (length > width) {
      std::size_t cut = text.rfind(' ', start + width);
      length = (cut == std::string::npos || cut <= start) ? width : cut - start;
    }
    int column = static_cast<int>((width - length) / 2);
    mvaddnstr(row++, column, text.c_str() + start, static_cast<int>(length));
    start += length;
    while (start < text.size() && text[start] == ' ') ++start;
  }
  return row;
}

void DrawNotice() {
  char size[96];
  std::snprintf(size, sizeof size, "This window has %d x %d. Please enlarge it.", COLS, LINES);
  std::string lines[] = {
      "The program needs a window of 80 x 25 characters.",
      size,
      "Ctrl-C ends the program.",
      full.keyHeldBack ? "Keys are taken again once the window is large enough." : "",
  };
  int needed = 0;
  for (const std::string& line : lines)
    needed += line.empty() ? 0 : 1 + static_cast<int>(line.size()) / (COLS > 0 ? COLS : 1);
  erase();
  int row = LINES > needed ? (LINES - needed) / 2 : 0;
  for (const std::string& line : lines)
    if (!line.empty()) row = WriteNoticeText(row, line);
  refresh();
  full.noticeShown = true;
  full.lastDraw = std::chrono::steady_clock::now();
}

void Draw(const View& view) {
  if (WindowTooSmall()) {
    if (!full.noticeShown) DrawNotice();
    return;
  }
  if (full.noticeShown) {  // grown large enough: the whole screen again
    full.noticeShown = false;
    full.keyHeldBack = false;
    clearok(stdscr, TRUE);
  }
  int rows = LINES < Rows ? LINES : Rows;
  int columns = COLS < Columns ? COLS : Columns;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) {
      Cell cell = view.cells[y][x];
      int fg = cell.attr & 0x0F, bg = (cell.attr >> 4) & 0x07;
      attr_t attrs = A_NORMAL;
      int pair = 0;
      if (full.colours) {
        int foregrounds = full.sixteenColours ? 16 : 8;
        pair = 1 + (full.sixteenColours ? fg : (fg & 7)) + bg * foregrounds;
        if (pair >= COLOR_PAIRS) pair = 0;
        if (!full.sixteenColours && (fg & 8)) attrs |= A_BOLD;
      } else {
        if (fg & 8) attrs |= A_BOLD;
        if (bg != 0) attrs |= A_REVERSE;
      }
      char32_t u = cp437::ToUnicode(cell.ch);
      wchar_t text[2] = {static_cast<wchar_t>(u == 0 ? U' ' : u), L'\0'};
      cchar_t shown;
      setcchar(&shown, text, attrs, static_cast<short>(pair), nullptr);
      mvadd_wch(y, x, &shown);
    }
  if (view.cursorY <= rows && view.cursorX <= columns) move(view.cursorY - 1, view.cursorX - 1);
  refresh();
  full.lastDraw = std::chrono::steady_clock::now();
}

// ---- keys ---------------------------------------------------------------------------------------

void QueueKey(int key) {
  if (full.keyCount < KeyQueueSize) full.keys[full.keyCount++] = key;
}

int TakeKey() {
  int key = full.keys[0];
  std::memmove(full.keys, full.keys + 1, sizeof(int) * static_cast<std::size_t>(--full.keyCount));
  return key;
}

// The BIOS scan code of a curses function key, 0 when the key has none.
int ScanCode(int curses) {
  if (curses >= KEY_F(1) && curses <= KEY_F(10)) return 0x3B + (curses - KEY_F(1));
  switch (curses) {
    case KEY_F(11): return 0x85;
    case KEY_F(12): return 0x86;
    case KEY_UP: return 0x48;
    case KEY_DOWN: return 0x50;
    case KEY_LEFT: return 0x4B;
    case KEY_RIGHT: return 0x4D;
    case KEY_HOME: return 0x47;
    case KEY_END: return 0x4F;
    case KEY_PPAGE: return 0x49;
    case KEY_NPAGE: return 0x51;
    case KEY_IC: return 0x52;
    case KEY_DC: return 0x53;
    default: return 0;
  }
}

// The scan code of Alt and a curses function or cursor key, 0 when the PC
// keyboard has none.
int AltKeyScanCode(int curses) {
  if (curses >= KEY_F(1) && curses <= KEY_F(10)) return 0x68 + (curses - KEY_F(1));
  switch (curses) {
    case KEY_F(11): return 0x8B;
    case KEY_F(12): return 0x8C;
    case KEY_UP: return 0x98;
    case KEY_DOWN: return 0xA0;
    case KEY_LEFT: return 0x9B;
    case KEY_RIGHT: return 0x9D;
    case KEY_HOME: return 0x97;
    case KEY_END: return 0x9F;
    case KEY_PPAGE: return 0x99;
    case KEY_NPAGE: return 0xA1;
    case KEY_IC: return 0xA2;
    case KEY_DC: return 0xA3;
    default: return 0;
  }
}

// A cursor key with Alt as a terminal description names it ("kUP3": the
// xterm modifier 3 is Alt): its Alt scan code, 0 for any other key.
int NamedAltKeyScanCode(int curses) {
  static constexpr struct {
    const char* name;
    int key;
  } Named[] = {{"kUP3", KEY_UP},    {"kDN3", KEY_DOWN}, {"kLFT3", KEY_LEFT},  {"kRIT3", KEY_RIGHT},
               {"kHOM3", KEY_HOME}, {"kEND3", KEY_END}, {"kPRV3", KEY_PPAGE}, {"kNXT3", KEY_NPAGE},
               {"kIC3", KEY_IC},    {"kDC3", KEY_DC}};
  const char* name = keyname(curses);
  if (name == nullptr) return 0;
  for (const auto& n : Named)
    if (std::strcmp(name, n.name) == 0) return AltKeyScanCode(n.key);
  return 0;
}

// The code page 437 byte of a typed character, -1 when it has none.
int TypedByte(wint_t ch) {
  if (ch == L'\r' || ch == L'\n') return con::key::Enter;
  if (ch == 127) return con::key::Backspace;
  if (ch < 0x80) return static_cast<int>(ch);
  return cp437::FromUnicode(static_cast<char32_t>(ch));
}

// The scan code DOS gives for Alt and a typed character (the character is
// then 0), 0 when the PC keyboard has no such Alt key.
int AltScanCode(wint_t ch) {
  static constexpr char Letters[] = "qwertyuiop\0\0\0\0asdfghjkl\0\0\0\0\0zxcvbnm";  // from 10h
  if (ch >= L'A' && ch <= L'Z') ch = ch - L'A' + L'a';
  for (int k = 0; k < static_cast<int>(sizeof Letters) - 1; ++k)
    if (Letters[k] != 0 && static_cast<wint_t>(Letters[k]) == ch) return 0x10 + k;
  if (ch >= L'1' && ch <= L'9') return 0x78 + static_cast<int>(ch - L'1');
  switch (ch) {
    case L'0': return 0x81;
    case L'-': return 0x82;
    case L'=': return 0x83;
    case L'[': return 0x1A;
    case L']': return 0x1B;
    case L';': return 0x27;
    case L'\'': return 0x28;
    case L'`': return 0x29;
    case L'\\': return 0x2B;
    case L',': return 0x33;
    case L'.': return 0x34;
    case L'/': return 0x35;
    case L'\r':
    case L'\n': return 0x1C;
    case 127:
    case 8: return 0x0E;
    case L'\t': return 0xA5;
    default: return 0;
  }
}

// Gives a key read ahead back to ncurses, which returns it next.
void UngetKey(wint_t ch, int kind) {
  if (kind == KEY_CODE_YES) ungetch(static_cast<int>(ch));
  else unget_wch(static_cast<wchar_t>(ch));
}

// Reads what is already waiting, with no delay; false when nothing is.
bool NextWaiting(wint_t& ch, int& kind) {
  wtimeout(stdscr, 0);
  kind = wget_wch(stdscr, &ch);
  return kind != ERR;
}

// Drops the rest of an ESC [ sequence the terminal description does not
// know (parameter bytes up to the final byte): its bytes are no keys.
void DropSequenceRest() {
  wint_t ch = 0;
  int kind = 0;
  wtimeout(stdscr, ESCDELAY);
  while ((kind = wget_wch(stdscr, &ch)) != ERR) {
    if (kind == KEY_CODE_YES || ch < 0x20 || ch > 0x3F) break;  // the final byte, or no sequence
  }
}

// An Esc from the terminal: alone, it is the Esc key. A terminal sends Alt
// and a key as Esc followed by that key within the escape delay (which
// ncurses has already waited for): that is the extended key DOS gives for
// it, 0 and the scan code (also for Alt and a function or cursor key). An
// Esc followed by an unknown sequence is dropped whole; one followed by a
// key that has no Alt form is Esc, then that key.
void QueueEscape() {
  wint_t next = 0;
  int kind = 0;
  if (!NextWaiting(next, kind)) {
    QueueKey(27);
    return;
  }
  bool sequenceStart = kind != KEY_CODE_YES && (next == L'[' || next == L'O');
  if (sequenceStart) {
    wint_t after = 0;
    int afterKind = 0;
    bool more = NextWaiting(after, afterKind);
    if (more && afterKind != KEY_CODE_YES && after >= 0x20) {
      if (next == L'[' && (after < 0x40 || after > 0x7E)) DropSequenceRest();
      return;  // ESC O final, ESC [ ... final: a key this terminal's description lacks
    }
    if (more) UngetKey(after, afterKind);  // Alt-[ or Alt-O, then another key
  }
  int scan = kind == KEY_CODE_YES ? AltKeyScanCode(static_cast<int>(next)) : AltScanCode(next);
  if (scan != 0) {
    QueueKey(0);
    QueueKey(scan);
    return;
  }
  QueueKey(27);
  UngetKey(next, kind);
}

bool FetchEvent(bool waitForKey);

// Reads one terminal event into the queue; false when none came. While the
// window is too small the keys are held back (dropped, and the notice says
// so), except Ctrl-C, which still ends the program.
bool FetchKey(bool waitForKey) {
  int before = full.keyCount;
  if (!FetchEvent(waitForKey)) return false;
  if (!WindowTooSmall()) return true;
  bool ctrlC = full.keyCount == before + 1 && full.keys[before] == 3;
  if (ctrlC) return true;
  full.keyCount = before;
  if (!full.keyHeldBack) {
    full.keyHeldBack = true;
    full.noticeShown = false;
    if (full.haveView) Draw(full.lastView);
  }
  return false;
}

void RedrawAfterResize() {  // the new size: the screen, or the notice, at once
  clearok(stdscr, TRUE);
  full.noticeShown = false;
  if (full.haveView) Draw(full.lastView);
}

// The library learns of a new size from a signal, and one that comes just
// before a wait begins can be missed until the next key: the window would
// keep its notice although it is large enough. So a wait looks at the size
// itself a few times a second.
bool TakeMissedResize() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
  if (size.ws_row == LINES && size.ws_col == COLS) return false;
  resizeterm(size.ws_row, size.ws_col);
  RedrawAfterResize();
  return true;
}

constexpr int SizeCheckMilliseconds = 200;

bool FetchEvent(bool waitForKey) {
  wtimeout(stdscr, waitForKey ? SizeCheckMilliseconds : 0);
  wint_t ch = 0;
  int kind = wget_wch(stdscr, &ch);
  if (kind == ERR) {
    if (waitForKey) TakeMissedResize();
    return false;
  }
  if (kind == KEY_CODE_YES) {
    if (ch == KEY_RESIZE) {
      RedrawAfterResize();
      return false;
    }
    if (ch == KEY_ENTER) {
      QueueKey(con::key::Enter);
      return true;
    }
    if (ch == KEY_BACKSPACE) {
      QueueKey(con::key::Backspace);
      return true;
    }
    int scan = ScanCode(static_cast<int>(ch));
    if (scan == 0) scan = NamedAltKeyScanCode(static_cast<int>(ch));
    if (scan == 0) return false;
    QueueKey(con::key::Extended);
    QueueKey(scan);
    return true;
  }
  if (ch == 27) {
    int before = full.keyCount;
    QueueEscape();
    return full.keyCount > before;
  }
  if (ch == 0) {  // NUL (Ctrl-Space, Ctrl-@): the PC keyboard's Ctrl-2, 0 and scan code 3
    QueueKey(0);
    QueueKey(3);
    return true;
  }
  int byte = TypedByte(ch);
  if (byte < 0) return false;
  QueueKey(byte);
  return true;
}

}  // namespace

bool EnsureFullScreen() {
  if (full.active) return true;
  if (full.failed) return false;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || con::curses::Load() == nullptr) {
    full.failed = true;
    return false;
  }
  restore.haveSaved = tcgetattr(STDIN_FILENO, &restore.saved) == 0;
  UseUtf8Characters();
  // Our guards first: ncurses then leaves those signals alone, and a fatal
  // signal still ends the process as that signal after the terminal is back.
  InstallSignalGuards();
  ClaimInterruptSignal();
  full.screen = newterm(nullptr, stdout, stdin);
  if (full.screen == nullptr) {
    full.failed = true;
    restore.haveSaved = false;
    return false;
  }
  full.active = true;
  restore.leaveLength = 0;
  AppendLeave("sgr0");
  AppendLeave("cnorm");
  AppendLeave("rmcup");
  supervisor::NoteTerminalLeave(restore.leave, restore.leaveLength);
  static bool atExitInstalled = false;
  if (!atExitInstalled) atExitInstalled = std::atexit(EndAtExit) == 0;
  raw();  // Ctrl-C arrives as a key: it is Ctrl-Break
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  set_escdelay(25);
  SetUpColours();
  full.keyCount = 0;
  full.lastDraw = {};
  full.haveView = false;
  full.noticeShown = false;
  full.keyHeldBack = false;
  return true;
}

bool FullScreenActive() { return full.active; }

bool Render(const View& view, bool changed, bool force) {
  if (!full.active) return false;
  auto now = std::chrono::steady_clock::now();
  full.lastView = view;
  full.haveView = true;
  if (!force && (!changed || now - full.lastDraw < FrameTime)) return false;
  Draw(view);
  return true;
}

int ReadTerminalKey(bool waitForKey) {
  if (!full.active) return -1;
  while (full.keyCount == 0) {
    if (FetchKey(waitForKey)) continue;
    if (!waitForKey) return -1;
    rt::CheckBreak();  // an interrupt signal during the wait is Ctrl-Break
  }
  return TakeKey();
}

bool TerminalKeyWaiting() {
  if (!full.active) return false;
  return full.keyCount > 0 || FetchKey(false);
}

void Bell() {
  if (full.active) beep();
}

void Sleep(int milliseconds) {
  if (full.active) napms(milliseconds);
}

void EndFullScreen() {
  if (!full.active) return;
  full.active = false;
  endwin();
  delscreen(full.screen);
  full.screen = nullptr;
  full.keyCount = 0;
  if (restore.haveSaved) tcsetattr(STDIN_FILENO, TCSANOW, &restore.saved);
  restore.haveSaved = false;
  restore.leaveLength = 0;
  supervisor::NoteTerminalLeave(nullptr, 0);
  ReleaseInterruptSignal();
}

// ---- the last screen ------------------------------------------------------------------------------

namespace {

// The capability's string without its padding ("$<2>" in vt100's): the
// rows are written directly, not through tputs, which would turn it into
// delay characters a terminal emulator does not need.
void AppendCapability(std::string& out, const char* name, int parameter = -1) {
  char* text = tigetstr(const_cast<char*>(name));
  if (text == nullptr || text == reinterpret_cast<char*>(-1)) return;
  std::string_view sequence = parameter < 0 ? text : tiparm(text, parameter);
  while (!sequence.empty()) {
    const std::size_t padding = sequence.find("$<");
    const std::size_t close = padding == std::string_view::npos ? padding : sequence.find('>', padding);
    if (close == std::string_view::npos) {
      out += sequence;
      return;
    }
    out += sequence.substr(0, padding);
    sequence.remove_prefix(close + 1);
  }
}

// The terminal's strings that give a cell its colours: the same choice as
// the full-screen view makes (bright colours, else bold for the bright half).
void AppendColours(std::string& out, std::uint8_t attr) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  AppendCapability(out, "sgr0");
  if (!full.colours) {
    if (fg & 8) AppendCapability(out, "bold");
    if (bg != 0) AppendCapability(out, "rev");
    return;
  }
  if (!full.sixteenColours && (fg & 8)) AppendCapability(out, "bold");
  AppendCapability(out, "setaf", CursesColour[fg & 7] + (full.sixteenColours ? (fg & 8) : 0));
  AppendCapability(out, "setab", CursesColour[bg]);
}

bool ShowsNothing(const Cell& cell) {
  return (cell.ch == ' ' || cell.ch < 0x20 || cell.ch == 0xFF) && (cell.attr & 0x70) == 0;
}

// The rows of the view as the terminal shows them in their colours, each
// ending in plain colours; rows and row ends that show nothing (blanks on
// black) are left out.
std::string ColouredRows(const View& view) {
  std::string out;
  int lastRow = Rows;
  auto rowEnd = [&](int y) {
    int end = Columns;
    while (end > 0 && ShowsNothing(view.cells[y][end - 1])) --end;
    return end;
  };
  while (lastRow > 0 && rowEnd(lastRow - 1) == 0) --lastRow;
  for (int y = 0; y < lastRow; ++y) {
    int end = rowEnd(y);
    int shownAttr = -1;
    for (int x = 0; x < end; ++x) {
      Cell cell = view.cells[y][x];
      if (cell.attr != shownAttr) {
        AppendColours(out, cell.attr);
        shownAttr = cell.attr;
      }
      char utf8[4];
      char32_t u = cell.ch < 0x20 ? U' ' : cp437::ToUnicode(cell.ch);
      out.append(utf8, static_cast<std::size_t>(cp437::EncodeUtf8(u, utf8)));
    }
    AppendCapability(out, "sgr0");
    out += '\n';
  }
  return out;
}

void WriteAll(const std::string& text) {
  const char* bytes = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t done = ::write(STDOUT_FILENO, bytes, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    bytes += done;
    left -= static_cast<std::size_t>(done);
  }
}

}  // namespace

void EndFullScreenLeaving(const View& view) {
  if (!full.active) return;
  // A terminal without an alternate screen (vt100, the Linux console)
  // still shows the full-screen view after endwin: it is cleared first, so
  // what stays is the rows written here, and a cleared view leaves nothing.
  std::string rows;
  const char* leaveAlternate = tigetstr(const_cast<char*>("rmcup"));
  if (leaveAlternate == nullptr || leaveAlternate == reinterpret_cast<char*>(-1)) AppendCapability(rows, "clear");
  rows += ColouredRows(view);
  EndFullScreen();
  std::fflush(stdout);
  WriteAll(rows);
}

// ---- the plain key wait -------------------------------------------------------------------------

namespace {

// Reads what a terminal sends right after a first byte (the rest of an
// escape sequence or of a UTF-8 character): up to max bytes, waiting a tenth
// of a second at most.
int ReadFollowing(termios& raw, unsigned char* out, int max) {
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  int n = 0;
  while (n < max) {
    ssize_t got = ::read(STDIN_FILENO, out + n, 1);
    if (got <= 0) break;
    ++n;
  }
  return n;
}

// The code page 437 byte of one typed UTF-8 character; 0 when it is cut
// short, malformed or has no code page 437 form.
char Utf8ToCp437(unsigned char lead, const unsigned char* rest, int restLength) {
  char typed[4] = {static_cast<char>(lead)};
  std::memcpy(typed + 1, rest, static_cast<std::size_t>(restLength));
  std::string byte;
  bool known = cp437::FromUtf8(std::string_view(typed, static_cast<std::size_t>(restLength) + 1), byte);
  return known && byte.size() == 1 ? byte[0] : 0;
}

}  // namespace

// Holds the interrupt signal for the length of a plain key wait.
struct InterruptClaim {
  bool mine;
  InterruptClaim() : mine(!interruptClaimed) { ClaimInterruptSignal(); }
  ~InterruptClaim() {
    if (mine) ReleaseInterruptSignal();
  }
};

char ReadPlainTerminalKey() {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return 0;
  InterruptClaim claim;
  restore.saved = saved;  // a fatal signal during the wait gives the modes back
  restore.haveSaved = true;
  termios raw = saved;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  InstallSignalGuards();

  unsigned char first = 0;
  ssize_t got;
  while ((got = ::read(STDIN_FILENO, &first, 1)) < 0 && errno == EINTR) {
    // A signal (a timer, an interrupt) woke the wait: a Ctrl-Break ends the
    // program with the terminal's modes given back; anything else waits on.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    restore.haveSaved = false;
    rt::CheckBreak();
    restore.haveSaved = true;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key = 0;
  if (got == 1) {
    unsigned char rest[8];
    if (first == con::key::Esc) {
      ReadFollowing(raw, rest, sizeof(rest));  // an escape sequence is one key
      key = con::key::Esc;
    } else if (first >= 0x80) {
      int n = ReadFollowing(raw, rest, first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : 1);
      key = Utf8ToCp437(first, rest, n);
    } else {
      key = first == '\n' ? con::key::Enter : static_cast<char>(first);
    }
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  restore.haveSaved = false;
  return key;
}

}  // namespace con::host
