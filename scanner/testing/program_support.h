// SPDX-License-Identifier: MIT
#pragma once
// Helpers shared by the scanner's tests: screen rows as text, the screen's
// bytes, and running a body as a program with a command line.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/runtime/runtime.h"

namespace scanner::testing {

/// A screen row as text with the trailing blanks cut.
inline std::string Row(int y) {
  std::string row = con::RowText(y);
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

/// The attribute byte of a screen cell.
inline std::uint8_t AttrAt(int x, int y) { return con::CellAt(x, y).attr; }
inline std::uint8_t CharAt(int x, int y) { return con::CellAt(x, y).ch; }

/// The whole screen, characters and attributes.
inline std::array<std::uint8_t, con::ScreenBytes> Screen() {
  std::array<std::uint8_t, con::ScreenBytes> bytes{};
  con::CopyScreenOut(bytes.data());
  return bytes;
}

/// Runs body under rt::Run with the given parameters (after the program name).
inline int RunWith(void (*body)(), const std::vector<const char*>& params) {
  std::vector<const char*> argv{"ZENTROVA.EXE"};
  argv.insert(argv.end(), params.begin(), params.end());
  return rt::Run(body, static_cast<int>(argv.size()), argv.data());
}

/// n raw code page 437 characters of row y from column x on.
inline std::string Cells(int x, int y, int n) {
  std::string out;
  for (int k = 0; k < n && x + k <= con::Columns; ++k) out.push_back(static_cast<char>(con::CellAt(x + k, y).ch));
  return out;
}

/// The column of the first non-blank cell of a row (0 when the row is blank).
inline int FirstColumn(int y) {
  for (int x = 1; x <= con::Columns; ++x)
    if (con::CellAt(x, y).ch != ' ' && con::CellAt(x, y).ch != 0) return x;
  return 0;
}

}  // namespace scanner::testing
