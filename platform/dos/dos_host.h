// SPDX-License-Identifier: MIT
#pragma once
// Inside the platform: how start-up hands the drive table and the host's
// settings to the DOS services, and what only a folder drive can answer.
// Programs never include this header.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dos/dos.h"
#include "platform/drives/drive.h"
#include "platform/drives/folder_drive.h"

namespace dos::host {

/// One mapped letter as start-up found it.
struct Mapping {
  std::uint8_t drive = 0;       ///< 0 = A:
  std::string hostPath;         ///< as written in the table
  std::unique_ptr<Drive> impl;  ///< folder or image drive
};

/// Forgets every drive, handle and search; resets the handle table to the
/// five standard devices. Called by start-up and shut-down.
void Reset();

/// The standard handles (bit 0 input, 1 output, 2 error) the host started
/// the program without: Reset leaves them closed for DOS.
void SetClosedStandardHandles(unsigned mask);

/// Installs a drive (replacing one on the same letter).
void InstallDrive(std::uint8_t drive, const std::string& hostPath, std::unique_ptr<Drive> impl);

/// Makes the deepest mapped folder drive that contains hostDir current, with
/// the directory inside it; when none does, the lowest letter from C: on
/// (else the lowest letter) at its root. Returns false when no drive exists.
bool ChooseStartDirectory(const std::string& hostDir);

/// The DOS path ("C:\UTIL\SCAN.EXE") of a host file on a mapped folder
/// drive; false when no mapped folder holds it or a folder on the way has no
/// DOS name.
bool DosPathOfHostFile(const std::string& hostFile, Text& dosPath);

/// The drive (0 = A:) the table maps to a host file, compared by real path
/// (an image, archive or CD image mapped as it is); -1 when none does.
int DriveOfHostFile(const std::string& hostFile);

/// The lowest letter from first on that no drive is mapped to; -1 when
/// every letter is taken.
int FreeDriveFrom(std::uint8_t first);

/// Sets the version word (from DOS_VERSION) and the PATH seen by programs.
void SetVersion(std::uint16_t version);
void SetDosPath(std::string_view path);

/// Parses "3.30", "2.11", "5.00" into major * 256 + minor.
bool ParseVersion(std::string_view text, std::uint16_t& version);

/// Writes the list of lists and the drive parameter block chain into the
/// emulated memory.
void BuildDriveParameterBlocks();

/// The country settings of the host locale (LC_ALL, else LC_TIME, else
/// LANG); the C and POSIX locales, and any locale the host lacks, give the
/// United States settings.
CountryInfo CountryFromLocale();
/// The country settings a locale's date and time formats ("%d.%m.%Y",
/// "%H:%M:%S") stand for.
CountryInfo CountryFromFormats(std::string_view dateFormat, std::string_view timeFormat);
void SetCountryInfo(const CountryInfo& info);

/// Where a full DOS path ("A:\\GAMES\\X.COM", "A:") lies on the host: on a
/// folder drive the host file itself (inside empty); on an image or archive
/// the mapped host file, with inside the path within it. False when the
/// path names no mapped drive. Asks nothing of a drive that is not ready.
struct HostLocation {
  static constexpr std::size_t Capacity = 4096;
  char host[Capacity] = {};
  std::string_view inside;  ///< a part of the DOS path given (code page 437)
};
bool LocateOnHost(std::string_view dosPath, HostLocation& out);

/// The host path a DOS path ("C:\\UTIL\\X.COM", absolute) stands for: on a
/// folder drive the host file (components the drive cannot find are kept in
/// their DOS form), on an image drive "IMAGE:\\UTIL\\X.COM". False for a
/// letter that is not mapped or a path without a drive.
bool HostPathOf(std::string_view dosPath, std::string& hostPath);

}  // namespace dos::host
