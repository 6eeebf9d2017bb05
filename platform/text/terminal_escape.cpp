// SPDX-License-Identifier: MIT
#include "platform/text/terminal_escape.h"

#include <cstdint>

namespace text {
namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// C1 controls are U+0080-U+009F: in UTF-8 the lead C2 and a second byte
// 80-9F.
bool IsC1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<std::uint8_t>(sequence[0]) == 0xC2 &&
         static_cast<std::uint8_t>(sequence[1]) <= 0x9F;
}

bool IsControlByte(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

std::size_t Utf8SequenceLength(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(bytes[k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) return 0;
  return length;
}

bool IsValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t length = Utf8SequenceLength(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::size_t TerminalEscapeInto(std::string_view bytes, char* out, std::size_t used, std::size_t capacity) {
  while (!bytes.empty()) {
    std::size_t length = Utf8SequenceLength(bytes);
    const bool escape = length == 0 || (length == 1 && IsControlByte(static_cast<std::uint8_t>(bytes[0]))) ||
                        IsC1Control(bytes.substr(0, length));
    if (length == 0) length = 1;
    if (escape) {
      if (used + 4 * length > capacity) return used;
      for (std::size_t k = 0; k < length; ++k) {
        const auto byte = static_cast<std::uint8_t>(bytes[k]);
        out[used++] = '\\';
        out[used++] = 'x';
        out[used++] = HexDigits[byte >> 4];
        out[used++] = HexDigits[byte & 0x0F];
      }
    } else {
      if (used + length > capacity) return used;
      for (std::size_t k = 0; k < length; ++k) out[used++] = bytes[k];
    }
    bytes.remove_prefix(length);
  }
  return used;
}

std::string TerminalEscape(std::string_view bytes) {
  std::string out(bytes.size() * 4, '\0');
  out.resize(TerminalEscapeInto(bytes, out.data(), 0, out.size()));
  return out;
}

}  // namespace text
