// SPDX-License-Identifier: MIT
#pragma once
// Text files of the run-time library: a record bound to a DOS handle with a
// fixed buffer, written with Write/WriteLn (lines end in CR LF). Failures are
// I/O errors: with checking on they end the program with the run-time error
// (the DOS error code, or 101 disk write error, 103 file not open); with
// checking off they are kept for IoResult.

#include <cstdint>
#include <string_view>

#include "platform/drives/dos_types.h"
#include "platform/text/pstring.h"

namespace rt {

struct TextFile {
  std::uint16_t handle = 0;
  bool open = false;
  std::uint16_t bufferSize = 128;  ///< 1 writes every character at once
  std::uint16_t used = 0;
  char buffer[128] = {};
};

/// Creates (truncates) a DOS file for writing. Returns the DOS error, 0 on
/// success; never halts (callers with I/O checking call CheckIo, check_io.h).
dos::Error Rewrite(TextFile& file, std::string_view dosName);
/// Binds the file to an already open DOS handle (StdOut, StdErr).
void BindHandle(TextFile& file, std::uint16_t handle, std::uint16_t bufferSize);
/// Write and WriteLn end the program with the run-time error on failure.
void Write(TextFile& file, std::string_view text);
void WriteLn(TextFile& file, std::string_view text = {});
void Flush(TextFile& file);
void Close(TextFile& file);

}  // namespace rt
