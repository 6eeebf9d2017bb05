// SPDX-License-Identifier: MIT
#pragma once
// The file scanner: one file of the current directory, read in overlapping
// chunks into ScanBuffer, every eligible database entry searched in every
// chunk with the Boyer-Moore-Horspool method; finds are reported, shown,
// logged, and with /D the file may be deleted afterwards.

#include <cstdint>
#include <string_view>

#include "common/fileopen.h"
#include "platform/text/pstring.h"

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

/// Searches the first count bytes of ScanBuffer (one chunk of the open file
/// with DOS handle file, named by scanner::FileSearch) for every entry whose
/// type mask fits the file, and reports the finds (their offsets counted
/// from the chunk's first byte).
void ScanChunk(std::uint16_t file, std::uint16_t count);

/// True when the open file's first two bytes are "M" then "Z"; the read
/// position is the same afterwards. A file shorter than two bytes, or one
/// that cannot be read, has no header. A failing seek is a run-time error.
bool HasExeHeader(std::uint16_t file);

/// The type-mask bits a file selects (TypeCom, TypeExe, TypeOther) from the
/// last three characters of its name and whether it starts with "MZ";
/// 255 under extensive search.
std::uint8_t FileTypeMask(std::string_view name, bool exeHeader, bool extensiveSearch);

// ---- test and benchmark hooks ------------------------------------------------

/// How ScanChunk chooses the entries it searches: every eligible entry (the
/// plain method), or only those the chunk prefilter names. Both give the same
/// reports, counts and lines.
enum class SearchMode { Prefiltered, EveryEntry };
using OpenFunction = void (*)(common::UntypedFile& file, std::uint16_t recordSize);

/// The choices a test or benchmark may change in the file scan. The record
/// starts with the program's own; ResetHooks puts them back.
struct ScanHooks {
  /// The chunk size, ChunkOverlap + 1 .. ChunkSize (values outside are clamped).
  std::uint16_t chunkSize = ChunkSize;
  SearchMode searchMode = SearchMode::Prefiltered;
  /// The read-only open: nullptr is common::OpenReadOnly; a test puts one in
  /// place that refuses some files.
  OpenFunction open = nullptr;
};
/// The record in force (the caller may change its members).
ScanHooks& Hooks();
/// Puts the program's own choices back.
void ResetHooks();

}  // namespace detect
