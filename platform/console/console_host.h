// SPDX-License-Identifier: MIT
#pragma once
// Inside the console: what the cell model asks of the full-screen terminal
// (ncurses) and of the plain host terminal. The cell model in console.cpp
// owns the screen; this side only shows it and reads keys.

#include <cstdint>

#include "platform/console/console.h"

namespace con::host {

/// What the full-screen side needs to show the model: its cells and cursor.
struct View {
  const Cell (*cells)[Columns];
  int cursorX;  ///< screen column, 1-based
  int cursorY;  ///< screen row, 1-based
};

/// True when TERM names a terminal description that can move the cursor
/// (not "dumb", not unknown): the full screen can be shown on it.
bool TerminalCanAddressCursor();
/// Takes the terminal over on first use; false when it cannot (no terminal
/// description, not a terminal): the console then goes on as a transcript.
bool EnsureFullScreen();
/// True while the terminal is taken over.
bool FullScreenActive();
/// Shows the view when forced, or when it changed and the last redraw is at
/// least a frame time ago; true when it drew.
bool Render(const View& view, bool changed, bool force);
/// A key from the terminal as the keyboard BIOS gives it: a character, or
/// 0 followed (on the next call) by the scan code. waitForKey false: -1 when
/// none is waiting. Ctrl-C comes back as 3.
int ReadTerminalKey(bool waitForKey);
/// True when ReadTerminalKey(false) would give a key.
bool TerminalKeyWaiting();
/// One terminal bell.
void Bell();
/// Real sleep, showing the screen first.
void Sleep(int milliseconds);
/// One key from a terminal standard input without taking the terminal
/// over: raw and not echoed for the read only. Esc and escape sequences give
/// 27, other characters their code page 437 byte (0 when it has none).
char ReadPlainTerminalKey();
/// Gives the terminal back; idempotent, also safe from a signal or atexit.
void EndFullScreen();
/// Gives the terminal back and leaves the view on its normal screen, as the
/// last screen of a DOS program stays: each row that shows something, in
/// its colours, as lines of text.
void EndFullScreenLeaving(const View& view);

}  // namespace con::host
