// SPDX-License-Identifier: MIT
#include "platform/runtime/runtime.h"

#include <atomic>
#include <string>

#include "platform/runtime/exit_chain.h"
#include "platform/text/cp437.h"

namespace rt {
namespace {

int exitCode = 0;
int errorCode = 0;
std::uint8_t fileMode = 2;
std::atomic<bool> breakRequested{false};
std::atomic<int> breakSignal{0};

// The command tail as DOS keeps it, and the same for the host's UTF-8 tail
// (blanks are the same bytes in both, so parameter k is the same piece of
// each). Parameters are found in a tail when asked, so there is no limit on
// their number.
struct SplitTail {
  std::string text;
  int count = 0;

  static bool IsBlank(char c) { return c == ' ' || c == '\t'; }
  // The parameter that starts at or after from: its start and length;
  // false when none is left.
  bool Next(std::size_t& from, std::size_t& start, std::size_t& length) const {
    std::size_t k = from;
    while (k < text.size() && IsBlank(text[k])) ++k;
    if (k >= text.size()) return false;
    start = k;
    while (k < text.size() && !IsBlank(text[k])) ++k;
    length = k - start;
    from = k;
    return true;
  }
  void Split() {
    count = 0;
    std::size_t from = 0, start = 0, length = 0;
    while (Next(from, start, length)) ++count;
  }
  std::string_view Piece(int index) const {
    std::size_t from = 0, start = 0, length = 0;
    for (int k = 0; k <= index; ++k) Next(from, start, length);
    return std::string_view(text).substr(start, length);
  }
};
SplitTail commandTail;
SplitTail hostTail;
int paramCount = 0;
Text programPath;

void SetCommandLine(int argc, const char* const* argv) {
  hostTail.text.clear();
  for (int k = 1; k < argc; ++k) {
    if (k > 1) hostTail.text.push_back(' ');
    hostTail.text.append(argv[k]);
  }
  cp437::FromUtf8(hostTail.text, commandTail.text);
  commandTail.Split();
  hostTail.Split();
  paramCount = commandTail.count;
}

void RunExitChain() {
  while (ExitProc proc = exit_chain::Pop()) {
    try {
      proc();
    } catch (const HaltSignal&) {
      // A halt inside an exit procedure: the chain goes on with the rest.
    }
  }
}

}  // namespace

int ExitCode() { return exitCode; }
void SetExitCode(int code) { exitCode = code; }
int ErrorCode() { return errorCode; }

void Halt(int code) {
  exitCode = code;
  errorCode = 0;
  throw HaltSignal{code};
}

void RunError(RunErrorCode code) {
  exitCode = static_cast<int>(code);
  errorCode = exitCode;
  throw HaltSignal{exitCode};
}

int Run(void (*body)(), int argc, const char* const* argv) {
  exit_chain::Clear();
  exitCode = 0;
  errorCode = 0;
  fileMode = 2;
  breakRequested = false;
  breakSignal = 0;
  SetCommandLine(argc, argv);
  try {
    body();
  } catch (const HaltSignal&) {
  }
  RunExitChain();
  return exitCode;
}

void SetProgramPath(std::string_view dosPath) { programPath.Assign(dosPath); }

int ParamCount() { return paramCount; }

Text ParamStr(int index) {
  if (index == 0) return programPath;
  if (index < 1 || index > paramCount) return Text{};
  return Text{commandTail.Piece(index - 1)};
}

std::string_view HostParamStr(int index) {
  if (index < 1 || index > paramCount || index > hostTail.count) return {};
  return hostTail.Piece(index - 1);
}

bool ParamIsCodePage437(int index) {
  std::string converted;
  return cp437::FromUtf8(HostParamStr(index), converted);
}

std::uint8_t FileMode() { return fileMode; }
void SetFileMode(std::uint8_t mode) { fileMode = mode; }

void RequestBreak() { breakRequested = true; }

void RequestBreakBySignal(int signalNumber) {
  breakSignal = signalNumber;
  breakRequested = true;
}

int BreakSignal() { return breakSignal; }

void CheckBreak() {
  if (breakRequested.exchange(false)) Halt(255);
}

}  // namespace rt
