// SPDX-License-Identifier: MIT
// A run that could not scan everything must never read as clean: the built
// scanner, run as a script runs it, on drives and folders that fail in each
// way a user meets. Each case shows its error on the screen (standard
// output), one line naming the DOS path, the host file and the reason on
// standard error with a closing count, and the exit code a batch run ends
// with: 255 for a run that did not finish what was asked, the find count
// for one that did.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using image_test::Bytes;
using image_test::ImageBuilder;
using platform::testing::ScratchDir;
using scanner::testing::HostRun;
using scanner::testing::HostRunOptions;

const std::string Incomplete = "zentrova: 1 item(s) could not be scanned; the result is incomplete\n";

int ComVirus() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    const auto& e = detect::SignatureDatabase[i];
    std::string name(e.name.View());
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (e.signature.length >= 10 && (detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeCom)
      return i;
  }
  ADD_FAILURE() << "no COM signature";
  return 1;
}

std::string Infected(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(300, '\x90') + std::string(sig.chars, sig.length) + std::string(300, '\x90');
}

std::string Name(int entry) { return std::string(detect::SignatureDatabase[entry].name.View()); }

HostRun Zentrova(const std::vector<std::string>& args, const HostRunOptions& options) {
  return scanner::testing::RunHost(ZENTROVA_BINARY, args, options);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of text that starts with prefix ("" when none does).
std::string LineStarting(const std::string& text, const std::string& prefix) {
  std::size_t at = text.find(prefix);
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return {};
  return text.substr(at, text.find('\n', at) - at);
}

// The report with its rows joined: a screen line longer than 80 columns
// comes out as several rows.
std::string Flat(const std::string& text) {
  std::string out;
  for (char ch : text)
    if (ch != '\n') out += ch;
  return out;
}

HostRunOptions Env(std::vector<std::string> env, std::string cwd = {}) {
  HostRunOptions options;
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  return options;
}

HostRunOptions AsNobody(HostRunOptions options) {
  options.asNobody = true;
  return options;
}

// Images that are no FAT12/FAT16 disk, each made by code.
std::string BrokenImage(const ScratchDir& dir, const std::string& kind) {
  std::string path = dir.HostPath(kind + ".img");
  Bytes bytes;
  if (kind == "garbage") {
    std::uint32_t x = 12345;
    for (int k = 0; k < 50000; ++k) bytes.push_back(static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24));
  } else if (kind == "zero") {
    bytes.assign(1474560, 0);
  } else if (kind == "short") {
    bytes.assign(13, 0xF6);
  } else if (kind == "iso") {
    bytes.assign(64 * 1024, 0);
    const std::string marker =
        "\x01"
        "CD001";
    std::copy(marker.begin(), marker.end(), bytes.begin() + 0x8000);
  }
  image_test::WriteHostFile(path, bytes);
  return path;
}

// One table: how each broken start drive ends a batch run. The screen shows
// the Part's path error, standard error names the image and what is wrong
// with it; outside batch mode the exit code stays 0.
TEST(IncompleteRun, BrokenStartDriveEndsBatchRunWith255) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string image;
    std::string reason;  // what the line must say about it
  };
  ImageBuilder fat32(dir, "fat32.img", "-F -T 70000");
  const Case cases[] = {
      {"random bytes", BrokenImage(dir, "garbage"), "NoBootSector"},
      {"all zero", BrokenImage(dir, "zero"), "FAT12/FAT16 disk image"},
      {"13 bytes", BrokenImage(dir, "short"), "TooSmall"},
      {"ISO", BrokenImage(dir, "iso"), "FAT12/FAT16 disk image"},
      {"FAT32", fat32.Path(), "FAT12/FAT16 disk image"},
      {"missing image", dir.HostPath("missing.img"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool batch : {true, false}) {
      std::vector<std::string> args = {"A:", "/S"};
      if (batch) args.push_back("/B");
      HostRun r = Zentrova(args, Env({"DOS_DRIVES=A=" + c.image}));
      ASSERT_TRUE(r.finished);
      EXPECT_EQ(r.exitCode, batch ? 255 : 0);
      EXPECT_TRUE(Has(r.out, "A: cannot be found or drive not ready.\n")) << r.out;
      const std::string line = LineStarting(r.err, "zentrova: cannot enter start directory A:\\: " + c.image + ": ");
      EXPECT_TRUE(Has(line, c.reason)) << r.err;
      EXPECT_TRUE(Has(r.err, Incomplete)) << r.err;
    }
  }
}

