// SPDX-License-Identifier: MIT
#pragma once
// Exclusion rules: the entries a walk leaves out, as tar --exclude leaves
// them out. Each rule is a glob matched with fnmatch (a "*" also matches
// "/") against the entry's name and against its path relative to the
// place a walk counts from; a directory rule matches directories only.
// Both the collection (its walk of folders and archives) and the DOS layer
// (every directory search, see platform/dos/exclusions.h) read the same
// rules, handed to the scanner in the variable DOS_EXCLUDE, one rule a line:
//   exclude=GLOB      any entry
//   exclude-dir=GLOB  directories only
//   root=PATH         the drive's root lies at PATH below the place the
//                     relative paths count from (a folder of a walk)

#include <string>
#include <string_view>
#include <vector>

namespace text {

struct ExclusionRules {
  std::vector<std::string> any;          ///< exclude=
  std::vector<std::string> directories;  ///< exclude-dir=
  std::string root;                      ///< root=, without a trailing "/"; empty: the drive's root
  /// True when no rule leaves anything out.
  bool Empty() const { return any.empty() && directories.empty(); }
};

/// Reads a DOS_EXCLUDE text; false with a reason for a line of no known
/// rule or a glob that is empty.
bool ParseExclusionRules(std::string_view text, ExclusionRules& rules, std::string& error);

/// The DOS_EXCLUDE text of rules (a glob holding a line break cannot be
/// written: false).
bool ExclusionRulesText(const ExclusionRules& rules, std::string& text);

/// Whether the rules leave out an entry at relativePath ("GAMES/README.TXT",
/// no leading "/"; rules.root goes before it), directory when it is one;
/// foldCase for names without case (DOS names): matched regardless of it.
bool ExcludedByRules(const ExclusionRules& rules, std::string_view relativePath, bool directory, bool foldCase);

/// The rule that leaves the entry out, for a message; empty when none.
std::string ExcludingRule(const ExclusionRules& rules, std::string_view relativePath, bool directory, bool foldCase);

}  // namespace text
