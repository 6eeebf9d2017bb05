// SPDX-License-Identifier: MIT
// The character set of ZIP names: code page 437 unless bit 11 or a Unicode
// Path field whose CRC-32 (given here as zlib computes it) matches says
// UTF-8; a flagged name or field that is no valid UTF-8 falls back.
#include "platform/archive/formats/zip_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using archive_formats::ZipNameUtf8;
using archive_formats::ZipUnicodeField;
using archive_formats::ZipUtf8Flag;

constexpr std::uint32_t CrcOfDeluxeCom = 0xd2724086;  // "DELUXE.COM"
constexpr std::uint32_t CrcOfDelux82 = 0xac76ea98;    // "Delux\x82.com"

// One extra block: id, length, then the data.
std::string Block(std::uint16_t id, const std::string& data) {
  std::string b;
  b.push_back(static_cast<char>(id & 0xFF));
  b.push_back(static_cast<char>(id >> 8));
  b.push_back(static_cast<char>(data.size() & 0xFF));
  b.push_back(static_cast<char>(data.size() >> 8));
  return b + data;
}

// A Unicode field: version, CRC-32, UTF-8 text.
std::string UnicodeField(std::uint16_t id, std::uint32_t crc, const std::string& text, char version = 1) {
  std::string data(1, version);
  for (int k = 0; k < 4; ++k) data.push_back(static_cast<char>((crc >> (8 * k)) & 0xFF));
  return Block(id, data + text);
}

const std::string Accented = "Delux\xC3\xA9.com";  // "Deluxé.com" in UTF-8

TEST(ZipNames, OnlyAFlagOrAMatchingFieldMakesANameUtf8) {
  struct Case {
    const char* what;
    std::string stored;
    std::uint16_t flags;
    std::string extra;
    std::string expected;
  };
  const std::string timeField = Block(0x5455, std::string("\x03\x01\x02\x03\x04", 5));
  const std::vector<Case> cases = {
      {"a DOS archiver's byte 82h", "Delux\x82.com", 0, "", Accented},
      {"UTF-8 bytes without a flag are code page 437", Accented, 0, "", "Delux\xE2\x94\x9C\xE2\x8C\x90.com"},
      {"bit 11", Accented, ZipUtf8Flag, "", Accented},
      {"control bytes stay as they are", "\x1B]0;x\x07.com", 0, "", "\x1B]0;x\x07.com"},
      {"bit 11 on bytes that are no UTF-8", "Delux\x82.com", ZipUtf8Flag, "", Accented},
      {"the field after another block", "DELUXE.COM", 0, timeField + UnicodeField(0x7075, CrcOfDeluxeCom, Accented),
       Accented},
      {"the field over a code page 437 name", "Delux\x82.com", 0,
       UnicodeField(0x7075, CrcOfDelux82, "Delux\xC3\xA9 \xE2\x98\x85.com"), "Delux\xC3\xA9 \xE2\x98\x85.com"},
      {"a field whose CRC does not match", "DELUXE.COM", 0, UnicodeField(0x7075, CrcOfDeluxeCom ^ 1, Accented),
       "DELUXE.COM"},
      {"a field of another version", "DELUXE.COM", 0, UnicodeField(0x7075, CrcOfDeluxeCom, Accented, 2), "DELUXE.COM"},
      {"a field that is no UTF-8", "DELUXE.COM", 0, UnicodeField(0x7075, CrcOfDeluxeCom, "Delux\xE9.com"),
       "DELUXE.COM"},
      {"a comment field is no name", "DELUXE.COM", 0, UnicodeField(0x6375, CrcOfDeluxeCom, Accented), "DELUXE.COM"},
      {"a field cut short", "DELUXE.COM", 0, UnicodeField(0x7075, CrcOfDeluxeCom, Accented).substr(0, 12),
       "DELUXE.COM"},
      {"an empty field", "DELUXE.COM", 0, Block(0x7075, ""), "DELUXE.COM"},
      {"a flagged name that is no UTF-8 takes a matching field", "Delux\x82.com", ZipUtf8Flag,
       UnicodeField(0x7075, CrcOfDelux82, "Delux\xC3\xA8.com"), "Delux\xC3\xA8.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ZipNameUtf8(c.stored, c.flags, c.extra), c.expected);
  }
}

TEST(ZipNames, TheCommentFieldIsReadByItsOwnId) {
  const std::string extra =
      UnicodeField(0x7075, CrcOfDeluxeCom, Accented) + UnicodeField(0x6375, CrcOfDeluxeCom, "caf\xC3\xA9");
  EXPECT_EQ(ZipUnicodeField(0x6375, "DELUXE.COM", extra), "caf\xC3\xA9");
  EXPECT_EQ(ZipUnicodeField(0x7075, "DELUXE.COM", extra), Accented);
  EXPECT_EQ(ZipUnicodeField(0x6375, "OTHER.COM", extra), "");
}

}  // namespace
