// The interactive face under a pseudo-terminal: a tiny program draws, reads
// keys and ends in each of its ways out; the terminal's modes afterwards must
// equal those before (a scanner that leaves the user's shell raw or without
// echo is broken however well it scanned).

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
  } while (key != 'q' && keysRead.size() < 16);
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
// input (or sends the signal), and waits for the end (10 s at most).
Outcome Drive(pid_t child, int master, const std::vector<std::string>& input, int signalNumber) {
  using Clock = std::chrono::steady_clock;
  Outcome out;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  auto lastOutput = Clock::now();
  bool sent = false;
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof(buffer));
      if (n > 0) {
        out.output.append(buffer, static_cast<std::size_t>(n));
        lastOutput = Clock::now();
      }
    }
    if (!sent && out.output.find("HELLO") != std::string::npos &&
        Clock::now() - lastOutput > std::chrono::milliseconds(200)) {
      sent = true;
      if (signalNumber != 0) kill(child, signalNumber);
      for (const std::string& key : input) {  // one key at a time, as typed
        ssize_t ignored = write(master, key.data(), key.size());
        (void)ignored;
        usleep(60000);
      }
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
                   int signalNumber, unsigned short rows, unsigned short columns) {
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
  std::fflush(stdout);
  pid_t child = fork();
  if (child < 0) return run;
  if (child == 0) {
    close(master);
    if (login_tty(slave) != 0) std::_Exit(99);
    RunChild(program, expected);
  }
  close(slave);
  run.started = true;
  run.outcome = Drive(child, master, input, signalNumber);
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
      {"Ctrl-C", {"\x03"}, "", 0, 25, 80, 255},
      {"terminated", {}, "", SIGTERM, 25, 80, -1},
      {"interrupt signal", {}, "", SIGINT, 25, 80, 255},
      {"small terminal", {"q"}, "q", 0, 10, 40, 0},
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
      {"letter", {"x"}, "x", 0},
      {"escape sequence is one key", {"\x1b[A"}, "\x1b", 0},
      {"Enter", {"\r"}, "\r", 0},
      {"code page 437 letter", {"\u00E9"}, "\x82", 0},
      {"Ctrl-C", {"\x03"}, "", 255},
      {"interrupt signal", {}, "", 255},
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
