// SPDX-License-Identifier: MIT
#pragma once
// Scanning items: one scanner process per item, at most `jobs` at a time,
// each without a terminal (standard input /dev/null), with its drive table
// (and, where one is needed, a private folder of its own); its report
// (ZENTROVA_REPORT, a named pipe of its running slot) and standard error
// come back through pipes read while it runs, and its lines become the
// item's result. The loop waits on the pipes and the processes' pidfds at
// once; scanners start on threads of their own, off the loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collection/report_lines.h"
#include "collection/walk.h"

namespace collection {

struct FindRecord {
  std::string path;  ///< DOS path
  std::string host;  ///< host path, or the item's name and the path inside it (exact bytes)
  std::string virus;
  std::string area;  ///< "file", "boot", "mbr"
  /// The signature's first byte: in the file, or in the sector of a system
  /// area; -1 when the scanner's line gave none.
  std::int64_t offset = -1;
  std::string quarantined = {};  ///< where --move-to or --copy-to put its host file; empty: nowhere
};

struct ErrorRecord {
  std::string path;
  std::string reason;
  std::string host = {};  ///< the host file the scanner named (exact bytes); else the item's name
};

struct ItemResult {
  std::string item;
  Kind kind = Kind::Unknown;
  std::string view;    ///< the view, when the item is one of several of one file
  std::string status;  ///< "clean", "infected", "error"
  std::int64_t tested = 0;
  std::vector<FindRecord> finds;
  std::vector<ErrorRecord> errors;
  std::vector<std::string> excluded;  ///< entries left out (exclude.h), paths inside the item, sorted
  std::optional<Stamp> stamp;         ///< the item before its scan (see report_lines.h)
};

struct ScanSettings {
  std::string scanner;               ///< the zentrova program
  std::vector<std::string> options;  ///< empty: /S /B
  unsigned jobs = 1;
  bool keepGoing = false;           ///< false: no new item starts after one failed
  std::string scratch;              ///< private folder for the items' files
  int maxDepth = DefaultMaxDepth;   ///< members nested deeper are not opened
  TempBudget* budget = nullptr;     ///< the private copies' budget; null: none
  std::uint64_t archiveMiB = 0;     ///< each scanner's archive budget (ZENTROVA_ARCHIVE_MEMORY); 0: its own default
  text::ExclusionRules exclusions;  ///< what every scanner's drive leaves out (DOS_EXCLUDE, exclude.h)
};

/// Each scanner's share of the archive budget, in MiB: the budget
/// (ZENTROVA_ARCHIVE_MEMORY as the scanner reads it, else a quarter of the
/// physical memory) over the scanners that run at once; without the
/// variable no share is more than a single scanner's default (1 GiB).
/// False with a message for a malformed value.
bool ArchiveShare(unsigned jobs, std::uint64_t& mib, std::string& error);

/// Called for every finished item, in the order items finish, with the
/// item's index.
using ResultSink = std::function<void(std::size_t index, ItemResult&& result)>;

enum class ScanEnd { Done, StoppedAfterFailure, Interrupted };

/// Scans the items. A set interrupt flag (see InstallInterruptHandlers)
/// stops every running scanner; their items are not reported.
ScanEnd ScanItems(const std::vector<Item>& items, const ScanSettings& settings, const ResultSink& sink);

/// SIGINT, SIGTERM and SIGHUP set the interrupt flag (and interrupt the
/// wait for a scanner) instead of ending the program; SIGPIPE is ignored,
/// so a reader that goes away shows as a failed write.
void InstallInterruptHandlers();
bool Interrupted();
/// The signal that set the interrupt flag (SIGINT, SIGTERM, SIGHUP); 0 when
/// it was set from within or not at all.
int InterruptSignal();
/// Sets the interrupt flag from within (the report cannot be written).
void RequestStop();

/// The result of a scanner's report file (one JSON object a line), its exit
/// status (as waitpid gives it) and its standard error: the item's status,
/// counts, finds and errors. mappedPath is the host path the scanner saw for
/// the item; host paths that start with it are given the item's name.
ItemResult ResultOfReport(const Item& item, const std::string& reportText, int waitStatus,
                          const std::string& stderrText, const std::string& mappedPath);

/// The result of an item that failed before any scan.
ItemResult FailedItem(const Item& item, const std::string& reason);

}  // namespace collection
