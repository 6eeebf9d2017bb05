// SPDX-License-Identifier: MIT
#pragma once
// What the collection's end-to-end tests share: the bytes of a database
// entry to plant in the files they make, shell runs of the built programs
// with their output and exit code, and the lines of a text.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sigdb/database.h"

namespace collection_test {

/// The signature bytes of the database entry name (a failure when none).
inline std::string Signature(std::string_view name) {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i)
    if (detect::SignatureDatabase[i].name == name) {
      const auto& sig = detect::SignatureDatabase[i].signature;
      return std::string(sig.chars, sig.length);
    }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

/// A program body with a COM and EXE virus's signature between pad NOPs on
/// each side.
inline std::string Infected(std::size_t pad = 1000) {
  return std::string(pad, '\x90') + Signature("Syslock Virus") + std::string(pad, '\x90');
}

/// A program body of size NOPs, no signature.
inline std::string Clean(std::size_t size = 2000) { return std::string(size, '\x90'); }

#if defined(COLLECTION_BINARY) && defined(ZENTROVA_BINARY)
/// The built collection program with the built scanner, quoted for sh.
inline const std::string Collection = "'" COLLECTION_BINARY "' --scanner '" ZENTROVA_BINARY "'";
#endif

/// The path with its links resolved, as the collection names items.
inline std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : path;
}

struct ShellRun {
  std::string out;
  int exitCode = -1;
};

/// Where a shell run's standard error goes: the test's own, nowhere, or
/// into out with standard output.
enum class Stderr { Inherited, Dropped, Merged };

/// Runs command under sh with standard input from /dev/null; its standard
/// output (and standard error, when merged) and exit code (-1: no exit).
inline ShellRun RunShell(const std::string& command, Stderr stderrTo = Stderr::Inherited) {
  ShellRun run;
  const char* redirect = stderrTo == Stderr::Dropped ? " 2>/dev/null" : stderrTo == Stderr::Merged ? " 2>&1" : "";
  FILE* pipe = ::popen(("{ " + command + "; } </dev/null" + redirect).c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, got);
  const int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

/// The lines of text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace collection_test
