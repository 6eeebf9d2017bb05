#pragma once
// Screen output and dialogs of the scanner: colours with the monochrome
// switch, centred lines, frames, the title screen, pop-ups over a saved
// screen, the message box and the error box, code page 437 upper-casing, and
// the exit handler that turns fatal run-time errors into the "Error" box.

#include <cstdint>
#include <string_view>

#include "platform/pstring.h"

namespace scanner {

void SetColor(int color);       ///< monochrome: sets the high-intensity bit instead
void SetBackground(int color);  ///< monochrome: black
void ClearWindow();
void WriteCentered(int row, std::string_view text);
void DrawFrame(int x1, int y1, int x2, int y2);
void DrawTitleFrame(int top, int bottom);
void ShowTitleScreen(std::string_view title, std::string_view subtitle);
std::uint8_t GetVideoMode();

int OpenPopup(int x1, int y1, int x2, int y2, std::string_view title);
void WritePopupLine(int popup, int rowOffset, std::string_view text);
void ClosePopup(int popup);
void MessageBox(std::string_view title, std::string_view message);
void ShowError(std::string_view message);

char UpCaseChar(char c);
Text UpperCase(std::string_view text);

/// Start-up step of the screen module: empties the pop-up stack, clears
/// resultExit and installs RunErrorHandler in the exit chain.
void StartScreen();
void RunErrorHandler();
/// Set just before the batch-mode end, so the exit code counts as a result.
extern bool resultExit;
/// The message of a fatal error code ("Unknown error" when not listed).
std::string_view RunErrorMessage(int code);

}  // namespace scanner
