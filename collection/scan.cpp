// SPDX-License-Identifier: MIT
#include "collection/scan.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "collection/child.h"
#include "collection/members.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/base64.h"

namespace collection {
namespace {

volatile sig_atomic_t interruptFlag = 0;
volatile sig_atomic_t interruptSignal = 0;

void OnInterrupt(int number) {
  interruptSignal = number;
  interruptFlag = 1;
}

struct Running {
  pid_t pid = -1;
  std::size_t index = 0;
  std::string files;           // the item's report, standard error and kind: files + ".report" ...
  std::string dir;             // a private folder of the item's own, when it needs one
  std::string mapped;          // the host path the scanner was given for the item
  std::uint64_t reserved = 0;  // bytes of the temporary-disk budget its copies hold
  int startError = 0;          // errno of a start that failed
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveTree(const std::string& dir) { ::nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

Kind KindNamed(const std::string& name) { return kinds::KindNamed(name).value_or(Kind::Unknown); }

// The drive letter and scan target for a kind: floppies at A:, hard disks
// and folders at C:, archives and CD images at D:.
void DriveOf(Kind kind, char& letter, std::string& target) {
  switch (kind) {
    case Kind::Floppy:
      letter = 'A';
      target = "A:";
      return;
    case Kind::HardDisk:
      letter = 'C';
      target = "C:";
      return;
    case Kind::Folder:
      letter = 'C';
      target = "C:\\";
      return;
    default:
      letter = 'D';
      target = "D:";
      return;
  }
}

// "ITEM" with the file's extension when it is a plain DOS one, so the
// scanner chooses the signatures by it as for the file itself.
std::string ShortNameFor(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::size_t dot = base.rfind('.');
  std::string ext;
  if (dot != std::string::npos && dot > 0) {
    ext = base.substr(dot + 1);
    if (ext.size() > 3) ext.clear();
    for (char& c : ext) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        ext.clear();
        break;
      }
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return ext.empty() ? "ITEM" : "ITEM." + ext;
}

// The drive table cannot hold ";" or "=" in a path: such a path is given
// through a link in the item's private folder.
bool MappablePath(const std::string& path) { return path.find_first_of(";=") == std::string::npos; }

bool IsOption(const std::string& option, const char* name) { return ::strcasecmp(option.c_str(), name) == 0; }

// Each scanner reads ahead in a thread of its own while it has a processor
// to spare (one worker is what pays: more cost CPU for a few per cent of
// wall time); with as many scanners as processors, none.
unsigned ReadAheadShare(const ScanSettings& settings) {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const unsigned share = processors / std::max(1u, settings.jobs);
  return share > 1 ? 1 : 0;
}

// The scanner's command line and environment for an item of a kind.
struct ScannerCall {
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

ScannerCall CallFor(const Item& item, Kind kind, const ScanSettings& settings, const Running& run) {
  char letter = 'C';
  std::string target;
  DriveOf(kind, letter, target);
  std::string drive = run.mapped;
  if (kind == Kind::File) {
    drive = run.mapped.substr(0, run.mapped.rfind('/'));
    letter = 'C';
    target = "C:\\" + ShortNameFor(item.name);
  }
  const bool wholeTree = kind != Kind::Folder && kind != Kind::File;
  ScannerCall call;
  call.args = {settings.scanner, target};
  if (settings.options.empty()) {
    if (wholeTree) call.args.push_back("/S");
    call.args.push_back("/B");
  } else {
    bool batch = false;
    for (const std::string& option : settings.options) {
      if (wholeTree || !IsOption(option, "/S")) call.args.push_back(option);
      batch = batch || IsOption(option, "/B");
    }
    if (!batch) call.args.push_back("/B");  // never a question or a pause
  }
  bool threadsSet = false;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DOS_DRIVES=", 11) != 0 && std::strncmp(*e, "ZENTROVA_REPORT=", 16) != 0 &&
        (settings.archiveMiB == 0 || std::strncmp(*e, "ZENTROVA_ARCHIVE_MEMORY=", 24) != 0))
      call.environment.emplace_back(*e);
    threadsSet = threadsSet || std::strncmp(*e, "DOS_READ_AHEAD_THREADS=", 23) == 0;
  }
  if (!threadsSet) call.environment.push_back("DOS_READ_AHEAD_THREADS=" + std::to_string(ReadAheadShare(settings)));
  call.environment.push_back(std::string("DOS_DRIVES=") + letter + "=" + drive);
  call.environment.push_back("ZENTROVA_REPORT=" + run.files + ".report");
  if (settings.archiveMiB != 0)
    call.environment.push_back("ZENTROVA_ARCHIVE_MEMORY=" + std::to_string(settings.archiveMiB));
  return call;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child: writes why it cannot go on to its standard error and ends.
[[noreturn]] void ChildFails(const std::string& reason, int code) {
  const std::string line = reason + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(code);
}

void Redirect(const char* path, int flags, int target) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) ::_exit(125);
  if (::dup2(fd, target) < 0) ::_exit(125);
  ::close(fd);
}

// Writes zeros over a copy's first sector: the FAT volume that hides the
// archive or CD image behind it from the drive.
bool HideBootSector(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const std::uint8_t zeros[512] = {};
  const bool done = ::pwrite(fd, zeros, sizeof zeros, 0) == static_cast<ssize_t>(sizeof zeros);
  return ::close(fd) == 0 && done;
}

bool CopyWholeFile(const std::string& from, const std::string& to, std::string& error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
  }
  if (!ok) error = std::string("cannot make a private copy: ") + std::strerror(errno);
  if (in >= 0) ::close(in);
  if (out >= 0 && ::close(out) != 0 && ok) {
    error = std::string("cannot write a private copy: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

std::string LastName(const std::string& itemName) {
  const std::size_t slash = itemName.rfind('/');
  return slash == std::string::npos ? itemName : itemName.substr(slash + 1);
}

// The kind a private copy is scanned as, by the walk's rules: the view the
// walk saw (it must still be there), else the copy's first view, else a
// file; a misnamed container or one nested too deep fails.
Kind KindOfCopy(const Item& item, const ScanSettings& settings, const std::string& copy, bool& hideBoot) {
  const kinds::Identity id = IdentifyHostFile(copy, LastName(item.name));
  Kind kind = item.kind;
  if (kind == Kind::Unknown) {
    if (id.viewCount == 0 && id.claimed != Kind::Unknown) ChildFails(MisnamedReason(id.claimed), 126);
    kind = id.viewCount > 0 ? id.Primary() : Kind::File;
  } else if (kind != Kind::File && !id.Has(kind)) {
    ChildFails("no longer holds " + std::string(KindName(kind)) + " contents", 126);
  }
  if (kind != Kind::File && NestingLevel(item.name) > settings.maxDepth)
    ChildFails(TooDeepReason(settings.maxDepth), 126);
  hideBoot = false;
  if (!kinds::IsDiskImage(kind) && kind != Kind::File)
    for (std::size_t k = 0; k < id.viewCount; ++k) hideBoot = hideBoot || kinds::IsDiskImage(id.views[k]);
  return kind;
}

// In a forked child, for an item scanned from a private copy (a member of
// an archive, or an archive view behind a FAT volume): makes the copy,
// learns its kind, then becomes the scanner.
[[noreturn]] void ScanCopy(const Item& item, const ScanSettings& settings, const Running& run) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
  Redirect("/dev/null", O_RDONLY, STDIN_FILENO);
  Redirect("/dev/null", O_WRONLY, STDOUT_FILENO);
  Redirect((run.files + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, STDERR_FILENO);
  if (::chdir(settings.scratch.c_str()) != 0) ChildFails("cannot enter the private folder", 126);
  std::string error;
  const std::uint64_t limit = settings.budget && run.reserved > 0 ? run.reserved : LargestCopiedMember;
  const bool member = item.name.find(MemberSeparator) != std::string::npos;
  if (member ? !CopyNestedMember(item.name, run.mapped, limit, error) : !CopyWholeFile(item.name, run.mapped, error))
    ChildFails(error, 126);
  bool hideBoot = false;
  const Kind kind = KindOfCopy(item, settings, run.mapped, hideBoot);
  if (hideBoot && !HideBootSector(run.mapped)) ChildFails("cannot prepare the private copy", 126);
  std::ofstream(run.files + ".kind") << KindName(kind);
  ScannerCall call = CallFor(item, kind, settings, run);
  std::vector<char*> argv = Pointers(call.args), envp = Pointers(call.environment);
  ::execve(settings.scanner.c_str(), argv.data(), envp.data());
  ChildFails("cannot run the scanner " + settings.scanner + ": " + std::strerror(errno), 127);
}

// Starts the scanner on a host file or folder (see child.h).
bool SpawnScanner(const Item& item, const ScanSettings& settings, Running& run, std::string& error) {
  ScannerCall call = CallFor(item, item.kind, settings, run);
  std::vector<char*> argv = Pointers(call.args), envp = Pointers(call.environment);
  const std::string stderrFile = run.files + ".stderr";
  run.pid =
      StartChild({settings.scanner.c_str(), argv.data(), envp.data(), stderrFile.c_str(), settings.scratch.c_str()},
                 run.startError);
  if (run.pid < 0) error = "cannot run the scanner " + settings.scanner + ": " + std::strerror(run.startError);
  return run.pid > 0;
}

void RemoveItemFiles(const Running& run) {
  for (const char* suffix : {".report", ".stderr", ".kind"}) ::unlink((run.files + suffix).c_str());
  if (!run.dir.empty()) RemoveTree(run.dir);
}

// Whether an item is scanned from a private copy the child makes.
bool FromCopy(const Item& item) { return item.name.find(MemberSeparator) != std::string::npos || item.behindFat; }

// The item's private folder, when it needs one: a copy (of a member, or of
// a file without its FAT volume), a link to a path the drive table cannot
// hold, or the folder a single file is shown in.
bool PrepareDrive(const Item& item, Running& run, std::string& error) {
  const bool copy = FromCopy(item);
  run.mapped = item.name;
  if (!copy && item.kind != Kind::File && MappablePath(item.name)) return true;
  run.dir = run.files + ".d";
  if (::mkdir(run.dir.c_str(), 0700) != 0 || ::mkdir((run.dir + "/files").c_str(), 0700) != 0) {
    error = std::string("cannot make a private folder: ") + std::strerror(errno);
    return false;
  }
  if (copy) {
    run.mapped = run.dir + "/files/" + ShortNameFor(item.name);
    return true;
  }
  if (item.kind == Kind::File) {
    run.mapped = run.dir + "/files/" + ShortNameFor(item.name);
    if (::symlink(item.name.c_str(), run.mapped.c_str()) != 0) {
      error = std::string("cannot link the file: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  run.mapped = run.dir + "/drive";
  if (::symlink(item.name.c_str(), run.mapped.c_str()) != 0) {
    error = std::string("cannot link the item: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool StartItem(const Item& item, std::size_t index, const ScanSettings& settings, Running& run, std::string& error) {
  run.index = index;
  run.files = settings.scratch + "/item" + std::to_string(index);
  if (!PrepareDrive(item, run, error)) return false;
  if (!FromCopy(item)) return SpawnScanner(item, settings, run, error);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.startError = errno;
    error = std::string("cannot start the scanner: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    DieWithParent(parent);
    ScanCopy(item, settings, run);
  }
  run.pid = pid;
  return true;
}

ItemResult FinishItem(const Item& item, const Running& run, int waitStatus) {
  Item seen = item;
  if (seen.kind == Kind::Unknown) {
    const Kind copied = KindNamed(ReadText(run.files + ".kind"));
    // A member line whose copy failed: the kind its name claims, if any.
    seen.kind = copied != Kind::Unknown ? copied : kinds::KindClaimedByName(item.name);
  }
  ItemResult result =
      ResultOfReport(seen, ReadText(run.files + ".report"), waitStatus, ReadText(run.files + ".stderr"), run.mapped);
  RemoveItemFiles(run);
  return result;
}

void StopAll(std::vector<Running>& running) {
  for (const Running& run : running) ::kill(run.pid, SIGKILL);
  for (const Running& run : running) {
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    RemoveItemFiles(run);
  }
  running.clear();
}

std::string Rewritten(const std::string& host, const std::string& mapped, const std::string& itemName) {
  if (mapped == itemName || host.compare(0, mapped.size(), mapped) != 0) return host;
  return itemName + host.substr(mapped.size());
}

// The host path of a report line as the scanner found it: "host" shows a
// name that is no UTF-8 with U+FFFD, "host_base64" then has its bytes.
std::string ExactHost(const nlohmann::json& record) {
  std::string bytes;
  const auto exact = record.find("host_base64");
  if (exact != record.end() && exact->is_string() && text::Base64Decode(exact->get<std::string>(), bytes)) return bytes;
  return record.value("host", "");
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait for a scanner returns at once
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void RequestStop() { interruptFlag = 1; }

bool ArchiveShare(unsigned jobs, std::uint64_t& mib, std::string& error) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  const char* given = std::getenv("ZENTROVA_ARCHIVE_MEMORY");
  std::uint64_t total = 0;
  if (given && *given) {
    if (!supervisor::ParseMemorySize(given, total)) {
      error = std::string("ZENTROVA_ARCHIVE_MEMORY: bad value \"") + given + "\" (MiB, or a size such as 512M or 2G)";
      return false;
    }
  } else {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    total =
        pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / 4 : 1024 * MiB;
  }
  std::uint64_t share = total / std::max(1u, jobs);
  if (!(given && *given)) share = std::min<std::uint64_t>(share, 1024 * MiB);
  mib = std::max<std::uint64_t>(share / MiB, 1);
  return true;
}

bool Interrupted() { return interruptFlag != 0; }

int InterruptSignal() { return interruptSignal; }

ItemResult FailedItem(const Item& item, const std::string& reason) {
  ItemResult result;
  result.item = item.name;
  result.kind = item.kind;
  result.view = item.view;
  result.status = "error";
  result.errors.push_back(ErrorRecord{item.name, reason});
  return result;
}

ItemResult ResultOfReport(const Item& item, const std::string& reportText, int waitStatus,
                          const std::string& stderrText, const std::string& mappedPath) {
  ItemResult result;
  result.item = item.name;
  result.kind = item.kind;
  result.view = item.view;
  if (!item.walkNote.empty()) result.errors.push_back(ErrorRecord{item.name, item.walkNote});
  bool summary = false, finished = false;
  std::istringstream lines(reportText);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
      result.errors.push_back(ErrorRecord{"", "unreadable line in the scanner's report"});
      continue;
    }
    const std::string event = record.value("event", "");
    if (event == "find") {
      result.finds.push_back(FindRecord{record.value("path", ""), Rewritten(ExactHost(record), mappedPath, item.name),
                                        record.value("virus", ""), record.value("area", "")});
    } else if (event == "error") {
      const std::string host = ExactHost(record);
      result.errors.push_back(ErrorRecord{record.value("path", ""), record.value("reason", ""),
                                          host.empty() ? host : Rewritten(host, mappedPath, item.name)});
    } else if (event == "summary") {
      summary = true;
      result.tested = record.value("tested", std::int64_t{0});
      finished = record.value("finished", false);
    }
  }
  const std::string said = FirstLine(stderrText);
  if (WIFSIGNALED(waitStatus)) {
    result.errors.push_back(
        ErrorRecord{item.name, "the scanner ended by signal " + std::to_string(WTERMSIG(waitStatus))});
  } else if (!summary) {
    const int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    result.errors.push_back(ErrorRecord{
        item.name, !said.empty() ? said : "the scanner wrote no summary (exit code " + std::to_string(code) + ")"});
  } else if (!finished && result.errors.size() == (item.walkNote.empty() ? 0u : 1u)) {
    result.errors.push_back(ErrorRecord{"", "the scan did not finish"});
  }
  result.status = !result.errors.empty() ? "error" : !result.finds.empty() ? "infected" : "clean";
  return result;
}

ScanEnd ScanItems(const std::vector<Item>& items, const ScanSettings& settings, const ResultSink& sink) {
  std::vector<Running> running;
  std::size_t next = 0;
  bool failureSeen = false;
  std::size_t jobs = settings.jobs == 0 ? 1 : settings.jobs;
  for (;;) {
    while (running.size() < jobs && next < items.size() && !Interrupted() && (settings.keepGoing || !failureSeen)) {
      const Item& item = items[next];
      const std::size_t index = next++;
      if (!item.walkError.empty()) {
        sink(index, FailedItem(item, item.walkError));
        failureSeen = true;
        continue;
      }
      Running run;
      std::string error;
      if (settings.budget && FromCopy(item)) {
        // The private copies wait for room in the budget; one that alone
        // needs more never starts.
        const std::uint64_t need = item.tempKnown ? item.tempBytes : settings.budget->Limit();
        if (need > settings.budget->Limit()) {
          sink(index, FailedItem(item, OverBudgetReason(need, settings.budget->Limit())));
          failureSeen = true;
          continue;
        }
        if (need > 0 && !settings.budget->Acquire(need, 1)) {
          --next;  // started once a running item gives its room back
          break;
        }
        run.reserved = need;
      }
      if (!StartItem(item, index, settings, run, error)) {
        if (settings.budget) settings.budget->Release(run.reserved);
        if (run.startError == EAGAIN && !running.empty()) {
          // The system runs no more processes for us now: the item waits for
          // a running scanner to end, and fewer run at once from now on.
          RemoveItemFiles(run);
          --next;
          jobs = running.size();
          std::fprintf(stderr, "zentrova-collection: %s; going on with %zu scanner(s) at a time\n", error.c_str(),
                       jobs);
          break;
        }
        sink(index, FailedItem(item, error));
        RemoveItemFiles(run);
        failureSeen = true;
        continue;
      }
      running.push_back(run);
    }
    if (Interrupted()) {
      StopAll(running);
      return ScanEnd::Interrupted;
    }
    if (running.empty()) break;
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < running.size(); ++k) {
      if (running[k].pid != pid) continue;
      const Running run = running[k];
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      if (settings.budget) settings.budget->Release(run.reserved);
      ItemResult result = FinishItem(items[run.index], run, status);
      if (result.status == "error") failureSeen = true;
      sink(run.index, std::move(result));
      break;
    }
  }
  return next < items.size() ? ScanEnd::StoppedAfterFailure : ScanEnd::Done;
}

}  // namespace collection
