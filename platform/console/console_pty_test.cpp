// SPDX-License-Identifier: MIT
// The interactive face under a pseudo-terminal: a tiny program draws, reads
// keys and ends in each of its ways out; the terminal's modes afterwards must
// equal those before (a scanner that leaves the user's shell raw or without
// echo is broken however well it scanned).

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/runtime/runtime.h"

namespace {

std::string expectedKeys;  // what the child's program must read, in order
std::string keysRead;
int keyReport = -1;  // the child's end of a pipe: each key read, as it is read

// Tells the driver that a key has been taken, so it may type the next one
// (a lone Esc must not run into the key after it).
void ReportKey(char key) {
  ssize_t ignored = write(keyReport, &key, 1);
  (void)ignored;
}

// The child's program: a frame, a line of text, then keys until 'q'.
void DrawAndReadKeys() {
  con::Start(con::Face::Interactive, false);
  con::SetTextAttr(0x1E);
  con::ClrScr();
  con::Write("\xDA\xC4\xC4\xBF");
  con::GotoXY(2, 3);
  con::SetTextAttr(0x0E);
  con::WriteLn("HELLO");
  con::Sound(1000);
  char key;
  do {
    key = con::ReadKey();
    keysRead += key;
    ReportKey(key);
  } while (key != 'q' && keysRead.size() < 32);
  rt::SetExitCode(keysRead == expectedKeys ? 0 : 3);
}

// A plain line program: it never draws, clears the terminal and waits for
// one key the way the checksum utility does.
void ClearAndWaitForKey() {
  con::Start(con::Face::Interactive, false);
  con::TerminalClear();
  std::printf(" Press any key to continue\nHELLO\n");
  std::fflush(stdout);
  keysRead += con::TerminalWaitKey();
  ReportKey(keysRead.back());
  rt::SetExitCode(keysRead == expectedKeys ? 0 : 3);
}

[[noreturn]] void RunChild(void (*program)(), const std::string& keys) {
  setenv("TERM", "xterm", 1);
  expectedKeys = keys;
  const char* argv[] = {"console_pty_test"};
  int code = rt::Run(program, 1, argv);
  con::Shutdown();
  std::printf("\nkeys read:");
  for (char k : keysRead) std::printf(" %02X", static_cast<unsigned char>(k));
  std::printf("\n");
  std::fflush(stdout);
  std::_Exit(code);
}

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

struct Outcome {
  bool finished = false;
  int status = 0;
  std::string output;
};

// Drains the child's output; once it has drawn and gone quiet, types the
// input (or sends the signal), one key after the other: the next once the
// program has taken the one before (each input is one key stroke: a
// character, or 0 and a scan code). Waits for the end (30 s at most: a loaded machine is slow).
// With grow set, the window starts too small: the driver waits for the
// notice, types a key (which must be held back, as the notice then says),
// and only then gives the window 80 x 25.
Outcome Drive(pid_t child, int master, int keysTaken, const std::vector<std::string>& input, int signalNumber,
              bool grow) {
  using Clock = std::chrono::steady_clock;
  Outcome out;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  auto lastOutput = Clock::now();
  bool sent = false;
  std::size_t nextInput = 0;
  std::size_t strokesTaken = 0;
  bool leadTaken = false;  // an extended key's 0 came; its scan code is next
  bool typedWhileSmall = false;
  std::size_t noticeEnd = 0, helloFrom = 0;
  while (Clock::now() < deadline) {
    pollfd p[2] = {{master, POLLIN, 0}, {keysTaken, POLLIN, 0}};
    if (poll(p, 2, 50) > 0) {
      char buffer[4096];
      if (p[0].revents & POLLIN) {
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n > 0) {
          out.output.append(buffer, static_cast<std::size_t>(n));
          lastOutput = Clock::now();
        }
      }
      ssize_t n = (p[1].revents & POLLIN) ? read(keysTaken, buffer, sizeof(buffer)) : 0;
      for (ssize_t k = 0; k < n; ++k) {
        if (!leadTaken && buffer[k] == 0) {
          leadTaken = true;
        } else {
          leadTaken = false;
          ++strokesTaken;
        }
      }
    }
    if (grow && !typedWhileSmall && out.output.find("Ctrl-C ends the program.") != std::string::npos) {
      typedWhileSmall = true;
      noticeEnd = out.output.size();
      ssize_t ignored = write(master, "x", 1);
      (void)ignored;
    }
    if (grow && typedWhileSmall && out.output.find("large enough", noticeEnd) != std::string::npos) {
      grow = false;
      winsize size{};
      size.ws_row = 25;
      size.ws_col = 80;
      ioctl(master, TIOCSWINSZ, &size);  // the program gets SIGWINCH
      helloFrom = out.output.size();
    }
    if (!sent && !grow && out.output.find("HELLO", helloFrom) != std::string::npos &&
        Clock::now() - lastOutput > std::chrono::milliseconds(200)) {
      sent = true;
      if (signalNumber != 0) kill(child, signalNumber);
    }
    if (sent && strokesTaken >= nextInput && nextInput < input.size()) {
      const std::string& key = input[nextInput++];
      ssize_t ignored = write(master, key.data(), key.size());
      (void)ignored;
    }
    if (waitpid(child, &out.status, WNOHANG) == child) {
      out.finished = true;
      pollfd rest{master, POLLIN, 0};
      char buffer[4096];
      ssize_t n;
      while (poll(&rest, 1, 0) > 0 && (n = read(master, buffer, sizeof(buffer))) > 0)
        out.output.append(buffer, static_cast<std::size_t>(n));
      return out;
    }
  }
  kill(child, SIGKILL);
  waitpid(child, &out.status, 0);
  return out;
}

