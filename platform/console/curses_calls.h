// SPDX-License-Identifier: MIT
#pragma once
// The ncurses calls and variables of the two terminal files, sent through
// the table curses_library.h loads, so the code reads as plain ncurses.
// Included by those two files only, after <curses.h> (and <term.h>): the
// names below are macros from here on. They are used only after
// con::curses::Load() has succeeded.

#include "platform/console/curses_library.h"

// erase, move and refresh are ncurses' own macros over stdscr, and so are
// the mv- forms, which call wmove.
#undef erase
#undef move
#undef refresh
#define CON_CURSES (::con::curses::Loaded())
#define stdscr (*CON_CURSES.stdscr)
#define COLORS (*CON_CURSES.COLORS)
#define COLOR_PAIRS (*CON_CURSES.COLOR_PAIRS)
#define COLS (*CON_CURSES.COLS)
#define ESCDELAY (*CON_CURSES.ESCDELAY)
#define LINES (*CON_CURSES.LINES)
#define cur_term (*CON_CURSES.cur_term)
#define erase() werase(stdscr)
#define move(y, x) wmove(stdscr, (y), (x))
#define refresh() wrefresh(stdscr)
#define werase(...) CON_CURSES.werase(__VA_ARGS__)
#define wmove(...) CON_CURSES.wmove(__VA_ARGS__)
#define wrefresh(...) CON_CURSES.wrefresh(__VA_ARGS__)
#define beep(...) CON_CURSES.beep(__VA_ARGS__)
#define clearok(...) CON_CURSES.clearok(__VA_ARGS__)
#define delscreen(...) CON_CURSES.delscreen(__VA_ARGS__)
#define endwin(...) CON_CURSES.endwin(__VA_ARGS__)
#define has_colors(...) CON_CURSES.has_colors(__VA_ARGS__)
#define init_pair(...) CON_CURSES.init_pair(__VA_ARGS__)
#define keyname(...) CON_CURSES.keyname(__VA_ARGS__)
#define keypad(...) CON_CURSES.keypad(__VA_ARGS__)
#define meta(...) CON_CURSES.meta(__VA_ARGS__)
#define napms(...) CON_CURSES.napms(__VA_ARGS__)
#define newterm(...) CON_CURSES.newterm(__VA_ARGS__)
#define noecho(...) CON_CURSES.noecho(__VA_ARGS__)
#define nonl(...) CON_CURSES.nonl(__VA_ARGS__)
#define raw(...) CON_CURSES.raw(__VA_ARGS__)
#define resizeterm(...) CON_CURSES.resizeterm(__VA_ARGS__)
#define set_escdelay(...) CON_CURSES.set_escdelay(__VA_ARGS__)
#define setcchar(...) CON_CURSES.setcchar(__VA_ARGS__)
#define start_color(...) CON_CURSES.start_color(__VA_ARGS__)
#define tigetstr(...) CON_CURSES.tigetstr(__VA_ARGS__)
#define tiparm(...) CON_CURSES.tiparm(__VA_ARGS__)
#define unget_wch(...) CON_CURSES.unget_wch(__VA_ARGS__)
#define ungetch(...) CON_CURSES.ungetch(__VA_ARGS__)
#define wadd_wch(...) CON_CURSES.wadd_wch(__VA_ARGS__)
#define waddnstr(...) CON_CURSES.waddnstr(__VA_ARGS__)
#define wget_wch(...) CON_CURSES.wget_wch(__VA_ARGS__)
#define wtimeout(...) CON_CURSES.wtimeout(__VA_ARGS__)
#define setupterm(...) CON_CURSES.setupterm(__VA_ARGS__)
#define del_curterm(...) CON_CURSES.del_curterm(__VA_ARGS__)
