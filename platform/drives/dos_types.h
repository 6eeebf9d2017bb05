// SPDX-License-Identifier: MIT
#pragma once
// The DOS vocabulary the drives and the DOS services share: the error codes
// of INT 21h and the statuses of INT 25h (two types, so one is never taken
// for the other: "not ready" is 2 in both), the attribute bits, packed dates
// and times, and the identity of an open file. Which call gives which code
// is said with each call (dos/dos.h, drive.h).

#include <cstdint>

namespace dos {

/// The outcome of an INT 21h service as the run-time library's I/O check
/// sees it: 0 for success, a DOS error code, or for a critical error (the
/// INT 24h kind) the run-time error number 150 + the critical error code.
/// A run-time error ends the program with the same number (rt::CheckIo).
using Error = std::uint16_t;

namespace err {
constexpr Error None = 0;
constexpr Error InvalidFunction = 1;  ///< a sub-function DOS does not know (seek origin above 2)
constexpr Error FileNotFound = 2;
constexpr Error PathNotFound = 3;
constexpr Error TooManyOpenFiles = 4;
constexpr Error AccessDenied = 5;
constexpr Error InvalidHandle = 6;
constexpr Error InvalidAccessCode = 12;
constexpr Error InvalidDrive = 15;
constexpr Error NotSameDevice = 17;  ///< a rename across drives
constexpr Error NoMoreFiles = 18;
constexpr Error WriteFault = 29;       ///< the host failed a write for a reason DOS has no code for
constexpr Error ReadFault = 30;        ///< a read the host failed, or one that met damage on an image
constexpr Error SeekOutOfRange = 131;  ///< a seek before the start or past 2 GiB - 1 ("negative seek")
// Critical errors, in the run-time library's numbers.
constexpr Error WriteProtected = 150;  ///< critical error 0: write-protected disk
constexpr Error DriveNotReady = 152;   ///< critical error 2: drive not ready
}  // namespace err

/// The status of an absolute disk read (INT 25h): the BIOS status in the
/// high byte and the critical error code in the low byte, 0 for success.
enum class SectorStatus : std::uint16_t {
  Ok = 0,
  UnknownUnit = 1,     ///< the drive letter is not mapped
  NotReady = 2,        ///< no sectors: a folder drive (as a network drive), an unreadable image
  SectorNotFound = 8,  ///< a sector beyond the volume or the image
};
/// The critical error code of a status (the low byte DOS leaves in AL).
constexpr std::uint8_t CriticalCode(SectorStatus status) {
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(status) & 0x00FF);
}

namespace attr {
constexpr std::uint8_t ReadOnly = 0x01;
constexpr std::uint8_t Hidden = 0x02;
constexpr std::uint8_t System = 0x04;
constexpr std::uint8_t VolumeId = 0x08;
constexpr std::uint8_t Directory = 0x10;
constexpr std::uint8_t Archive = 0x20;
constexpr std::uint8_t AnyFile = 0x3F;
}  // namespace attr

/// Packed DOS date and time.
struct DateTime {
  std::uint16_t year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
std::uint32_t PackTime(const DateTime& t);  ///< date << 16 | time
DateTime UnpackTime(std::uint32_t packed);

/// Which file an open file handle reads, as its drive tells files apart: on
/// a folder drive the host file's device, inode and creation time and the
/// device and inode of the host folder that holds its name; on a disk image
/// its directory, name and first cluster. Recorded while a file is open, so
/// that a later delete can make sure it removes that file and no other.
struct FileIdentity {
  std::uint8_t drive = 0xFF;  ///< 0 = A:; 0xFF for none
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t folderDevice = 0;
  std::uint64_t folder = 0;
  /// Creation time in ns where the host keeps one (0 otherwise): a freed
  /// inode number is given to the next new file at once.
  std::uint64_t birth = 0;
};

}  // namespace dos
