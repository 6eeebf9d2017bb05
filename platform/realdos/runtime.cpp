// SPDX-License-Identifier: MIT
// The run-time library of platform/runtime/runtime.h on a real DOS.
//
// There are no exceptions in a freestanding 16-bit program, so a halt does
// not unwind: Halt and RunError run the exit chain on the spot (each
// procedure is taken out before it runs, so one that halts again goes on
// with the rest, as on the host) and end the process through INT 21h
// function 4Ch. Files still open are closed by DOS at the end of the
// process. A run-time error is reported on standard error first, in the
// host program's words. The command line is DOS's own command tail in the
// PSP (offset 80h: its length, then the text, redirections already taken
// out by the shell); the program's path follows the environment block.

#include "platform/runtime/runtime.h"

#include "platform/dos/dos.h"
#include "platform/realdos/int21.h"
#include "platform/realdos/realdos.h"
#include "platform/runtime/exit_chain.h"

namespace rt {
namespace {

int exitCode = 0;
int errorCode = 0;
std::uint8_t fileMode = 2;
bool breakRequested = false;

// The command tail, copied from the PSP before anything may overwrite it
// (the PSP's second half is DOS's default transfer area).
char tail[128];
std::size_t tailLength = 0;
int paramCount = 0;
Text programPath;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The parameter that starts at or after from; false when none is left.
bool NextPiece(std::size_t& from, std::size_t& start, std::size_t& length) {
  std::size_t k = from;
  while (k < tailLength && IsBlank(tail[k])) ++k;
  if (k >= tailLength) return false;
  start = k;
  while (k < tailLength && !IsBlank(tail[k])) ++k;
  length = k - start;
  from = k;
  return true;
}

std::string_view Piece(int index) {
  std::size_t from = 0, start = 0, length = 0;
  for (int k = 0; k <= index; ++k)
    if (!NextPiece(from, start, length)) return {};
  return std::string_view(tail + start, length);
}

void TakeCommandLine() {
  const auto* psp = reinterpret_cast<const volatile std::uint8_t*>(static_cast<std::uintptr_t>(0x80));
  std::size_t length = psp[0];
  if (length > 126) length = 126;
  tailLength = 0;
  for (std::size_t k = 0; k < length && psp[1 + k] != '\r'; ++k) tail[tailLength++] = static_cast<char>(psp[1 + k]);
  paramCount = 0;
  std::size_t from = 0, start = 0, piece = 0;
  while (NextPiece(from, start, piece)) ++paramCount;
}

// DOS 3 and later put a word count and the program's full path after the
// environment's closing empty text.
void TakeProgramPath() {
  programPath.Clear();
  if (dos::Version() < 0x0300) return;
  const std::uint16_t segment = realdos::PspWord(0x2C);
  std::uint16_t at = 0;
  while (at < 32767 && !(realdos::FarByte(segment, at) == 0 && realdos::FarByte(segment, at + 1u) == 0)) ++at;
  at = static_cast<std::uint16_t>(at + 4);  // the two NULs, then the count word
  for (std::uint8_t c; (c = realdos::FarByte(segment, at)) != 0 && programPath.Size() < programPath.Capacity(); ++at)
    programPath.Append(static_cast<char>(c));
}

void WriteStdErr(std::string_view text) {
  std::uint16_t done = 0;
  dos::Write(dos::StdErr, text.data(), static_cast<std::uint16_t>(text.size()), done);
}

[[noreturn]] void Finish() {
  while (ExitProc proc = exit_chain::Pop()) {
    proc();
  }
  if (errorCode != 0) {
    char digits[3] = {static_cast<char>('0' + errorCode / 100 % 10), static_cast<char>('0' + errorCode / 10 % 10),
                      static_cast<char>('0' + errorCode % 10)};
    WriteStdErr("Runtime error ");
    WriteStdErr(std::string_view(digits, 3));
    WriteStdErr("\r\n");
  }
  realdos::Terminate(static_cast<std::uint8_t>(exitCode));
}

}  // namespace

int ExitCode() { return exitCode; }
void SetExitCode(int code) { exitCode = code; }
int ErrorCode() { return errorCode; }

void Halt(int code) {
  exitCode = code;
  errorCode = 0;
  Finish();
}

void RunError(RunErrorCode code) {
  exitCode = static_cast<int>(code);
  errorCode = exitCode;
  Finish();
}

int Run(void (*body)(), int, const char* const*) {
  exit_chain::Clear();
  exitCode = 0;
  errorCode = 0;
  fileMode = 2;
  breakRequested = false;
  TakeCommandLine();
  TakeProgramPath();
  body();
  Finish();
}

void SetProgramPath(std::string_view dosPath) { programPath.Assign(dosPath); }

int ParamCount() { return paramCount; }

Text ParamStr(int index) {
  if (index == 0) return programPath;
  if (index < 1 || index > paramCount) return Text{};
  return Text{Piece(index - 1)};
}

std::string_view HostParamStr(int index) {
  if (index < 1 || index > paramCount) return {};
  return Piece(index - 1);
}

// The command tail is code page 437 already.
bool ParamIsCodePage437(int) { return true; }

std::uint8_t FileMode() { return fileMode; }
void SetFileMode(std::uint8_t mode) { fileMode = mode; }

void RequestBreak() { breakRequested = true; }
void CheckBreak() {
  if (breakRequested) {
    breakRequested = false;
    Halt(255);
  }
}

}  // namespace rt
