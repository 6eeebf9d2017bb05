// placeholder: the file scanner
#include "detect/filescan.h"

namespace detect {
bool deletePending = false;
void ScanFile() {}
}  // namespace detect
