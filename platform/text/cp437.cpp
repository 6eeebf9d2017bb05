// SPDX-License-Identifier: MIT
#include "platform/text/cp437.h"

namespace cp437 {
namespace {

constexpr char32_t Table[256] = {
#include "platform/text/cp437_table.inc"
};

void AppendUtf8(std::string& out, char32_t c) {
  char bytes[3];
  out.append(bytes, static_cast<std::size_t>(EncodeUtf8(c, bytes)));
}

// Decodes one UTF-8 character at text[pos] and advances pos; false on
// malformed input (pos then stands after the bad byte).
bool DecodeUtf8(std::string_view text, std::size_t& pos, char32_t& ch) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(pos++);
  if (b0 < 0x80) {
    ch = b0;
    return true;
  }
  int extra = (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : 0;
  if (extra == 0) return false;
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (pos >= text.size() || (byte(pos) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(pos++) & 0x3F);
  }
  ch = c;
  return true;
}

}  // namespace

char32_t ToUnicode(std::uint8_t byte) { return Table[byte]; }

int EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (c >> 12));
  out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (c & 0x3F));
  return 3;
}

int FromUnicode(char32_t ch) {
  if (ch < 0x20) return static_cast<int>(ch);
  if (ch < 0x7F) return static_cast<int>(ch);
  for (int b = 0x7F; b < 256; ++b)
    if (Table[b] == ch) return b;
  for (int b = 1; b < 0x20; ++b)
    if (Table[b] == ch) return b;
  return -1;
}

std::string ToUtf8(std::string_view text, bool controlsAsGlyphs) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<std::uint8_t>(c);
    if (b < 0x20 && !controlsAsGlyphs) out.push_back(c);
    else AppendUtf8(out, Table[b]);
  }
  return out;
}

bool FromUtf8(std::string_view utf8, std::string& out) {
  out.clear();
  bool ok = true;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t ch = 0;
    int b = DecodeUtf8(utf8, pos, ch) ? FromUnicode(ch) : -1;
    if (b < 0) {
      ok = false;
      out.push_back('?');
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return ok;
}

}  // namespace cp437
