// SPDX-License-Identifier: MIT
// DOS drive services: the current drive and directories, the sectors of a
// drive (INT 25h) and of a fixed disk (INT 13h), the version, clock,
// country and environment a program asks for.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_paths.h"
#include "platform/dos/dos_state.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos {

using namespace detail;

// ---- drives and directories --------------------------------------------------

std::uint8_t CurrentDrive() { return S().currentDrive; }

Error SelectDrive(std::uint8_t drive) {
  if (!DriveExists(drive)) return err::InvalidDrive;
  S().currentDrive = drive;
  return err::None;
}

bool DriveExists(std::uint8_t drive) { return drive < DriveCount && S().drives[drive].mapped; }

Error GetCurrentDir(std::uint8_t drive, Text& out) {
  std::uint8_t d = drive == 0 ? S().currentDrive : static_cast<std::uint8_t>(drive - 1);
  if (!DriveExists(d)) return err::InvalidDrive;
  out.Clear();
  out.Append(static_cast<char>('A' + d));
  out.Append(':');
  out.Append(S().drives[d].currentDir.View());
  return err::None;
}

Error ChangeDir(std::string_view path) {
  Resolved r;
  if (path.empty()) return err::PathNotFound;
  // "X:" alone only selects the drive, as selecting never asks the disk.
  if (path.size() == 2 && path[1] == ':') {
    char letter = shortname::UpCase(path[0]);
    if (letter < 'A' || letter > 'Z') return err::InvalidDrive;
    return SelectDrive(static_cast<std::uint8_t>(letter - 'A'));
  }
  if (Error e = Resolve(path, Want::Directory, r)) return e;
  if (!r.bare) {
    // Listing fails for anything but a readable directory, which is what
    // entering needs.
    std::vector<DirEntry>& scratch = ScratchEntries();
    const bool readable = r.path == "\\" || r.impl->ListDirectory(r.path.View(), scratch) == err::None;
    // The look keeps no large directory's copy for the rest of the run.
    if (scratch.capacity() > 4096) std::vector<DirEntry>().swap(scratch);
    if (!readable) return err::PathNotFound;
    S().drives[r.drive].currentDir = r.path;
  }
  S().currentDrive = r.drive;
  return err::None;
}

// ---- system ------------------------------------------------------------------------

std::uint16_t Version() { return S().version; }

Time GetTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  return Time{static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
              static_cast<std::uint8_t>(std::min(tm.tm_sec, 59)), static_cast<std::uint8_t>(now.tv_nsec / 10000000)};
}

CountryInfo GetCountryInfo() { return S().country; }

Text GetEnv(std::string_view name) {
  if (name == "PATH") return S().dosPath;
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return Text{};
  std::string converted;
  cp437::FromUtf8(value, converted);
  return Text(converted);
}

// ---- sectors ---------------------------------------------------------------------------

SectorStatus AbsoluteRead(std::uint8_t drive, std::uint16_t firstSector, std::uint16_t count, void* buffer) {
  if (!DriveExists(drive)) return SectorStatus::UnknownUnit;
  Drive* impl = S().drives[drive].impl.get();
  if (!impl || impl->CheckReady() != err::None) return SectorStatus::NotReady;
  return impl->ReadSectors(firstSector, count, buffer);
}

bool BiosReadSector(std::uint8_t biosDrive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                    void* buffer) {
  if (biosDrive < 0x80) return false;
  // 80h is the first drive that the parameter blocks show as a fixed disk,
  // 81h the letter after it and so on, the way the boot scan counts from the
  // first fixed disk. Only a hard-disk image has physical sectors: a folder
  // drive, a floppy image or an unmapped letter at that place fails.
  int first = -1;
  for (int d = 0; d < DriveCount && first < 0; ++d) {
    const auto& slot = S().drives[d];
    if (slot.mapped && (slot.impl ? slot.impl->MediaByte() : 0xF8) == 0xF8) first = d;
  }
  if (first < 0) return false;
  int letter = first + (biosDrive - 0x80);
  if (letter >= DriveCount) return false;
  auto& slot = S().drives[letter];
  if (!slot.mapped || !slot.impl || slot.impl->CheckReady() != err::None) return false;
  return slot.impl->IsHardDiskImage() && slot.impl->ReadPhysical(cylinder, head, sector, buffer);
}

}  // namespace dos
