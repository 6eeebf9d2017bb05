#pragma once
// The DOS vocabulary the drives and the DOS services share: the error code
// type and its values, the attribute bits, packed dates and times, and the
// identity of an open file. The
// meaning of each code is described with the DOS services (dos/dos.h).

#include <cstdint>

namespace dos {

using Error = std::uint16_t;

namespace err {
constexpr Error None = 0;
constexpr Error FileNotFound = 2;
constexpr Error PathNotFound = 3;
constexpr Error TooManyOpenFiles = 4;
constexpr Error AccessDenied = 5;
constexpr Error InvalidHandle = 6;
constexpr Error InvalidAccessCode = 12;
constexpr Error InvalidDrive = 15;
constexpr Error CurrentDirectory = 16;
constexpr Error NotSameDevice = 17;
constexpr Error NoMoreFiles = 18;
constexpr Error FileExists = 80;
constexpr Error WriteProtected = 150;
constexpr Error DriveNotReady = 152;
constexpr Error ReadFault = 30;  // a read that met damage on the disk
constexpr Error DiskReadError = 100;
}  // namespace err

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
std::uint32_t PackTime(const DateTime& t);           ///< date << 16 | time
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
