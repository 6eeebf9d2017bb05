// SPDX-License-Identifier: MIT
// What a run of zentrova-collection leaves behind, through the built
// program: nothing when it is killed (its scanners end with it, and the
// next run removes its private folder, but never a live run's), and no
// abort when the system starts no more processes or threads for it (fewer
// scanners, every item still scanned).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/scratch.h"

namespace {

using collection_test::RunShell;
using collection_test::ShellRun;
using platform::testing::ScratchDir;

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::istringstream in(RunShell("ls -A " + Quote(folder)).out);
  for (std::string name; std::getline(in, name);) names.push_back(name);
  return names;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (Alive(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !Alive(pid);
}

const std::string Collection = Quote(COLLECTION_BINARY);

struct LeftCase {
  const char* name;
  bool lockFile;
  bool locked;  // by this test, as a live run holds it
  bool removed;
};

// Folders of earlier runs in TMPDIR: only a dead run's goes.
TEST(CollectionLifetime, TheNextRunRemovesOnlyDeadRunsFolders) {
  ScratchDir dir;
  dir.MakeDir("tmp");
  dir.MakeDir("c/f");
  const std::vector<LeftCase> cases = {
      {"zentrova-collection.dead01", true, false, true},
      {"zentrova-collection.live01", true, true, false},
      {"zentrova-collection.nolock", false, false, false},
      {"other-program.dead01", true, false, false},
  };
  std::vector<int> held;
  for (const LeftCase& c : cases) {
    dir.WriteFile("tmp/" + std::string(c.name) + "/item0.report", "x");
    if (!c.lockFile) continue;
    const std::string lock = dir.WriteFile("tmp/" + std::string(c.name) + "/run.lock", "");
    if (!c.locked) continue;
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  const std::string link = dir.HostPath("tmp/zentrova-collection.link01");
  ASSERT_EQ(::symlink(dir.HostPath("tmp/zentrova-collection.dead01").c_str(), link.c_str()), 0);
  ShellRun r = RunShell("TMPDIR=" + Quote(dir.HostPath("tmp")) + " " + Collection + " --list " +
                        Quote(dir.HostPath("c")) + " 2>/dev/null");
  EXPECT_EQ(r.exitCode, 0);
  for (const LeftCase& c : cases) EXPECT_EQ(dir.Exists("tmp/" + std::string(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(dir.Exists("tmp/zentrova-collection.link01")) << "a link is never followed nor removed";
  for (int fd : held) ::close(fd);
}

// kill -9 of the run: its scanners end with it, and the next run removes
// the private folder it left.
TEST(CollectionLifetime, ScannersDieWithTheRun) {
  ScratchDir dir;
  dir.MakeDir("tmp");
  for (int i = 0; i < 3; ++i) dir.WriteFile("c/f" + std::to_string(i) + "/A.COM", std::string(100, 'a'));
  const std::string pids = dir.HostPath("scanners.pids");
  const std::string scanner =
      dir.WriteFile("slow-scanner", "#!/bin/sh\necho $$ >>" + Quote(pids) + "\nexec sleep 60\n");
  ::chmod(scanner.c_str(), 0755);
  const std::string tmp = dir.HostPath("tmp");
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(COLLECTION_BINARY, COLLECTION_BINARY, "-j", "3", "--scanner", scanner.c_str(), dir.HostPath("c").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<pid_t> started;
  for (int tries = 0; tries < 250 && started.size() < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started.clear();
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 3u) << "the scanners did not start";
  ::kill(run, SIGKILL);
  int status = 0;
  ::waitpid(run, &status, 0);
  for (pid_t pid : started) EXPECT_TRUE(EndsWithin(pid, std::chrono::seconds(5))) << "scanner " << pid << " runs on";
  ASSERT_EQ(Entries(tmp).size(), 1u) << "the killed run's folder";
  ShellRun next =
      RunShell("TMPDIR=" + Quote(tmp) + " " + Collection + " --list " + Quote(dir.HostPath("c")) + " 2>/dev/null");
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_TRUE(Entries(tmp).empty()) << "left: " << (Entries(tmp).empty() ? "" : Entries(tmp)[0]);
}

// As an ordinary user with a process limit (root has none): starts that
// fail are tried again with fewer scanners, and every item is scanned.
TEST(CollectionLifetime, AProcessLimitMeansFewerScannersNotAnAbort) {
  if (std::system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "no setpriv or prlimit";
  ScratchDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  dir.MakeDir("tmp");
  ::chmod(dir.HostPath("tmp").c_str(), 01777);
  for (int i = 0; i < 12; ++i) dir.WriteFile("c/f" + std::to_string(i) + "/A.COM", std::string(2000, '\x90'));
  RunShell("chmod -R a+rX " + Quote(dir.HostPath("c")));
  // A user of its own: the process limit counts every process of the user,
  // and other tests run as 65534 at the same time.
  const std::string as =
      "setpriv --reuid 64999 --regid 64999 --clear-groups prlimit --nproc=4 env TMPDIR=" + Quote(dir.HostPath("tmp")) +
      " DOS_READ_AHEAD_THREADS=0 ";
  ShellRun r = RunShell(as + Collection + " --scanner " + Quote(ZENTROVA_BINARY) + " -j 12 --keep-going --json - " +
                        Quote(dir.HostPath("c")) + " 2>" + Quote(dir.HostPath("err.txt")));
  const std::string err = dir.ReadFile("err.txt");
  EXPECT_EQ(r.exitCode, 0) << err;
  std::size_t lines = 0, clean = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line); ++lines)
    clean += line.find("\"status\":\"clean\"") != std::string::npos;
  EXPECT_EQ(lines, 12u) << r.out << err;
  EXPECT_EQ(clean, 12u) << r.out << err;
  EXPECT_NE(err.find("scanner(s) at a time"), std::string::npos) << "the limit was not met:\n" << err;
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
}

}  // namespace
