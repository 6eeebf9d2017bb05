// SPDX-License-Identifier: MIT
#pragma once
// The error-output channel and the error exit shared by both programs.
//
// StdErr is a text file on DOS handle 2 with a one-character buffer, so every
// character reaches the device at once and messages never wait behind a
// buffer when the program stops.

#include <string_view>

#include "platform/dos/textfile.h"

namespace common {

/// Standard error, open for writing from OpenStdErr to the end of the run.
extern rt::TextFile StdErr;

/// Writes one line to the program's standard output; ErrorExit's prompt goes
/// through it. The default writes the line and CR LF to DOS handle 1 and ends
/// the program with the run-time error when DOS refuses.
using LineWriter = void (*)(std::string_view line);
/// Waits for one key and consumes it. The default is con::TerminalWaitKey
/// (a real key on a terminal, at once without one).
using KeyWaiter = void (*)();

/// How the error output writes standard-output lines and waits for a key; a
/// program or a test may put its own in place. The record starts with the
/// defaults (nullptr); ResetHooks puts them back.
struct OutputHooks {
  LineWriter stdOutWriter = nullptr;
  KeyWaiter keyWaiter = nullptr;
};
/// The record in force (the caller may change its members).
OutputHooks& Hooks();
/// Puts the program's own choices back.
void ResetHooks();

/// Binds StdErr to DOS handle 2 with a one-character buffer. When handle 2 is
/// not open, writes "Error opening StdErr" to standard output and halts with
/// exit code 255. Each program calls it once during start-up.
void OpenStdErr();

/// Writes an empty line to StdErr; for a message that is not empty, then
/// "Error: " and the message as one line, the line "Press any key to
/// continue ..." to standard output, and waits for a key. With halt, ends the
/// program with exit code 255 through the exit chain.
void ErrorExit(std::string_view message, bool halt);

}  // namespace common
