// SPDX-License-Identifier: MIT
// Data safety of the built scanner, end to end: /D deletes only the file it
// scanned, a scan leaves files it cannot read as they were, the log never
// writes through a hard link, and closed standard handles never end up as
// the log file. The delete question needs a terminal: the program runs in
// an 80x25 pseudo-terminal and the test answers it as a user would, doing
// what another process might do while the question waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/host_state.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using image_test::Quote;
using platform::testing::HostState;
using platform::testing::ScratchDir;
using platform::testing::StateOf;

std::string Signature(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(sig.chars, sig.length);
}

// A COM virus no strain rule touches.
int ComVirus() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    std::string name(detect::SignatureDatabase[i].name.View());
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (detect::SignatureDatabase[i].signature.length < 10) continue;
    if ((detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeCom) return i;
  }
  return 0;
}

std::string Infected() { return std::string(200, '\x90') + Signature(ComVirus()) + std::string(200, '\x90'); }

struct TerminalRun {
  std::string output;  ///< everything the program wrote to the terminal
  int prompts = 0;     ///< delete questions answered
  int exitCode = -1;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// True while the program's main thread waits for the terminal: poll(2) on
// one descriptor with a time-out, as the full screen waits for a key (the
// Esc check between files polls without one). x86-64 numbers poll 7.
bool WaitsForKey(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fds, nfds, timeout;
  if (!(in >> number >> fds >> nfds >> timeout)) return false;
  return number == "7" && nfds == "0x1" && timeout != "0x0";
}

// Runs zentrova in an 80x25 pseudo-terminal with the drive table drives
// and the host folder cwd. Whenever it waits with a delete question on the
// screen that is not answered yet, beforeAnswer(k) runs and answers[k] is
// typed; the error box gets Esc and a pause a blank. 30 s at most.
TerminalRun RunInTerminal(const std::string& drives, const std::string& cwd, const std::vector<std::string>& params,
                          const std::string& answers, const std::function<void(int)>& beforeAnswer = {}) {
  TerminalRun run;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) return run;
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::setenv("TERM", "xterm", 1);
    ::setenv("DOS_DRIVES", drives.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZENTROVA_BINARY));
    for (const std::string& p : params) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(nullptr);
    ::execv(ZENTROVA_BINARY, argv.data());
    ::_exit(121);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto lastOutput = Clock::now();
  bool typedSinceOutput = false;
  std::size_t errorBoxesClosed = 0;
  std::size_t pausesPassed = 0;
  int status = 0;
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        run.output.append(buffer, static_cast<std::size_t>(n));
        lastOutput = Clock::now();
        typedSinceOutput = false;
      }
    }
    if (::waitpid(child, &status, WNOHANG) == child) {
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // A key goes to a wait as soon as its text is on the screen: the screen
    // is drawn when the program starts to wait for the key, so the text
    // means the wait. A pause whose text was already on the screen (drawn
    // again, nothing new to send) is seen in the program itself: waiting
    // for the terminal, nothing typed since, and quiet for longer than the
    // wait's own time-out (after which a screen not drawn yet would be).
    const auto quiet = Clock::now() - lastOutput;
    std::string key;
    if (Count(run.output, "Continue with ESC") > errorBoxesClosed) {
      key = "\x1b";  // the error box waits for Esc
      ++errorBoxesClosed;
    } else if (static_cast<int>(Count(run.output, "(Y/N)?")) > run.prompts &&
               run.prompts < static_cast<int>(answers.size())) {
      if (beforeAnswer) beforeAnswer(run.prompts);
      key = answers.substr(static_cast<std::size_t>(run.prompts), 1);
      ++run.prompts;
    } else if (Count(run.output, "Press any key") > pausesPassed ||
               (!typedSinceOutput && quiet > std::chrono::milliseconds(300) && WaitsForKey(child))) {
      key = " ";
      ++pausesPassed;
    } else {
      continue;
    }
    ssize_t ignored = ::write(master, key.data(), key.size());
    (void)ignored;
    typedSinceOutput = true;
    lastOutput = Clock::now();
  }
  if (run.exitCode < 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(master);
  return run;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The delete question through a real terminal. Each row sets up drive C:
// (or an image), answers the questions (doing what another process might
// do while one waits), and lists which host files exist afterwards.
TEST(SafetyEndToEnd, DeleteRemovesOnlyTheScannedFile) {
  ASSERT_NE(ComVirus(), 0);
  struct Row {
    const char* what;
    std::vector<std::string> files;  // infected files on C:, host names
    std::vector<std::string> params;
    std::string answers;
    std::function<void(int, ScratchDir& c, ScratchDir& outside)> meanwhile;
    std::vector<std::pair<std::string, bool>> afterwards;                 // C: host path or "outside/..." -> exists
    const char* message;                                                  // a text the run must show; null for none
    std::function<void(ScratchDir& c, ScratchDir& outside)> before = {};  // before the run starts
  } rows[] = {
      {"look-alike long names answered y, n, y",
       {"virus_1long.com", "virus_2long.com", "virus_3long.com"},
       {"C:\\", "/D"},
       "yny",
       {},
       {{"virus_1long.com", false}, {"virus_2long.com", true}, {"virus_3long.com", false}},
       "VIRUS_~3.COM has been deleted"},
      {"the name re-created while the question waits",
       {"virus_1long.com"},
       {"C:\\", "/D"},
       "y",
       [](int, ScratchDir& c, ScratchDir&) {
         ::unlink(c.HostPath("virus_1long.com").c_str());
         c.WriteFile("virus_1long.com", "a new file of the same name");
       },
       {{"virus_1long.com", true}},
       "File access denied"},
      {"a file named like the short name made while the question waits",
       {"virus_1long.com"},
       {"C:\\", "/D"},
       "y",
       [](int, ScratchDir& c, ScratchDir&) { c.WriteFile("VIRUS_~1.COM", "another file"); },
       {{"virus_1long.com", false}, {"VIRUS_~1.COM", true}},
       "VIRUS_~1.COM has been deleted"},
      {"the folder swapped for a link while the question waits",
       {"sub/virus.com"},
       {"C:\\", "/S", "/D"},
       "y",
       [](int, ScratchDir& c, ScratchDir& outside) {
         ::rename(c.HostPath("sub").c_str(), c.HostPath("moved").c_str());
         outside.WriteFile("sub/virus.com", "outside the drive");
         ASSERT_EQ(::symlink(outside.HostPath("sub").c_str(), c.HostPath("sub").c_str()), 0);
       },
       {{"moved/virus.com", true}, {"outside/sub/virus.com", true}},
       "Path not found"},
      {"a folder that is a link out of the drive: scanned, nothing in it deleted",
       {"tool.com"},
       {"C:\\", "/S", "/D"},
       "y",
       {},
       {{"outside/sub/virus.com", true}, {"tool.com", true}},
       "Path not found",
       [](ScratchDir& c, ScratchDir& outside) {
         outside.WriteFile("sub/virus.com", Infected());
         ASSERT_EQ(::symlink(outside.HostPath("sub").c_str(), c.HostPath("sub").c_str()), 0);
       }},
      {"a read-only file", {"readonly.com"}, {"C:\\", "/D"}, "y", {}, {{"readonly.com", true}}, "File access denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir c, outside;
    for (const std::string& f : row.files) c.WriteFile(f, Infected());
    if (row.before) row.before(c, outside);
    if (row.files[0] == "readonly.com") {
      ASSERT_EQ(::chmod(c.HostPath("readonly.com").c_str(), 0444), 0);
    }
    std::function<void(int)> meanwhile;
    if (row.meanwhile) meanwhile = [&](int k) { row.meanwhile(k, c, outside); };
    TerminalRun run = RunInTerminal("C=" + c.Path(), c.Path(), row.params, row.answers, meanwhile);
    EXPECT_GE(run.exitCode, 0) << "the program did not end";
    EXPECT_EQ(run.prompts, static_cast<int>(row.answers.size())) << run.output;
    for (const auto& [path, exists] : row.afterwards) {
      std::string host = path.rfind("outside/", 0) == 0 ? outside.HostPath(path.substr(8)) : c.HostPath(path);
      EXPECT_EQ(Exists(host), exists) << path;
    }
    if (row.message) {
      EXPECT_NE(run.output.find(row.message), std::string::npos) << row.message << "\n" << run.output;
    }
  }
}

// "y" on a disk image: the run ends with the write-protection error and the
// image keeps every byte.
TEST(SafetyEndToEnd, DeleteOnAnImageChangesNothing) {
  ASSERT_NE(ComVirus(), 0);
  ScratchDir dir;
  image_test::ImageBuilder image(dir, "a.img", "-f 1440");
  image.File("\\LONGNAME.COM", Infected());
  const image_test::Bytes before = image.Read();
  TerminalRun run = RunInTerminal("A=" + image.Path(), dir.Path(), {"A:\\", "/D"}, "y");
  EXPECT_EQ(run.prompts, 1) << run.output;
  EXPECT_NE(run.output.find("Disk is write-protected"), std::string::npos) << run.output;
  EXPECT_EQ(image.Read(), before);
}

// A scan as an ordinary user leaves every file as it was: files the user
// owns but cannot read (their attributes cannot be read either) are
// reported "Cannot open" and not touched, nor is a file outside the drive
// that a link leads to. As root the scan runs as user 65534 (setpriv);
// as an ordinary user it runs as that user.
TEST(SafetyEndToEnd, ScanAsAnOrdinaryUserChangesNoFile) {
  const bool root = ::geteuid() == 0;
  if (root && std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot run as user 65534 with setpriv";
  ScratchDir c, outside;
  ASSERT_EQ(::chmod(c.Path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(outside.Path().c_str(), 0777), 0);
  struct Row {
    const char* name;
    unsigned mode;
    const char* xattr;
  } rows[] = {
      {"hidsys.com", 0200, "0x06"},
      {"sealed.com", 0000, nullptr},
      {"readonly.com", 0400, "0x21"},
      {"shared.com", 0666, nullptr},
  };
  std::vector<std::string> paths;
  for (const Row& row : rows) {
    std::string path = c.WriteFile(row.name, "plain contents");
    if (row.xattr) ::setxattr(path.c_str(), "user.DOSATTRIB", row.xattr, std::strlen(row.xattr), 0);
    paths.push_back(path);
  }
  std::string target = outside.WriteFile("target.com", "outside the drive");
  ::setxattr(target.c_str(), "user.DOSATTRIB", "0x06", 4, 0);
  paths.push_back(target);
  ASSERT_EQ(::symlink(target.c_str(), c.HostPath("link.com").c_str()), 0);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (root) {
      ASSERT_EQ(::chown(paths[k].c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(paths[k].c_str(), k < std::size(rows) ? rows[k].mode : 0200), 0);
  }
  std::vector<HostState> before;
  for (const std::string& p : paths) before.push_back(StateOf(p));

  std::string command = std::string(root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                        "env DOS_DRIVES=" + Quote("C=" + c.Path()) + " " + Quote(ZENTROVA_BINARY) + " 'C:\\' /B";
  scanner::testing::ProgramRun r = scanner::testing::RunProgramLines("cd " + Quote(c.Path()) + " && " + command);
  // The unreadable files are reported, so the batch run is incomplete.
  EXPECT_EQ(r.exitCode, 255);
  std::string report;
  for (const std::string& line : r.lines) report += line + "\n";
  EXPECT_NE(report.find("     5 file(s) tested"), std::string::npos) << report;
  for (std::size_t k = 0; k < paths.size(); ++k) EXPECT_EQ(StateOf(paths[k]), before[k]) << paths[k];
}

// /P over a ZENTROVA.LOG that is a hard link to a file outside the drive:
// that file keeps its contents, the log is a file of its own.
TEST(SafetyEndToEnd, LogFileNeverWritesThroughAHardLink) {
  ScratchDir c, outside;
  std::string precious = outside.WriteFile("precious.txt", "precious contents");
  ASSERT_EQ(::link(precious.c_str(), c.HostPath("ZENTROVA.LOG").c_str()), 0);
  scanner::testing::ProgramRun r = scanner::testing::RunProgramLines(
      "cd " + Quote(c.Path()) + " && DOS_DRIVES=" + Quote("C=" + c.Path()) + " " + Quote(ZENTROVA_BINARY) + " /B /P");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(outside.ReadFile("precious.txt"), "precious contents");
  EXPECT_EQ(c.ReadFile("ZENTROVA.LOG"), "No virus found\r\n");
}

// Started with standard input, output and error closed, the program's own
// files never get those descriptors: the log holds only its own line.
TEST(SafetyEndToEnd, ClosedStandardHandlesNeverBecomeTheLog) {
  ScratchDir c;
  c.WriteFile("CLEAN.COM", std::string(100, '\x90'));
  scanner::testing::ProgramRun r =
      scanner::testing::RunProgramLines("cd " + Quote(c.Path()) + " && (exec env DOS_DRIVES=" + Quote("C=" + c.Path()) +
                                        " " + Quote(ZENTROVA_BINARY) + " /B /P <&- >&- 2>&-)");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(c.ReadFile("ZENTROVA.LOG"), "No virus found\r\n");
}

}  // namespace
