// SPDX-License-Identifier: MIT
#pragma once
// ncurses, loaded by name the first time a program asks about the terminal
// or takes it for the full screen, instead of linked. A run whose standard
// input or output is not a terminal (a collection runs the scanner once per
// item, through pipes) never draws the full screen, yet a linked ncurses and
// its terminfo library are searched for, mapped and relocated at every start:
// about a tenth of such a short run.
//
// The two files that speak to ncurses include curses_calls.h after it,
// which sends their calls through the loaded table.

#include <curses.h>

struct term;  // term.h's TERMINAL

namespace con::curses {

// The functions and variables the terminal code uses, each looked up under
// its own name.
#define CON_CURSES_FUNCTIONS(X) \
  X(beep)                       \
  X(clearok)                    \
  X(delscreen)                  \
  X(endwin)                     \
  X(werase)                     \
  X(has_colors)                 \
  X(init_pair)                  \
  X(keyname)                    \
  X(keypad)                     \
  X(meta)                       \
  X(wmove)                      \
  X(napms)                      \
  X(newterm)                    \
  X(noecho)                     \
  X(nonl)                       \
  X(raw)                        \
  X(wrefresh)                   \
  X(resizeterm)                 \
  X(set_escdelay)               \
  X(setcchar)                   \
  X(start_color)                \
  X(tigetstr)                   \
  X(tiparm)                     \
  X(unget_wch)                  \
  X(ungetch)                    \
  X(wadd_wch)                   \
  X(waddnstr)                   \
  X(wget_wch)                   \
  X(wtimeout)
#define CON_CURSES_VARIABLES(X) X(COLORS) X(COLOR_PAIRS) X(COLS) X(ESCDELAY) X(LINES) X(stdscr)

struct Library {
#define CON_CURSES_POINTER(name) decltype(&::name) name = nullptr;
  CON_CURSES_FUNCTIONS(CON_CURSES_POINTER)
  CON_CURSES_VARIABLES(CON_CURSES_POINTER)
#undef CON_CURSES_POINTER
  // term.h's, declared here by their types (term.h defines a macro for every
  // capability name, which ordinary code must not see).
  int (*setupterm)(const char*, int, int*) = nullptr;
  int (*del_curterm)(struct ::term*) = nullptr;
  struct ::term** cur_term = nullptr;
};

/// The installed ncurses, loaded on the first call (later calls return the
/// same). Nullptr when the library or one of its names is missing; the
/// first such call writes the reason on standard error once, and the
/// programs then show their transcript, as on a terminal they cannot drive.
const Library* Load();

/// The loaded table; only after Load() returned it.
const Library& Loaded();

}  // namespace con::curses
