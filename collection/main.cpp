// SPDX-License-Identifier: MIT
// zentrova-collection: scans a collection of folders, disk images and
// archives, one scanner process per item, and reports each item as one
// JSON line and a human summary.
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "collection/exclude.h"
#include "collection/merge.h"
#include "collection/options.h"
#include "collection/pieces.h"
#include "collection/progress.h"
#include "collection/quarantine.h"
#include "collection/scan.h"
#include "collection/scratch.h"
#include "collection/summary_names.h"
#include "collection/walk.h"
#include "kit_version.h"
#include "platform/json/json_writer.h"
#include "platform/text/base64.h"
#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

constexpr int ExitClean = 0, ExitFailure = 2, ExitInterrupted = 130;

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// --scanner, ZENTROVA_SCANNER, zentrova beside this program (installed),
// then the build tree's scanner/zentrova.
std::string FindScanner(const std::string& given) {
  // A scanner named by option or environment is returned untested; Main tests it with Executable,
  // so a wrong name is reported instead of being replaced by another program.
  if (!given.empty()) return given;
  if (const char* env = std::getenv("ZENTROVA_SCANNER"); env && *env) return env;
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte of self is kept back for it. Cutting at the
  // last slash then turns "/opt/z/zentrova-collection" into "/opt/z".
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "zentrova";
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  for (const std::string& candidate : {dir + "/zentrova", dir + "/../scanner/zentrova"})
    if (Executable(candidate)) return candidate;
  return dir + "/zentrova";
}

unsigned Processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// write may take only part of the text: if 60 of 100 bytes go out, the next call offers the 40
// from offset 60. EINTR is retried, and a return of 0 counts as failure so that the loop ends.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The entries an item left out, paths inside it; when one is no valid
// UTF-8, "excluded_base64" has every entry's exact bytes, in the same order.
void AddExcluded(json::Writer& line, const std::vector<std::string>& excluded) {
  line.Key("excluded");
  line.BeginArray();
  for (const std::string& e : excluded) line.String(e);
  line.EndArray();
  if (std::all_of(excluded.begin(), excluded.end(), [](const std::string& e) { return text::IsValidUtf8(e); })) return;
  line.Key("excluded_base64");
  line.BeginArray();
  for (const std::string& e : excluded) line.String(text::Base64Encode(e));
  line.EndArray();
}

// Where quarantine put a find's file: "moved_to" or "copied_to".
const char* PlacedKey(QuarantineMode mode) { return mode == QuarantineMode::Move ? "moved_to" : "copied_to"; }

// Host paths go through ExactString: a name that is no valid UTF-8 is
// written with U+FFFD and its exact bytes as base64 in a sibling key, so a
// reader can still find, move or delete the file.
std::string JsonLine(const ItemResult& r, QuarantineMode placed) {
  std::string text;
  json::Writer line(text);
  line.BeginObject();
  line.ExactString("item", r.item);
  line.Key("kind").String(KindName(r.kind));
  if (!r.view.empty()) {
    line.Key("view").String(r.view);
  }
  line.Key("status").String(r.status);
  line.Key("tested").Integer(r.tested);
  line.Key("finds");
  line.BeginArray();
  for (const FindRecord& f : r.finds) {
    line.BeginObject();
    line.Key("path").String(f.path);
    line.ExactString("host", f.host);
    line.Key("virus").String(f.virus);
    line.Key("area").String(f.area);
    if (f.offset >= 0) line.Key("offset").Integer(f.offset);
    if (!f.quarantined.empty()) line.ExactString(PlacedKey(placed), f.quarantined);
    line.EndObject();
  }
  line.EndArray();
  line.Key("errors");
  line.BeginArray();
  for (const ErrorRecord& e : r.errors) {
    line.BeginObject();
    line.ExactString("path", e.path);
    line.ExactString("host", e.host);
    line.Key("reason").String(e.reason);
    line.EndObject();
  }
  line.EndArray();
  if (!r.excluded.empty()) AddExcluded(line, r.excluded);
  AddRecordFields(line, r.stamp);
  line.EndObject();
  line.LineBreak();
  return text;
}

