// SPDX-License-Identifier: MIT
#pragma once
// The text console: an 80 x 25 screen of code page 437 characters and
// attribute bytes, with the behaviour of the classic Pascal CRT unit: a text
// window, a cursor relative to it (1-based), a current attribute, writing that
// wraps at the window's right edge and scrolls the window at its last row.
//
// Three faces show the same screen:
// - interactive (stdin and stdout terminals): full screen through ncurses,
//   16 colours, code page 437 as Unicode, redrawn at most ~30 times a second
//   and always before a key is awaited; the terminal is taken at the first
//   drawing operation (a program that never draws leaves it alone) and given
//   back on exit, the last screen left on it in its colours; when it cannot
//   be taken the console goes on as a transcript. A window smaller than
//   80 x 25 shows a notice to enlarge it instead of a cut screen, and keys
//   but Ctrl-C are held back until the screen fits (no pause answered unseen);
// - transcript (not interactive): each line end writes the cursor's row to
//   standard output as UTF-8, trailing blanks cut; the rows a long line
//   wrapped over come first, each once; no keys;
// - memory (tests): keys come from a script, every cell can be read, and the
//   transcript lines are recorded.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/terminal.h"

namespace con {

constexpr int Columns = 80;
constexpr int Rows = 25;
constexpr int ScreenBytes = Columns * Rows * 2;  ///< 4000: char, attribute per cell

struct Cell {
  std::uint8_t ch;
  std::uint8_t attr;
};

// ---- window, cursor, attribute ---------------------------------------------

/// Sets the text window in screen coordinates (ignored when invalid) and
/// puts the cursor at its top left.
void Window(int x1, int y1, int x2, int y2);
int WindowLeft();  ///< screen column of the window's first column
int WindowTop();
int WindowRight();
int WindowBottom();
/// Cursor in window coordinates; out-of-window positions are ignored.
void GotoXY(int x, int y);
int WhereX();
int WhereY();
std::uint8_t TextAttr();
void SetTextAttr(std::uint8_t attr);

// ---- output ----------------------------------------------------------------

/// Writes code page 437 text at the cursor. CR returns to column 1, LF moves
/// a row down (scrolling at the window's bottom), BEL sounds the bell, BS
/// moves back within the row; every other byte is a character. Only the cell
/// buffer is touched (the interactive face redraws on its own schedule).
/// A pending Ctrl-Break ends the program here.
void Write(std::string_view text);
void WriteChar(char c);
/// Writes text, then CR LF.
void WriteLn(std::string_view text = {});
void ClrScr();  ///< clears the window with the current attribute, cursor top left
void ClrEol();

/// A line for the transcript face only (message boxes write their title and
/// message this way); the other faces ignore it (the memory face records it).
void TranscriptLine(std::string_view text);

// ---- screen memory (pop-ups) -------------------------------------------------

/// The video memory segment for the current mode (B000h for modes 7 and 2,
/// B800h otherwise), and a copy of its 4000 bytes in and out.
std::uint16_t ScreenSegment();
void CopyScreenOut(std::uint8_t* bytes4000);
void CopyScreenIn(const std::uint8_t* bytes4000);
Cell CellAt(int screenX, int screenY);

// ---- keyboard --------------------------------------------------------------

/// True when a key is waiting (never without a terminal; in the memory face
/// while scripted keys remain). May redraw when a redraw is due. Without a
/// terminal it first writes the cursor's row to the transcript when text was
/// written on it since the cursor last moved (so a row that a later write
/// overwrites is kept: "Cannot open", a question).
bool KeyPressed();
/// Reads a key, redrawing first; 0 then the scan code for extended keys
/// (function and cursor keys; Alt and a key, which a terminal sends as Esc
/// and the key within the escape delay; NUL, Ctrl-Space, as 0 and 3). A
/// lone Esc is 27. Without a terminal, or with an empty script, it returns 0
/// at once ("no key": no scan code follows), after writing the open row as
/// KeyPressed does. Ctrl-C (also scripted) ends the program (exit code 255);
/// a scan code never does.
char ReadKey();

// ---- speaker, timing, video --------------------------------------------------

void Sound(int hertz);  ///< interactive: one bell per tone; otherwise silent
void NoSound();
void Delay(int milliseconds);  ///< real only when interactive
std::uint8_t VideoMode();      ///< INT 10h function 0Fh: 3, or 7 with DOS_VIDEO=mono
/// Sets the text mode that was active at start again: clears the whole
/// screen, window = full screen, attribute 07h.
void ResetTextMode();

/// Forces a redraw of the interactive face now.
void Flush();
/// Gives the terminal back (called on every way out; safe to call twice);
/// what is written afterwards goes out as transcript lines.
void Shutdown();

// ---- faces ---------------------------------------------------------------------

/// Called once, at the first write of a line to standard output that fails
/// (a full disk, a closed pipe), with the host's errno; the lines after it
/// are still tried. nullptr: nobody is told. Setting it forgets a failure.
using OutputFailureHandler = void (*)(int hostErrno);
void SetOutputFailureHandler(OutputFailureHandler handler);

enum class Face { Interactive, Transcript, Memory };
void Start(Face face, bool monoVideo);
Face CurrentFace();

/// Memory face: keys that ReadKey/KeyPressed will deliver, in order. When the
/// script is empty there is no key (a blocking read returns 0 at once).
void PushKeys(std::string_view keys);
/// Memory face: the transcript lines written so far (UTF-8), and clearing it.
const std::vector<std::string>& Transcript();
void ClearTranscript();
/// Memory face: the tones sounded so far (hertz), for the alert tests
/// (a written BEL is counted by Bells, not here).
const std::vector<int>& Tones();
/// A row of the screen as UTF-8 text, trailing blanks kept (tests, transcript).
/// Bytes below 20h show as blanks, as in the transcript.
std::string RowText(int screenY);
/// Memory face: how many times BEL (07h) was written since Start.
int Bells();

// ---- plain line programs ---------------------------------------------------------
// A program that writes plain lines to its standard handles and never draws
// uses these; they never take the terminal over.

// (declared in platform/console/terminal.h)

}  // namespace con
