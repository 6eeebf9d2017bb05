// SPDX-License-Identifier: MIT
#pragma once
// The log of /P: written as a new file beside the log in the root of the
// drive it is made on (\ZENTROVA.$$$) and put in the place of \ZENTROVA.LOG
// in one step when the run closes it. A run that fails, is stopped or is
// killed on the way leaves the old log whole; the new file a killed run
// left is replaced by the next run's. A log that is a link or cannot be
// written is refused at the start, as before: "Cannot open logfile".

#include "platform/text/pstring.h"

namespace scanner {

/// Opens the new log (LogFile) on the current drive; false when it, or the
/// log it is to replace, cannot be written. Standard error says so; the
/// run's result is not the less for it.
bool OpenLogFile();
/// Closes the log and puts it in the old log's place; a failure is a line
/// on standard error (the result is then incomplete) and the new file is
/// removed.
void CommitLogFile();
/// A run that ends before its summary: with keep (an end the program chose,
/// the help screen after /P) the new log still replaces the old one, as
/// the file DOS closes at the exit; otherwise (a fatal error, Ctrl-C) it is
/// removed and the old log stays whole.
void ReleaseLogFile(bool keep);

}  // namespace scanner
