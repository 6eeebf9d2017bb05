// SPDX-License-Identifier: MIT
#include "platform/archive/formats/zip_names.h"

#include <libdeflate.h>

#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace archive_formats {
namespace {

std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const unsigned char* p) { return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16; }

}  // namespace

std::string ZipUnicodeField(std::uint16_t id, std::string_view stored, std::string_view extra) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data());
  // Each block: its id, its length, its data; a block that runs past the
  // field ends the search (what is after it cannot be trusted).
  for (std::size_t k = 0; k + 4 <= extra.size();) {
    const std::uint16_t blockId = Get16(bytes + k), length = Get16(bytes + k + 2);
    if (k + 4 + length > extra.size()) return {};
    if (blockId == id) {
      if (length < 5 || bytes[k + 4] != 1) return {};
      const std::uint32_t crc = libdeflate_crc32(0, stored.data(), stored.size());
      if (Get32(bytes + k + 5) != crc) return {};
      std::string text(extra.substr(k + 9, length - 5u));
      return text.empty() || !text::IsValidUtf8(text) ? std::string{} : text;
    }
    k += 4u + length;
  }
  return {};
}

std::string ZipNameUtf8Of(std::string_view stored, std::uint16_t flags, std::string_view unicodePath) {
  if ((flags & ZipUtf8Flag) != 0 && text::IsValidUtf8(stored)) return std::string(stored);
  if (!unicodePath.empty()) return std::string(unicodePath);
  return cp437::ToUtf8(stored);
}

std::string ZipNameUtf8(std::string_view stored, std::uint16_t flags, std::string_view extra) {
  return ZipNameUtf8Of(stored, flags, ZipUnicodeField(0x7075, stored, extra));
}

}  // namespace archive_formats
