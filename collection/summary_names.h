// SPDX-License-Identifier: MIT
#pragma once
// How the human summary names a find or an error. A DOS path is what the
// scanner saw (8.3 names, D:\COOLGA~1\SPACEI~1.EXE), which a user cannot
// look up on the host when names were shortened or collide; the host path
// (the file, or the archive, "//" and the member's own path, or the image,
// a colon and the path inside it) is the name a user can find, so it comes
// first and the DOS path stands beside it in parentheses. Every name passes
// through the one escaping rule (platform/text/terminal_escape.h), so one
// find stays one line on a terminal whatever bytes its names hold.

#include <string>

#include "collection/scan.h"

namespace collection {

/// "VIRUS: HOST (DOS)" for a find, with its area after the DOS path when it
/// is no file ("(A:, boot)"); the DOS path alone when there is no host path.
/// Escaped for a terminal. A find whose file was put in quarantine ends
/// with where: "; moved to PATH" (placed is "moved to" or "copied to").
std::string SummaryFindText(const FindRecord& find, const std::string& placed = "");

/// "HOST (DOS): REASON" for an error; a path that is the same as the host
/// path is named once, and an error with neither is its reason alone.
/// Escaped for a terminal.
std::string SummaryErrorText(const ErrorRecord& error);

}  // namespace collection
