// SPDX-License-Identifier: MIT
// What a hostile name, a signal or a hostile archive can do to the built
// programs' outputs: the bytes that reach a terminal (a pseudo-terminal
// keeps every byte), the exact host paths in the machine-readable report,
// the way a run ends on each signal, and the bound on archive reading.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "platform/text/base64.h"
#include "scanner/testing/e2e_support.h"
#include "scanner/testing/hostile_archives.h"
#include "scanner/testing/pty_run.h"
#include "sigdb/database.h"

namespace {

using image_test::Quote;
using image_test::Shell;
using platform::testing::ScratchDir;
using scanner::testing::PtyOptions;
using scanner::testing::PtyResult;
using scanner::testing::RunInPty;

std::string Infected() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    const auto& e = detect::SignatureDatabase[i];
    const std::string name(e.name.View());
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (e.signature.length >= 10 && (detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeCom)
      return std::string(300, '\x90') + std::string(e.signature.chars, e.signature.length) + std::string(300, '\x90');
  }
  ADD_FAILURE() << "no COM signature";
  return {};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : path;
}

// Makes the scratch folder and what the unprivileged user must reach in it
// open to that user.
void OpenToOthers(const std::string& path) { ::chmod(path.c_str(), 0755); }

// ---- names on a terminal ---------------------------------------------------------------

