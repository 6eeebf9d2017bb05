// SPDX-License-Identifier: MIT
// End-to-end runs of the built torvek binary: a scratch folder as drive C:,
// standard input from /dev/null (so every key wait returns at once),
// standard output and standard error into files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

struct RunResult {
  int code = -1;  ///< -1: killed after the time allowed, or ended by a signal
  std::string out;
  std::string err;
};

/// How standard error and standard input are set up for a run.
struct Streams {
  bool closeStderr = false;    ///< started with standard error closed
  bool stderrToNull = false;   ///< standard error to /dev/null
  bool terminalStdin = false;  ///< standard input a pseudo-terminal nobody types on
};

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs torvek with args in dir (drive C:), extra environment entries, and
// standard output into outPath (a file in the scratch folder when empty).
RunResult RunTorvek(const ScratchDir& dir, std::vector<std::string> args, const std::vector<std::string>& env = {},
                    const std::string& outPath = {}, Streams streams = {}) {
  // The captures live in a folder of their own, out of sight of drive C:.
  ScratchDir captures;
  std::string outFile = outPath.empty() ? captures.HostPath("stdout") : outPath;
  std::string errFile = captures.HostPath("stderr");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("DOS_", 0) == 0 || entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0) continue;
    envStore.push_back(entry);
  }
  envStore.push_back("DOS_DRIVES=C=" + dir.Path());
  envStore.push_back("LC_ALL=C");
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = TORVEK_BINARY;
  argv.push_back(binary.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int master = -1, slave = -1;
  if (streams.terminalStdin && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    int in = streams.terminalStdin ? slave : open("/dev/null", O_RDONLY);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(streams.stderrToNull ? "/dev/null" : errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.Path().c_str()) != 0) _exit(127);
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    if (streams.closeStderr) close(2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (slave >= 0) close(slave);
  RunResult r;
  int status = 0;
  // A run that waits for a key nobody types is killed after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ended = false;
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (master >= 0) close(master);
  r.code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = outPath.empty() ? ReadHostFile(outFile) : std::string{};
  r.err = ReadHostFile(errFile);
  return r;
}

const std::string Banner = " TORVEK CRC-Check";
const std::string Usage =
    " \n usage\n TORVEK filename  [>redirection]\n \n       filename may not include wildcards\n \n Program ended\n";
const std::string Closing = " Press any key to continue\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The usage runs: nothing is checked, no closing texts are armed yet, and
// the exit code is 255.
TEST(TorvekRun, UsageCases) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, " Invalid commandline\n"},
      {{">x"}, " Invalid commandline\n"},
      {{"missing.txt"}, " File not found: missing.txt\n"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    RunResult r = RunTorvek(dir, c.args);
    EXPECT_EQ(r.code, 255) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err.rfind(Banner, 0), 0u) << r.err;
    EXPECT_TRUE(Has(r.err, " Output redirected\n" + std::string(c.message) + Usage)) << r.err;
    EXPECT_FALSE(Has(r.err, Closing)) << c.message;
  }
}

// Output redirected into a file: exactly the two list lines, then Ctrl-Z
// and a line end, every line ending in CR LF as the DOS program's
// redirected output did; the messages and the closing texts go to
// standard error.
TEST(TorvekRun, RedirectedOutputGetsTwoLinesAndCtrlZ) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  RunResult r = RunTorvek(dir, {"check.txt"});
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.out.size(), 104u) << r.out;
  EXPECT_EQ(r.out.substr(0, 12), "          9 ");
  EXPECT_EQ(r.out.substr(r.out.find(" ---A ")),
            " ---A check.txt\r\n XM 0000  CRC16 31C3  ARCCRC BB3D  CRC32 CBF43926\r\n\x1A\r\n");
  EXPECT_TRUE(Has(r.err, " Output redirected\n Open file check.txt  9 Bytes   done in 0.0 seconds\n\n" + Closing))
      << r.err;
  EXPECT_TRUE(Has(r.err, " File size for Zentrova (2.24)  "));
}

