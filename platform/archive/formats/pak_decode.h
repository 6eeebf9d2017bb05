// SPDX-License-Identifier: MIT
#pragma once
// PAK's own methods, crushed (10) and distilled (11) (pak_decode.cpp has
// the essay).

#include <string>

#include "platform/archive/formats/arc_zoo_stream.h"

namespace archive_formats::arczoo {

/// Decodes a crushed member's bytes of in into out (run-length stage
/// included), which stops at the member's stated size. False with the
/// reason: damaged data, data that ends before the size or runs on past it.
bool DecodeCrushed(ByteInput& in, Output& out, std::string& reason);

/// Decodes a distilled member's bytes of in into out, as DecodeCrushed.
bool DecodeDistilled(ByteInput& in, Output& out, std::string& reason);

}  // namespace archive_formats::arczoo
