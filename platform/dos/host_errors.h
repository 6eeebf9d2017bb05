// SPDX-License-Identifier: MIT
#pragma once
// The host's error channel: every failure a program meets during its run
// (a drive that cannot be used, a directory that cannot be entered, a file
// that cannot be opened or read whole, a refused parameter, a fatal error)
// is also one line on the host's standard error, so a script that reads
// only the exit code and standard error still learns that the result is
// incomplete:
//
//   zentrova: cannot enter directory C:\NOEXEC: /srv/dos/noexec: Permission denied
//   zentrova: 1 item(s) could not be scanned; the result is incomplete
//
// A line names what failed, the DOS path, the host path (the file inside a
// folder drive, or the image file and the path inside it) and the reason
// the drive noted (platform/runtime/failure_note.h). While the full screen owns the
// terminal the lines are kept (fixed storage, a bounded number, then one
// "... more" line) and written once the terminal is given back; otherwise
// they are written at once. Finish writes the closing count line.
//
// Texts from the DOS side (what failed, DOS paths, messages) are code page
// 437; the host path and the reason are host text. Standard error may be a
// terminal: every text of a line passes the terminal escape
// (platform/text/terminal_escape.h), so no name can act on it.

#include <string_view>

namespace dos {
struct Outcome;
}

namespace host_errors {

/// Lines kept while the full screen owns the terminal; later ones are counted.
constexpr int KeptLineCapacity = 64;
/// One line's length on standard error; longer lines are cut.
constexpr int LineCapacity = 1600;

/// Starts the channel for a run of programName ("zentrova"): nothing
/// reported, nothing kept.
void Start(std::string_view programName);

/// The drives' failure note as it stands now; hand it to ReportItem after
/// the call that failed, so only a note made by that call is used.
unsigned Watch();

/// One item that could not be scanned (whole): writes
/// "PROGRAM: what DOSPATH: HOSTPATH: REASON" (a relative dosPath is shown
/// from the current directory of its drive). The host path and reason are
/// the drive's note when one was made since watch; else the host path the
/// DOS path maps to, and no reason beyond what.
void ReportItem(std::string_view what, std::string_view dosPath, unsigned watch);
/// The same for the outcome of the one call that failed (platform/dos/outcome.h).
void ReportItem(std::string_view what, std::string_view dosPath, const dos::Outcome& outcome);

/// One failure without a DOS path (a refused parameter, a fatal error's
/// message): "PROGRAM: text[: hostDetail]" (hostDetail is host text, such as
/// the parameter as typed), with a drive's note not reported yet appended.
void ReportMessage(std::string_view text, std::string_view hostDetail = {});

/// An output of the run that cannot be written (standard output, the
/// report file, the log): "PROGRAM: cannot write FILE: REASON", file and
/// reason host text. It counts as a failure (the result is incomplete).
void ReportWriteFailure(std::string_view file, std::string_view reason);

/// A failure that leaves the scan whole ("Cannot open logfile"): the same
/// line as ReportItem, kept or written as it is, but not counted and not
/// in the report.
void ReportNote(std::string_view what, std::string_view dosPath, unsigned watch);

/// A line about the run as a whole ("interrupted by SIGTERM; the result is
/// incomplete"): "PROGRAM: text", written at once (host text, escaped); not
/// counted as a failure.
void WriteNote(std::string_view text);

/// Failures reported since Start.
int Count();

/// Writes the kept lines and, when anything was reported, the closing line
/// "PROGRAM: N item(s) could not be scanned; the result is incomplete";
/// then the channel is empty again. Called after the terminal is given back.
void Finish();

/// A notice that is no failure (it changes no count or exit code), written
/// by Finish after everything else as "PROGRAM: text" (text in code page
/// 437); a later call replaces it.
void SetClosingNote(std::string_view dosText);

/// Every failure reported also becomes an error line of the machine-readable
/// report (platform/dos/report.h) when one is open.
///
/// Another receiver of every line as it is reported (tests; a machine
/// readable channel); nullptr for none.
using LineObserver = void (*)(std::string_view line);
void SetObserver(LineObserver observer);

/// While set (the in-memory console of tests), lines go only to the
/// observer and the kept store, never to standard error.
void SetQuiet(bool quiet);

/// Tests: keep lines as if the full screen owned the terminal.
void SetHoldForTest(bool hold);

}  // namespace host_errors
