// SPDX-License-Identifier: MIT
#pragma once
// Screen output and dialogs of the scanner: colours with the monochrome
// switch, centred lines, frames, the title screen, pop-ups over a saved
// screen, the message box and the error box, code page 437 upper-casing, and
// the exit handler that turns fatal run-time errors into the "Error" box.
//
// Coordinates are 1-based and relative to the console's current window
// unless a declaration says "screen".

#include <cstdint>
#include <string_view>

#include "platform/text/pstring.h"

namespace scanner {

/// Text colour 0-15; with /BW the colour is ignored and the high-intensity
/// bit of the current attribute is set instead.
void SetColor(int color);
/// Background 0-7; with /BW always black.
void SetBackground(int color);
/// Clears the current window with the current attribute (with /BW on a black
/// background) and puts the cursor at its top left.
void ClearWindow();
/// Writes text on the window's row, centred for an 80-column line: column
/// (80 - length) / 2 rounded up. No line end.
void WriteCentered(int row, std::string_view text);
/// Single-line box in the current colour; never on the window's last row
/// (a corner in the last column would scroll it).
void DrawFrame(int x1, int y1, int x2, int y2);
/// DrawFrame over the full width, from row top to row bottom.
void DrawTitleFrame(int top, int bottom);
/// Clears the screen, frames rows 1-4, centres title on row 2 and subtitle
/// on row 3; leaves the window at rows 5-25.
void ShowTitleScreen(std::string_view title, std::string_view subtitle);
/// The video mode number of the BIOS (3 colour text, 7 monochrome).
std::uint8_t GetVideoMode();

/// Saves the whole screen, draws a box with corners (x1, y1), (x2, y2)
/// (screen) with its title centred in the top border and clears its inside.
/// Returns the pop-up number 1 or 2, or 0 (nothing drawn) when two are open.
/// The caller's window is given back; the cursor stays inside the box.
int OpenPopup(int x1, int y1, int x2, int y2, std::string_view title);
/// Writes text centred in the pop-up's row y1 + rowOffset, cut to the
/// width of the box minus 2. An invalid pop-up number writes nothing.
void WritePopupLine(int popup, int rowOffset, std::string_view text);
/// Puts back the screen saved by the most recently opened pop-up; 0 does
/// nothing. Cursor and colour stay as they are.
void ClosePopup(int popup);
/// The standard box at columns 15-65, rows 12-15: title, message (at most
/// 48 characters show), "Continue with ESC"; waits for Esc (any other key is
/// ignored; without a terminal it closes at once) and restores the screen.
/// The title and the message also go to the transcript.
void MessageBox(std::string_view title, std::string_view message);
/// Sounds the bell, then MessageBox with the title "Error".
void ShowError(std::string_view message);

/// Reads one key stroke, waiting for it: its character, or 0 for an
/// extended key, whose scan code is read with it (one key press answers one
/// pause or question, never two). 0 also when there is no key (no terminal).
char ReadKeyStroke();

/// Code page 437 upper case: a-z, and 81h-A7h through the case table.
char UpCaseChar(char c);
/// The text with every character passed through UpCaseChar; same length.
Text UpperCase(std::string_view text);

/// Start-up step of the screen module: empties the pop-up stack, clears
/// resultExit and installs RunErrorHandler in the exit chain.
void StartScreen();
/// Exit procedure: resets the text mode when the exit code is not 0; turns
/// a fatal run-time error into the "Error" box and exit code 0; writes
/// "Stack overflow error" for 202. Runs at most once: it takes itself out
/// of the chain before it shows its box.
void RunErrorHandler();
/// Set just before the batch-mode end, so the exit code counts as a result.
extern bool resultExit;
/// The message of a fatal error code ("Unknown error" when not listed).
std::string_view RunErrorMessage(int code);
/// The number of pop-ups open now (0-2).
int OpenPopupCount();

}  // namespace scanner
