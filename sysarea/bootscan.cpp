// SPDX-License-Identifier: MIT
// The partition and boot sector scan.
//
// The DOS boot sector of the current drive is read once (INT 25h, sector 0)
// into the first 512 bytes of the engine's read buffer. When that read fails
// (a network or folder drive) the scan ends after its first line. Otherwise
// every database entry marked TypeBoot is looked for, in entry order, first
// in the boot sector and, when it is not there and the drive lies on a fixed
// disk, in the master boot sector of the physical disk, which is read afresh
// (INT 13h, cylinder 0, head 0, sector 1) for every such entry.
//
// Which physical disk: DOS's chain of drive parameter blocks gives the first
// drive with media byte F8h; the BIOS number is counted from there. With C:
// the first fixed disk, drive C: is BIOS disk 80h and D: is 81h; A: and B:
// lie below C: and have no master boot sector. Without a fixed disk the
// "letter" is a space, 20h - 41h = DFh as an index, which no drive reaches.
//
// One virus is reported once in a row: a find whose name equals the last
// report's name is passed over, in either sector. Example with two boot
// entries named "Stoned Virus", the first found in the boot sector: it is
// reported ("The boot sector contains virulent code of Stoned Virus"); the
// second, found in the master boot sector, is passed over.

#include "sysarea/bootscan.h"

#include <string_view>

#include "platform/console/colors.h"
#include "platform/console/keys.h"
#include "platform/machine/memory.h"
#include "run/results.h"
#include "run/state.h"
#include "sysarea/ports.h"

