// SPDX-License-Identifier: MIT
#pragma once
// Exclusions: entries a calling program wants left out of every directory
// search (DOS_EXCLUDE), so a walk of the drive neither lists nor enters
// them. Each rule is a glob matched as tar --exclude matches: against the
// entry's name and against its path relative to the drive's root, with
// fnmatch (a "*" also matches "/"). The path uses the host's names where
// the drive has them (a folder's files, an archive's members: exact case)
// and the DOS names elsewhere (a disk image: case folded, "\" as "/").
//
// DOS_EXCLUDE holds one rule a line:
//   exclude=GLOB      any entry
//   exclude-dir=GLOB  directories only
//   root=PATH         the drive's root is PATH below the place the
//                     relative paths count from (a folder of a walk)
//
// Every entry left out is named once in the report (report.h, event
// "excluded"), never left out in silence.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace exclusions {

/// The rules of a DOS_EXCLUDE text.
struct Rules {
  std::vector<std::string> any;          ///< exclude=
  std::vector<std::string> directories;  ///< exclude-dir=
  std::string root;                      ///< root=, without a trailing "/"
};

/// Reads a DOS_EXCLUDE text; false with a reason for a line of no known
/// rule or an empty glob.
bool Parse(std::string_view text, Rules& rules, std::string& error);

/// Whether the rules leave out an entry: relativePath ("GAMES/README.TXT",
/// no leading "/") below the drive's root, directory when it is one;
/// foldCase for DOS names (matched without regard to case).
bool Matches(const Rules& rules, std::string_view relativePath, bool directory, bool foldCase);

/// Installs the rules of the running program (empty: none).
void Install(Rules rules);
/// True when the running program has rules.
bool Active();
/// The running program's rules.
const Rules& Current();
/// True the first time a host path is passed: the entry's report line is
/// still to be written. At most a bounded number of paths are kept (past
/// it, each is reported again, never lost).
bool FirstTime(const std::string& hostPath);

}  // namespace exclusions