// The other ways a batch run ends unfinished, each one row: the exit code,
// a screen line and the standard-error line.
TEST(IncompleteRun, ExitCodeTable) {
  const int virus = ComVirus();
  ScratchDir c;
  c.WriteFile("PACMAN.COM", Infected(virus));
  ScratchDir many;
  for (int k = 0; k < 60; ++k) many.WriteFile("P" + std::to_string(100 + k) + ".COM", Infected(virus));
  ScratchDir images;
  const std::string garbage = BrokenImage(images, "garbage");
  ImageBuilder good(images, "good.img", "-f 1440");
  good.File("\\GAME.COM", Infected(virus));

  // A folder with a link back up its path: the walk would never end.
  ScratchDir loopy;
  loopy.WriteFile("sub/TOOL.COM", "tool");
  ASSERT_EQ(::symlink("..", loopy.HostPath("sub/up").c_str()), 0);

  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string cwd;
    long fileSizeLimit;
    int exitCode;
    std::string screenLine;
    std::string stderrLine;
  };
  const Case cases[] = {
      {"missing folder",
       {"DOS_DRIVES=C=" + c.HostPath("nosuch")},
       {"C:\\", "/S", "/B"},
       "",
       -1,
       255,
       "C:\\ cannot be found or drive not ready.",
       "zentrova: cannot enter start directory C:\\: " + c.HostPath("nosuch") + ": No such file or directory\n"},
      {"drive that does not exist",
       {"DOS_DRIVES=C=" + c.Path()},
       {"Q:", "/S", "/B"},
       "",
       -1,
       255,
       "Invalid drive number",
       "zentrova: fatal error, the run ended: Invalid drive number\n"},
      {"DOS 2",
       {"DOS_DRIVES=C=" + c.Path(), "DOS_VERSION=2.11"},
       {"/B"},
       "",
       -1,
       255,
       "DOS version must be 3.0 or higher",
       "zentrova: DOS version must be 3.0 or higher: nothing scanned\n"},
      {"DOS 2 outside batch mode",
       {"DOS_DRIVES=C=" + c.Path(), "DOS_VERSION=2.11"},
       {},
       "",
       -1,
       0,
       "DOS version must be 3.0 or higher",
       "zentrova: DOS version must be 3.0 or higher: nothing scanned\n"},
      // The log of 60 finds outgrows what the host lets the program write.
      {"fatal error after finds",
       {"DOS_DRIVES=C=" + many.Path()},
       {"C:\\", "/P", "/B"},
       many.Path(),
       2048,
       255,
       "Error",
       "zentrova: fatal error, the run ended: "},
      {"/A with one broken drive",
       {"DOS_DRIVES=C=" + c.Path() + ";D=" + garbage + ";E=" + good.Path()},
       {"/A", "/B"},
       "",
       -1,
       255,
       "    Error: Cannot enter drive D:\\",
       "zentrova: cannot enter drive D:\\: " + garbage + ": "},
      {"a link back up the path",
       {"DOS_DRIVES=C=" + loopy.Path()},
       {"C:\\", "/S", "/B"},
       "",
       -1,
       255,
       "    Error: Cannot enter directory C:\\SUB\\UP",
       "zentrova: cannot enter directory C:\\SUB\\UP: " + loopy.HostPath("sub/up") +
           ": a symbolic link back to a folder above it: not entered\n"},
      {"/A with one broken drive, outside batch mode",
       {"DOS_DRIVES=C=" + c.Path() + ";D=" + garbage + ";E=" + good.Path()},
       {"/A"},
       "",
       -1,
       0,
       "    Error: Cannot enter drive D:\\",
       "zentrova: cannot enter drive D:\\: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostRunOptions options = Env(k.env, k.cwd);
    options.fileSizeLimit = k.fileSizeLimit;
    HostRun r = Zentrova(k.args, options);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, k.exitCode) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, k.screenLine + "\n")) << r.out;
    EXPECT_TRUE(Has(r.err, k.stderrLine)) << r.err;
    EXPECT_TRUE(Has(r.err, "item(s) could not be scanned; the result is incomplete\n")) << r.err;
  }

  // The scans around the broken drive still ran: both finds are shown.
  HostRun all = Zentrova({"/A", "/B"}, Env({"DOS_DRIVES=C=" + c.Path() + ";D=" + garbage + ";E=" + good.Path()}));
  EXPECT_TRUE(Has(all.out, "PACMAN.COM contains virulent code of " + Name(virus) + "\n")) << all.out;
  EXPECT_TRUE(Has(all.out, "GAME.COM contains virulent code of " + Name(virus) + "\n")) << all.out;

  // A link to a folder elsewhere is entered as the folder it names.
  ScratchDir linking;
  ASSERT_EQ(::symlink(c.Path().c_str(), linking.HostPath("games").c_str()), 0);
  HostRun followed = Zentrova({"C:\\", "/S", "/B"}, Env({"DOS_DRIVES=C=" + linking.Path()}));
  EXPECT_EQ(followed.exitCode, 1) << followed.out << followed.err;
  EXPECT_TRUE(Has(followed.out, "Testing directory C:\\GAMES:")) << followed.out;

  // A run that finished keeps the Part's code: the find count, nothing on
  // standard error.
  HostRun whole = Zentrova({"C:\\", "/S", "/B"}, Env({"DOS_DRIVES=C=" + c.Path()}));
  EXPECT_EQ(whole.exitCode, 1);
  EXPECT_EQ(whole.err, "");
}

