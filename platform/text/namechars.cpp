// SPDX-License-Identifier: MIT
#include "platform/text/namechars.h"

#include <cstdint>

namespace dos::shortname {

namespace {

// The country case table for 81h-A5h: the upper-case letter of each, or the
// plain capital where code page 437 has no accented one.
constexpr std::uint8_t CountryCaseTable[0xA5 - 0x81 + 1] = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F,
    0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5,
};

}  // namespace

char UpCase(char c) {
  auto b = static_cast<std::uint8_t>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 'a' + 'A');
  if (b >= 0x81 && b <= 0xA5) return static_cast<char>(CountryCaseTable[b - 0x81]);
  return c;
}

bool IsForbiddenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20) return true;
  return std::string_view(".\"/\\[]:|<>+=;,*?").find(c) != std::string_view::npos;
}

bool HasWildcards(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

}  // namespace dos::shortname
