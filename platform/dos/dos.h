// SPDX-License-Identifier: MIT
#pragma once
// DOS services (INT 21h and INT 25h) over the host: drives mapped to host
// folders or FAT disk images, per-drive current directories, find first/next,
// file handles, attributes, dates, the handle table and device information.
//
// Every INT 21h call reports its outcome as an Error (drives/dos_types.h):
// err::None, the code DOS would give, or a critical error as the run-time
// library reports it (err::WriteProtected 150, err::DriveNotReady 152). The
// errors a call can give are listed with it; "the path errors" are those of
// every call that takes a name or path:
//   err::InvalidDrive   a letter that is not mapped (or not A-Z),
//   err::DriveNotReady  a mapped drive that cannot be used now,
//   err::PathNotFound   a directory on the way that does not exist or is not
//                       a valid 8.3 name, a path longer than 255 characters,
//   err::FileNotFound   a final name that does not exist or is not valid.
// Names and paths are code page 437 bytes, "\" or "/" as separator.

#include <cstdint>
#include <string_view>

#include "platform/drives/dos_types.h"
#include "platform/text/pstring.h"

namespace dos {

/// The find record (the DTA of find first/next). The search state lives in
/// the record itself, so any number of searches can be open at once (one per
/// level of a directory walk) and each sees the directory as it was when the
/// search began.
struct SearchRec {
  // search state, owned by the platform
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::uint32_t next = 0;
  std::uint8_t drive = 0;
  std::uint8_t searchAttr = 0;
  char fcbMask[11] = {};  ///< the mask in 11-character form
  Text directory;         ///< the searched directory within the drive
  // the entry found
  std::uint8_t attr = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::int32_t size = 0;
  PString<12> name;  ///< "NAME.EXT", upper case, as DOS returns it
};

// ---- drives and directories ------------------------------------------------

/// Current drive, 0 = A:.
std::uint8_t CurrentDrive();
/// Selects a drive (0 = A:). Errors: err::InvalidDrive for an unmapped letter.
Error SelectDrive(std::uint8_t drive);
/// True when the letter (0 = A:) is mapped.
bool DriveExists(std::uint8_t drive);
/// The current directory of a drive in full DOS form ("C:\UTIL"); drive 0 is
/// the current drive, 1 = A: (as INT 21h function 47h counts). Errors:
/// err::InvalidDrive for an unmapped letter.
Error GetCurrentDir(std::uint8_t drive, Text& out);
/// Changes directory with the run-time library's rules: a leading "X:" also
/// selects that drive, "X:" alone selects the drive, ".." and "." work, both
/// separators are accepted, a trailing "\" is allowed. Errors: the path
/// errors, err::PathNotFound also for an empty path and for a directory that
/// cannot be entered (no read or search permission).
Error ChangeDir(std::string_view path);

// ---- find first / find next ------------------------------------------------

/// DOS attribute-mask rules: normal files always match; hidden, system and
/// directory entries only when their bit is in the mask; the volume label only
/// for a mask that is exactly VolumeId. Wildcards "*" and "?" in 8.3 form
/// ("*.*" also matches names without extension). Errors: the path errors
/// (err::PathNotFound for a directory that cannot be listed), err::NoMoreFiles
/// when a wild mask matches nothing, err::FileNotFound when a name without
/// wildcards matches nothing or the pattern is empty or "X:" alone.
Error FindFirst(std::string_view pattern, std::uint8_t searchAttr, SearchRec& rec);
/// The next entry of the search. Errors: err::NoMoreFiles after the last
/// one; when the search's directory must be listed again, the errors of
/// listing it (err::DriveNotReady, err::PathNotFound).
Error FindNext(SearchRec& rec);

// ---- files by handle -------------------------------------------------------

constexpr std::uint16_t StdIn = 0, StdOut = 1, StdErr = 2, StdAux = 3, StdPrn = 4;

/// access: 0 read, 1 write, 2 read/write (the low bits of function 3Dh).
/// "NUL" in any directory is the null device. Errors: the path errors,
/// err::InvalidAccessCode for access above 2, err::TooManyOpenFiles when the
/// handle table is full, err::AccessDenied for a directory, a file the
/// process may not open that way or a read-only file opened for writing.
Error Open(std::string_view name, std::uint8_t access, std::uint16_t& handle);
/// Creates or truncates; never follows a host link. Errors: the path errors,
/// err::TooManyOpenFiles, err::AccessDenied (attributes with the directory
/// or volume bit, a directory or read-only file of that name, a folder the
/// process may not write), err::WriteProtected on a read-only drive.
Error Create(std::string_view name, std::uint8_t attributes, std::uint16_t& handle);
/// Errors: err::InvalidHandle for a handle that is not open.
Error Close(std::uint16_t handle);
/// Reads up to count bytes; done < count at the end of the file. Errors:
/// err::InvalidHandle, err::AccessDenied for a handle opened write-only,
/// err::ReadFault when the host read fails, err::DriveNotReady when the
/// drive went away.
Error Read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& done);
/// Reads as Read does, but data may point to the bytes where the drive holds
/// them already (a folder drive's blocks read ahead) instead of a copy in
/// buffer; else data is buffer. Lent bytes stay valid until the next read
/// of any file; the caller only reads them.
Error ReadLent(std::uint16_t handle, void* buffer, std::uint16_t count, const std::uint8_t*& data, std::uint16_t& done);
/// Writes count bytes; a full disk is no error but a short write (done <
/// count). Errors: err::InvalidHandle, err::AccessDenied for a handle opened
/// read-only, err::WriteProtected on a read-only drive, err::WriteFault when
/// the host write fails otherwise.
Error Write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& done);
/// True while the program's last text on standard error (through handle 2)
/// ends inside a line, so a host message there must start a line first;
/// EndStandardErrorLine says one was started.
bool StandardErrorMidLine();
void EndStandardErrorLine();
/// whence: 0 from start, 1 from current, 2 from end; a device stays at 0.
/// Errors: err::InvalidHandle, err::InvalidFunction for whence above 2,
/// err::SeekOutOfRange for a position before the start or past 2 GiB - 1.
Error Seek(std::uint16_t handle, std::int32_t offset, std::uint8_t whence, std::int32_t& position);
/// The file's size, at most 2 GiB - 1; 0 for a device. Errors:
/// err::InvalidHandle, err::AccessDenied when the host cannot tell the size.
Error FileSize(std::uint16_t handle, std::int32_t& size);
/// Function 5700h, packed as PackTime does. Errors: err::InvalidHandle (also
/// for a device), err::AccessDenied when the host cannot tell the time.
Error GetFileTime(std::uint16_t handle, std::uint32_t& packed);
/// Function 5701h. Errors: err::InvalidHandle (also for a device),
/// err::AccessDenied, err::WriteProtected on a read-only drive.
Error SetFileTime(std::uint16_t handle, std::uint32_t packed);
/// IOCTL function 4400h: 80h device bit, 01h console input, 02h console
/// output, 04h NUL; for a file the drive number in the low bits. Errors:
/// err::InvalidHandle.
Error DeviceInfo(std::uint16_t handle, std::uint16_t& info);
/// The raw bit of the device information (20h).
constexpr std::uint16_t RawBit = 0x20;
/// IOCTL function 4401h, of which the layer keeps the raw bit of standard
/// output and standard error: set, the stream's CR LF line ends reach the
/// host as written (a redirected DOS program's bytes) instead of as LF.
/// DeviceInfo keeps describing where the stream goes (a redirected one is
/// a file, whose low bits are its drive). Other handles are left as they are.
/// Errors: err::InvalidHandle.
Error SetDeviceInfo(std::uint16_t handle, std::uint16_t info);
/// Duplicates handle 1 onto a fresh handle etc. are not needed; the handle
/// table holds 20 handles, 0-4 being the standard devices.
constexpr int HandleTableSize = 20;