// An output that cannot be written (standard output on a full disk, the
// report or the log past the host's file-size limit) is a line on standard
// error naming it and why, and the batch result is incomplete; the report
// keeps only whole lines.
TEST(IncompleteRun, WriteFailuresAreReported) {
  const int virus = ComVirus();
  ScratchDir c;
  c.WriteFile("PACMAN.COM", Infected(virus));
  ScratchDir many;
  for (int k = 0; k < 60; ++k) many.WriteFile("P" + std::to_string(100 + k) + ".COM", Infected(virus));
  ScratchDir captures;
  const std::string report = captures.HostPath("report.json");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string stdoutPath;
    long fileSizeLimit;
    std::string stderrLine;
  };
  const Case cases[] = {
      {"standard output on a full disk",
       {"DOS_DRIVES=C=" + c.Path()},
       {"C:\\", "/B"},
       "/dev/full",
       -1,
       "zentrova: cannot write standard output: No space left on device\n"},
      {"report past the file-size limit",
       {"DOS_DRIVES=C=" + many.Path(), "ZENTROVA_REPORT=" + report},
       {"C:\\", "/B"},
       "",
       2048,
       "zentrova: cannot write " + report + ": File too large\n"},
      {"log past the file-size limit",
       {"DOS_DRIVES=C=" + many.Path()},
       {"C:\\", "/P", "/B"},
       "",
       2048,
       many.HostPath("ZENTROVA.$$$") + ": File too large\n"},  // the new log, written until the run closes it
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostRunOptions options = Env(k.env, many.Path());
    options.fileSizeLimit = k.fileSizeLimit;
    options.stdoutPath = k.stdoutPath;
    HostRun r = Zentrova(k.args, options);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_TRUE(Has(r.err, k.stderrLine)) << r.err;
    EXPECT_TRUE(Has(r.err, "item(s) could not be scanned; the result is incomplete\n")) << r.err;
  }
  const std::string lines = scanner::testing::ReadWholeFile(report);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), '\n') << "the report ends inside a line";
}

