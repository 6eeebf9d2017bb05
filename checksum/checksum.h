// SPDX-License-Identifier: MIT
#pragma once
// The checksums of one file: CRC-16/XMODEM, CRC-16/ARC and CRC-32 in one
// pass over the file, the XModem receiver check, and their output in the
// screen form (standard output is the console) or the list form (it is
// redirected). Progress and timing go to StdErr.

#include <cstdint>
#include <string_view>

#include "platform/dos/dos.h"
#include "platform/dos/textfile.h"
#include "platform/text/pstring.h"

namespace checksum {

constexpr std::uint16_t ReadSize = 32767;
constexpr std::size_t BufferSize = 32768;

/// The static read buffer: one per program, never on the heap.
extern std::uint8_t ChecksumBuffer[BufferSize];

/// Standard output of the program: DOS handle 1. Results are written here.
extern rt::TextFile Output;

/// The values of one run.
struct ChecksumState {
  Text fileName;
  std::int32_t fileSize = 0;
  std::uint16_t ccitt = 0;
  std::uint16_t ccittBeforeAugment = 0;
  std::uint16_t arc = 0;
  std::uint32_t crc32 = 0xFFFFFFFFu;
  std::uint16_t xmodemCheck = 0;  ///< the receiver's check, 0000 for every file
  std::uint16_t bytesRead = 0;
  std::int32_t startMs = 0;
  std::int32_t elapsedMs = 0;
  std::uint32_t stamp = 0;  ///< packed DOS date and time of last write
  std::uint16_t attributes = 0;
  int reads = 0;  ///< reads made by the loop (one even for an empty file)
};

/// The last run's values.
extern ChecksumState state;

using CountrySource = dos::CountryInfo (*)();
using ConsoleQuery = bool (*)();
/// The choices a test may change in the checksum utility. The record starts
/// with the program's own (nullptr); ResetHooks puts them back.
struct ChecksumHooks {
  /// Where the date and time pictures take the country settings from:
  /// nullptr asks DOS each time (dos::GetCountryInfo).
  CountrySource countrySource = nullptr;
  /// Whether standard output is the console (screen form) or redirected
  /// (list form): nullptr asks DOS about handle 1 (kit::HandleIsConsole).
  ConsoleQuery consoleQuery = nullptr;
};
/// The record in force (the caller may change its members).
ChecksumHooks& Hooks();
/// Puts the program's own choices back.
void ResetHooks();
/// The answer of the query in force.
bool OutputIsConsole();

/// Two, four and eight upper-case hex digits, no prefix.
PString<2> HexByte(std::uint8_t value);
PString<4> HexWord(std::uint16_t value);
PString<8> HexLong(std::uint32_t value);

/// Milliseconds as seconds with one decimal, further digits cut off:
/// 0 and 55 give "0.0", 999 "0.9", 1000 "1.0", -1500 "-1.5".
PString<16> FormatSeconds(std::int32_t milliseconds);

/// Opens fileName read-only, reads it in blocks of ReadSize, and prints the
/// results in the form fitting standard output. A refused open writes
/// " Unable to open file " and the name to StdErr and halts with the DOS
/// error as exit code; a DOS error on size, read or close ends the program
/// with that run-time error; a file that ends before its size ends it with
/// run-time error 100 (no checksums shown), and one larger than DOS can
/// show (2 GiB - 1) with run-time error 100 after its checksums. Each of
/// these is also a line on the host's error channel.
void ChecksumFile(std::string_view fileName);

/// The five lines of the screen form, from s, to Output.
void WriteScreenForm(const ChecksumState& s, const dos::CountryInfo& country);
/// The two lines of the list form, from s, to Output.
void WriteListForm(const ChecksumState& s, const dos::CountryInfo& country);

/// The list form's checksum line with a chosen second label ("CRC16" in the
/// results, "CRC" in the closing texts' reference line).
Text ChecksumLine(std::uint16_t xmodem, std::string_view crc16Label, std::uint16_t crc16, std::uint16_t arc,
                  std::uint32_t crc32);

}  // namespace checksum
