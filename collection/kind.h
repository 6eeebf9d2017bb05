#pragma once
// What a file of a collection is, told by its first bytes: a FAT disk image
// (floppy or hard disk), an archive of one of the formats the scanner opens
// as a drive, a CD image, or none of these (a loose file).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace collection {

enum class Kind { None, Folder, File, Floppy, HardDisk, Zip, Lzh, SevenZip, Rar, Cab, Tar, Cpio, Iso };

/// The name of a kind as the report writes it ("floppy", "hard-disk", "zip").
std::string_view KindName(Kind kind);

/// The bytes KindOfContent needs to see every format (an ISO 9660 volume
/// descriptor lies at 32769).
constexpr std::size_t HeadBytes = 32774;

/// The kind of a file from its first bytes (count of them, at most
/// HeadBytes, fewer when the file is shorter) and its whole size.
/// Kind::None for anything that is no image or archive.
Kind KindOfContent(const std::uint8_t* head, std::size_t count, std::uint64_t fileSize);

/// True for the kinds that hold members of their own (archives, CD images),
/// which may hold further images and archives.
bool HoldsMembers(Kind kind);

/// The largest floppy image: 2.88 MB.
constexpr std::uint64_t LargestFloppy = 2949120;

}  // namespace collection
