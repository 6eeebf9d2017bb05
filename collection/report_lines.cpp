// SPDX-License-Identifier: MIT
#include "collection/report_lines.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "collection/members.h"
#include "platform/json/json_reader.h"
#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

// Report lines longer than this are no record of ours: a hostile or broken
// report never makes the reader hold more than this for one line.
constexpr std::size_t LongestLine = 16 * 1024 * 1024;

// One 64-bit count lets stamps be compared with a plain <; 1 s and 500000000 ns give 1500000000.
std::int64_t NanosecondsOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

// The size is the sum of the regular files directly in the folder, and the time is the newest
// among them and the folder itself. With a folder time of 100 and files of 10 and 20 bytes at
// times 90 and 120, the stamp is {30, 120}. Subfolders add nothing.
std::optional<Stamp> StampOfFolder(const std::string& path, const struct stat& folder) {
  // Starting from the folder's own time lets a removed or renamed entry show, which the times of
  // the remaining files would not.
  Stamp stamp{0, NanosecondsOf(folder.st_mtim)};
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir)) {
    // Flag 0 follows links, so a link to a regular file counts with its target's size and time. An
    // entry that cannot be looked at is skipped and does not fail the stamp.
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    stamp.size += static_cast<std::uint64_t>(st.st_size);
    stamp.mtimeNs = std::max(stamp.mtimeNs, NanosecondsOf(st.st_mtim));
  }
  ::closedir(dir);
  return stamp;
}

bool IsStatus(const std::string& status) { return status == "clean" || status == "infected" || status == "error"; }

// Half a stamp is no stamp: both numbers must be there with the right type. Without one the record
// is still an item, but LatestLines::Add cannot call it older.
std::optional<Stamp> StampOfRecord(const json::Value& record) {
  const json::Value* size = record.Find("size");
  const json::Value* mtime = record.Find("mtime");
  if (!size || !mtime || !size->IsUnsigned() || !mtime->IsInteger()) return std::nullopt;
  return Stamp{size->AsUnsigned(), mtime->AsInteger()};
}

// Names in the text are the collection's: written escaped (platform/text/terminal_escape.h).
void Say(const std::string& text) {
  std::fprintf(stderr, "zentrova-collection: %s\n", text::TerminalEscape(text).c_str());
}

void ReadOneReport(std::istream& in, const std::string& name, const std::string& ourVersion, bool anyVersion,
                   ReadReports& out) {
  std::size_t number = 0;
  bool tooLong = false;
  for (std::string text; ReadBoundedLine(in, text, LongestLine, tooLong);) {
    // Blank lines are counted too, so the number in a message matches the line in the report.
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    const std::string where = name + " line " + std::to_string(number);
    ReportLine line;
    // An overlong line holds only its first part, so it is counted as cut without being parsed.
    const LineKind kind = tooLong ? LineKind::Cut : ParseReportLine(text, line);
    if (kind == LineKind::Other) continue;
    if (kind == LineKind::Cut) {
      ++out.cut;
      Say(where + ": not a whole item record (a cut block?); ignored");
      continue;
    }
    // This comes before Add, so a refused line never displaces an accepted one for the same item.
    if (line.version != ourVersion && !anyVersion) {
      ++out.refused;
      std::string said = where;
      said += ": " + line.item + " was scanned by version ";
      said += line.version.empty() ? "(none)" : line.version;
      said += ", this is " + ourVersion + "; ignored (--any-version takes it)";
      Say(said);
      continue;
    }
    if (out.latest.Add(std::move(line))) ++out.duplicates;
  }
  if (in.bad()) {
    out.unreadable = true;
    Say("cannot read the report " + name + ": " + std::strerror(errno));
  }
}

}  // namespace

