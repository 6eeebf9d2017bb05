// SPDX-License-Identifier: MIT
#pragma once
// The scanner program: start-up, the main sequence and the exit step that
// gives back the user's directories and wipes the database.

#include "platform/text/pstring.h"

namespace scanner {

/// Current drive and directory at the start of the run ("C:\UTIL").
extern Text startDirectory;
/// The directory the drive of the path parameter had before the scan.
extern Text targetDriveDirectory;

/// The whole program as rt::Run's body: start-up steps, then the main
/// sequence; callable in-process (tests start the platform first).
void ZentrovaProgram();
/// Resets the run state, installs ScannerExit, remembers the directories,
/// parses the command line, draws the banner (and the help screen), and
/// opens the scan window at rows 8-25.
void PrepareRun();
/// Exit procedure: makes targetDriveDirectory, driveDirectory (during /A)
/// and startDirectory current again (a failure skips that one), then wipes
/// the database and closes a log file that the run left open. Runs once.
void ScannerExit();

}  // namespace scanner
