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
    if (line.rfind("exit=", 0) == 0)
      result.exitCode = std::stoi(line.substr(5));
    else
      result.lines.push_back(line);
    line.clear();
  }
  pclose(pipe);
  return result;
}

}  // namespace scanner::testing
