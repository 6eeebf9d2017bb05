// SPDX-License-Identifier: MIT
// Code page 437 <-> UTF-8: names and texts must survive the round trip, and
// characters code page 437 lacks must be detected, not silently mangled.

#include "platform/text/cp437.h"

#include <gtest/gtest.h>

namespace {

TEST(Cp437, RoundTripsEveryPrintableByte) {
  std::string all;
  for (int b = 0x20; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(cp437::FromUtf8(cp437::ToUtf8(all), back));
  EXPECT_EQ(back, all);
}

TEST(Cp437, KnownCharacters) {
  EXPECT_EQ(cp437::ToUnicode(0xFF), U'\u00A0');
  EXPECT_EQ(cp437::ToUnicode(0x94), U'\u00F6');  // the o with diaeresis
  EXPECT_EQ(cp437::ToUnicode(0xC4), U'\u2500');  // frame line
  EXPECT_EQ(cp437::ToUnicode(0x01), U'\u263A');
  EXPECT_EQ(cp437::ToUtf8("\r\n\x1A"), "\r\n\x1A");  // controls pass through text streams
}

TEST(Cp437, RejectsWhatCodePage437Lacks) {
  std::string out;
  EXPECT_FALSE(cp437::FromUtf8("a\xE2\x82\xAC", out));  // euro sign
  EXPECT_EQ(out, "a?");
  EXPECT_FALSE(cp437::FromUtf8("\xC3", out));  // cut-off sequence
  EXPECT_FALSE(cp437::FromUtf8("\xFF\xFE", out));
}

}  // namespace
