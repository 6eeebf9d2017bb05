// SPDX-License-Identifier: MIT
#pragma once
// What the scanner says to the host options --help and --version.

#include <string>

namespace scanner {

/// The --help text (UTF-8): what the program does, its DOS command line,
/// the host options, the environment, the exit codes and examples.
std::string HostHelpText();
/// The --version text: the kit's version and the signature count.
std::string HostVersionText();

}  // namespace scanner
