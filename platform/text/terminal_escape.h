// SPDX-License-Identifier: MIT
#pragma once
// The one rule for text that may reach a terminal. A host name is chosen by
// whoever made the file (an archive from outside, a folder someone shared):
// written raw, its control bytes would be commands to the terminal (set the
// title, recolour, clear the screen, move the cursor, split a line in two).
// Every text output that can reach a terminal passes its host texts through
// TerminalEscape: C0 controls (0x00-0x1F), DEL (0x7F), C1 controls
// (U+0080-U+009F, in UTF-8 C2 80 to C2 9F) and every byte that is not part of
// well-formed UTF-8 are written as \xHH (upper-case hex, one per byte);
// everything else, printable ASCII and well-formed UTF-8, is kept as it is.
// A backslash stays a backslash: the escaped form is for a reader, not a
// reversible encoding (machine outputs carry exact bytes their own way).
//
// Plain C++ without links: the host programs that have no DOS layer use it
// too.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

/// The length of the well-formed UTF-8 sequence at the start of bytes (1 for
/// an ASCII byte), 0 when it starts with no well-formed sequence (a stray
/// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut).
std::size_t Utf8SequenceLength(std::string_view bytes);

/// True when every byte of bytes is part of well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

/// bytes with every byte that could act on a terminal written as \xHH (see
/// above).
std::string TerminalEscape(std::string_view bytes);

/// The same into a fixed buffer (no allocation, for the error channel):
/// appends to out from used up to capacity, never cutting an escape or a
/// UTF-8 sequence in two; returns the new length.
std::size_t TerminalEscapeInto(std::string_view bytes, char* out, std::size_t used, std::size_t capacity);

}  // namespace text
