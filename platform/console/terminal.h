// SPDX-License-Identifier: MIT
#pragma once
// The console services of a plain line program: whether the standard
// handles are terminals, clearing the screen, waiting for one key. Apart
// from the full-screen console (console.h), so a program that needs only
// these builds for real DOS too (platform/realdos implements them there).

namespace con {

/// True when the host's standard input / standard output is a terminal.
bool StdinIsTerminal();
bool StdoutIsTerminal();
/// Clears the host terminal's screen: through standard output when it is a
/// terminal, else through standard error when that is one (outside the
/// memory face); without a terminal, or on one that cannot move its cursor
/// (TERM=dumb, an unknown TERM), it does nothing.
void TerminalClear();
/// Where the prompt before a key wait was written.
enum class Prompt { OnStandardOutput, OnStandardError };
/// Waits for one key on a terminal standard input (raw, not echoed) and
/// returns it as a code page 437 character (27 for Esc and escape sequences).
/// It waits only when standard input and the prompt's channel are both
/// terminals (a prompt nobody can see is never waited behind); otherwise it
/// returns 0 at once. The memory face takes the next scripted key (0 when
/// none is left). Ctrl-C ends the program (exit code 255).
char TerminalWaitKey(Prompt prompt = Prompt::OnStandardOutput);

}  // namespace con
