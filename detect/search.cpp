// SPDX-License-Identifier: MIT
// Boyer-Moore-Horspool search.
//
// The pattern is laid under the buffer and compared from its last byte
// backwards. Whatever the outcome, the window then moves by the shift of the
// buffer byte that lay under the pattern's last position: as far as the
// next place where that byte could line up with an equal pattern byte, or
// the whole pattern length when the byte does not occur in the pattern
// (before its last position).
//
// Worked example, pattern "ABCAB" (L = 5): all shifts 5, then A 4, B 3,
// C 2, A 1 (positions 1 to 4; the second A overwrites the first).
//   buffer  x A B C A B ...
//   j = 4:  buffer[4] = 'A' differs from the last pattern byte 'B',
//           shift['A'] = 1, j = 5;
//   j = 5:  buffer[5] = 'B' matches; buffer[4..1] = "ACBA" reversed matches
//           the rest of the pattern, so the result is j - L + 1 = 1.
// When the last byte matches but an earlier one does not, the window moves
// by the shift of the pattern's own last byte.
#include "detect/search.h"

#include <cstring>

#include "detect/filescan.h"

namespace detect {

void BuildShiftTable(std::string_view pattern, ShiftTable& table) {
  const auto length = static_cast<std::uint8_t>(pattern.size());
  table.fill(length);
  for (std::size_t k = 1; k < pattern.size(); ++k)
    table[static_cast<std::uint8_t>(pattern[k - 1])] = static_cast<std::uint8_t>(pattern.size() - k);
}

namespace {

std::uint16_t FindSingleByte(const std::uint8_t* buffer, std::uint16_t count, std::uint8_t wanted) {
  const void* hit = count == 0 ? nullptr : std::memchr(buffer, wanted, count);
  return hit ? static_cast<std::uint16_t>(static_cast<const std::uint8_t*>(hit) - buffer) : NotFound;
}

}  // namespace

std::uint16_t FindPattern(const std::uint8_t* buffer, std::uint16_t count, const ShiftTable& table,
                          std::string_view pattern) {
  const std::size_t length = pattern.size();
  if (length == 0) return NotFound;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pattern.data());
  if (length == 1) return FindSingleByte(buffer, count, bytes[0]);

  const std::uint8_t last = bytes[length - 1];
  const std::size_t lastShift = table[last];
  std::size_t j = length - 1;  // buffer offset under the pattern's last byte
  while (j < count) {
    const std::uint8_t under = buffer[j];
    if (under != last) {
      j += table[under];
      continue;
    }
    std::size_t k = length - 1;  // pattern bytes k - 1 down to 0 against the buffer
    while (k > 0 && bytes[k - 1] == buffer[j - length + k]) --k;
    if (k == 0) return static_cast<std::uint16_t>(j - length + 1);
    j += lastShift;
  }
  return NotFound;
}

}  // namespace detect
