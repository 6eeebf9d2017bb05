// SPDX-License-Identifier: MIT
#pragma once
// The progress line of a run: on standard error, when standard error is a
// terminal (a pipe or a file gets none, whatever standard output is), one
// line rewritten in place: items done and the total, the share done, the
// rate and an estimate of the time left (the time so far over the items
// done, times the items left; the rate of a collection's first items says
// little, so the estimate waits for a few items or a few seconds).
//
// The line never mixes with other output: whatever writes to the terminal
// clears it first (Clear), and it is drawn again at the next item done.
// It is rewritten with a carriage return and spaces, never an escape
// sequence, so any terminal shows it; it is cut to the terminal's width,
// so it never wraps into a second line that a carriage return cannot reach.
// Redrawn at most ten times a second: a run of many small items spends its
// time scanning, not on the terminal.

#include <cstddef>
#include <string>

namespace collection::progress {

/// The line's text for done of total items after seconds:
/// "120/3400 items (3%), 41.2 items/s, about 1m20s left".
std::string Text(std::size_t done, std::size_t total, double seconds);

/// A span of time as the line shows it: "45s", "3m05s", "2h07m".
std::string Duration(double seconds);

/// Starts the line for a run of total items: shown from now on when
/// standard error is a terminal.
void Start(std::size_t total);

/// Draws the line for done items (at most ten times a second, and always
/// for the last item).
void Advance(std::size_t done);

/// Removes the line, so that what comes next starts a clean line; it comes
/// back at the next Advance.
void Clear();

/// Clears the line before a write to standard output when standard output
/// is a terminal too (the same one, as a rule); else the line stays.
void ClearForStandardOutput();

/// Clears the line for good (the run's end).
void Stop();

}  // namespace collection::progress
