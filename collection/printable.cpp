#include "collection/printable.h"

#include <cstdint>

namespace collection {
namespace {

void Escape(std::string& out, std::uint8_t byte) {
  constexpr char Hex[] = "0123456789ABCDEF";
  out += "\\x";
  out += Hex[byte >> 4];
  out += Hex[byte & 0xF];
}

bool Continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at text[k] (of a character that is
// no C1 control), or 0.
std::size_t SequenceLength(std::string_view text, std::size_t k) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = at(k);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080-U+009F are the C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || k + length > text.size()) return 0;
  if (at(k + 1) < low || at(k + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!Continuation(at(k + i))) return 0;
  return length;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[k]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++k;
      continue;
    }
    const std::size_t length = byte >= 0x80 ? SequenceLength(text, k) : 0;
    if (length == 0) {
      Escape(out, byte);
      ++k;
      continue;
    }
    out.append(text.substr(k, length));
    k += length;
  }
  return out;
}

}  // namespace collection
