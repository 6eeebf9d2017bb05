// SPDX-License-Identifier: MIT
#pragma once
// The compression methods of ZOO members (zoo_decode.cpp has the essay).

#include <string>

#include "platform/archive/formats/arc_zoo_stream.h"

namespace archive_formats::arczoo {

/// Method 1: LZW of 9 to 13 bits with a clear and an end code. False with
/// the reason when the data is damaged, ends early or runs on.
bool DecodeZooLzw(ByteInput& in, Output& out, std::string& reason);

/// Method 2: the -lh5- coding (static Huffman blocks over an 8 KiB window),
/// decoded until the member's stated size. False with the reason when the
/// data is damaged or ends early.
bool DecodeZooLh5(ByteInput& in, Output& out, std::string& reason);

}  // namespace archive_formats::arczoo