/// Deletes a file. Errors: the path errors, err::AccessDenied (NUL, a
/// directory, a read-only file, a folder the process may not write),
/// err::WriteProtected on a read-only drive.
Error Delete(std::string_view name);

/// The layer's own call beside function 56h (which refuses an existing
/// target): renames the file from over the file to in the same directory in
/// one step, so a reader of to sees the old file or the new one, never
/// neither (the log replaced at the end of a run). Errors: the path errors,
/// err::NotSameDevice for another drive, err::AccessDenied for another
/// directory, a directory, a link or NUL, err::WriteProtected on a
/// read-only drive.
Error RenameReplacing(std::string_view from, std::string_view to);

/// The identity of an open file. Errors: err::InvalidHandle for a handle
/// that is not an open file, err::AccessDenied when its drive cannot tell.
Error GetFileIdentity(std::uint16_t handle, FileIdentity& id);
/// Deletes name only while it is the file id describes. Errors: those of
/// Delete; err::AccessDenied when the name now is another file or id is of
/// another drive; err::PathNotFound when a folder on the way has become a
/// link or another folder since.
Error DeleteIdentified(std::string_view name, const FileIdentity& id);

/// Function 4300h. Errors: the path errors.
Error GetAttributes(std::string_view name, std::uint16_t& attributes);
/// Function 4301h: read-only, hidden, system and archive. Errors: the path
/// errors, err::AccessDenied (attributes above FFh or with the directory or
/// volume bit, the root, a file the process may not change),
/// err::WriteProtected on a read-only drive.
Error SetAttributes(std::string_view name, std::uint16_t attributes);

// ---- system ------------------------------------------------------------------

/// Version word, major * 256 + minor (5.00 unless DOS_VERSION says otherwise).
std::uint16_t Version();

struct Time {
  std::uint8_t hour, minute, second, hundredths;
};
Time GetTime();  ///< function 2Ch, host local time

struct CountryInfo {
  std::uint16_t dateFormat = 0;  ///< 0 month-day-year, 1 day-month-year, 2 year-month-day
  char dateSeparator = '/';
  char timeSeparator = ':';
  std::uint8_t timeFormat = 0;  ///< bit 0: 1 = 24-hour clock
};
CountryInfo GetCountryInfo();  ///< function 38h, from the host's LC_TIME

/// Environment variable (PATH is DOS_PATH); empty when not set.
Text GetEnv(std::string_view name);

// ---- sectors (INT 25h, INT 13h, list of lists) ------------------------------

/// INT 25h: reads count logical sectors of a drive (0 = A:). Gives
/// SectorStatus::UnknownUnit for an unmapped letter, NotReady for a drive
/// that is not ready or has no sectors (a folder drive, as a network drive),
/// SectorNotFound for sectors beyond the volume.
SectorStatus AbsoluteRead(std::uint8_t drive, std::uint16_t firstSector, std::uint16_t count, void* buffer);
/// INT 13h function 02h on a fixed disk (80h, 81h, ...): true on success.
bool BiosReadSector(std::uint8_t biosDrive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                    void* buffer);
/// INT 21h function 52h: the far address of DOS's list of lists in the
/// emulated memory; its first far pointer is the first drive parameter block.
void ListOfLists(std::uint16_t& segment, std::uint16_t& offset);

}  // namespace dos
