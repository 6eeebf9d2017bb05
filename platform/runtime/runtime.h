// SPDX-License-Identifier: MIT
#pragma once
// The programs' run-time library: command line, exit chain, Halt and run-time
// errors, the default file-open mode and Ctrl-Break.
//
// Every way out of a program goes through Halt: it unwinds to Run, which then
// runs the exit chain, most recently installed procedure first. An exit
// procedure may halt again (a run-time error inside it); the chain then goes
// on with the procedures still installed, as a DOS run-time library does.

#include <cstdint>
#include <string_view>

#include "platform/text/pstring.h"

namespace rt {

/// What Halt throws to unwind to Run (tests that call a halting operation
/// outside Run may catch it).
struct HaltSignal {
  int code;
};

using ExitProc = void (*)();

/// Installs proc at the head of the exit chain (it runs before all others).
void InstallExitProc(ExitProc proc);
/// Takes proc out of the chain wherever it stands; false when it was not in it.
bool RemoveExitProc(ExitProc proc);
/// True when proc is in the exit chain.
bool ExitProcInstalled(ExitProc proc);

/// The exit code the program will end with; exit procedures may change it.
int ExitCode();
void SetExitCode(int code);

/// Ends the program with code through the exit chain. Never returns.
[[noreturn]] void Halt(int code);
/// A run-time error number: a DOS error passed on (1-99, the same number),
/// 100-106 I/O errors, 150-162 critical errors (150 + the critical error
/// code), 200-209 program faults. Named here are the ones the kit raises.
enum class RunErrorCode : std::uint16_t {
  DiskReadError = 100,
  DiskWriteError = 101,  ///< a write came up short: the disk is full
  FileNotOpen = 103,
  WriteProtected = 150,
  DriveNotReady = 152,
  StackOverflow = 202,
  HeapOverflow = 203,  ///< a fixed table of the program is full
};
/// The run-time error a failed DOS call becomes: the number the call gave
/// (the DOS services report critical errors as 150 + the code already).
constexpr RunErrorCode FromIoResult(std::uint16_t ioResult) { return static_cast<RunErrorCode>(ioResult); }

/// Ends the program with a run-time error through the exit chain; the exit
/// code is the error's number.
[[noreturn]] void RunError(RunErrorCode code);
/// The number of the run-time error that ended the program, 0 when it ended
/// through Halt.
int ErrorCode();

/// Runs body as a program: sets up the command line, calls body, and on
/// return (exit code 0) or Halt runs the exit chain. Returns the exit code.
/// The exit chain is empty before and after; it may be called again (tests).
int Run(void (*body)(), int argc, const char* const* argv);

/// The DOS path of the running program (ParamStr(0)); set by the platform.
void SetProgramPath(std::string_view dosPath);

/// Command line as DOS hands it: the host arguments joined by blanks into one
/// command tail, converted to code page 437, and split again at blanks.
int ParamCount();
Text ParamStr(int index);  ///< 1..ParamCount; 0 gives the program's DOS path
/// The parameter as the host gave it (UTF-8), 1..ParamCount; empty else.
std::string_view HostParamStr(int index);
/// False when the parameter holds a character that code page 437 has no
/// form for (ParamStr shows it as "?", which DOS reads as a wildcard).
bool ParamIsCodePage437(int index);

/// The default file-open mode of the run-time library (0 read only, 1 write
/// only, 2 read and write; 2 at start).
std::uint8_t FileMode();
void SetFileMode(std::uint8_t mode);

/// Ctrl-Break: set from the terminal (Ctrl-C) or SIGINT; CheckBreak ends the
/// program with exit code 255 when it is set. The console calls it whenever
/// it is used.
void RequestBreak();
void CheckBreak();
/// A signal that ends a run as Ctrl-C does (SIGTERM, SIGHUP, SIGQUIT):
/// requests the break and keeps the signal's number for the closing line.
/// Async-signal-safe.
void RequestBreakBySignal(int signalNumber);
/// The signal of RequestBreakBySignal, 0 when none came since Run started.
int BreakSignal();

}  // namespace rt
