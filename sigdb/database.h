// SPDX-License-Identifier: MIT
#pragma once
// The signature database: EntryCount entries, each a display name, a byte
// signature and a type mask. It is built into the program in a scrambled
// storage form, filled and unscrambled by loadDatabase at start-up, and wiped
// by wipeDatabase on the way out. FindMemory (the last report, so one virus is
// not reported twice in a row) and ScanBuffer (the engine's one read buffer)
// live here too.

#include <cstdint>

#include "platform/text/pstring.h"

namespace detect {

constexpr int EntryCount = 158;

// Type-mask bits.
constexpr std::uint8_t TypeCom = 1;
constexpr std::uint8_t TypeExe = 2;
constexpr std::uint8_t TypeOther = 4;
constexpr std::uint8_t TypeBoot = 8;
constexpr std::uint8_t ListForRemoval = 128;

struct VirusEntry {
  PString<25> signature;
  PString<60> name;
};

/// Entries 1..EntryCount; index 0 is unused so entry numbers index directly.
extern VirusEntry SignatureDatabase[EntryCount + 1];
/// The type masks, stored plainly beside the entries (index 0 unused).
extern const std::uint8_t TypeMasks[EntryCount + 1];

struct FindMemoryRecord {
  VirusEntry current;
  VirusEntry lastReported;
  Text lastReportedFile;
};
extern FindMemoryRecord FindMemory;

constexpr int ScanBufferSize = 31743;
extern std::uint8_t ScanBuffer[ScanBufferSize];

/// Fills the table from the stored form and unscrambles it in place.
void loadDatabase();
/// Zeroes signature bytes 1-4 and empties every name; then entry 1 is copied
/// over FindMemory.current and that over FindMemory.lastReported; then runs
/// the wipe steps of the modules that keep copies of the table.
void wipeDatabase();

/// Registers a step that wipeDatabase runs after its own (a module that
/// keeps a copy of signatures, such as a search index). At most 4 steps; a
/// step registered twice runs once.
void AddWipeStep(void (*step)());

}  // namespace detect
