// SPDX-License-Identifier: MIT
#pragma once
// The checksum utility's main flow: start-up checks, the command line, how
// the file name is settled, where output goes, the closing texts and the
// exit codes (0, 255 for the usage text and the error exits, else the
// run-time error number).

#include <string_view>

#include "platform/text/pstring.h"

namespace checksum {

/// The first parameter as the run settles it; in the end the name handed to
/// ChecksumFile.
extern Text argument;
/// The mask the kit's file-specification check gave for the argument.
extern Text searchMask;

/// The whole program as rt::Run's body (the platform must be started).
void TorvekProgram();

/// Writes the banner line to StdErr.
void ShowBanner();

/// Cuts text just before its first ">"; failing that, its first "|";
/// failing that, its first "<". Only one of them is acted on.
void StripRedirection(Text& text);

/// Writes the seven usage lines to StdErr and halts with exit code 255.
[[noreturn]] void ShowUsage();

/// Settles argument (step by step: accepted plain file kept, accepted
/// directory or mask replaced by the mask, rejected name looked for along
/// the program's directory and PATH). False when the name cannot be settled.
bool SettleFileName();

/// The exit procedure armed before the file is processed: the key prompt,
/// the cleared screen, the maker's notices and the scanner's reference size
/// and checksums.
void ClosingTexts();

/// True when standard output is a file, a pipe or another device.
bool OutputRedirected();

}  // namespace checksum
