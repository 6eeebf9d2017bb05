// SPDX-License-Identifier: MIT
#pragma once
// Byte-exact single-pattern search (Boyer-Moore-Horspool), the method the
// file scanner applies to every eligible database entry in every chunk.

#include <array>
#include <cstdint>
#include <string_view>

namespace detect {

/// The bad-character shifts of one pattern, by byte value.
using ShiftTable = std::array<std::uint8_t, 256>;

/// Fills table for pattern (at most 255 bytes): every byte value gets the
/// pattern length L, then each byte at 1-based position k = 1 .. L - 1, in
/// ascending order, gets L - k (a later position overwrites an earlier one).
void BuildShiftTable(std::string_view pattern, ShiftTable& table);

/// The 0-based offset of the first occurrence of pattern within the first
/// count bytes of buffer, or NotFound (0xFFFF). table must have been built
/// by BuildShiftTable for the same pattern. An empty pattern, and a pattern
/// longer than count, is never found.
std::uint16_t FindPattern(const std::uint8_t* buffer, std::uint16_t count, const ShiftTable& table,
                          std::string_view pattern);

}  // namespace detect