// The summary reaches a terminal: every name in it is escaped
// (platform/text/terminal_escape.h), so one line stays one item.
std::string HumanLine(const ItemResult& r, QuarantineMode placed) {
  using text::TerminalEscape;
  std::string line = (r.status == "infected" ? "infected " : "error    ") + TerminalEscape(r.item) + " (" +
                     std::string(KindName(r.kind)) + ")";
  const std::string verb = placed == QuarantineMode::Move ? "moved to" : "copied to";
  for (const FindRecord& f : r.finds) line += "\n    " + SummaryFindText(f, verb);
  for (const ErrorRecord& e : r.errors) line += "\n    " + SummaryErrorText(e);
  return line + "\n";
}

// An item that failed is also a line on standard error, which a caller
// reading only that (and the exit status) sees.
void ReportFailureOnStderr(const ItemResult& r) {
  std::string line = "zentrova-collection: " + text::TerminalEscape(r.item) + ": ";
  if (r.errors.empty()) {
    line += "the item failed";
  } else {
    const ErrorRecord& first = r.errors.front();
    if (!first.path.empty() && first.path != r.item) line += text::TerminalEscape(first.path) + ": ";
    line += text::TerminalEscape(first.reason);
    if (r.errors.size() > 1) line += " (and " + std::to_string(r.errors.size() - 1) + " more)";
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The items' lines in item order, whatever order they finish in.
class Reporter {
 public:
  Reporter(std::size_t total, int jsonFd, bool human, Quarantine& quarantine)
      : pending_(total), jsonFd_(jsonFd), human_(human), quarantine_(quarantine) {
    progress::Start(total);  // shown when standard error is a terminal
  }

  void Add(std::size_t index, ItemResult&& result) {
    pending_[index] = std::move(result);
    ++done_;
    while (next_ < pending_.size() && pending_[next_] && UsersDone(next_)) Emit(next_++);
    progress::Advance(done_);
  }
  // At the end: what finished after a gap (items never started) too.
  void Flush() {
    for (; next_ < pending_.size(); ++next_)
      if (pending_[next_]) Emit(next_);
    progress::Stop();
  }
  bool WriteFailed() const { return writeFailed_; }
  std::size_t Written() const { return written_; }
  std::size_t Infected() const { return infected_; }
  std::size_t Failed() const { return failed_; }
  std::int64_t Tested() const { return tested_; }
  std::size_t Finds() const { return finds_; }
  std::size_t Excluded() const { return excluded_; }

 private:
  // Whether every item that reads the host files of an item's finds has
  // finished, so quarantine takes none from under a scan.
  bool UsersDone(std::size_t index) const {
    const std::size_t last = quarantine_.LastNeeded(index, *pending_[index]);
    for (std::size_t k = index + 1; k <= last && k < pending_.size(); ++k)
      if (!pending_[k]) return false;
    return true;
  }
  void Emit(std::size_t index) {
    ItemResult& r = *pending_[index];
    quarantine_.Handle(r);
    ++written_;
    tested_ += r.tested;
    finds_ += r.finds.size();
    excluded_ += r.excluded.size();
    if (r.status == "infected") ++infected_;
    if (r.status == "error") {
      ++failed_;
      progress::Clear();
      ReportFailureOnStderr(r);
    }
    if (jsonFd_ >= 0 && !writeFailed_ && !WriteAll(jsonFd_, JsonLine(r, quarantine_.Mode()))) {
      writeFailed_ = true;
      RequestStop();  // nobody reads what the scan finds any more
    }
    if (human_ && r.status != "clean") {
      progress::ClearForStandardOutput();
      std::fputs(HumanLine(r, quarantine_.Mode()).c_str(), stdout);
      std::fflush(stdout);
    }
    pending_[index].reset();
    pending_[index].emplace();  // keeps the slot marked as finished, frees the lists
  }
  std::vector<std::optional<ItemResult>> pending_;
  int jsonFd_;
  bool human_, writeFailed_ = false;
  Quarantine& quarantine_;
  std::size_t next_ = 0, done_ = 0, written_ = 0, infected_ = 0, failed_ = 0, finds_ = 0, excluded_ = 0;
  std::int64_t tested_ = 0;
};

// One name a line, or with -0 one name per NUL (as find -print0 writes
// them), so any name, line breaks included, comes through whole.
bool ReadItemList(const std::string& file, bool nulSeparated, std::vector<Item>& items) {
  std::ifstream in;
  std::istream* stream = &std::cin;
  if (file != "-") {
    in.open(file, std::ios::binary);
    if (!in) return false;
    stream = &in;
  }
  for (std::string line; std::getline(*stream, line, nulSeparated ? '\0' : '\n');) {
    if (!nulSeparated && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) ItemsOfListLine(line, items);
  }
  return !stream->bad();
}

// The listed items the exclusions leave out: each a line on standard
// error (never a silent skip); how many.
std::size_t LeaveOutListed(std::vector<Item>& items, const text::ExclusionRules& rules) {
  if (rules.Empty()) return 0;
  std::size_t count = 0;
  std::vector<Item> kept;
  for (Item& item : items) {
    const std::string rule = ListedItemExclusion(item, rules);
    if (rule.empty()) {
      kept.push_back(std::move(item));
      continue;
    }
    ++count;
    std::fprintf(stderr, "zentrova-collection: %s: excluded (%s), not scanned\n",
                 text::TerminalEscape(item.name).c_str(), text::TerminalEscape(rule).c_str());
  }
  items = std::move(kept);
  return count;
}

// A list line on a terminal: each field escaped, the tabs between them kept.
std::string EscapedFields(const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out += text::TerminalEscape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    out += '\t';
    start = tab + 1;
  }
}

// Without -0 a name with a line break cannot be listed (it would read as
// two); on a terminal the names are escaped, in a pipe they are exact.
int ListItems(const std::vector<Item>& items, bool nulSeparated) {
  int code = ExitClean;
  const bool terminal = !nulSeparated && ::isatty(STDOUT_FILENO) == 1;
  for (const Item& item : items) {
    if (nulSeparated) {
      const std::string line = ListLine(item);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\0', stdout);
      continue;
    }
    if (item.name.find_first_of("\n\r") != std::string::npos) {
      std::fprintf(stderr, "zentrova-collection: a name with a line break cannot be listed (-0 lists it): %s\n",
                   text::TerminalEscape(item.name).c_str());
      code = ExitFailure;
      continue;
    }
    std::fputs(((terminal ? EscapedFields(ListLine(item)) : ListLine(item)) + "\n").c_str(), stdout);
  }
  NoteRemoteRequirements(items.size());
  return std::fflush(stdout) == 0 ? code : ExitFailure;
}

// Returns -1 both for no report and for a failed open; Main tells them apart by the file name.
// O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
// descriptor out of programs started later.
int OpenJson(const std::string& file) {
  if (file.empty()) return -1;
  if (file == "-") return STDOUT_FILENO;
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zentrova-collection: %s\n", text::TerminalEscape(message).c_str());
  return ExitFailure;
}

int Main(const std::vector<std::string>& args) {
  Options options;
  std::string error;
  if (!ParseOptions(args, options, error)) {
    std::fprintf(stderr, "zentrova-collection: %s\n%s", text::TerminalEscape(error).c_str(), UsageText);
    return ExitFailure;
  }
  if (options.help || options.version) {
    std::fputs(options.help ? UsageText : "zentrova-collection " KIT_VERSION " (Zentrova anti-virus kit)\n", stdout);
    return std::fflush(stdout) == 0 ? ExitClean : ExitFailure;
  }
  if (options.merge) return MergeReports(MergeSettingsOf(options));
  InstallInterruptHandlers();
  Scratch scratch;
  if (!scratch.Make()) {
    const char* tmp = std::getenv("TMPDIR");
    return Fail(std::string("cannot make a private folder in ") + (tmp && *tmp ? tmp : "/tmp") + ": " +
                std::strerror(errno));
  }

  TempBudget budget(options.tempBudget != 0 ? options.tempBudget : DefaultTempBudget(scratch.Path()));
  WalkRules rules;
  rules.maxDepth = options.maxDepth;
  rules.budget = &budget;
  rules.exclusions = &options.exclusions;
  std::uint64_t walkMiB = 0;
  std::string shareError;  // a malformed share is refused before the scan, below
  if (ArchiveShare(options.jobs != 0 ? options.jobs : Processors(), walkMiB, shareError))
    rules.memoryLimit = walkMiB << 20;
  std::vector<Item> items;
  std::size_t listExcluded = 0;
  if (!options.itemsFile.empty()) {
    if (!ReadItemList(options.itemsFile, options.nulSeparated, items))
      return Fail("cannot read the item list " + options.itemsFile + ": " + std::strerror(errno));
    listExcluded = LeaveOutListed(items, options.exclusions);
  } else {
    WalkPaths(options.paths, scratch.Path(), options.jobs != 0 ? options.jobs : Processors(), rules, items);
  }
  if (Interrupted()) return ExitInterrupted;
  if (options.listOnly) return ListItems(items, options.nulSeparated);
  // Before the report is opened: it may be one of the reports resumed.
  std::vector<std::optional<Stamp>> stamps = StampsOf(items);
  std::size_t answered = 0;
  if (!options.resume.empty() && !SkipAnswered(options, items, stamps, answered)) return ExitFailure;

  ScanSettings settings;
  settings.scanner = FindScanner(options.scanner);
  if (!Executable(settings.scanner))
    return Fail("cannot find the zentrova program (" + settings.scanner + "); give --scanner");
  settings.options = options.scannerOptions;
  settings.jobs = options.jobs != 0 ? options.jobs : Processors();
  settings.keepGoing = options.keepGoing;
  settings.scratch = scratch.Path();
  settings.maxDepth = options.maxDepth;
  settings.budget = &budget;
  settings.exclusions = options.exclusions;
  if (!ArchiveShare(settings.jobs, settings.archiveMiB, error)) return Fail(error);

  // Before the scan: a folder that cannot be used is refused at once, and
  // the host files are recorded as they are before their scan.
  Quarantine quarantine;
  const QuarantineMode placing = !options.moveTo.empty()   ? QuarantineMode::Move
                                 : !options.copyTo.empty() ? QuarantineMode::Copy
                                                           : QuarantineMode::None;
  if (!quarantine.Open(placing, placing == QuarantineMode::Move ? options.moveTo : options.copyTo, error))
    return Fail(error);
  quarantine.Prepare(items);

  const int jsonFd = OpenJson(options.jsonFile);
  if (!options.jsonFile.empty() && jsonFd < 0)
    return Fail("cannot write " + options.jsonFile + ": " + std::strerror(errno));
  const bool human = options.jsonFile != "-";
  Reporter reporter(items.size(), jsonFd, human, quarantine);
  const ScanEnd end = ScanItems(items, settings, [&](std::size_t index, ItemResult&& r) {
    r.stamp = stamps[index];
    reporter.Add(index, std::move(r));
  });
  reporter.Flush();
  if (jsonFd > STDOUT_FILENO && ::close(jsonFd) != 0) return Fail("cannot write " + options.jsonFile);
  if (reporter.WriteFailed()) return Fail("cannot write the JSON report; the scan was stopped");

  if (human) {
    std::printf("%zu item(s): %zu clean, %zu infected, %zu failed; %lld file(s) tested, %zu find(s)\n",
                reporter.Written(), reporter.Written() - reporter.Infected() - reporter.Failed(), reporter.Infected(),
                reporter.Failed(), static_cast<long long>(reporter.Tested()), reporter.Finds());
    if (!options.exclusions.Empty())
      std::printf("%zu excluded (--exclude, --exclude-dir)\n", reporter.Excluded() + listExcluded);
    if (!options.resume.empty()) std::printf("%zu item(s) already answered by the reports, not scanned\n", answered);
    if (end == ScanEnd::StoppedAfterFailure)
      std::printf("Stopped after a failed item: %zu item(s) not scanned (--keep-going scans them all)\n",
                  items.size() - reporter.Written());
  }
  // The summary is the verdict: one that cannot be written is a failure.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && human)
    return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
  if (end == ScanEnd::Interrupted) {
    const int signal = InterruptSignal();
    std::fprintf(stderr, "zentrova-collection: interrupted%s%s; %zu of %zu item(s) reported\n",
                 signal != 0 && signal != SIGINT ? " by SIG" : "",
                 signal != 0 && signal != SIGINT ? sigabbrev_np(signal) : "", reporter.Written(), items.size());
    return ExitInterrupted;
  }
  if (reporter.Failed() > 0 || end == ScanEnd::StoppedAfterFailure) return ExitFailure;
  return reporter.Infected() > 0 ? options.findsExit : ExitClean;
}

}  // namespace
}  // namespace collection

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return collection::Main(args);
}
