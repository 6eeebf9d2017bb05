// SPDX-License-Identifier: MIT
#pragma once
// The command line: options into ScanOptions, the path parameter that
// chooses the start directory and the user mask, the log file's creation,
// and the three screens the command line calls up: the banner every run
// shows, the help screen (/H) and the virus list (/L).

#include <string_view>

#include "platform/text/pstring.h"

namespace scanner {

struct ReleaseDateRecord {
  int month, day, year;
};
/// Shown in the banner's title as [1-17-1991].
constexpr ReleaseDateRecord ReleaseDate = {1, 17, 1991};

/// The parser's own state: "*.*" until a path parameter gives a mask; a
/// further path parameter is only taken while it is "*.*".
extern Text searchSpec;
/// True when /P was given but "\ZENTROVA.LOG" could not be created.
extern bool logFileFailed;

/// Reads parameters 1..n: sets ScanOptions, may make another drive and
/// directory current, sets targetDriveDirectory for a path with a drive,
/// creates the log file for /P. Ends the program itself for /L and for a
/// path whose directory cannot be entered (error box, exit code 0); a drive
/// parameter naming no drive is a fatal "Invalid drive number".
void ParseCommandLine();
/// Clears the screen and draws the title frame, the notice line and the
/// count of known viruses; leaves the whole screen as window, colour 15.
void ShowBanner();
/// The help screen in rows 5-25; waits for a key and ends with exit code 0.
[[noreturn]] void ShowHelp();
/// Every database name, two per row, 32 a page, a pause after each page;
/// ends with exit code 0.
[[noreturn]] void ListViruses();
/// The banner's title with the release date.
Text BannerTitle();

}  // namespace scanner
