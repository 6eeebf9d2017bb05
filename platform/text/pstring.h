// SPDX-License-Identifier: MIT
#pragma once
// Fixed-capacity, length-prefixed text in code page 437, the way the programs
// hold every string: a length byte and at most N characters, never allocated.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

template <std::size_t N>
struct PString {
  static_assert(N >= 1 && N <= 255, "a length byte holds at most 255");

  std::uint8_t length = 0;
  char chars[N] = {};

  constexpr PString() = default;
  constexpr PString(std::string_view text) { Assign(text); }  // NOLINT: texts convert freely

  static constexpr std::size_t Capacity() { return N; }
  constexpr std::string_view View() const { return {chars, length}; }
  constexpr operator std::string_view() const { return View(); }  // NOLINT
  constexpr bool Empty() const { return length == 0; }
  constexpr std::size_t Size() const { return length; }

  /// Replaces the contents; text beyond the capacity is cut off.
  constexpr void Assign(std::string_view text) {
    length = static_cast<std::uint8_t>(std::min(text.size(), N));
    for (std::size_t k = 0; k < length; ++k) chars[k] = text[k];
  }
  /// Appends as much of the text as still fits.
  constexpr void Append(std::string_view text) {
    std::size_t room = N - length;
    std::size_t n = std::min(room, text.size());
    for (std::size_t k = 0; k < n; ++k) chars[length + k] = text[k];
    length = static_cast<std::uint8_t>(length + n);
  }
  constexpr void Append(char c) {
    if (length < N) chars[length++] = c;
  }
  /// Keeps the first n characters (no effect when already shorter).
  constexpr void Truncate(std::size_t n) {
    if (n < length) length = static_cast<std::uint8_t>(n);
  }
  constexpr void Clear() { length = 0; }

  constexpr char& operator[](std::size_t k) { return chars[k]; }
  constexpr char operator[](std::size_t k) const { return chars[k]; }

  friend constexpr bool operator==(const PString& a, const PString& b) { return a.View() == b.View(); }
  friend constexpr bool operator==(const PString& a, std::string_view b) { return a.View() == b; }
};

/// The general text of the programs: up to 255 characters.
using Text = PString<255>;