struct PtyRun {
  bool started = false;  // false: no pseudo-terminal could be had
  Outcome outcome;
  bool modesKept = false;
};

// Runs program in a child on a fresh pseudo-terminal of the given size and
// compares the terminal's modes before and after.
PtyRun RunUnderPty(void (*program)(), const std::string& expected, const std::vector<std::string>& input,
                   int signalNumber, unsigned short rows, unsigned short columns, bool grow = false) {
  PtyRun run;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
  termios before{};
  if (tcgetattr(slave, &before) != 0) {
    close(master);
    close(slave);
    return run;
  }
  int report[2];
  if (pipe(report) != 0) {
    close(master);
    close(slave);
    return run;
  }
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    close(master);
    close(report[0]);
    keyReport = report[1];
    if (login_tty(slave) != 0) std::_Exit(99);
    RunChild(program, expected);
  }
  close(slave);
  close(report[1]);
  run.started = true;
  run.outcome = Drive(child, master, report[0], input, signalNumber, grow);
  close(report[0]);
  termios after{};
  run.modesKept = tcgetattr(master, &after) == 0 && SameModes(before, after);
  close(master);
  return run;
}

void ExpectEnd(const Outcome& outcome, int exitCode, int signalNumber) {
  ASSERT_TRUE(outcome.finished) << "the program did not end; output:\n" << outcome.output;
  if (exitCode < 0) {
    ASSERT_TRUE(WIFSIGNALED(outcome.status));
    EXPECT_EQ(WTERMSIG(outcome.status), signalNumber);
  } else {
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), exitCode) << outcome.output;
  }
}

