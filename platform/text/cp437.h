// SPDX-License-Identifier: MIT
#pragma once
// Code page 437 <-> Unicode. DOS names and texts are code page 437 bytes;
// host names, arguments and terminal output are UTF-8. Bytes 00h-1Fh and 7Fh
// map to their screen glyphs (so the console can show them); FFh is U+00A0.

#include <cstdint>
#include <string>
#include <string_view>

namespace cp437 {

/// The Unicode character a code page 437 byte shows as.
char32_t ToUnicode(std::uint8_t byte);
/// The byte for a Unicode character, or -1 when code page 437 has none.
/// Plain ASCII control characters (below 20h) map to themselves.
int FromUnicode(char32_t ch);

/// The UTF-8 form of a character below U+10000 (every glyph of the code
/// page is one) into out, which has room for 3 bytes; returns its length.
int EncodeUtf8(char32_t ch, char* out);
/// Code page 437 text to UTF-8. With controlsAsGlyphs false, bytes below 20h
/// pass through unchanged (for text streams: CR, LF, Ctrl-Z ...).
std::string ToUtf8(std::string_view text, bool controlsAsGlyphs = false);
/// UTF-8 to code page 437; false when some character has no code page 437
/// form or the UTF-8 is malformed (those characters become '?' in out).
bool FromUtf8(std::string_view utf8, std::string& out);

}  // namespace cp437
