// SPDX-License-Identifier: MIT
#include "platform/text/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The RFC's vectors and host names no UTF-8 reader can keep, both ways.
TEST(Base64, EncodesAndDecodesExactBytes) {
  struct Case {
    std::string bytes, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"/c/x\xff.img", "L2MveP8uaW1n"},
      {std::string("\0\n\xfe", 3), "AAr+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Base64Encode(c.bytes), c.encoded);
    std::string back;
    ASSERT_TRUE(text::Base64Decode(c.encoded, back)) << c.encoded;
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  std::string out;
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9"})
    EXPECT_FALSE(text::Base64Decode(bad, out)) << bad;
}

}  // namespace
