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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "collection/merge.h"
#include "collection/options.h"
#include "collection/pieces.h"
#include "collection/scan.h"
#include "collection/scratch.h"
#include "collection/walk.h"
#include "kit_version.h"
#include "platform/json/json_writer.h"
#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

constexpr int ExitClean = 0, ExitFailure = 2, ExitInterrupted = 130;

bool Executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// --scanner, ZENTROVA_SCANNER, zentrova beside this program (installed),
// then the build tree's scanner/zentrova.
std::string FindScanner(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = std::getenv("ZENTROVA_SCANNER"); env && *env) return env;
  char self[PATH_MAX];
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

// Host paths go through ExactString: a name that is no valid UTF-8 is
// written with U+FFFD and its exact bytes as base64 in a sibling key, so a
// reader can still find, move or delete the file.
std::string JsonLine(const ItemResult& r) {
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
    line.EndObject();
  }
  line.EndArray();
  line.Key("errors");
  line.BeginArray();
  for (const ErrorRecord& e : r.errors) {
    line.BeginObject();
    line.ExactString("path", e.path);
    if (!e.host.empty()) line.ExactString("host", e.host);
    line.Key("reason").String(e.reason);
    line.EndObject();
  }
  line.EndArray();
  AddRecordFields(line, r.stamp);
  line.EndObject();
  line.LineBreak();
  return text;
}

// The summary reaches a terminal: every name in it is escaped
// (platform/text/terminal_escape.h), so one line stays one item.
std::string HumanLine(const ItemResult& r) {
  using text::TerminalEscape;
  std::string line = (r.status == "infected" ? "infected " : "error    ") + TerminalEscape(r.item) + " (" +
                     std::string(KindName(r.kind)) + ")";
  for (const FindRecord& f : r.finds)
    line += "\n    " + TerminalEscape(f.virus) + ": " + TerminalEscape(f.path) +
            (f.area == "file" ? "" : " (" + f.area + ")");
  for (const ErrorRecord& e : r.errors)
    line += "\n    " + (e.path.empty() ? "" : TerminalEscape(e.path) + ": ") + TerminalEscape(e.reason);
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
  Reporter(std::size_t total, int jsonFd, bool human, bool progress)
      : pending_(total),
        jsonFd_(jsonFd),
        human_(human),
        progress_(progress),
        start_(std::chrono::steady_clock::now()) {}

  void Add(std::size_t index, ItemResult&& result) {
    pending_[index] = std::move(result);
    ++done_;
    while (next_ < pending_.size() && pending_[next_]) Emit(next_++);
    ShowProgress();
  }
  // At the end: what finished after a gap (items never started) too.
  void Flush() {
    for (; next_ < pending_.size(); ++next_)
      if (pending_[next_]) Emit(next_);
    ClearProgress();
  }
  bool WriteFailed() const { return writeFailed_; }
  std::size_t Written() const { return written_; }
  std::size_t Infected() const { return infected_; }
  std::size_t Failed() const { return failed_; }
  std::int64_t Tested() const { return tested_; }
  std::size_t Finds() const { return finds_; }

 private:
  void Emit(std::size_t index) {
    ItemResult& r = *pending_[index];
    ++written_;
    tested_ += r.tested;
    finds_ += r.finds.size();
    if (r.status == "infected") ++infected_;
    if (r.status == "error") {
      ++failed_;
      ClearProgress();
      ReportFailureOnStderr(r);
    }
    if (jsonFd_ >= 0 && !writeFailed_ && !WriteAll(jsonFd_, JsonLine(r))) {
      writeFailed_ = true;
      RequestStop();  // nobody reads what the scan finds any more
    }
    if (human_ && r.status != "clean") {
      ClearProgress();
      std::fputs(HumanLine(r).c_str(), stdout);
      std::fflush(stdout);
    }
    pending_[index].reset();
    pending_[index].emplace();  // keeps the slot marked as finished, frees the lists
  }
  void ShowProgress() {
    if (!progress_) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "\r%zu/%zu items, %.1f items/s ", done_, pending_.size(),
                 seconds > 0 ? static_cast<double>(done_) / seconds : 0.0);
    std::fflush(stderr);
    progressShown_ = true;
  }
  void ClearProgress() {
    if (!progressShown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progressShown_ = false;
  }

  std::vector<std::optional<ItemResult>> pending_;
  int jsonFd_;
  bool human_, progress_, progressShown_ = false, writeFailed_ = false;
  std::chrono::steady_clock::time_point start_;
  std::size_t next_ = 0, done_ = 0, written_ = 0, infected_ = 0, failed_ = 0, finds_ = 0;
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
  std::uint64_t walkMiB = 0;
  std::string shareError;  // a malformed share is refused before the scan, below
  if (ArchiveShare(options.jobs != 0 ? options.jobs : Processors(), walkMiB, shareError))
    rules.memoryLimit = walkMiB << 20;
  std::vector<Item> items;
  if (!options.itemsFile.empty()) {
    if (!ReadItemList(options.itemsFile, options.nulSeparated, items))
      return Fail("cannot read the item list " + options.itemsFile + ": " + std::strerror(errno));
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
  if (!ArchiveShare(settings.jobs, settings.archiveMiB, error)) return Fail(error);

  const int jsonFd = OpenJson(options.jsonFile);
  if (!options.jsonFile.empty() && jsonFd < 0)
    return Fail("cannot write " + options.jsonFile + ": " + std::strerror(errno));
  const bool human = options.jsonFile != "-";
  const bool progress = human && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO);
  Reporter reporter(items.size(), jsonFd, human, progress);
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
