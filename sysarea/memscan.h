#pragma once
// The memory test: the entry bytes of the INT 21h and INT 16h handlers
// compared with the entry code of known resident viruses.

#include "platform/pstring.h"

namespace sysarea {

struct MemoryScanResult {
  bool found = false;
  PString<20> name;
};

MemoryScanResult ScanMemory();

}  // namespace sysarea
