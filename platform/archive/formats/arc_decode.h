// SPDX-License-Identifier: MIT
#pragma once
// The ARC and PAK compression methods (arc_decode.cpp has the essay).

#include <string>

#include "platform/archive/formats/arc_zoo_stream.h"

namespace archive_formats::arczoo {

/// The method's name as the archivers showed it ("crunched"), "" for a
/// number no archiver used.
const char* ArcMethodName(unsigned method);

/// Whether DecodeArcMethod reads a method.
bool ArcMethodDecoded(unsigned method);

/// Decodes the compressed bytes of in (one member's, method as its header
/// states) into out, which stops at the member's stated size. False with the
/// reason: an unsupported method, damaged data, data that ends before the
/// stated size or runs on past it. The CRC is the caller's to check.
bool DecodeArcMethod(unsigned method, ByteInput& in, Output& out, std::string& reason);

}  // namespace archive_formats::arczoo
