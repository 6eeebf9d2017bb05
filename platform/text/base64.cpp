// SPDX-License-Identifier: MIT
#include "platform/text/base64.h"

#include <cstdint>

namespace text {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::size_t Base64EncodeInto(std::string_view bytes, char* out, std::size_t used, std::size_t capacity) {
  if (used + Base64Length(bytes.size()) > capacity) return used;
  for (std::size_t k = 0; k < bytes.size(); k += 3) {
    const std::size_t left = bytes.size() - k;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k + 1])) << 8;
    if (left > 2) group |= static_cast<std::uint8_t>(bytes[k + 2]);
    out[used++] = Alphabet[(group >> 18) & 0x3F];
    out[used++] = Alphabet[(group >> 12) & 0x3F];
    out[used++] = left > 1 ? Alphabet[(group >> 6) & 0x3F] : '=';
    out[used++] = left > 2 ? Alphabet[group & 0x3F] : '=';
  }
  return used;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64Length(bytes.size()), '\0');
  Base64EncodeInto(bytes, out.data(), 0, out.size());
  return out;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t k = 0; k < text.size(); k += 4) {
    const bool last = k + 4 == text.size();
    const int pad = (text[k + 3] == '=' ? 1 : 0) + (text[k + 2] == '=' ? 1 : 0);
    if (pad > 0 && !last) return false;
    if (text[k + 2] == '=' && text[k + 3] != '=') return false;
    std::uint32_t group = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      const int v = ValueOf(text[k + static_cast<std::size_t>(j)]);
      if (v < 0) return false;
      group |= static_cast<std::uint32_t>(v) << (18 - 6 * j);
    }
    bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (pad < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) bytes.push_back(static_cast<char>(group & 0xFF));
  }
  return true;
}

}  // namespace text
