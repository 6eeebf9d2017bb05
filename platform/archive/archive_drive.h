// SPDX-License-Identifier: MIT
#pragma once
// Archive drives: a DOS drive letter over an archive or a CD image (ZIP,
// LZH/LHA, 7z, RAR, CAB, TAR, cpio, ISO 9660 with Joliet and Rock Ridge,
// each also under any compression filter the installed libarchive runs
// in-process; a compressed stream of one file; the DOS-era archives of
// platform/archive/formats/), read-only. The mount reads the archive's
// table of contents once (headers, never data); folders inside the archive
// are directories, member names get DOS names by the folder-drive rules
// (platform/text/shortname.h). A member's data is read when it is opened:
// into memory up to MemberMemoryLimit, beyond that into a private temporary
// file below TMPDIR, never more than MemberSizeLimit bytes; a ZIP's members
// about to be opened (Drive::ReadAhead, and those after an opened one) are
// inflated ahead by a few threads, into at most 64 MiB. A member that
// cannot be read opens, and its reads fail with err::ReadFault and a failure
// note (archive, member, reason). Every change fails as on a write-protected
// disk; the drive has no sectors (like a folder drive).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/drives/drive.h"

namespace dos {

/// The drive for a host file whose contents are an archive or an ISO 9660
/// image (recognised by content, whatever the file's name; the DOS-era
/// formats are tried first), or nullptr when the file is none of them. A FAT
/// image with an archive appended and a hybrid ISO image whose system area
/// holds a FAT boot sector open here as their archive or ISO view (the DOS
/// layer maps such files as the FAT volume). An archive whose table of
/// contents is damaged before its first member, or that only an external
/// program would unpack, gives a drive that is not ready
/// (err::DriveNotReady); the failure note (platform/runtime/failure_note.h)
/// names the file and the reason. Damage after some members (or a reader's
/// warning that skipped data) leaves them readable, and the first listing
/// of the root notes "ARCHIVE//" and "the listing is incomplete: REASON".
std::unique_ptr<Drive> MakeArchiveDrive(const std::string& hostPath);

/// Members up to this size are read into memory, larger ones into a
/// temporary file.
constexpr std::uint32_t MemberMemoryLimit = 1u << 20;
/// The most bytes read of one member: a member that states or turns out to
/// hold more cannot be read (err::ReadFault), so an archive bomb costs at
/// most this much time and temporary space.
constexpr std::uint32_t MemberSizeLimit = 256u << 20;
/// Where passing over a member costs inflating it (solid 7z and RAR,
/// cabinets, compressed tar), the members passed on the way to an opened one
/// are kept in a temporary file of at most this size, so that opening the
/// files of a folder in another order than the archive's does not inflate
/// the archive again and again.
constexpr std::uint64_t MemberCacheLimit = std::uint64_t{512} << 20;

namespace host {

/// The path inside the archive, as the archive names it (UTF-8, "/"
/// between folders), of a DOS path on an archive drive ("\\GAMES\\LONGFO~1"
/// gives "Games/Long folder"; "\\" gives ""). False for other drives and
/// for a path the archive does not hold. Host messages name a member as
/// the archive's host path, "//" and this path.
bool ArchiveMemberPath(Drive& drive, std::string_view dosPath, std::string& memberPath);
/// The same into out (a C string); false also when it does not fit.
/// Allocates nothing (for the report of a find).
bool ArchiveMemberPath(Drive& drive, std::string_view dosPath, char* out, std::size_t capacity);

}  // namespace host
}  // namespace dos
