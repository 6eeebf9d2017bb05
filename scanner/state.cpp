#include "scanner/state.h"

namespace scanner {

ScanOptionsRecord ScanOptions;
ScanTotalsRecord ScanTotals;
bool abortRequested = false;
Text currentDirectoryText;
rt::TextFile LogFile;

void ResetRunState() {
  ScanOptions = ScanOptionsRecord{};
  ScanTotals = ScanTotalsRecord{};
}

}  // namespace scanner