// Each place a host name reaches a terminal, with a name that would set
// the title, recolour the text, clear the screen or break a line: the
// terminal receives the name escaped and none of its controls.
TEST(HostileOutput, NamesReachTheTerminalEscaped) {
  if (!scanner::testing::CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to drop to user 65534";
  ScratchDir d;
  OpenToOthers(d.Path());
  const std::string title = "\x1b]0;PWN\x07", red = "\x1b[31mred", wipe = "\x1b[2Jwipe";
  // A folder drive whose own path holds controls (no ";", which ends an
  // entry of the drive table), with a file and a folder the scanner cannot
  // read.
  const std::string reverse = "drive\x1b[7m";
  const std::string drive = d.HostPath(reverse);
  d.WriteFile(reverse + "/" + title + ".com", Infected());
  d.MakeDir(reverse + "/" + red);
  d.WriteFile(reverse + "/OK.COM", "clean");
  OpenToOthers(drive);
  ::chmod((drive + "/" + title + ".com").c_str(), 0600);
  ::chmod((drive + "/" + red).c_str(), 0700);
  // An archive whose encrypted member is named with controls.
  d.WriteFile("stage/" + title + "zip.com", Infected());
  Shell("cd " + Quote(d.HostPath("stage")) + " && zip -q -P secret ../member.zip " + Quote(title + "zip.com"));
  // Names for the listings: a line break and a title sequence.
  d.WriteFile("names/a\nb.com", "x");
  d.WriteFile("names/" + title + ".com", "x");
  // A collection with an infected item named to clear the screen and a
  // folder whose name holds a line break and a second path.
  d.WriteFile("stage2/BAD.COM", Infected());
  d.MakeDir("coll");
  Shell("cd " + Quote(d.HostPath("stage2")) + " && zip -q " + Quote(d.HostPath("coll/" + wipe + ".zip")) + " BAD.COM");
  d.WriteFile("coll/x\n/c/outside/BAD.COM", Infected());
  const std::string collection = COLLECTION_BINARY;

  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> env;
    bool asNobody;
    std::vector<std::string> shown;  // escaped forms the terminal must receive
  };
  const Case cases[] = {
      {"file that cannot be opened",
       {ZENTROVA_BINARY, "C:\\", "/S", "/B"},
       {"DOS_DRIVES=C=" + drive},
       true,
       {"/drive\\x1B[7m/\\x1B]0;PWN\\x07.com: Permission denied"}},
      {"folder that cannot be entered",
       {ZENTROVA_BINARY, "C:\\", "/S", "/B"},
       {"DOS_DRIVES=C=" + drive},
       true,
       {"/drive\\x1B[7m/\\x1B[31mred: Permission denied"}},
      {"archive member",
       {ZENTROVA_BINARY, "D:\\", "/S", "/B"},
       {"DOS_DRIVES=D=" + d.HostPath("member.zip")},
       false,
       {"member.zip//\\x1B]0;PWN\\x07zip.com: the member is encrypted"}},
      {"zentrova --dir",
       {ZENTROVA_BINARY, "--dir", d.HostPath("names")},
       {},
       false,
       {"  a\\x0Ab.com\r\n", "  \\x1B]0;PWN\\x07.com\r\n"}},
      {"zentrova --dir on an archive",
       {ZENTROVA_BINARY, "--dir", d.HostPath("member.zip")},
       {},
       false,
       {"  \\x1B]0;PWN\\x07zip.com\r\n"}},
      {"torvek --dir",
       {TORVEK_BINARY, "--dir", d.HostPath("names")},
       {},
       false,
       {"  a\\x0Ab.com\r\n", "  \\x1B]0;PWN\\x07.com\r\n"}},
      {"collection summary",
       {collection, "--scanner", ZENTROVA_BINARY, "--keep-going", RealPath(d.HostPath("coll"))},
       {},
       false,
       {"infected " + RealPath(d.HostPath("coll")) + "/\\x1B[2Jwipe.zip (zip)\r\n",
        "infected " + RealPath(d.HostPath("coll")) + "/x\\x0A/c/outside (folder)\r\n"}},
      {"collection --list", {collection, "--list", RealPath(d.HostPath("coll"))}, {}, false, {"/\\x1B[2Jwipe.zip\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyOptions options;
    options.env = c.env;
    options.asNobody = c.asNobody;
    const PtyResult run = RunInPty(c.command, options);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_TRUE(run.finished) << run.bytes;
    for (const std::string& shown : c.shown) EXPECT_TRUE(Has(run.bytes, shown)) << shown << "\n" << run.bytes;
    for (const std::string& control :
         {std::string("\x07"), std::string("\x1b]"), std::string("\x1b[31m"), std::string("\x1b[7m"),
          std::string("\x1b[2Jwipe"), std::string("a\nb"), std::string("x\n/c")})
      EXPECT_FALSE(Has(run.bytes, control)) << run.bytes;
  }
}

// ---- exact bytes in the report -----------------------------------------------------------

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::string Decoded(const nlohmann::json& object, const std::string& key) {
  std::string bytes;
  if (!object.contains(key + "_base64")) return "(no " + key + "_base64)";
  EXPECT_TRUE(text::Base64Decode(object[key + "_base64"].get<std::string>(), bytes));
  return bytes;
}

// Two names that differ only in a byte that is no UTF-8 both show as
// U+FFFD; their exact bytes beside them name the real files, for finds and
// errors alike; a UTF-8 name gets no second key.
TEST(HostileOutput, NamesThatAreNoUtf8KeepTheirBytesInTheReport) {
  ScratchDir d;
  const std::string root = RealPath(d.Path());
  d.WriteFile("x\xff.com", Infected());
  d.WriteFile("x\xfe.com", Infected());
  d.WriteFile("caf\xc3\xa9.com", Infected());
  d.WriteFile("stage/M.COM", "clean");
  Shell("cd " + Quote(d.HostPath("stage")) + " && zip -q -P secret " + Quote(d.HostPath("enc\xe9.zip")) + " M.COM");
  scanner::testing::HostRunOptions options;
  options.env = {"DOS_DRIVES=C=" + root + ";D=" + root + "/enc\xe9.zip", "ZENTROVA_REPORT=" + d.HostPath("report")};
  scanner::testing::HostRun run = scanner::testing::RunHost(ZENTROVA_BINARY, {"C:\\", "/S", "/B"}, options);
  EXPECT_EQ(run.exitCode, 3) << run.err;
  std::set<std::string> finds;
  for (const nlohmann::json& line : JsonLines(d.ReadFile("report"))) {
    if (line["event"] != "find") continue;
    const std::string host = line["host"];
    if (host == root + "/caf\xc3\xa9.com") {
      EXPECT_FALSE(line.contains("host_base64"));
      continue;
    }
    EXPECT_EQ(host, root + "/x\xef\xbf\xbd.com");
    finds.insert(Decoded(line, "host"));
  }
  EXPECT_EQ(finds, (std::set<std::string>{root + "/x\xff.com", root + "/x\xfe.com"}));

  run = scanner::testing::RunHost(ZENTROVA_BINARY, {"D:\\", "/S", "/B"}, options);
  EXPECT_EQ(run.exitCode, 255) << run.err;
  bool errorSeen = false;
  for (const nlohmann::json& line : JsonLines(d.ReadFile("report"))) {
    if (line["event"] != "error") continue;
    errorSeen = true;
    EXPECT_EQ(Decoded(line, "host"), root + "/enc\xe9.zip//M.COM") << line.dump();
  }
  EXPECT_TRUE(errorSeen);
}

// ---- signals -------------------------------------------------------------------------------

std::string LastLine(const std::string& text) {
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// A batch run whose standard output nobody reads (a pipe that filled up)
// ends on SIGTERM, SIGHUP and SIGQUIT as on Ctrl-C: exit code 255, a line
// naming the signal, the report closed as unfinished.
TEST(Signals, EndingSignalsEndABatchRunAsCtrlCDoes) {
  ScratchDir d;
  for (int k = 0; k < 3000; ++k) d.WriteFile("C/F" + std::to_string(k) + ".COM", Infected());
  struct Case {
    int number;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}, Case{SIGQUIT, "SIGQUIT"}}) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string report = d.HostPath("report"), err = d.HostPath("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(e, STDERR_FILENO);
      ::dup2(in, STDIN_FILENO);
      ::setenv("DOS_DRIVES", ("C=" + d.HostPath("C")).c_str(), 1);
      ::setenv("ZENTROVA_REPORT", report.c_str(), 1);
      ::execl(ZENTROVA_BINARY, ZENTROVA_BINARY, "C:\\", "/B", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The run blocks once the pipe is full: its report stops growing.
    std::size_t size = 0;
    for (int k = 0; k < 200; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      struct stat st {};
      const std::size_t now = ::stat(report.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
      if (now > 0 && now == size) break;
      size = now;
    }
    ::kill(child, c.number);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_TRUE(
        Has(d.ReadFile("stderr"), std::string("zentrova: interrupted by ") + c.name + "; the result is incomplete\n"))
        << d.ReadFile("stderr");
    const nlohmann::json summary = nlohmann::json::parse(LastLine(d.ReadFile("report")));
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["finished"], false);
  }
}

// The full screen waiting at the delete question: an ending signal ends
// the run (255, the line after the terminal is given back, the report
// unfinished), any other fatal signal ends the program by that signal;
// either way the terminal's modes are as before and the alternate screen
// is left. On an archive drive the supervisor passes SIGTERM on.
TEST(Signals, TheFullScreenGivesTheTerminalBackOnEverySignal) {
  ScratchDir d;
  d.WriteFile("C/A.COM", Infected());
  d.WriteFile("stage/A.COM", Infected());
  Shell("cd " + Quote(d.HostPath("stage")) + " && zip -q " + Quote(d.HostPath("a.zip")) + " A.COM");
  struct Case {
    const char* name;
    int number;
    std::string drive;
    int exitCode;  // -1: ended by the signal
  };
  const std::string folder = "C=" + d.HostPath("C"), archive = "C=" + d.HostPath("a.zip");
  const Case cases[] = {
      {"SIGTERM", SIGTERM, folder, 255},  {"SIGHUP", SIGHUP, folder, 255},  {"SIGQUIT", SIGQUIT, folder, 255},
      {"SIGTERM", SIGTERM, archive, 255}, {"SIGUSR1", SIGUSR1, folder, -1}, {"SIGALRM", SIGALRM, folder, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on " + c.drive);
    PtyOptions options;
    options.env = {"DOS_DRIVES=" + c.drive, "ZENTROVA_REPORT=" + d.HostPath("report")};
    options.terminalInput = true;
    options.trigger = "(Y/N)";
    options.signalNumber = c.number;
    const PtyResult run = RunInPty({ZENTROVA_BINARY, "C:\\", "/D"}, options);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_TRUE(run.finished) << run.bytes;
    const std::size_t taken = run.bytes.find("\x1b[?1049h");
    if (taken == std::string::npos) GTEST_SKIP() << "the terminal was not taken over (no terminal description)";
    ASSERT_TRUE(Has(run.bytes, "(Y/N)")) << run.bytes;
    EXPECT_TRUE(run.modesKept);
    EXPECT_GT(run.bytes.rfind("\x1b[?1049l"), taken) << "the alternate screen was not left";
    if (c.exitCode < 0) {
      ASSERT_TRUE(WIFSIGNALED(run.status));
      EXPECT_EQ(WTERMSIG(run.status), c.number);
      continue;
    }
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), c.exitCode);
    const std::size_t line = run.bytes.find(std::string("zentrova: interrupted by ") + c.name);
    EXPECT_NE(line, std::string::npos) << run.bytes;
    EXPECT_GT(line, run.bytes.rfind("\x1b[?1049l"));
    const nlohmann::json summary = nlohmann::json::parse(LastLine(d.ReadFile("report")));
    EXPECT_EQ(summary["finished"], false);
  }
}

// A file-size limit (ulimit -f) no longer kills the scanner with SIGXFSZ:
// the log write past it fails, which ends the run with a line naming the
// log file being written (the new log, renamed over the old one only when
// the run closes it) and why, exit code 255.
TEST(Signals, AFileSizeLimitIsAWriteError) {
  ScratchDir d;
  for (int k = 0; k < 100; ++k) d.WriteFile("C/F" + std::to_string(k) + ".COM", Infected());
  const std::string command = "bash -c " + Quote("ulimit -f 1; exec '" ZENTROVA_BINARY "' 'C:\\' /P /B") +
                              " >/dev/null 2>" + Quote(d.HostPath("stderr")) + " </dev/null";
  const int status = std::system(("DOS_DRIVES=" + Quote("C=" + d.HostPath("C")) + " " + command).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const std::string err = d.ReadFile("stderr");
  EXPECT_TRUE(Has(err, "Disk write error: " + d.HostPath("C") + "/ZENTROVA.$$$: File too large\n")) << err;
}

// ---- the supervisor ------------------------------------------------------------------------

// The continuation loop, plain and compressed, stays within the archive
// budget (the peak resident size), and the library's own fatal exit (its
// allocation fails at the limit) is no find count: exit code 255 and a line
// naming the archive, at any budget.
TEST(Supervisor, AHostileArchiveStaysWithinItsBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory takes no memory limit";
#endif
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time";
  ScratchDir d;
  const std::string loop = scanner::testing::ContinuationLoopImage(d);
  Shell("compress -c " + Quote(loop) + " >" + Quote(loop + ".Z"));
  struct Case {
    std::string drive;
    int budgetMiB;
  };
  const Case cases[] = {{loop, 128}, {loop + ".Z", 128}, {loop, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive + " under " + std::to_string(c.budgetMiB) + " MiB");
    const std::string err = d.HostPath("stderr"), peak = d.HostPath("peak");
    const std::string command =
        "DOS_DRIVES=" + Quote("D=" + c.drive) + " ZENTROVA_ARCHIVE_MEMORY=" + std::to_string(c.budgetMiB) +
        "M /usr/bin/time -f %M -o " + Quote(peak) + " '" ZENTROVA_BINARY "' 'D:\\*.*' /S /E /B >/dev/null 2>" +
        Quote(err) + " </dev/null; echo $?";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char status[16] = {};
    ASSERT_NE(std::fgets(status, sizeof status, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_EQ(std::atoi(status), 255) << d.ReadFile("stderr");
    EXPECT_TRUE(Has(d.ReadFile("stderr"), "zentrova: the archive cannot be read: it needs more than " +
                                              std::to_string(c.budgetMiB) + " MiB: " + c.drive + "\n"))
        << d.ReadFile("stderr");
    const std::string peakText = d.ReadFile("peak");
    const long peakKiB = std::atol(peakText.substr(peakText.find_last_of('\n', peakText.size() - 2) + 1).c_str());
    EXPECT_GT(peakKiB, 0) << peakText;
    EXPECT_LT(peakKiB, c.budgetMiB * 1024L) << peakText;
  }
}

// --dir on a hostile archive reads it under the same bounds as a scan, in
// both programs, whatever the drive table holds: exit code 255 and the
// line naming the archive, never a listing that reads as whole.
TEST(Supervisor, DirOnAHostileArchiveStaysWithinItsBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory takes no memory limit";
#endif
  ScratchDir d;
  const std::string loop = scanner::testing::ContinuationLoopImage(d);
  for (const char* program : {ZENTROVA_BINARY, TORVEK_BINARY}) {
    SCOPED_TRACE(program);
    scanner::testing::HostRunOptions options;
    options.env = {"ZENTROVA_ARCHIVE_MEMORY=64M"};
    const auto r = scanner::testing::RunHost(program, {"--dir", loop}, options);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    std::string expected = name;
    expected += ": the archive cannot be read: it needs more than 64 MiB: ";
    expected += loop;
    expected += "\n";
    EXPECT_TRUE(Has(r.err, expected)) << r.err;
  }
}

}  // namespace
