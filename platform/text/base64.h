// SPDX-License-Identifier: MIT
#pragma once
// Base64 (RFC 4648, with padding) for the exact bytes of a host path in the
// JSON outputs: a name that is not UTF-8 shows there with U+FFFD, and its
// sibling key "<key>_base64" carries the bytes themselves.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

/// The encoded length of n bytes.
constexpr std::size_t Base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

/// Appends the encoding of bytes to out from used, when it fits within
/// capacity (else nothing); returns the new length. No allocation.
std::size_t Base64EncodeInto(std::string_view bytes, char* out, std::size_t used, std::size_t capacity);

/// The encoding of bytes.
std::string Base64Encode(std::string_view bytes);

/// Decodes text (padding required, no blanks); false for anything else.
bool Base64Decode(std::string_view text, std::string& bytes);

}  // namespace text