// A name found only along DOS_PATH is used, and shown, by its full name.
TEST(TorvekRun, NameFoundAlongPath) {
  ScratchDir dir;
  dir.WriteFile("TOOLS/ONPATH.TXT", "123456789");
  RunResult r = RunTorvek(dir, {"onpath.txt"}, {"DOS_PATH=C:\\TOOLS"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, " ---A C:\\TOOLS\\onpath.txt\r\n")) << r.out;
  EXPECT_TRUE(Has(r.err, " Open file C:\\TOOLS\\onpath.txt  9 Bytes")) << r.err;
}

// A directory becomes its mask: an empty one ends as not found after the
// closing texts are armed; with entries, the mask itself goes to the open,
// which DOS refuses: the closing texts follow and the exit code is the DOS
// error of the open (2, file not found), never 0.
TEST(TorvekRun, DirectoryArgument) {
  ScratchDir dir;
  dir.MakeDir("EMPTY");
  dir.WriteFile("FULL/A.TXT", "a");
  RunResult empty = RunTorvek(dir, {"empty"});
  EXPECT_EQ(empty.code, 255);
  EXPECT_TRUE(Has(empty.err, " File not found: EMPTY\\*.*\n" + Usage + Closing)) << empty.err;
  RunResult full = RunTorvek(dir, {"full"});
  EXPECT_EQ(full.code, 2);
  EXPECT_TRUE(Has(full.err, " Unable to open file FULL\\*.*\ntorvek: unable to open file C:\\FULL\\*.*: " + dir.Path() +
                                "/FULL/*.*\n" + Closing))
      << full.err;
  EXPECT_TRUE(Has(full.err, "\ntorvek: 1 item(s) could not be scanned; the result is incomplete\n")) << full.err;
  EXPECT_EQ(full.out, "");
}

// A directory that does not exist: the kit accepts the name as a mask, so
// the message shows it upper-cased and the closing texts follow the usage.
TEST(TorvekRun, MissingDirectoryShowsUpperCasedName) {
  ScratchDir dir;
  RunResult r = RunTorvek(dir, {"nodir\\x.txt"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Has(r.err, " File not found: NODIR\\X.TXT\n" + Usage + Closing)) << r.err;
}

// DOS before 3.00 is refused through the error exit: the prompt goes into
// the redirected output, the run ends with 255 before any closing texts.
TEST(TorvekRun, OldDosRefused) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  RunResult r = RunTorvek(dir, {"CHECK.TXT"}, {"DOS_VERSION=2.11"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "Press any key to continue ...\n");
  EXPECT_TRUE(Has(r.err, " Output redirected\n\nError:  Sorry, DOS 3.0 or higher required\n")) << r.err;
  EXPECT_FALSE(Has(r.err, Closing));
}

// Output redirected to a full disk ends the run with run-time error 101,
// "Disk write error", as exit code, after the closing texts; standard error
// says which output failed and why, on a line of its own.
TEST(TorvekRun, WriteErrorGivesRunTimeErrorCode) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  RunResult r = RunTorvek(dir, {"CHECK.TXT"}, {}, "/dev/full");
  EXPECT_EQ(r.code, 101);
  EXPECT_TRUE(Has(r.err, Closing)) << r.err;
  EXPECT_TRUE(Has(r.err, "Runtime error 101\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "\ntorvek: cannot write standard output: No space left on device\n")) << r.err;
}

// Standard error closed by the caller: the message goes to standard output
// and the run ends with 255, before anything is checked.
TEST(TorvekRun, ClosedStandardError) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  Streams streams;
  streams.closeStderr = true;
  RunResult r = RunTorvek(dir, {"CHECK.TXT"}, {}, {}, streams);
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "Error opening StdErr\n");
}

// The NUL device opens whatever state the current drive is in: a drive
// that is not ready gives no "low on handles" message, but the file is not
// found.
TEST(TorvekRun, NotReadyCurrentDriveIsNoHandleShortage) {
  ScratchDir dir;
  RunResult r = RunTorvek(dir, {"CHECK.TXT"}, {"DOS_DRIVES=C=" + dir.HostPath("gone")});
  EXPECT_EQ(r.code, 255);
  EXPECT_FALSE(Has(r.err, "low on handles")) << r.err;
  EXPECT_TRUE(Has(r.err, " File not found: CHECK.TXT\n")) << r.err;
}

