// SPDX-License-Identifier: MIT
#pragma once
// The host options: what a Linux user types to learn about a program before
// it starts as a DOS program. They are recognised only as the first argument
// and only in these exact spellings, so no DOS command line changes meaning:
//
//   --help           the program's help text on standard output, exit 0
//   --version        the program's version text on standard output, exit 0
//   --dir [HOSTDIR]  the DOS names of a host folder's entries (default: the
//                    current folder) as the mapped drives show them, so a
//                    user can find the generated NAME~N.EXT of a long name
//   --dir FILE       of a disk image, archive or CD image: every entry's DOS
//                    path, size and own name (the member's path), as the
//                    drive the file is (or would be) shows them
//
// --dir on a file reads it as a scan does, under the supervisor's bounds.
// --help and --version need no platform; --dir needs the drive table of a
// started platform (with the transcript console, never the full screen).

#include <string_view>

namespace platform {

enum class HostOption { None, Help, Version, Dir };

/// Which host option the command line starts with.
HostOption FindHostOption(int argc, char** argv);

/// Writes a UTF-8 text to the host's standard output; 0, or 1 when the
/// write failed (a closed or full output is an error a script must see).
int WriteHostText(std::string_view text);

/// Lists the entries of a host folder, sorted by host name, one a line:
/// the DOS path, two blanks, the host name ("-" for an entry no drive
/// shows). A regular file is listed as a drive (platform::MapHostFile):
/// every entry of its tree in the drive's order, one a line, the DOS path,
/// the size ("<DIR>" for a directory) and the entry's own name (an archive
/// member's path, the path inside a disk image), in columns. Returns 0, or
/// 1 with a line on standard error for each directory or file that cannot
/// be read (a file that is no image or archive, a listing cut short).
int ListDosNames(const char* hostDir);

/// Carries out the host option the command line starts with, if any: true
/// with its exit code (the program then ends without starting as a DOS
/// program), false when the command line is a DOS one.
bool RunHostOption(int argc, char** argv, std::string_view helpText, std::string_view versionText, int& exitCode);

}  // namespace platform
