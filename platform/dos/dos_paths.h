// SPDX-License-Identifier: MIT
#pragma once
// Inside the DOS services: what a program's path names on the drive table.
// Programs never include this header.

#include <cstdint>
#include <string_view>

#include "platform/dos/dos.h"
#include "platform/drives/drive.h"

namespace dos::detail {

/// What the final component of a path is taken as.
enum class Want { Directory, File, Pattern };

/// A path resolved to a ready drive and an absolute path inside it.
struct Resolved {
  std::uint8_t drive = 0;
  Drive* impl = nullptr;
  Text path;          ///< "\" or "\A\B"; for Pattern the directory only
  Text lastName;      ///< Pattern: the final component (the mask), upper case
  bool bare = false;  ///< nothing after the drive ("C:")
};

/// Resolves input against the current drive and directory; the path errors.
Error Resolve(std::string_view input, Want want, Resolved& out);
/// Resolves a file name (an empty name is err::FileNotFound).
Error ResolveFile(std::string_view name, Resolved& r);
/// "NUL" (with any extension, in any directory) is the null device.
bool NamesNulDevice(std::string_view name);

}  // namespace dos::detail