// On Cut, out may already be partly filled; the caller uses it only after LineKind::Item.
LineKind ParseReportLine(const std::string& text, ReportLine& out) {
  json::Value record;
  json::ParseError error;
  if (!json::Parse(text, record, error) || !record.IsObject()) return LineKind::Cut;
  const json::Value* item = record.Find("item");
  // An object without an item is passed over silently if it has an event, and is otherwise
  // reported as cut.
  if (!item) return record.Find("event") ? LineKind::Other : LineKind::Cut;
  const json::Value* status = record.Find("status");
  if (!item->IsString() || !status || !status->IsString() || !IsStatus(status->AsString())) return LineKind::Cut;
  out.item = item->AsString();
  // The display form of a name that is no UTF-8 loses bytes; its exact
  // bytes, where the line has them, are the item's name.
  if (const json::Value* exact = record.Find("item_base64")) {
    std::string bytes;
    if (!exact->IsString() || !DecodeBase64(exact->AsString(), bytes)) return LineKind::Cut;
    out.item = bytes;
  }
  out.status = status->AsString();
  out.version = record.StringOr("version", "");
  out.stamp = StampOfRecord(record);
  out.text = text;
  return LineKind::Item;
}

// Returns true when the item was already known, even if the new line is dropped. Equal times or a
// missing stamp let the later line win: with 200 kept, a line of 100 is dropped and another of 200
// replaces it. The item keeps its first place in order_.
bool LatestLines::Add(ReportLine&& line) {
  const auto kept = lines_.find(line.item);
  if (kept == lines_.end()) {
    order_.push_back(line.item);
    lines_.emplace(line.item, std::move(line));
    return false;
  }
  // A line with a stamp that is older than the kept line's describes the
  // file as it was before: the kept line stays.
  const bool older = line.stamp && kept->second.stamp && line.stamp->mtimeNs < kept->second.stamp->mtimeNs;
  if (!older) kept->second = std::move(line);
  return true;
}

// The pointer leads to the stored line itself, so a later Add for the same item can change what it
// shows.
const ReportLine* LatestLines::Find(const std::string& item) const {
  const auto kept = lines_.find(item);
  return kept == lines_.end() ? nullptr : &kept->second;
}

// Files are read in the order given, which decides between lines whose stamps do not. One that
// cannot be opened sets unreadable, and the rest are still read.
void ReadReportFiles(const std::vector<std::string>& files, const std::string& ourVersion, bool anyVersion,
                     ReadReports& out) {
  for (const std::string& file : files) {
    if (file == "-") {
      ReadOneReport(std::cin, "standard input", ourVersion, anyVersion, out);
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      out.unreadable = true;
      Say("cannot read the report " + file + ": " + std::strerror(errno));
      continue;
    }
    ReadOneReport(in, file, ourVersion, anyVersion, out);
  }
}

std::optional<Stamp> StampOfItem(const std::string& name, bool folder) {
  // A member has no stamp of its own: the name is cut at the first separator, so every member
  // shares the stamp of its outermost host file.
  const std::size_t member = name.find(MemberSeparator);
  const std::string host = member == std::string::npos ? name : name.substr(0, member);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return std::nullopt;
  if (folder && member == std::string::npos && S_ISDIR(st.st_mode)) return StampOfFolder(host, st);
  return Stamp{static_cast<std::uint64_t>(st.st_size), NanosecondsOf(st.st_mtim)};
}

// Reads on to the newline even past the limit, so the next call starts at a fresh line: with limit
// 4, "abcdef" gives "abcd" and tooLong.
bool ReadBoundedLine(std::istream& in, std::string& line, std::size_t limit, bool& tooLong) {
  line.clear();
  tooLong = false;
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // A last line without a newline is still returned; only the call after it, which finds
      // nothing, reports the end.
      if (!any) in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() < limit) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
}

// Each character adds 6 bits, and a byte is taken once 8 are waiting. "QUI=" gives 65 after U and
// 66 after I, so "AB"; the 2 bits left over are dropped. Decoding stops at the first '='. Any
// other character outside the alphabet, a line break included, returns false, with the bytes
// decoded so far left in out.
bool DecodeBase64(const std::string& text, std::string& out) {
  out.clear();
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else if (c == '=') break;
    else return false;
    // Old bits may run off the top of the 32: only the lowest count bits are still waiting, and
    // the mask below removes those already written.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

}  // namespace collection
