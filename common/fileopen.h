// SPDX-License-Identifier: MIT
#pragma once
// The read-only open for block reading and the two file look-ups, shared by
// both programs. None of them depends on, or leaves changed, the run-time
// library's default file-open mode (rt::FileMode).

#include <cstdint>
#include <string_view>

#include "platform/text/pstring.h"

namespace common {

/// Mode words of an untyped file record, as the run-time library keeps them.
constexpr std::uint16_t ModeClosed = 0xD7B0;
constexpr std::uint16_t ModeInput = 0xD7B1;
constexpr std::uint16_t ModeOutput = 0xD7B2;
constexpr std::uint16_t ModeInOut = 0xD7B3;

/// The run-time library's block-I/O file: a DOS handle, the mode word, the
/// record size and the assigned name.
struct UntypedFile {
  std::uint16_t handle = 0;
  std::uint16_t mode = ModeClosed;
  std::uint16_t recordSize = 128;
  Text name;
};

/// The last DOS error left by OpenReadOnly (0 = none).
extern std::uint16_t dosError;

/// Gives the record its name and marks it closed.
void Assign(UntypedFile& file, std::string_view name);

/// Opens the assigned name with DOS access code 0 (read only, compatibility
/// sharing), whatever rt::FileMode() says. Success: dosError 0, the handle
/// stored, mode ModeInOut, recordSize set. Failure: dosError holds the DOS
/// error (2 file not found, 3 path not found, 4 no handle, 5 access denied,
/// or a critical error 150+), the record is left as it was. Callers test
/// dosError before reading.
void OpenReadOnly(UntypedFile& file, std::uint16_t recordSize);

/// Closes an open record (mode back to ModeClosed); returns the DOS error.
std::uint16_t CloseFile(UntypedFile& file);

/// True when DOS can read the name's attributes and they mark neither a
/// directory nor a volume label; an empty name never exists.
bool TestFileExists(std::string_view name);

/// Looks for name as given, then (DOS 3 and later) in the running program's
/// directory, then in each directory of PATH in order. True with the first
/// full name that exists by TestFileExists's rule; false with fullName equal
/// to name.
bool LocateOnPath(std::string_view name, Text& fullName);

/// Holds rt::FileMode at a value for its lifetime and puts the previous
/// value back when it goes away, also when a halt unwinds through it.
class FileModeHold {
 public:
  explicit FileModeHold(std::uint8_t mode);
  ~FileModeHold();
  FileModeHold(const FileModeHold&) = delete;
  FileModeHold& operator=(const FileModeHold&) = delete;

 private:
  std::uint8_t saved_;
};

}  // namespace common
