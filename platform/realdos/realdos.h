// SPDX-License-Identifier: MIT
#pragma once
// The start of a real-DOS program: the start-up code (start.S) clears the
// program's zero-initialised data and calls RealDosMain, which each program
// defines (its rt::Run call). It never returns: the run ends through
// INT 21h function 4Ch.

extern "C" [[noreturn]] void RealDosMain();
