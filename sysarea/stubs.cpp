// placeholder: replaced by the system-area modules
#include "sysarea/bootscan.h"
#include "sysarea/guard.h"
#include "sysarea/memscan.h"
#include "sysarea/trojan.h"

namespace sysarea {
void ScanBootSectors() {}
MemoryScanResult ScanMemory() { return {}; }
void InstallResidentGuard() {}
bool CheckTrojanMarker() { return false; }
}  // namespace sysarea
