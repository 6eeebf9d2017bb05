// SPDX-License-Identifier: MIT
#pragma once
// Test support: runs a built program from the shell as a script would, with
// no terminal (standard input from /dev/null), and collects its report.

#include <cstdio>
#include <string>
#include <vector>

namespace scanner::testing {

struct ProgramRun {
  std::vector<std::string> lines;  ///< standard output and standard error, line by line
  int exitCode = -1;
};

/// Runs command (a shell command line) and returns its lines and exit code.
inline ProgramRun RunProgramLines(std::string command) {
  command += " </dev/null 2>&1; echo \"exit=$?\"";
  ProgramRun result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (line.rfind("exit=", 0) == 0) result.exitCode = std::stoi(line.substr(5));
    else result.lines.push_back(line);
    line.clear();
  }
  pclose(pipe);
  return result;
}

}  // namespace scanner::testing

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/scratch.h"

extern char** environ;

namespace scanner::testing {

/// How RunHost starts a program.
struct HostRunOptions {
  std::vector<std::string> env;  ///< "NAME=value", replacing any DOS_*, LC_* and LANG of the test
  std::string cwd;               ///< the program's host current folder (empty: the test's)
  bool asNobody = false;         ///< through setpriv as user and group 65534 (CanRunAsNobody)
  long fileSizeLimit = -1;       ///< RLIMIT_FSIZE in bytes; writes past it fail (SIGXFSZ ignored)
  bool closeStderr = false;      ///< start the program with standard error closed
  std::string stdoutPath;        ///< standard output to this file (/dev/full) instead of a capture
  int timeoutMs = 60000;         ///< the program is killed after this; finished is then false
};

/// Standard output and standard error apart, and how the program ended.
struct HostRun {
  bool finished = false;
  int exitCode = -1;
  std::string out;
  std::string err;
};

/// True when the tests may drop to an unprivileged user: running as root
/// with setpriv at hand. Permission bits mean nothing to root itself.
inline bool CanRunAsNobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Runs binary with args, standard input /dev/null, standard output and
/// standard error into files of their own.
inline HostRun RunHost(const std::string& binary, const std::vector<std::string>& args,
                       const HostRunOptions& options = {}) {
  platform::testing::ScratchDir captures;
  ::chmod(captures.Path().c_str(), 0777);  // the unprivileged user writes its captures here
  const std::string outFile = captures.HostPath("stdout"), errFile = captures.HostPath("stderr");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("DOS_", 0) == 0 || entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0) continue;
    envStore.push_back(entry);
  }
  envStore.push_back("LC_ALL=C.UTF-8");
  for (const std::string& e : options.env) envStore.push_back(e);
  std::vector<std::string> argStore;
  if (options.asNobody) argStore = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  argStore.push_back(binary);
  for (const std::string& a : args) argStore.push_back(a);
  std::vector<char*> envp, argv;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    const std::string& outPath = options.stdoutPath.empty() ? outFile : options.stdoutPath;
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    if (options.closeStderr) ::close(2);
    if (options.fileSizeLimit >= 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  HostRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.finished = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.exitCode = run.finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadWholeFile(outFile);
  run.err = ReadWholeFile(errFile);
  return run;
}

}  // namespace scanner::testing
