// SPDX-License-Identifier: MIT
#pragma once
// Test support: runs a built program in a real terminal, as a user meets it.
// tmux keeps the pseudo-terminal (80 x 25 unless asked otherwise; a private
// server on its own socket in a scratch folder, removed afterwards), shows
// the screen the program draws as a terminal would (text and colours of
// every cell), types keys and resizes the window. A small shell wrapper
// records the terminal's modes before and after the program and its exit
// code. Every wait is for a condition, with a generous time-out.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/// One cell as the terminal shows it: its character (UTF-8) and colours
/// (-1 the terminal's default, else 0-255 as the terminal numbers them).
struct Cell {
  std::string text = " ";
  int fg = -1;
  int bg = -1;
  bool bold = false;
};

struct Screen {
  std::vector<std::vector<Cell>> rows;

  /// Row y (1-based) as UTF-8 text, trailing blanks cut; "" past the end.
  std::string Row(int y) const;
  /// The cell at column x, row y (1-based); a blank default cell outside.
  Cell At(int x, int y) const;
  /// The first row (1-based) whose text contains text, 0 when none does.
  int FindRow(std::string_view text) const;
  bool Contains(std::string_view text) const { return FindRow(text) != 0; }
  /// The whole screen as lines, for failure messages.
  std::string Dump() const;
};

/// The colour number the terminal shows for a PC text colour 0-15 (the
/// curses order red-green-yellow-blue, the bright half from 8 on).
int TerminalColour(int pcColour);

class TerminalSession {
 public:
  TerminalSession();
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// True when tmux can be run here (tests skip without it).
  static bool Available();

  /// Runs command (a shell command line) in a terminal window of the given
  /// size; false when the terminal could not be set up.
  bool Start(const std::string& command, int columns = 80, int rows = 25);

  /// The screen as it is now.
  Screen Capture() const;
  /// Waits until the screen satisfies done (or the time-out passes); the
  /// last screen seen is left in last.
  bool WaitUntil(const std::function<bool(const Screen&)>& done, Screen& last, int seconds = 30) const;
  /// Waits until text shows somewhere on the screen.
  bool WaitForText(std::string_view text, int seconds = 30) const;

  /// Types keys by tmux's names ("Escape", "Enter", "M-x" for Alt-x, "C-c",
  /// "C-Space" for NUL, "F1"), each as the terminal sends it.
  void Keys(const std::vector<std::string>& names) const;
  /// Types text literally.
  void Type(std::string_view text) const;
  /// Gives the window a new size (the program gets SIGWINCH).
  void Resize(int columns, int rows) const;
  /// Waits until the program has read all that was typed (the terminal's
  /// input queue is empty).
  bool WaitInputTaken(int seconds = 30) const;

  /// True once the program has ended (and the modes after it are read).
  bool Ended() const;
  /// Waits for the program's end; false when it did not end in time.
  bool WaitForExit(int seconds = 60) const;
  int ExitCode() const;             ///< -1 before the end
  std::string ModesBefore() const;  ///< `stty -g` before the program ran
  std::string ModesAfter() const;   ///< and after it ended

 private:
  std::string RunTmux(std::vector<std::string> args, bool readOutput = true) const;

  std::string dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace e2e
