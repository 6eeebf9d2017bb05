// SPDX-License-Identifier: MIT
#pragma once
// --merge: the verdict of a collection scanned in pieces.
//
// The reports of the pieces (blocks of a job engine, tasks of a job array,
// a --resume run appended) are read in the order given; of each item the
// latest line is kept (see report_lines.h), so retried blocks and resumed
// items count once. With the item list the collection was cut from, every
// listed item must have a line: each one that has none is named on
// standard error and makes the verdict a failure, so a lost host, a cut
// block or a block never run cannot read as "clean". Lines of another
// version of the kit are refused (unless asked), since their results come
// from other signatures.

#include <string>
#include <vector>

namespace collection {

struct MergeSettings {
  std::vector<std::string> reports;  ///< "-": standard input
  std::string itemsFile;             ///< empty: no list to check against
  std::string jsonFile;              ///< the merged lines; "-": standard output; empty: none
  bool anyVersion = false;
  int findsExit = 1;
};

/// Merges, writes the kept lines (in list order, else in the order first
/// seen) and the human summary (to standard output unless the lines go
/// there), and returns the exit code a scan of the whole collection would:
/// 0 clean, findsExit for finds and no failure, 2 for a failed or missing
/// item, a report that could not be read, or (without a list) a cut or
/// refused line.
int MergeReports(const MergeSettings& settings);

}  // namespace collection
