#include "scanner/state.h"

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
}

}  // namespace scanner
