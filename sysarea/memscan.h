// SPDX-License-Identifier: MIT
#pragma once
// The memory test: the entry bytes of the INT 21h and INT 16h handlers
// compared with the entry code of known resident viruses.

#include <cstdint>

#include "platform/text/pstring.h"

namespace sysarea {

struct MemoryScanResult {
  bool found = false;
  PString<20> name;
};

/// One signature of the resident table: a length (1 to 7) and 7 bytes, the
/// bytes beyond the length zero.
struct ResidentSignature {
  std::uint8_t length;
  std::uint8_t bytes[7];
};

/// One group of the resident table: the vector whose handler it is held
/// against, and parallel arrays of signatures and names.
struct ResidentGroup {
  std::uint8_t vector;
  int count;
  const ResidentSignature* signatures;
  const PString<20>* names;
};

constexpr int ResidentGroupCount = 3;
/// The INT 21h group (21 entries), the INT 16h group and the third group,
/// compared in this order.
extern const ResidentGroup ResidentSignatureTable[ResidentGroupCount];

/// Compares the first bytes of the handlers that the INT 21h, INT 16h and
/// INT 09h vectors point at with the resident table; the last group that
/// matches gives the name. Reads memory only; changes nothing.
MemoryScanResult ScanMemory();

/// When the scan found something: the line "Memory infected with " and the
/// name in colour 12, then colour 15. Not counted, flagged or logged.
void ShowMemoryResult(const MemoryScanResult& result);

}  // namespace sysarea
