// SPDX-License-Identifier: MIT
#pragma once
// Utility-kit services the programs use: the DOS version word, free handles,
// whether a handle is the console, file existence, the search along the
// program's directory and PATH, time of day in milliseconds, the check of a
// file specification, and date and time pictures from the country
// information.

#include <cstdint>
#include <string_view>

#include "platform/dos/dos.h"
#include "platform/text/pstring.h"

namespace kit {

/// Major * 256 + minor.
std::uint16_t DosVersion();
/// Opens "NUL" up to 255 times, counts the successes, closes them all.
int FreeHandles();
/// True when IOCTL device information of the handle has the device bit and
/// a console bit (standard output is the console exactly when a terminal).
bool HandleIsConsole(std::uint16_t handle);
/// The name exists and its attributes mark neither a directory nor a volume
/// label; an empty name does not exist.
bool ExistFile(std::string_view name);
/// Searches name as given, then in the running program's directory (DOS 3
/// and later), then along PATH; the first that exists wins.
bool ExistOnPath(std::string_view name, Text& fullName);
/// Time of day in milliseconds from DOS's clock (hundredths resolution).
std::int32_t TimeMs();
/// The file-specification check: trims blanks, upper-cases and either accepts,
/// giving a search mask, or rejects (characters not allowed in names,
/// wildcards in the directory part, an invalid drive).
bool ParseFileSpec(std::string_view spec, Text& mask);

/// Date text in the country's order and separator, 4-digit year.
PString<12> DatePicture(std::uint32_t packedTime, const dos::CountryInfo& country);
/// "hh:mm:ss" with the country's separator; with the 12-hour clock the
/// marker follows directly: "a"/"p", or "am"/"pm" when longMarker.
PString<12> TimePicture(std::uint32_t packedTime, const dos::CountryInfo& country, bool longMarker);

}  // namespace kit
