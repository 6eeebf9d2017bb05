// SPDX-License-Identifier: MIT
// Whether the terminal TERM names can show the full screen, asked of its
// terminfo description alone. Kept apart from console_terminal.cpp: term.h
// defines a macro for every capability name ("lines", "columns"), which
// ordinary code must not see.
#include <curses.h>
#include <term.h>
#include <unistd.h>

#include "platform/console/console_host.h"
#include "platform/console/curses_calls.h"

namespace con::host {

bool TerminalCanAddressCursor() {
  // setupterm makes a terminal record of its own, given back at once; the
  // full screen's newterm makes its own later.
  if (con::curses::Load() == nullptr) return false;
  int status = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &status) != OK) return false;
  const char* move = tigetstr(const_cast<char*>("cup"));
  const bool canMove = move != nullptr && move != reinterpret_cast<char*>(-1);
  del_curterm(cur_term);
  return canMove;
}

}  // namespace con::host
