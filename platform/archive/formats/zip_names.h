// SPDX-License-Identifier: MIT
#pragma once
// The character set of a ZIP member's name. The DOS archivers stored names
// in code page 437 and said nothing about it, so that is what an unmarked
// name is: byte 82h of a PKZIP name is "é", even when the bytes happen to
// read as UTF-8 too. A ZIP says when a name is Unicode in two ways, and only
// then is it read as UTF-8:
//
//  - general-purpose flag bit 11 (the language encoding flag): the stored
//    name itself is UTF-8;
//  - the Unicode Path extra field (ID 7075h: version 1, the CRC-32 of the
//    stored name, the UTF-8 name): the UTF-8 name is the member's real
//    name when the CRC matches the stored name's bytes. A mismatch means a
//    tool renamed the member without updating the field, so the stored
//    name wins.
//
// A name flagged UTF-8 whose bytes are no valid UTF-8 (or a field whose
// name is not) is no reason to lose the member: it falls back to the next
// rule, down to code page 437, which reads any bytes (control bytes stay
// what they are, as libarchive's reading leaves them, so what shows a name
// escapes them as in any host name). The same holds for the archive's
// comment and the Unicode Comment field (ID 6375h).

#include <cstdint>
#include <string>
#include <string_view>

namespace archive_formats {

/// General-purpose flag bit 11: the name and comment are UTF-8.
inline constexpr std::uint16_t ZipUtf8Flag = 1u << 11;

/// The UTF-8 text an Info-ZIP Unicode field (id 7075h for a path, 6375h
/// for a comment) of extra gives for stored: its version is 1, its CRC-32
/// is that of stored's bytes and its text is valid UTF-8. Empty otherwise
/// (no such field, a field cut short, a CRC that does not match).
std::string ZipUnicodeField(std::uint16_t id, std::string_view stored, std::string_view extra);

/// A member's name as UTF-8 by the rules above, from the bytes stored in its
/// header, the header's flags and its extra field.
std::string ZipNameUtf8(std::string_view stored, std::uint16_t flags, std::string_view extra);

/// The same with the Unicode Path field already taken out (unicodePath:
/// what ZipUnicodeField gave, possibly empty).
std::string ZipNameUtf8Of(std::string_view stored, std::uint16_t flags, std::string_view unicodePath);

}  // namespace archive_formats
