// SPDX-License-Identifier: MIT
#pragma once
// What the checksum utility says to the host options --help and --version.

#include <string_view>

namespace checksum {

/// The --help text (UTF-8).
std::string_view HostHelpText();
/// The --version text.
std::string_view HostVersionText();

}  // namespace checksum
