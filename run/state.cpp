// SPDX-License-Identifier: MIT
#include "run/state.h"

#include "platform/runtime/runtime.h"

namespace scanner {

ScanOptionsRecord ScanOptions;
ScanTotalsRecord ScanTotals;
bool abortRequested = false;
bool drivesMissed = false;
Text currentDirectoryText;
dos::SearchRec FileSearch;
rt::TextFile LogFile;

void ResetRunState() {
  ScanOptions = ScanOptionsRecord{};
  ScanTotals = ScanTotalsRecord{};
  drivesMissed = false;
  // A fresh record, so that an open log seen on the way out is this run's.
  LogFile = rt::TextFile{};
}

bool BatchModeRequested() {
  for (int i = 1; i <= rt::ParamCount(); ++i) {
    Text p = rt::ParamStr(i);
    if (p.Size() == 2 && p[0] == '/' && (p[1] == 'b' || p[1] == 'B')) return true;
  }
  return ScanOptions.batchMode;
}

int IncompleteRunExitCode() { return BatchModeRequested() ? 255 : 0; }

}  // namespace scanner
