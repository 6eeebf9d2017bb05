// SPDX-License-Identifier: MIT
#pragma once
// The platform services the system-area scans reach outside the emulated
// memory: the current drive, the DOS version, the list of lists, the two
// sector reads, the keyboard, the scanner's output colour and line, and the log line.
// They are function pointers so that a test can put a recording fake in
// their place; Ports() starts with the real services.

#include <cstdint>
#include <string_view>

#include "platform/dos/dos.h"

namespace sysarea {

struct SystemPorts {
  /// INT 21h function 19h: the current drive, 0 = A:.
  std::uint8_t (*currentDrive)();
  /// INT 21h function 30h: major * 256 + minor.
  std::uint16_t (*dosVersion)();
  /// INT 21h function 52h: the far address of the list of lists.
  void (*listOfLists)(std::uint16_t& segment, std::uint16_t& offset);
  /// INT 25h: SectorStatus::Ok or why the sectors could not be read.
  dos::SectorStatus (*absoluteRead)(std::uint8_t drive, std::uint16_t firstSector, std::uint16_t count, void* buffer);
  /// INT 13h function 02h: true when the sector was read.
  bool (*biosReadSector)(std::uint8_t biosDrive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                         void* buffer);
  /// A key is waiting / read one key.
  bool (*keyPressed)();
  char (*readKey)();
  /// The colour of the output lines that follow (the scanner's colour, with
  /// its monochrome switch).
  void (*setColor)(int color);
  /// One line to the scanner's output in the current colour.
  void (*writeLine)(std::string_view line);
  /// One line to the open log file.
  void (*writeLogLine)(std::string_view line);
};

/// The services in use; tests replace members and call RestorePorts after.
SystemPorts& Ports();
/// Puts the real services back.
void RestorePorts();

}  // namespace sysarea
