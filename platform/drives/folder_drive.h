// SPDX-License-Identifier: MIT
#pragma once
// What only a folder drive can answer: its host root, the DOS path of a host
// file below it, the host path of a DOS path in it, and the host time of a
// packed DOS time.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/drives/drive.h"
#include "platform/drives/host_fs.h"

namespace dos {

/// A folder drive whose every host call goes through fs (MakeFolderDrive
/// uses hostfs::Posix()); fs must outlive the drive.
std::unique_ptr<Drive> MakeFolderDriveOn(hostfs::HostFs& fs, const std::string& hostPath);

}  // namespace dos

namespace dos::host {

/// The real host path of a folder drive's root; empty for other drives.
std::string FolderRoot(Drive& drive);
/// The DOS path inside a folder drive ("\UTIL") of a host directory or file
/// below its root (relative host path "util" or "util/scan.exe").
bool FolderDosPath(Drive& drive, std::string_view relativeHostPath, Text& dosPath);

/// The host path of a DOS path inside a folder drive ("\\UTIL\\X.COM", upper
/// case), into out; false for other drives, unknown names, too long paths.
bool FolderHostPath(Drive& drive, std::string_view dosPath, char* out, std::size_t capacity);
/// The host path below a folder drive's root of a DOS path inside it
/// ("\\UTIL\\X.COM"); components the drive cannot find keep their DOS form.
/// False for other drives and a folder drive whose root is unknown.
bool FolderHostPath(Drive& drive, std::string_view dosPath, std::string& hostPath);

/// The attribute bits of a stored-attributes text ("0x26", the extended
/// attribute user.DOSATTRIB); false when the text is not of that form.
bool ParseStoredAttributes(const char* text, std::size_t length, std::uint8_t& value);
/// A host time as the packed DOS date and time of the host's local time;
/// before 1980 gives 1 January 1980, after 2107 the last time DOS holds.
std::uint32_t PackHostTime(std::time_t t);
/// A packed DOS date and time as the host's local time (for utimensat).
std::time_t UnpackToHostTime(std::uint32_t packed);

}  // namespace dos::host
