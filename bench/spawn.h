// SPDX-License-Identifier: MIT
#pragma once
// What the benchmarks that run programs share: one run of a program in a
// child process, timed by the wall clock, with its peak resident memory
// and exit code.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Measure {
  double seconds = 1e9;  ///< none yet: slower than any run, so a first run is the best
  long peakKilobytes = 0;
  int exitCode = -1;  ///< -1 when the program did not end normally
};

/// Runs argv (argv[0] looked up in PATH) with stdin from /dev/null, stdout
/// to outPath, stderr to errPath (nullptr: this process's stderr) and the
/// environment extended by env ("NAME=value"; "" adds nothing). A program
/// that cannot be started or redirected ends with exit code 127.
inline Measure Spawn(const std::vector<std::string>& argv, const std::string& env, const std::string& outPath,
                     const char* errPath = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);  // else the child's freopen writes this report's buffered lines into its output
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
    FILE* out = std::freopen(outPath.c_str(), "w", stdout);
    FILE* in = std::freopen("/dev/null", "r", stdin);
    FILE* err = errPath ? std::freopen(errPath, "w", stderr) : stderr;
    if (!out || !in || !err) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKilobytes = usage.ru_maxrss;
  m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

}  // namespace bench
