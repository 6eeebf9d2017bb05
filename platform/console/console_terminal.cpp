// The console's host terminal side: the full-screen view through ncurses
// (taken over lazily, given back on every way out), the terminal keys as the
// keyboard BIOS reports them, and the plain key wait that leaves the screen
// alone.
//
// Colours: an attribute byte is background * 16 + foreground (the blink bit
// 80h is not shown). PC colour numbers run blue-green-cyan-red where curses
// runs red-green-yellow-blue, hence the table; the bright half (8-15) uses
// the terminal's own bright colours when it has 16, else bold.

#include <locale.h>
#include <langinfo.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncurses.h>

#include "platform/console/console_host.h"
#include "platform/console/keys.h"
#include "platform/text/cp437.h"
#include "platform/runtime/runtime.h"

namespace con::host {
namespace {

constexpr auto FrameTime = std::chrono::milliseconds(33);  // at most ~30 redraws a second
constexpr short CursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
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
  bool failed;         // tried once and could not: stay a transcript
  bool sixteenColours;
  bool colours;
  std::chrono::steady_clock::time_point lastDraw;
  int keys[KeyQueueSize];  // keys read ahead (0 + scan code pairs)
  int keyCount;
  View lastView;           // what was last shown, redrawn after a resize
  bool haveView;
};

Restore restore;
FullScreenState full;
volatile sig_atomic_t signalRestoring = 0;

constexpr int FatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL};
struct sigaction previousAction[sizeof(FatalSignals) / sizeof(FatalSignals[0])];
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
  for (std::size_t k = 0; k < sizeof(FatalSignals) / sizeof(FatalSignals[0]); ++k)
    if (FatalSignals[k] == number) sigaction(number, &previousAction[k], nullptr);
  raise(number);
}

void InstallSignalGuards() {
  if (signalsInstalled) return;
  signalsInstalled = true;
  for (std::size_t k = 0; k < sizeof(FatalSignals) / sizeof(FatalSignals[0]); ++k) {
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(FatalSignals[k], &action, &previousAction[k]);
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

void Draw(const View& view) {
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

// The code page 437 byte of a typed character, -1 when it has none.
int TypedByte(wint_t ch) {
  if (ch == L'\r' || ch == L'\n') return con::key::Enter;
  if (ch == 127) return con::key::Backspace;
  if (ch < 0x80) return static_cast<int>(ch);
  return cp437::FromUnicode(static_cast<char32_t>(ch));
}

// Reads one terminal event into the queue; false when none came.
bool FetchKey(bool waitForKey) {
  wtimeout(stdscr, waitForKey ? -1 : 0);
  wint_t ch = 0;
  int kind = wget_wch(stdscr, &ch);
  if (kind == ERR) return false;
  if (kind == KEY_CODE_YES) {
    if (ch == KEY_RESIZE) {  // show what fits of the screen at once
      clearok(stdscr, TRUE);
      if (full.haveView) Draw(full.lastView);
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
    if (scan == 0) return false;
    QueueKey(con::key::Extended);
    QueueKey(scan);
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
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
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
  ReleaseInterruptSignal();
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
