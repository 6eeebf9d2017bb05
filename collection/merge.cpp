// SPDX-License-Identifier: MIT
#include "collection/merge.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "collection/report_lines.h"
#include "kit_version.h"
#include "platform/json/json_reader.h"
#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

constexpr int ExitClean = 0, ExitFailure = 2;

// Names in the text are the collection's: written escaped (platform/text/terminal_escape.h).
void Say(const std::string& text) {
  std::fprintf(stderr, "zentrova-collection: %s\n", text::TerminalEscape(text).c_str());
}

bool ReadList(const std::string& file, std::vector<std::string>& names) {
  std::ifstream in;
  std::istream* stream = &std::cin;
  if (file != "-") {
    in.open(file);
    if (!in) return false;
    stream = &in;
  }
  bool tooLong = false;
  for (std::string line; ReadBoundedLine(*stream, line, PATH_MAX * 4, tooLong);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (tooLong) {
      Say("the item list " + file + " has a line longer than any path; it is no item list");
      return false;
    }
    if (!line.empty()) names.push_back(line);
  }
  return !stream->bad();
}

// A kept line as a record (a kept line has parsed once already).
json::Value RecordOf(const ReportLine& line) {
  json::Value record;
  json::ParseError error;
  if (!json::Parse(line.text, record, error)) record = json::Value::NewObject();
  return record;
}

// The objects of an array at key (none when it is missing or no array).
template <typename Each>
void ForEachObject(const json::Value& record, std::string_view key, Each each) {
  const json::Value* list = record.Find(key);
  if (!list || !list->IsArray()) return;
  for (std::size_t k = 0; k < list->Size(); ++k)
    if (list->At(k).IsObject()) each(list->At(k));
}

// The human form of a kept line: as a scan prints its infected and failed
// items.
std::string HumanLine(const ReportLine& line) {
  const json::Value record = RecordOf(line);
  std::string text = (line.status == "infected" ? "infected " : "error    ") + record.StringOr("item", line.item) +
                     " (" + record.StringOr("kind", "?") + ")";
  ForEachObject(record, "finds", [&](const json::Value& f) {
    const std::string area = f.StringOr("area", "file");
    text += "\n    " + f.StringOr("virus", "?") + ": " + f.StringOr("path", "") +
            (area == "file" ? "" : " (" + f.StringOr("area", "") + ")");
  });
  ForEachObject(record, "errors", [&](const json::Value& e) {
    const std::string path = e.StringOr("path", "");
    text += "\n    " + (path.empty() ? "" : path + ": ") + e.StringOr("reason", "");
  });
  return text + "\n";
}

// A failed item is a line on standard error, as in a scan.
void SayFailure(const ReportLine& line) {
  std::string reasons;
  ForEachObject(RecordOf(line), "errors",
                [&](const json::Value& e) { reasons += (reasons.empty() ? "" : "; ") + e.StringOr("reason", ""); });
  Say(line.item + ": " + (reasons.empty() ? "the item could not be scanned" : reasons));
}

struct Totals {
  std::size_t items = 0, clean = 0, infected = 0, failed = 0, missing = 0;
  long long tested = 0, finds = 0, excluded = 0;
};

void Count(const ReportLine& line, Totals& totals) {
  ++totals.items;
  if (line.status == "clean") ++totals.clean;
  if (line.status == "infected") ++totals.infected;
  if (line.status == "error") ++totals.failed;
  const json::Value record = RecordOf(line);
  totals.tested += record.IntegerOr("tested", 0);
  if (const json::Value* finds = record.Find("finds"); finds && finds->IsArray())
    totals.finds += static_cast<long long>(finds->Size());
  if (const json::Value* excluded = record.Find("excluded"); excluded && excluded->IsArray())
    totals.excluded += static_cast<long long>(excluded->Size());
}

class Output {
 public:
  explicit Output(const std::string& file) : file_(file) {
    if (file.empty()) return;
    fd_ = file == "-" ? STDOUT_FILENO
                      : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd_ < 0) failed_ = true, Say("cannot write " + file + ": " + std::strerror(errno));
  }
  void Line(const std::string& text) {
    if (fd_ < 0 || failed_) return;
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        Say("cannot write " + Name() + ": " + std::strerror(n < 0 ? errno : ENOSPC));
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  /// False when a write or the close failed.
  bool Close() {
    if (fd_ > STDOUT_FILENO && ::close(fd_) != 0 && !failed_) {
      failed_ = true;
      Say("cannot write " + Name() + ": " + std::strerror(errno));
    }
    fd_ = -1;
    return !failed_;
  }

 private:
  std::string Name() const { return file_ == "-" ? "standard output" : file_; }
  std::string file_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace

int MergeReports(const MergeSettings& settings) {
  ReadReports read;
  ReadReportFiles(settings.reports, KIT_VERSION, settings.anyVersion, read);
  std::vector<std::string> listed;
  const bool haveList = !settings.itemsFile.empty();
  if (haveList && !ReadList(settings.itemsFile, listed)) {
    Say("cannot read the item list " + settings.itemsFile);
    return ExitFailure;
  }

  Output out(settings.jsonFile);
  const bool human = settings.jsonFile != "-";
  Totals totals;
  auto keep = [&](const ReportLine& line) {
    out.Line(line.text);
    Count(line, totals);
    if (human && line.status != "clean") std::fputs(HumanLine(line).c_str(), stdout);
    if (line.status == "error") SayFailure(line);
  };
  if (haveList) {
    const std::set<std::string> wanted(listed.begin(), listed.end());
    std::set<std::string> seen;
    for (const std::string& name : listed) {
      if (!seen.insert(name).second) continue;  // listed twice: one item
      if (const ReportLine* line = read.latest.Find(name)) {
        keep(*line);
      } else {
        ++totals.missing;
        Say("missing from the reports: " + name);
      }
    }
    for (const std::string& name : read.latest.Order())
      if (!wanted.contains(name)) Say("not in the item list, left out: " + name);
  } else {
    for (const std::string& name : read.latest.Order()) keep(*read.latest.Find(name));
  }
  const bool written = out.Close();

  if (human) {
    std::printf("%zu item(s): %zu clean, %zu infected, %zu failed; %lld file(s) tested, %lld find(s)\n", totals.items,
                totals.clean, totals.infected, totals.failed, totals.tested, totals.finds);
    if (totals.excluded > 0) std::printf("%lld excluded (--exclude, --exclude-dir)\n", totals.excluded);
    if (read.duplicates > 0) std::printf("%zu repeated line(s): the latest of each item kept\n", read.duplicates);
    if (totals.missing > 0)
      std::printf("%zu listed item(s) missing from the reports: the result is incomplete\n", totals.missing);
    if (read.cut + read.refused > 0)
      std::printf("%zu line(s) ignored: %zu cut, %zu of another version\n", read.cut + read.refused, read.cut,
                  read.refused);
  }
  if (std::fflush(stdout) != 0) {
    Say(std::string("cannot write standard output: ") + std::strerror(errno));
    return ExitFailure;
  }
  // Without the list, a line that was left out may have been any item's.
  const bool unknownLost = !haveList && read.cut + read.refused > 0;
  if (!written || read.unreadable || totals.missing > 0 || totals.failed > 0 || unknownLost) return ExitFailure;
  return totals.infected > 0 ? settings.findsExit : ExitClean;
}

}  // namespace collection
