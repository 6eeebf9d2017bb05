#include "run/state.h"

namespace scanner {

ScanOptionsRecord ScanOptions;
ScanTotalsRecord ScanTotals;
bool abortRequested = false;
Text currentDirectoryText;
dos::SearchRec FileSearch;
rt::TextFile LogFile;

void ResetRunState() {
  ScanOptions = ScanOptionsRecord{};
  ScanTotals = ScanTotalsRecord{};
  // A fresh record, so that an open log seen on the way out is this run's.
  LogFile = rt::TextFile{};
}

}  // namespace scanner