namespace sysarea {

std::uint8_t MasterBootBuffer[SectorSize];
std::uint16_t AbsoluteReadError = 0;

namespace {

constexpr std::uint8_t FixedDiskMedia = 0xF8;
// More blocks than DOS can have drives: a chain this long is broken (a
// memory dump with a loop in it) and is read as having no fixed disk.
constexpr int MaxDriveParameterBlocks = 64;

enum class Sector { Boot, MasterBoot };

std::string_view FindText(Sector sector, bool extensive) {
  if (sector == Sector::Boot)
    return extensive ? "The boot sector contains the signature of " : "The boot sector contains virulent code of ";
  return extensive ? "The master boot sector contains the signature of "
                   : "The master boot sector contains virulent code of ";
}

void ReportBootFind(int entry, Sector sector, std::uint16_t offset) {
  using scanner::ScanOptions;
  using scanner::ScanTotals;
  Ports().setColor(con::color::LightRed);
  Text line{FindText(sector, ScanOptions.extensiveSearch)};
  line.Append(detect::FindMemory.current.name.View());
  Ports().writeLine(line);
  if (ScanOptions.writeLog) Ports().writeLogLine(line);
  scanner::RecordSystemFind(sector == Sector::MasterBoot, detect::FindMemory.current.name, offset);
  if (!ScanOptions.extensiveSearch && (detect::TypeMasks[entry] & detect::ListForRemoval) != 0)
    ScanTotals.found[entry] = true;
  ++ScanTotals.virusesFound;  // no alert tones for system-area finds
  Ports().setColor(con::color::White);
  detect::FindMemory.lastReported = detect::FindMemory.current;
}

bool SameAsLastReport() { return detect::FindMemory.current.name == detect::FindMemory.lastReported.name; }

// Where FindMemory.current's signature lies in the sector, or NoMatch.
std::uint16_t SignatureIn(const std::uint8_t* sector) {
  const auto& signature = detect::FindMemory.current.signature;
  return FindBytes(sector, SectorSize, reinterpret_cast<const std::uint8_t*>(signature.chars), signature.length);
}

// Esc between entries stops the scan; any other key is thrown away.
bool EscPressed() {
  if (!Ports().keyPressed()) return false;
  return Ports().readKey() == con::key::Esc;
}

}  // namespace

std::uint16_t FindBytes(const std::uint8_t* buffer, std::uint16_t bufferLength, const std::uint8_t* pattern,
                        std::uint16_t patternLength) {
  if (patternLength == 0 || patternLength > bufferLength) return NoMatch;
  std::string_view haystack(reinterpret_cast<const char*>(buffer), bufferLength);
  std::size_t at = haystack.find(std::string_view(reinterpret_cast<const char*>(pattern), patternLength));
  return at == std::string_view::npos ? NoMatch : static_cast<std::uint16_t>(at);
}

void ReadAbsoluteSector(std::uint8_t drive, std::uint16_t firstSector, std::uint16_t count, void* buffer) {
  AbsoluteReadError = 0;
  AbsoluteReadError = dos::CriticalCode(Ports().absoluteRead(drive, firstSector, count, buffer));
}

bool ReadPhysicalSector(std::uint8_t biosDrive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                        void* buffer) {
  return Ports().biosReadSector(biosDrive, cylinder, head, sector, buffer);
}

char FirstFixedDisk() {
  // DOS 4 put a wider sectors-per-FAT field before the media byte.
  bool dos4Layout = (Ports().dosVersion() >> 8) >= 4;
  std::uint16_t mediaOffset = dos4Layout ? 23 : 22;
  std::uint16_t nextOffset = dos4Layout ? 25 : 24;

  std::uint16_t listSegment = 0, listOffset = 0;
  Ports().listOfLists(listSegment, listOffset);
  std::uint16_t offset = mem::ReadWord(listSegment, listOffset);
  std::uint16_t segment = mem::ReadWord(listSegment, static_cast<std::uint16_t>(listOffset + 2));
  for (int block = 0; block < MaxDriveParameterBlocks; ++block) {
    if (mem::ReadByte(segment, static_cast<std::uint16_t>(offset + mediaOffset)) == FixedDiskMedia)
      return static_cast<char>('A' + mem::ReadByte(segment, offset));
    std::uint16_t nextOff = mem::ReadWord(segment, static_cast<std::uint16_t>(offset + nextOffset));
    std::uint16_t nextSeg = mem::ReadWord(segment, static_cast<std::uint16_t>(offset + nextOffset + 2));
    if (nextOff == 0xFFFF && nextSeg == 0xFFFF) break;
    offset = nextOff;
    segment = nextSeg;
  }
  return ' ';
}

void ScanBootSectors() {
  auto& memory = detect::FindMemory;
  Ports().writeLine("Scanning partition & boot sector ...");
  std::uint8_t drive = Ports().currentDrive();
  auto firstFixed = static_cast<std::uint8_t>(FirstFixedDisk() - 'A');

  ReadAbsoluteSector(drive, 0, 1, BootSectorBuffer);
  if (AbsoluteReadError != 0) return;
  memory.lastReported.name.Clear();

  bool onFixedDisk = drive >= firstFixed;
  auto biosDrive = static_cast<std::uint8_t>(drive - firstFixed + 0x80);

  for (int entry = 1; entry <= detect::EntryCount; ++entry) {
    if (EscPressed()) {
      scanner::abortRequested = true;
      return;
    }
    if ((detect::TypeMasks[entry] & detect::TypeBoot) == 0) continue;
    memory.current = detect::SignatureDatabase[entry];
    const std::uint16_t inBoot = SignatureIn(BootSectorBuffer);
    if (inBoot != NoMatch) {
      if (!SameAsLastReport()) ReportBootFind(entry, Sector::Boot, inBoot);
      continue;
    }
    if (!onFixedDisk) continue;
    if (!ReadPhysicalSector(biosDrive, 0, 0, 1, MasterBootBuffer)) continue;
    const std::uint16_t inMasterBoot = SignatureIn(MasterBootBuffer);
    if (inMasterBoot != NoMatch && !SameAsLastReport()) ReportBootFind(entry, Sector::MasterBoot, inMasterBoot);
  }
  memory.lastReported.name.Clear();
}

}  // namespace sysarea
