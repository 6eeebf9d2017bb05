// SPDX-License-Identifier: MIT
#pragma once
// Test support: runs a built program with its standard output and standard
// error on a pseudo-terminal, and keeps every byte the terminal received, so
// a test sees exactly what a user's terminal would be sent (escape
// sequences included). Standard input is /dev/null unless asked, so a
// scanner runs in its line mode and writes plain lines.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace scanner::testing {

struct PtyOptions {
  std::vector<std::string> env;  ///< "NAME=value" added to (or replacing) the test's environment
  bool asNobody = false;         ///< through setpriv as user and group 65534
  bool terminalInput = false;    ///< standard input on the terminal too (the full screen)
  std::string trigger;           ///< when this shows in the output ...
  int signalNumber = 0;          ///< ... this signal is sent to the program (0: none)
  int timeoutMs = 30000;
};

struct PtyResult {
  bool started = false;  ///< false: no pseudo-terminal could be had
  bool finished = false;
  int status = 0;          ///< as waitpid gives it
  std::string bytes;       ///< everything the terminal received
  bool modesKept = false;  ///< the terminal's modes after the run are those before it
};

inline bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

inline PtyResult RunInPty(const std::vector<std::string>& command, const PtyOptions& options = {}) {
  PtyResult result;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return result;
  termios before{};
  ::tcgetattr(slave, &before);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = entry.rfind("DOS_", 0) == 0 || entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0 ||
                    entry.rfind("TERM=", 0) == 0 || entry.rfind("ZENTROVA_", 0) == 0;
    for (const std::string& wanted : options.env)
      replaced = replaced || entry.compare(0, wanted.find('=') + 1, wanted, 0, wanted.find('=') + 1) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.push_back("LC_ALL=C.UTF-8");
  envStore.push_back("TERM=xterm");
  for (const std::string& e : options.env) envStore.push_back(e);
  std::vector<std::string> argStore;
  if (options.asNobody) argStore = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : command) argStore.push_back(a);
  std::vector<char*> envp, argv;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::close(master);
    if (::login_tty(slave) != 0) ::_exit(126);
    if (!options.terminalInput) {
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  result.started = true;
  bool sent = false;
  auto lastOutput = std::chrono::steady_clock::now();
  const auto deadline = lastOutput + std::chrono::milliseconds(options.timeoutMs);
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        result.bytes.append(buffer, static_cast<std::size_t>(n));
        lastOutput = std::chrono::steady_clock::now();
        continue;
      }
    }
    if (ended) break;
    // The signal once the trigger showed and the program has gone quiet
    // (waiting for a key, or blocked).
    if (!sent && options.signalNumber != 0 && result.bytes.find(options.trigger) != std::string::npos &&
        std::chrono::steady_clock::now() - lastOutput > std::chrono::milliseconds(300)) {
      sent = true;
      ::kill(child, options.signalNumber);
    }
    ended = ::waitpid(child, &result.status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &result.status, 0);
  }
  result.finished = ended;
  termios after{};
  result.modesKept = ::tcgetattr(master, &after) == 0 && SameModes(before, after);
  ::close(master);
  return result;
}

}  // namespace scanner::testing