// In a terminal with standard error thrown away ("torvek F 2>/dev/null |
// grep CRC32"), the key prompt cannot be seen: nobody is waited for.
TEST(TorvekRun, NoKeyWaitBehindAPromptNobodySees) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  Streams streams;
  streams.terminalStdin = true;
  streams.stderrToNull = true;
  RunResult r = RunTorvek(dir, {"CHECK.TXT"}, {}, {}, streams);
  EXPECT_EQ(r.code, 0) << "killed while waiting for a key";
  EXPECT_TRUE(Has(r.out, "CRC32 CBF43926")) << r.out;
}

// A parameter with a character code page 437 has no form for is no file
// name ("?" would be a wildcard): file not found, with the usage text.
TEST(TorvekRun, ParameterWithoutCodePageForm) {
  ScratchDir dir;
  dir.WriteFile("XY.TXT", "123456789");
  RunResult r = RunTorvek(dir, {"\xE6\x97\xA5\xE6\x9C\xAC.txt"});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(Has(r.err, " File not found: ??.txt\n")) << r.err;
  EXPECT_TRUE(Has(r.err, Usage)) << r.err;
  EXPECT_TRUE(Has(r.err, "torvek: file not found: invalid character in parameter: \xE6\x97\xA5\xE6\x9C\xAC.txt\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// A host file named like the NUL device is a file of its own under a
// generated name; NUL.COM itself is the device, never a 0-byte "file".
TEST(TorvekRun, DeviceNamedFile) {
  ScratchDir dir;
  dir.WriteFile("nul.com", std::string(9120, 'x'));
  RunResult device = RunTorvek(dir, {"NUL.COM"});
  EXPECT_EQ(device.code, 255);
  EXPECT_FALSE(Has(device.out, "         0 ")) << device.out;
  RunResult file = RunTorvek(dir, {"NUL~1.COM"});
  EXPECT_EQ(file.code, 0);
  EXPECT_EQ(file.out.substr(0, 12), "       9120 ") << file.out;
}

// The memory dump is the scanner's: torvek never opens it, so a FIFO there
// cannot stop it.
TEST(TorvekRun, MemoryDumpIsNeverOpened) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  ScratchDir other;
  const std::string fifo = other.HostPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunResult r = RunTorvek(dir, {"CHECK.TXT"}, {"DOS_MEMORY=" + fifo});
  EXPECT_EQ(r.code, 0);
}

// In a terminal torvek clears the screen first; a terminal that cannot
// move its cursor (TERM=dumb) gets no escape sequence at all.
TEST(TorvekRun, ScreenIsClearedOnlyWhereTheTerminalCan) {
  ScratchDir dir;
  dir.WriteFile("CHECK.TXT", "123456789");
  for (const char* term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.Path().c_str()) != 0) _exit(127);
      setenv("TERM", term, 1);
      setenv("DOS_DRIVES", ("C=" + dir.Path()).c_str(), 1);
      const int null = open("/dev/null", O_RDONLY);  // no key wait: standard input is no terminal
      dup2(null, 0);
      execl(TORVEK_BINARY, TORVEK_BINARY, "CHECK.TXT", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(Has(output, " CRC32      = CBF43926")) << output;
    EXPECT_EQ(Has(output, "\x1b"), std::string(term) == "xterm") << output;
  }
}

#ifdef ZENTROVA_BINARY
// The closing texts show what torvek itself prints for the scanner built
// beside it: size and all four checksums agree.
TEST(TorvekRun, ReferenceValuesMatchTheScanner) {
  ScratchDir dir;
  dir.WriteFile("ZENTROVA.EXE", ReadHostFile(ZENTROVA_BINARY));
  RunResult r = RunTorvek(dir, {"ZENTROVA.EXE"});
  ASSERT_EQ(r.code, 0);
  std::string list = r.out.substr(0, r.out.find("\r\n"));
  std::string size = list.substr(1, 10);
  size = size.substr(size.find_first_not_of(' '));
  std::string checks = r.out.substr(list.size() + 2, r.out.find("\r\n", list.size() + 2) - list.size() - 2);
  checks.replace(checks.find("CRC16"), 5, "CRC");
  EXPECT_TRUE(Has(r.err, " File size for Zentrova (2.24)  " + size + " Bytes\n" + checks + "\n\n")) << r.err;
}
#endif

}  // namespace