// The log is written as a new file and takes the old log's place only when
// the run closes it: a run that fails on the way (or is killed) leaves the
// old log byte for byte, and the new file a killed run left behind is
// replaced by the next run's.
TEST(IncompleteRun, LogIsReplacedOnlyWhenTheRunClosesIt) {
  const int virus = ComVirus();
  ScratchDir many;
  for (int k = 0; k < 60; ++k) many.WriteFile("P" + std::to_string(100 + k) + ".COM", Infected(virus));
  const std::string oldLog = "the log of an earlier run\r\n";
  many.WriteFile("ZENTROVA.LOG", oldLog);

  HostRunOptions limited = Env({"DOS_DRIVES=C=" + many.Path()}, many.Path());
  limited.fileSizeLimit = 2048;
  HostRun failed = Zentrova({"C:\\", "/P", "/B"}, limited);
  EXPECT_EQ(failed.exitCode, 255) << failed.err;
  EXPECT_EQ(many.ReadFile("ZENTROVA.LOG"), oldLog);
  EXPECT_FALSE(many.Exists("ZENTROVA.$$$"));

  many.WriteFile("ZENTROVA.$$$", "half a log of a killed run");
  HostRun whole = Zentrova({"C:\\", "/P", "/B"}, Env({"DOS_DRIVES=C=" + many.Path()}, many.Path()));
  EXPECT_EQ(whole.exitCode, 60) << whole.err;
  const std::string log = many.ReadFile("ZENTROVA.LOG");
  EXPECT_NE(log.find("P100.COM"), std::string::npos) << log;
  EXPECT_EQ(log.find("earlier run"), std::string::npos) << log;
  EXPECT_FALSE(many.Exists("ZENTROVA.$$$"));
}

