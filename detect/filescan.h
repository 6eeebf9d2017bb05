#pragma once
// The file scanner: one file of the current directory, read in overlapping
// chunks into ScanBuffer, every eligible database entry searched in every
// chunk with the Boyer-Moore-Horspool method; finds are reported, shown,
// logged, and with /D the file may be deleted afterwards.

#include <cstdint>

#include "platform/pstring.h"

namespace detect {

constexpr std::uint16_t ChunkSize = 31743;
constexpr std::uint16_t ChunkOverlap = 24;
constexpr std::uint16_t TailSize = 2000;
constexpr std::uint16_t NotFound = 0xFFFF;

/// Set when a find is reported while /D is on; cleared when the file ends.
extern bool deletePending;

/// Scans the file whose name the file search (scanner::FileSearch) has just
/// found, in the current directory.
void ScanFile();

}  // namespace detect
