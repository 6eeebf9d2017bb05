// SPDX-License-Identifier: MIT
#pragma once
// The item records of zentrova-collection's JSON report, as --resume and
// --merge read them back.
//
// A report is one JSON object a line, one line per item. Besides the item's
// name, kind, status and lists, each line carries the item's stamp (its
// size and its modification time in nanoseconds, taken before the scan)
// and the kit's version, so a line says what was scanned, by what. Reports
// of a spread-out run come back in any order, with duplicates (a block
// retried) and with cut lines (a host lost in the middle of a line): the
// reader keeps whole lines only, and of the lines of one item the latest
// wins: the one with the newer stamp time (the file as it is now), and of
// equal times the one read last (a retry follows what it retries).

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace collection {

/// What an item was when it was scanned.
struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;  ///< modification time, nanoseconds since 1970
  bool operator==(const Stamp&) const = default;
};

/// One item line of a report, as read back.
struct ReportLine {
  std::string item;     ///< exact name (from item_base64 when the line has it)
  std::string status;   ///< "clean", "infected", "error"
  std::string version;  ///< empty when the line has none
  std::optional<Stamp> stamp;
  std::string text;  ///< the line as it was read, without its line break
};

/// What a line of a report is.
enum class LineKind {
  Item,   ///< an item's record
  Other,  ///< a whole JSON object of another kind (an event line): skipped
  Cut,    ///< not a whole JSON object, or an item line without its fields
};

/// Reads one line (without its line break) of a report.
LineKind ParseReportLine(const std::string& text, ReportLine& out);

/// The latest line of each item, in the order items were first seen.
class LatestLines {
 public:
  /// Keeps line unless a kept line of its item is newer (see the top).
  /// Returns true when the item had a line already (a duplicate).
  bool Add(ReportLine&& line);
  /// The kept line of an item, or nullptr.
  const ReportLine* Find(const std::string& item) const;
  /// Item names in the order they were first seen.
  const std::vector<std::string>& Order() const { return order_; }

 private:
  std::map<std::string, ReportLine> lines_;
  std::vector<std::string> order_;
};

/// What reading reports gave: the kept lines and what was left out.
struct ReadReports {
  LatestLines latest;
  std::size_t duplicates = 0;  ///< item lines replaced by a later one (or kept over one)
  std::size_t cut = 0;         ///< lines that are no whole record
  std::size_t refused = 0;     ///< lines of another version
  bool unreadable = false;     ///< a report that could not be opened or read
};

/// Reads the report files ("-": standard input) in order. Lines of another
/// version than ours are refused unless anyVersion; each cut or refused line
/// and each file that cannot be read is one line on standard error.
void ReadReportFiles(const std::vector<std::string>& files, const std::string& ourVersion, bool anyVersion,
                     ReadReports& out);

/// The stamp of an item as its host files are now: for a member of an
/// archive ("ARCHIVE//MEMBER") the outermost archive's; for a folder the
/// total size of the files directly in it and the newest time of the folder
/// and those files; else the file's (links followed). Empty when it cannot
/// be looked at.
std::optional<Stamp> StampOfItem(const std::string& name, bool folder);

/// Reads one line (without its line break) of at most limit bytes; the rest
/// of a longer line is skipped and tooLong set. False at the end of input.
bool ReadBoundedLine(std::istream& in, std::string& line, std::size_t limit, bool& tooLong);

/// Decodes standard base64 (with or without padding); false on a character
/// outside the alphabet.
bool DecodeBase64(const std::string& text, std::string& out);

}  // namespace collection