// A FIFO or a device named as a drive or as the memory dump would block
// the run when opened: refused at start, one line naming it, exit 255.
TEST(IncompleteRun, SpecialFilesRefusedAtStart) {
  ScratchDir dir;
  const std::string fifo = dir.HostPath("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string env;
    std::string line;
  };
  const Case cases[] = {
      {"DOS_MEMORY=" + fifo, "zentrova: DOS_MEMORY: " + fifo + " is a FIFO, not a memory dump file\n"},
      {"DOS_DRIVES=A=" + fifo, "zentrova: DOS_DRIVES: A=" + fifo + " is a FIFO, not a folder or a disk image\n"},
      {"DOS_DRIVES=C=" + dir.Path() + ";D=/dev/zero",
       "zentrova: DOS_DRIVES: D=/dev/zero is a character device, not a folder or a disk image\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    HostRunOptions options = Env({c.env});
    options.timeoutMs = 10000;
    HostRun r = Zentrova({"/M", "/B"}, options);
    ASSERT_TRUE(r.finished) << "blocked on the special file";
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

// While the full screen owns the terminal the lines are kept, and written
// after the terminal is given back (after the last screen), never into the
// middle of the full-screen view.
TEST(IncompleteRun, LinesWaitForTheTerminal) {
  ScratchDir c;
  ScratchDir images;
  const std::string garbage = BrokenImage(images, "garbage");
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) GTEST_SKIP() << "no pseudo-terminal";
  std::string drives = "DOS_DRIVES=C=" + c.Path() + ";D=" + garbage;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(master);
    if (::login_tty(slave) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(ZENTROVA_BINARY), const_cast<char*>("/A"), const_cast<char*>("/B"), nullptr};
    std::string term = "TERM=xterm";
    char* envp[] = {drives.data(), term.data(), nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(slave);
  std::string output;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    char buffer[4096];
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
    }
    // Nothing more to read (or the terminal closed): done once the child is.
    if (ended) break;
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(master);
  ASSERT_TRUE(ended) << output;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::size_t taken = output.find("\x1b[?1049h");
  if (taken == std::string::npos) GTEST_SKIP() << "the terminal was not taken over (no terminal description)";
  const std::size_t givenBack = output.rfind("\x1b[?1049l");
  const std::size_t line = output.find("zentrova: cannot enter drive D:\\: " + garbage);
  ASSERT_NE(line, std::string::npos) << output;
  EXPECT_GT(line, givenBack) << output;
  EXPECT_NE(output.find("zentrova: 1 item(s) could not be scanned; the result is incomplete", line), std::string::npos);
}

// A parameter with a character code page 437 cannot hold would turn into
// "?", a wildcard that matches other files: it is refused.
TEST(IncompleteRun, ParameterWithoutCodePageFormIsRefused) {
  const int virus = ComVirus();
  ScratchDir c;
  c.WriteFile("XY.COM", Infected(virus));
  for (bool batch : {true, false}) {
    std::vector<std::string> args = {"\xE6\x97\xA5\xE6\x9C\xAC.COM"};  // two CJK characters
    if (batch) args.push_back("/B");
    HostRun r = Zentrova(args, Env({"DOS_DRIVES=C=" + c.Path()}, c.Path()));
    EXPECT_EQ(r.exitCode, batch ? 255 : 0);
    EXPECT_TRUE(Has(r.out, "Error\nInvalid character in parameter\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "XY.COM")) << r.out;
    EXPECT_TRUE(Has(r.err, "zentrova: Invalid character in parameter: \xE6\x97\xA5\xE6\x9C\xAC.COM\n")) << r.err;
  }
}

// A mask with an accented letter finds the host file of that name: the
// folder drive upper-cases as the mask does (e-acute -> E-acute).
TEST(IncompleteRun, AccentedMaskFindsItsFile) {
  const int virus = ComVirus();
  ScratchDir c;
  c.WriteFile("caf\xC3\xA9.com", Infected(virus));
  HostRun r = Zentrova({"CAF\xC3\x89.COM", "/B"}, Env({"DOS_DRIVES=C=" + c.Path()}, c.Path()));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(Has(r.out, "CAF\xC3\x89.COM contains virulent code of " + Name(virus) + "\n")) << r.out;
}

// Host files named like DOS devices are read, under generated names, and
// their finds counted.
TEST(IncompleteRun, DeviceNamedFilesAreScanned) {
  const int virus = ComVirus();
  ScratchDir c;
  const std::vector<std::string> hosts = {"nul.com",  "CON.COM",  "aux.com",   "prn.com",
                                          "com1.com", "lpt3.com", "clock$.com"};
  for (const std::string& h : hosts) c.WriteFile(h, Infected(virus));
  HostRun r = Zentrova({"C:\\", "/B"}, Env({"DOS_DRIVES=C=" + c.Path()}));
  EXPECT_EQ(r.exitCode, static_cast<int>(hosts.size())) << r.out;
  for (const char* dosName : {"NUL~1.COM", "CON~1.COM", "AUX~1.COM", "PRN~1.COM", "COM1~1.COM", "LPT3~1.COM"})
    EXPECT_TRUE(Has(r.out, std::string(dosName) + " contains virulent code of ")) << dosName << "\n" << r.out;
  EXPECT_EQ(r.err, "");
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Without a terminal every question and every "Cannot open" line is kept,
// not only the last one, and each exactly once (the summary that wipes the
// row of a last question does not repeat it); the safe answer keeps the
// files.
TEST(IncompleteRun, TranscriptKeepsQuestions) {
  const int virus = ComVirus();
  struct Case {
    const char* what;
    std::vector<std::string> files;  // the infected ones; CLEAN.COM follows when cleanAfter
    bool cleanAfter;
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {"a clean file after the questions", {"A.COM", "B.COM"}, true, {"C:\\", "/D"}, 0},
      {"the question is the last row before the summary", {"C.COM"}, false, {"/D", "/B"}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScratchDir c;
    for (const std::string& name : k.files) c.WriteFile(name, Infected(virus));
    if (k.cleanAfter) c.WriteFile("CLEAN.COM", "clean");
    HostRun r = Zentrova(k.args, Env({"DOS_DRIVES=C=" + c.Path()}, c.Path()));
    EXPECT_EQ(r.exitCode, k.exitCode) << r.out;
    EXPECT_EQ(Occurrences(r.out, "(Y/N)?"), k.files.size()) << r.out;
    for (const std::string& name : k.files) {
      EXPECT_TRUE(Has(r.out, "Delete file " + name + " (Y/N)?\n")) << r.out;
      EXPECT_TRUE(c.Exists(name)) << name;
    }
  }
}

// A file larger than DOS sizes go (2 GiB - 1) is scanned up to there, and
// standard error says so; /F reads only its last 2000 bytes, so the test
// stays quick on a sparse file.
TEST(IncompleteRun, FileOver2GiBIsReported) {
  ScratchDir c;
  const std::string big = c.WriteFile("big.bin", "");
  ASSERT_EQ(::truncate(big.c_str(), 0x80000010LL), 0);
  HostRun r = Zentrova({"C:\\*.BIN", "/F", "/B"}, Env({"DOS_DRIVES=C=" + c.Path()}));
  // Something was left unscanned: a batch run ends with 255, finds or not.
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(Has(r.err, "zentrova: scanned only in part: C:\\BIG.BIN: " + big +
                             ": larger than 2 GiB - 1 bytes: only the first 2147483647 bytes can be read\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, Incomplete)) << r.err;
}

// Permissions as an ordinary user meets them (root ignores the bits): a
// folder that can be listed but not entered, and a file that cannot be
// read, are errors on the screen and on standard error, and the files
// beside them are still scanned.
TEST(IncompleteRun, PermissionCasesAsAnOrdinaryUser) {
  if (!scanner::testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to drop to user 65534";
  const int virus = ComVirus();
  ScratchDir c;
  ::chmod(c.Path().c_str(), 0755);
  c.WriteFile("NOEXEC/INSIDE.COM", Infected(virus));
  c.WriteFile("LOCKED.COM", Infected(virus));
  c.WriteFile("LOCKED2.COM", Infected(virus));
  c.WriteFile("OPEN/FOUND.COM", Infected(virus));
  ::chmod(c.HostPath("OPEN").c_str(), 0755);
  ::chmod(c.HostPath("OPEN/FOUND.COM").c_str(), 0644);
  ::chmod(c.HostPath("NOEXEC").c_str(), 0744);  // others may list it, not enter it
  ::chmod(c.HostPath("LOCKED.COM").c_str(), 0600);
  ::chmod(c.HostPath("LOCKED2.COM").c_str(), 0600);
  HostRun probe = scanner::testing::RunHost("/usr/bin/test", {"-r", c.HostPath("OPEN/FOUND.COM")}, AsNobody({}));
  if (probe.exitCode != 0) GTEST_SKIP() << "user 65534 cannot reach " << c.Path() << " (TMPDIR)";

  HostRun r = Zentrova({"C:\\", "/S", "/B"}, AsNobody(Env({"DOS_DRIVES=C=" + c.Path()})));
  ASSERT_TRUE(r.finished);
  // Something was left unscanned: a batch run ends with 255, finds or not.
  EXPECT_EQ(r.exitCode, 255) << r.out;
  EXPECT_TRUE(Has(r.out, "    Error: Cannot enter directory C:\\NOEXEC\n")) << r.out;
  // Each "Cannot open" row is kept in the report, not only the last one.
  EXPECT_TRUE(Has(r.out, "    Error: Cannot open LOCKED.COM\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "    Error: Cannot open LOCKED2.COM\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "FOUND.COM contains virulent code of ")) << r.out;
  EXPECT_TRUE(
      Has(r.err, "zentrova: cannot enter directory C:\\NOEXEC: " + c.HostPath("NOEXEC") + ": Permission denied\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "zentrova: cannot open C:\\LOCKED.COM: " + c.HostPath("LOCKED.COM") + ": Permission denied\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "zentrova: 3 item(s) could not be scanned; the result is incomplete\n")) << r.err;
  ::chmod(c.HostPath("NOEXEC").c_str(), 0755);

  // An image the user may not read: the reason is the host's.
  ImageBuilder image(c, "locked.img", "-f 1440");
  ::chmod(image.Path().c_str(), 0600);
  HostRun locked = Zentrova({"A:", "/S", "/B"}, AsNobody(Env({"DOS_DRIVES=A=" + image.Path()})));
  EXPECT_EQ(locked.exitCode, 255);
  EXPECT_TRUE(Has(LineStarting(locked.err, "zentrova: cannot enter start directory A:\\: " + image.Path() + ": "),
                  "Permission denied"))
      << locked.err;
}

// Directories whose DOS path leaves no room for the names of their files
// are reported and skipped with their subtree, like a tree too deep; a
// sibling with a shorter path is still searched.
TEST(IncompleteRun, DirectoryPathTooLong) {
  const int virus = ComVirus();
  ScratchDir c;
  std::string path;
  for (int k = 0; k < 26; ++k) path += (path.empty() ? "" : "/") + std::string(8, static_cast<char>('A' + k));
  // 26 levels of "\XXXXXXXX": 234 characters after "C:", 236 in all; one more
  // level passes what a file name inside needs.
  c.WriteFile(path + "/DEEPER/IN.COM", Infected(virus));
  c.WriteFile(path + "/OK.COM", Infected(virus));
  std::string dosPath = "C:";
  for (int k = 0; k < 26; ++k) dosPath += "\\" + std::string(8, static_cast<char>('A' + k));
  HostRun r = Zentrova({"C:\\", "/S", "/B"}, Env({"DOS_DRIVES=C=" + c.Path()}));
  // Something was left unscanned: a batch run ends with 255, finds or not.
  EXPECT_EQ(r.exitCode, 255) << r.out;
  EXPECT_TRUE(Has(Flat(r.out), "    Error: Directory path too long: " + dosPath + "\\DEEPERTesting directory "))
      << r.out;
  EXPECT_TRUE(Has(r.out, "OK.COM contains virulent code of ")) << r.out;
  EXPECT_FALSE(Has(r.out, "IN.COM contains")) << r.out;
  EXPECT_TRUE(Has(r.err, "zentrova: directory path too long, not searched: " + dosPath +
                             "\\DEEPER: " + c.HostPath(path + "/DEEPER") + "\n"))
      << r.err;
}

// A tree deeper than the walk's 40 levels: the directory at the last level
// is scanned, what lies below it is reported and skipped.
TEST(IncompleteRun, TreeTooDeepIsReported) {
  const int virus = ComVirus();
  ScratchDir c;
  std::string path = "D";
  for (int k = 1; k < 41; ++k) path += "/D";
  c.WriteFile(path + "/BELOW.COM", Infected(virus));
  std::string dosPath = "C:";
  for (int k = 1; k < 40; ++k) dosPath += "\\D";
  HostRun r = Zentrova({"C:\\", "/S", "/B"}, Env({"DOS_DRIVES=C=" + c.Path()}));
  // Something was left unscanned: a batch run ends with 255, finds or not.
  EXPECT_EQ(r.exitCode, 255) << r.out;
  EXPECT_TRUE(Has(Flat(r.out), "    Error: Directory tree too deep: " + dosPath + "Testing directory ")) << r.out;
  std::string hostPath = c.Path();
  for (int k = 1; k < 40; ++k) hostPath += "/D";
  EXPECT_TRUE(Has(r.err, "zentrova: directory tree too deep, not searched below " + dosPath + ": " + hostPath + "\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, Incomplete)) << r.err;
}

}  // namespace
