// SPDX-License-Identifier: MIT
#pragma once
// The command line of zentrova-collection.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/exclusion_rules.h"

namespace collection {

struct Options {
  unsigned jobs = 0;     ///< 0: the number of processors
  std::string jsonFile;  ///< "-": standard output; empty: none
  bool keepGoing = false;
  bool listOnly = false;         ///< --list
  std::string itemsFile;         ///< --items FILE ("-": standard input)
  bool nulSeparated = false;     ///< -0: --list and --items separate names by NUL, not line ends
  std::string scanner;           ///< --scanner FILE
  int maxDepth = 8;              ///< --max-depth N: containers nested deeper are not opened
  std::uint64_t tempBudget = 0;  ///< --temp-budget SIZE; 0: the default (a quarter of TMPDIR's free space)
  bool help = false;
  bool version = false;
  std::vector<std::string> paths;
  std::vector<std::string> scannerOptions;  ///< after "--"
  /// --exclude GLOB and --exclude-dir GLOB (repeatable): what the walk, the
  /// item list and every scanner's drive leave out (see exclude.h).
  text::ExclusionRules exclusions;
  std::string moveTo;  ///< --move-to DIR: infected host files are moved there
  std::string copyTo;  ///< --copy-to DIR: infected host files are copied there

  // A collection scanned in pieces (see merge.h and resume.h).
  int findsExit = 1;                ///< --finds-exit N: the exit code of finds without a failure
  std::vector<std::string> resume;  ///< --resume REPORT (repeatable)
  bool merge = false;               ///< --merge: the paths are reports
  bool anyVersion = false;          ///< --any-version: take lines of other versions
};

/// Parses the arguments after the program name; false with a message for
/// the user when they make no sense together.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

/// The usage text.
extern const char* const UsageText;

}  // namespace collection
