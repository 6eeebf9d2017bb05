/*
 * Recolours text by rewriting part of the console's current attribute byte, and upper-cases
 * strings one code page 437 character at a time.
 */
#include "scanner/screen.h"

#include "platform/console.h"
#include "scanner/state.h"

namespace scanner {

bool resultExit = false;

namespace {

// Upper-case forms of code page 437 characters 81h to A7h.
constexpr std::uint8_t CaseTable[39] = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,
    0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A,
    0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,
};

}  // namespace

void SetColor(int color) {
  std::uint8_t attr = con::TextAttr();
  // Monochrome ignores the colour, so 07h becomes 0Fh; otherwise colour 12 over 07h gives 0Ch.
  if (ScanOptions.monochrome)
    attr = static_cast<std::uint8_t>(attr | 0x08);
  else
    attr = static_cast<std::uint8_t>((attr & 0xF0) | (color & 0x0F));
  con::SetTextAttr(attr);
}

void SetBackground(int color) {
  int background = ScanOptions.monochrome ? 0 : (color & 0x07);
  // Mask 8Fh keeps the foreground and bit 7: background 1 over 0Ch gives 1Ch.
  con::SetTextAttr(static_cast<std::uint8_t>((con::TextAttr() & 0x8F) | (background << 4)));
}

char UpCaseChar(char c) {
  // Unsigned, since a signed char would make 87h negative and miss the table, where entry 6 gives
  // 80h.
  auto b = static_cast<std::uint8_t>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 'a' + 'A');
  if (b >= 0x81 && b <= 0xA7) return static_cast<char>(CaseTable[b - 0x81]);
  return c;
}

Text UpperCase(std::string_view text) {
  Text out;
  for (char c : text) out.Append(UpCaseChar(c));
  return out;
}

}  // namespace scanner
