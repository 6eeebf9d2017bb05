// SPDX-License-Identifier: MIT
#include "run/log_file.h"

#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/outcome.h"
#include "platform/dos/textfile.h"
#include "run/state.h"

namespace scanner {
namespace {

constexpr std::string_view LogName = "\\ZENTROVA.LOG";
constexpr std::string_view NewLogName = "\\ZENTROVA.$$$";

// Both with the drive the log was opened on: the run may end on another.
Text logPath;
Text newLogPath;

Text OnCurrentDrive(std::string_view rootName) {
  Text path;
  path.Append(static_cast<char>('A' + dos::CurrentDrive()));
  path.Append(':');
  path.Append(rootName);
  return path;
}

// The old log must be one the run may replace: a link or a read-only file
// is refused now, not after the scan.
bool OldLogReplaceable() {
  std::uint16_t handle = 0;
  const dos::Error e = dos::Open(logPath, 1, handle);
  if (e == dos::err::None) dos::Close(handle);
  return e == dos::err::None || e == dos::err::FileNotFound;
}

void ReplaceOldLog() {
  const dos::Outcome replaced = dos::Noting([] { return dos::RenameReplacing(newLogPath, logPath); });
  if (replaced.Ok()) return;
  host_errors::ReportItem("cannot replace the log", logPath, replaced);
  dos::Delete(newLogPath);
}

}  // namespace

bool OpenLogFile() {
  logPath = OnCurrentDrive(LogName);
  newLogPath = OnCurrentDrive(NewLogName);
  // One watch over both calls (the old log's open, the new log's rewrite
  // through the run-time library): either may be the one that noted why.
  const unsigned watch = host_errors::Watch();
  if (OldLogReplaceable() && rt::Rewrite(LogFile, newLogPath) == dos::err::None) return true;
  // The exit code stays as it would be without the log: a notice, not a
  // failure of the scan.
  host_errors::ReportNote("Cannot open logfile", logPath, watch);
  return false;
}

void CommitLogFile() {
  rt::Close(LogFile);
  ReplaceOldLog();
}

void ReleaseLogFile(bool keep) {
  if (!LogFile.open) return;
  // Every line reached the disk at its line end: nothing waits in the record.
  LogFile.open = false;
  LogFile.used = 0;
  dos::Close(LogFile.handle);
  if (keep) ReplaceOldLog();
  else dos::Delete(newLogPath);
}

}  // namespace scanner
