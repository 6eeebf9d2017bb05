// SPDX-License-Identifier: MIT
// The Boyer-Moore-Horspool search: its shift table and its result against a
// plain search, at the edges where such searches usually go wrong.
#include "detect/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "detect/filescan.h"

namespace detect {
namespace {

std::uint16_t Find(std::string_view buffer, std::string_view pattern, std::size_t count) {
  ShiftTable table;
  BuildShiftTable(pattern, table);
  return FindPattern(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::uint16_t>(count), table,
                     pattern);
}

std::uint16_t PlainFind(std::string_view buffer, std::string_view pattern, std::size_t count) {
  if (pattern.empty()) return NotFound;
  std::size_t at = buffer.substr(0, count).find(pattern);
  return at == std::string_view::npos ? NotFound : static_cast<std::uint16_t>(at);
}

// A later position of a byte overwrites the shift of an earlier one, and the
// last position itself takes no part.
TEST(ShiftTableTest, LaterPositionsWin) {
  ShiftTable table;
  BuildShiftTable("ABCAB", table);
  EXPECT_EQ(table['A'], 1);
  EXPECT_EQ(table['B'], 3);
  EXPECT_EQ(table['C'], 2);
  EXPECT_EQ(table['Z'], 5);
  BuildShiftTable("", table);
  EXPECT_EQ(table['A'], 0);
}

// The result at the edges: start and end of the counted bytes, bytes beyond
// count, empty and one-byte patterns, and near misses that end in the
// pattern's last byte.
TEST(FindPatternTest, Edges) {
  struct Case {
    std::string_view buffer;
    std::string_view pattern;
    std::size_t count;
    std::uint16_t want;
  } cases[] = {
      {"ABCDEF", "ABC", 6, 0},                                     // at offset 0
      {"ABCDEF", "DEF", 6, 3},                                     // ends on the last counted byte
      {"ABCDEF", "DEF", 5, NotFound},                              // reaches past count
      {"ABCDEF", "", 6, NotFound},                                 // empty pattern
      {"ABCDEF", "E", 6, 4},                                       // one byte
      {"ABCDEF", "E", 4, NotFound},   {"AB", "ABC", 2, NotFound},  // count shorter than the pattern
      {"", "A", 0, NotFound},         {"xABCAB", "ABCAB", 6, 1},
      {"ABDABCAB", "ABCAB", 8, 3},  // last byte matches, an earlier one not
      {"AAAAAB", "AAB", 6, 3},        {"BAAAAA", "AAB", 6, NotFound},
      {"ABABAB", "BAB", 6, 1},  // first of several occurrences
  };
  for (const Case& c : cases)
    EXPECT_EQ(Find(c.buffer, c.pattern, c.count), c.want) << c.buffer << " / " << c.pattern << " / " << c.count;
}

// Over a small alphabet (many partial matches) the search agrees with a
// plain search for every pattern length, including 25 and 255.
TEST(FindPatternTest, AgreesWithPlainSearch) {
  std::mt19937 random(1991);
  for (int round = 0; round < 3000; ++round) {
    std::string buffer(random() % 300, '\0');
    for (char& c : buffer) c = static_cast<char>('a' + random() % 3);
    std::size_t length = round % 50 == 0 ? 255 : 1 + random() % 25;
    std::string pattern(length, '\0');
    if (!buffer.empty() && random() % 2 && length <= buffer.size()) {
      pattern = buffer.substr(random() % (buffer.size() - length + 1), length);
    } else {
      for (char& c : pattern) c = static_cast<char>('a' + random() % 3);
    }
    std::size_t count = buffer.empty() ? 0 : random() % (buffer.size() + 1);
    ASSERT_EQ(Find(buffer, pattern, count), PlainFind(buffer, pattern, count))
        << buffer << " / " << pattern << " / " << count;
  }
}

}  // namespace
}  // namespace detect
