// SPDX-License-Identifier: MIT
#pragma once
// The partition and boot sector scan of the current drive.

#include <cstdint>

#include "sigdb/database.h"

namespace sysarea {

constexpr std::uint16_t SectorSize = 512;
/// FindBytes' answer when the pattern is not in the buffer.
constexpr std::uint16_t NoMatch = 0xFFFF;

/// Logical sector 0 of the current drive: the first 512 bytes of the
/// engine's ScanBuffer (the file scan is not running during the boot scan).
inline std::uint8_t* const BootSectorBuffer = detect::ScanBuffer;
/// Cylinder 0, head 0, sector 1 of the physical fixed disk.
extern std::uint8_t MasterBootBuffer[SectorSize];
/// 0 after a successful absolute read, else the critical error code of its
/// status (the low byte).
extern std::uint16_t AbsoluteReadError;

/// Searches the DOS boot sector of the current drive and, on a fixed disk, the
/// master boot sector of its physical disk for the boot-sector signatures.
/// Writes "Scanning partition & boot sector ..." first; a drive whose boot
/// sector cannot be read ends there. Each find is one line (and one log line
/// with /P), counts in ScanTotals.virusesFound without an alert and, outside
/// /E, flags entries marked ListForRemoval. Esc sets scanner::abortRequested
/// and ends the scan.
void ScanBootSectors();

/// INT 25h for count sectors from firstSector of drive (0 = A:); sets
/// AbsoluteReadError.
void ReadAbsoluteSector(std::uint8_t drive, std::uint16_t firstSector, std::uint16_t count, void* buffer);

/// The letter of the first drive whose drive parameter block has media byte
/// F8h (fixed disk), or a space when DOS's chain has none.
char FirstFixedDisk();

/// INT 13h function 02h, one sector of a BIOS fixed disk (80h, 81h, ...);
/// true on success. No retry.
bool ReadPhysicalSector(std::uint8_t biosDrive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                        void* buffer);

/// The offset of the first occurrence of pattern in buffer, exact bytes, or
/// NoMatch; an empty pattern or one longer than the buffer is never found.
std::uint16_t FindBytes(const std::uint8_t* buffer, std::uint16_t bufferLength, const std::uint8_t* pattern,
                        std::uint16_t patternLength);

}  // namespace sysarea
