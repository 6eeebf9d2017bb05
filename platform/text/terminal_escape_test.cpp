// SPDX-License-Identifier: MIT
#include "platform/text/terminal_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each kind of byte a hostile name can carry, and what a terminal is given.
TEST(TerminalEscape, ControlsAndMalformedBytesBecomeHexAndTheRestStays) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    bool validUtf8;
  };
  const Case cases[] = {
      {"plain ASCII", "readme first.txt", "readme first.txt", true},
      {"title sequence", "\x1b]0;locked\x07.com", "\\x1B]0;locked\\x07.com", true},
      {"colour", "\x1b[31mred", "\\x1B[31mred", true},
      {"line breaks", "x\n/c/outside\r", "x\\x0A/c/outside\\x0D", true},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F", true},
      {"C1 control CSI",
       "\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J", true},
      {"no-break space stays", "caf\xc3\xa9\xc2\xa0x", "caf\xc3\xa9\xc2\xa0x", true},
      {"Latin-1 byte", "x\xff.img", "x\\xFF.img", false},
      {"code page 437 byte", "x\x82.com", "x\\x82.com", false},
      {"overlong slash", "\xc0\xaf", "\\xC0\\xAF", false},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80", false},
      {"cut sequence at the end", "ab\xe2\x94", "ab\\xE2\\x94", false},
      {"box drawing and emoji stay", "\xe2\x94\x8c\xf0\x9f\x98\x80", "\xe2\x94\x8c\xf0\x9f\x98\x80", true},
      {"backslash stays", "C:\\GAMES", "C:\\GAMES", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::TerminalEscape(c.in), c.out);
    EXPECT_EQ(text::IsValidUtf8(c.in), c.validUtf8);
  }
}

// The fixed-buffer form stops before an escape or a character that does not
// fit whole, so a cut line never ends in half a sequence.
TEST(TerminalEscape, FixedBufferNeverCutsAnEscapeOrACharacter) {
  char buffer[8];
  EXPECT_EQ(std::string(buffer, text::TerminalEscapeInto("ab\x1b"
                                                         "c",
                                                         buffer, 0, 5)),
            "ab");
  EXPECT_EQ(std::string(buffer, text::TerminalEscapeInto("abc\xc3\xa9", buffer, 0, 4)), "abc");
  EXPECT_EQ(std::string(buffer + 2, text::TerminalEscapeInto("\x07", buffer, 2, 6) - 2), "\\x07");
}

}  // namespace