// Every way out gives the terminal back as it was: a normal end, Ctrl-C or
// an interrupt signal (Ctrl-Break, exit code 255), a fatal signal, a
// terminal smaller than the screen. Function keys arrive as 0 and the scan code.
TEST(ConsoleInteractiveFace, TerminalIsRestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    std::vector<std::string> input;  // the keys, each as the terminal sends it
    std::string expectedKeys;
    int signalNumber;
    unsigned short rows, columns;
    int exitCode;  // -1: ended by the signal
  };
  const Case cases[] = {
      {"normal end", {"a", "q"}, "aq", 0, 25, 80, 0},
      {"extended keys", {"\x1bOA", "\x1bOP", "\x1b", "\r", "q"}, std::string("\0\x48\0\x3B\x1b\rq", 7), 0, 30, 100, 0},
      // Alt and a key comes as Esc and the key: DOS's extended key; NUL
      // (Ctrl-Space) is 0 and 3, and its 3 is no Ctrl-C; an escape sequence
      // the terminal's description lacks is no key at all.
      {"Alt keys and NUL",
       // "\033A": an octal escape ends after three digits, so the letter stays apart.
       {"\x1bx", "\033A", "\0335", "\x1b\r", std::string(1, '\0'), "\x1b[99~z", "\x1b", "\x1b\x1bOP", "\x1b[1;3A", "q"},
       std::string("\0\x2D\0\x1E\0\x7C\0\x1C\0\x03z\x1b\0\x68\0\x98q", 17),
       0,
       25,
       80,
       0},
      {"Ctrl-C", {"\x03"}, "", 0, 25, 80, 255},
      {"terminated", {}, "", SIGTERM, 25, 80, -1},
      {"interrupt signal", {}, "", SIGINT, 25, 80, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyRun run = RunUnderPty(DrawAndReadKeys, c.expectedKeys, c.input, c.signalNumber, c.rows, c.columns);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
    ExpectEnd(run.outcome, c.exitCode, c.signalNumber);
    EXPECT_TRUE(run.modesKept);
    EXPECT_NE(run.outcome.output.find("\u250C\u2500\u2500\u2510"), std::string::npos)
        << "code page 437 frame not shown as Unicode";
  }
}

// A window smaller than 80 x 25 shows a notice with its size instead of a
// cut screen (which could hide a pause), holds keys back and says so, and
// shows the whole screen once it is large enough; keys count from then on.
TEST(ConsoleInteractiveFace, SmallWindowShowsANoticeUntilItGrows) {
  struct Case {
    unsigned short rows, columns;
  } cases[] = {{10, 40}, {24, 80}, {25, 79}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    PtyRun run = RunUnderPty(DrawAndReadKeys, "q", {"q"}, 0, c.rows, c.columns, true);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
    ExpectEnd(run.outcome, 0, 0);
    EXPECT_TRUE(run.modesKept);
    const std::string& out = run.outcome.output;
    std::string size = std::to_string(c.columns) + " x " + std::to_string(c.rows);
    EXPECT_NE(out.find("has " + size + "."), std::string::npos) << out;
    EXPECT_NE(out.find("The program needs a window of 80 x 25"), std::string::npos) << out;
    EXPECT_NE(out.find("\u250C\u2500\u2500\u2510"), std::string::npos) << "the screen once it fits";
  }
}

// A program that only writes lines never has the terminal taken over: the
// clear is the plain sequence, the key wait reads one key unechoed and gives
// the modes back, also when it ends by Ctrl-C or an interrupt signal.
TEST(ConsoleInteractiveFace, PlainKeyWaitLeavesTheTerminalAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string expectedKey;
    int exitCode;
  };
  const Case cases[] = {
      {"letter", {"x"}, "x", 0},     {"escape sequence is one key", {"\x1b[A"}, "\x1b", 0},
      {"Enter", {"\r"}, "\r", 0},    {"code page 437 letter", {"\u00E9"}, "\x82", 0},
      {"Ctrl-C", {"\x03"}, "", 255}, {"interrupt signal", {}, "", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int signalNumber = c.input.empty() ? SIGINT : 0;
    PtyRun run = RunUnderPty(ClearAndWaitForKey, c.expectedKey, c.input, signalNumber, 25, 80);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal available";
    ExpectEnd(run.outcome, c.exitCode, signalNumber);
    EXPECT_TRUE(run.modesKept);
    const std::string& out = run.outcome.output;
    EXPECT_EQ(out.rfind("\x1b[H\x1b[2J", 0), 0u) << out;
    EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos) << "the terminal was taken over";
  }
}

}  // namespace
