// SPDX-License-Identifier: MIT
#include "collection/scan.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "collection/child.h"
#include "collection/exclude.h"
#include "collection/members.h"
#include "collection/progress.h"
#include "platform/json/json_reader.h"
#include "platform/runtime/supervisor.h"
#include "platform/runtime/thread_group.h"
#include "platform/text/base64.h"
#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

volatile sig_atomic_t interruptFlag = 0;
volatile sig_atomic_t interruptSignal = 0;

void OnInterrupt(int number) {
  interruptSignal = number;
  interruptFlag = 1;
}

// Threads that start scanners (one start keeps one busy a fifth of a
// millisecond; four start far more short scans than the processors run).
constexpr unsigned MostStartingThreads = 4;

constexpr std::size_t NoSlot = static_cast<std::size_t>(-1);

// A running item. Its report, standard error and (for a private copy) kind
// come through pipes read while it runs: no file per item is made, read
// back and removed, so a busy disk journal never stalls the loop.
struct Running {
  pid_t pid = -1;
  int pidFd = -1;  // readable once the process ends; -1: the kernel has none
  std::size_t index = 0;
  std::size_t slot = NoSlot;   // the report pipe it writes to
  std::string files;           // the base name of its private folder
  std::string dir;             // a private folder of the item's own, when it needs one
  std::string mapped;          // the host path the scanner was given for the item
  std::uint64_t reserved = 0;  // bytes of the temporary-disk budget its copies hold
  int startError = 0;          // errno of a start that failed
  int stderrFd = -1;           // read end of its standard error
  int kindFd = -1;             // read end of the kind its private copy was found to be
  std::string report, stderrText, kindText;
};

// Reads what a non-blocking descriptor holds now; false at its end (or a
// read error), when it can be closed.
bool Drain(int fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The scanner opens ZENTROVA_REPORT by name and refuses a link, so a plain
// pipe (/dev/fd/N is a link) cannot be given: each running slot has a named
// pipe of its own, made once, that this process holds open for reading and
// writing (so the scanner's open never waits and no end is seen between
// items) and empties after each item ends.
class ReportPipes {
 public:
  explicit ReportPipes(const std::string& scratch) : scratch_(scratch) {}
  ReportPipes(const ReportPipes&) = delete;
  ReportPipes& operator=(const ReportPipes&) = delete;
  ~ReportPipes() {
    for (std::size_t k = 0; k < fds_.size(); ++k) {
      CloseFd(fds_[k]);
      ::unlink(PathOf(k).c_str());
    }
  }
  /// A free slot, its pipe made on first use; false with a reason when it
  /// cannot be made.
  bool Take(std::size_t& slot, std::string& error) {
    for (slot = 0; slot < busy_.size() && busy_[slot]; ++slot) {
    }
    if (slot == busy_.size()) {
      const std::string path = PathOf(slot);
      const int fd = ::mkfifo(path.c_str(), 0600) == 0 ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
      if (fd < 0) {
        error = std::string("cannot make the report pipe: ") + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
      }
      fds_.push_back(fd);
      busy_.push_back(false);
    }
    busy_[slot] = true;
    return true;
  }
  /// Empties the slot's pipe into `into` (the item has ended) and frees it.
  void Give(std::size_t slot, std::string* into) {
    std::string rest;
    Drain(fds_[slot], into ? *into : rest);
    busy_[slot] = false;
  }
  int Fd(std::size_t slot) const { return fds_[slot]; }
  std::string PathOf(std::size_t slot) const { return scratch_ + "/report" + std::to_string(slot); }

 private:
  std::string scratch_;
  std::vector<int> fds_;
  std::vector<bool> busy_;
};

// A descriptor that becomes readable when the process ends, so the loop
// waits on its pipes and its processes at once; -1 on kernels without one
// (the loop then looks at the processes every few milliseconds).
int PidFdOf(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool MakePipe(int ends[2], std::string& error) {
  if (::pipe2(ends, O_CLOEXEC) == 0) return true;
  error = std::string("cannot make a pipe: ") + std::strerror(errno);
  return false;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH hands over a folder after its contents, when remove can succeed. FTW_PHYS keeps the
// walk from following links, so a link to the user's file or folder goes and its target stays.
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
    // Kind::File lands here too, but CallFor replaces both values for it.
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
  // A leading dot starts no extension. "/c/game.v2.com" gives "ITEM.COM", while "page.html" gives
  // plain "ITEM": an extension over three characters is dropped, not cut.
  if (dot != std::string::npos && dot > 0) {
    ext = base.substr(dot + 1);
    if (ext.size() > 3) ext.clear();
    for (char& c : ext) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        ext.clear();
        // The loop must end here, since clear() has invalidated the iterators it runs on.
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

ScannerCall CallFor(const Item& item, Kind kind, const ScanSettings& settings, const Running& run,
                    const std::string& reportPath) {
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
  bool decodeSet = false;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DOS_DRIVES=", 11) != 0 && std::strncmp(*e, "ZENTROVA_REPORT=", 16) != 0 &&
        std::strncmp(*e, "DOS_EXCLUDE=", 12) != 0 &&
        (settings.archiveMiB == 0 || std::strncmp(*e, "ZENTROVA_ARCHIVE_MEMORY=", 24) != 0))
      call.environment.emplace_back(*e);
    threadsSet = threadsSet || std::strncmp(*e, "DOS_READ_AHEAD_THREADS=", 23) == 0;
    decodeSet = decodeSet || std::strncmp(*e, "DOS_DECODE_THREADS=", 19) == 0;
  }
  if (!threadsSet) call.environment.push_back("DOS_READ_AHEAD_THREADS=" + std::to_string(ReadAheadShare(settings)));
  // A 7z folder decodes while its scanner waits: the scanner's own thread
  // and its read-ahead share.
  if (!decodeSet) call.environment.push_back("DOS_DECODE_THREADS=" + std::to_string(1 + ReadAheadShare(settings)));
  call.environment.push_back(std::string("DOS_DRIVES=") + letter + "=" + drive);
  call.environment.push_back("ZENTROVA_REPORT=" + reportPath);
  // A file given alone is scanned whatever its name: the walk chose it.
  std::string excluded;
  if (!settings.exclusions.Empty() && kind != Kind::File) {
    text::ExclusionRules rules = settings.exclusions;
    rules.root = kind == Kind::Folder ? item.root : std::string();
    if (text::ExclusionRulesText(rules, excluded)) call.environment.push_back("DOS_EXCLUDE=" + excluded);
  }
  if (settings.archiveMiB != 0)
    call.environment.push_back("ZENTROVA_ARCHIVE_MEMORY=" + std::to_string(settings.archiveMiB));
  return call;
}

// The pointers lead into texts, which must stay alive and unchanged until the exec or spawn call;
// the closing null marks the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child: writes why it cannot go on to its standard error and ends.
[[noreturn]] void ChildFails(const std::string& reason, int code) {
  // The line lands in the item's .stderr file, and as no summary follows, ResultOfReport makes it
  // the item's error. _exit leaves out the exit handlers and stream buffers inherited from the
  // parent.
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
[[noreturn]] void ScanCopy(const Item& item, const ScanSettings& settings, const Running& run,
                           const std::string& reportPath, int stderrEnd, int kindEnd) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
  Redirect("/dev/null", O_RDONLY, STDIN_FILENO);
  Redirect("/dev/null", O_WRONLY, STDOUT_FILENO);
  if (::dup2(stderrEnd, STDERR_FILENO) < 0) ::_exit(125);
  if (::chdir(settings.scratch.c_str()) != 0) ChildFails("cannot enter the private folder", 126);
  std::string error;
  const std::uint64_t limit = settings.budget && run.reserved > 0 ? run.reserved : LargestCopiedMember;
  const bool member = item.name.find(MemberSeparator) != std::string::npos;
  if (member ? !CopyNestedMember(item.name, run.mapped, limit, error) : !CopyWholeFile(item.name, run.mapped, error))
    ChildFails(error, 126);
  bool hideBoot = false;
  const Kind kind = KindOfCopy(item, settings, run.mapped, hideBoot);
  if (hideBoot && !HideBootSector(run.mapped)) ChildFails("cannot prepare the private copy", 126);
  const std::string_view name = KindName(kind);
  if (::write(kindEnd, name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(125);
  ScannerCall call = CallFor(item, kind, settings, run, reportPath);
  std::vector<char*> argv = Pointers(call.args), envp = Pointers(call.environment);
  ::execve(settings.scanner.c_str(), argv.data(), envp.data());
  ChildFails("cannot run the scanner " + settings.scanner + ": " + std::strerror(errno), 127);
}

// Starts the scanner on a host file or folder (see child.h): its standard
// error into the pipe's end, with the loop's own signal mask.
bool SpawnScanner(const Item& item, const ScanSettings& settings, Running& run, const std::string& reportPath,
                  int stderrEnd, const sigset_t& childMask, std::string& error) {
  ScannerCall call = CallFor(item, item.kind, settings, run, reportPath);
  std::vector<char*> argv = Pointers(call.args), envp = Pointers(call.environment);
  run.pid = StartChild(
      {settings.scanner.c_str(), argv.data(), envp.data(), nullptr, settings.scratch.c_str(), stderrEnd, &childMask},
      run.startError);
  if (run.pid < 0) error = "cannot run the scanner " + settings.scanner + ": " + std::strerror(run.startError);
  return run.pid > 0;
}

// Closes what the item holds and removes its private folder; its report
// pipe is emptied and freed.
void ReleaseItem(Running& run, ReportPipes& pipes) {
  if (run.slot != NoSlot) pipes.Give(run.slot, nullptr);
  run.slot = NoSlot;
  CloseFd(run.pidFd);
  CloseFd(run.stderrFd);
  CloseFd(run.kindFd);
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

// The interrupt signals, held back where the loop checks its flag and on
// the starting threads (so they reach the loop's wait).
sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// A start (vfork and exec, child.h) holds the caller until the child has
// loaded the scanner (the child borrows this process's memory until then): about a fifth of a
// millisecond a start, which one loop starting thousands of short scans in
// turn would spend waiting, most of a fast collection's time. Starts
// therefore run on a few threads of their own; each tells the loop through
// an eventfd, and the loop keeps reading pipes and ending items meanwhile.
class Starter {
 public:
  struct Job {
    std::size_t index = 0;
    const Item* item = nullptr;
    Running run;  // a copy: what the scanner's call is made of
    std::string reportPath;
    int stderrEnd = -1;  // closed once the scanner has it
  };
  struct Started {
    std::size_t index = 0;
    pid_t pid = -1;  // -1: it failed, for the reason in error
    std::string error;
    int startError = 0;  // errno of the failed start (EAGAIN: no process can be started now)
  };

  Starter(const ScanSettings& settings, unsigned threads) : settings_(settings) {
    event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const sigset_t hold = InterruptSignals();
    ::pthread_sigmask(SIG_BLOCK, &hold, &childMask_);
    // No thread can be started under a process limit: fewer start, or this one.
    if (event_ >= 0) threads_.Start(threads, [this](unsigned) { Work(); });
    ::pthread_sigmask(SIG_SETMASK, &childMask_, nullptr);
  }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;
  ~Starter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.Join();
    for (Job& job : jobs_) ::close(job.stderrEnd);
    if (event_ >= 0) ::close(event_);
  }
  /// Starts the job's scanner: on a thread, or here when there is none.
  void Start(Job job) {
    ++pending_;
    if (threads_.Empty()) {
      Started started = Run(job);
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(started));
      Signal();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  /// The starts finished since the last call.
  std::vector<Started> Take() {
    std::uint64_t count = 0;
    if (event_ >= 0) [[maybe_unused]]
      ssize_t n = ::read(event_, &count, sizeof count);
    std::vector<Started> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(done_);
    pending_ -= out.size();
    return out;
  }
  /// Readable when a start has finished; -1 when there is no eventfd (the
  /// loop then looks every few milliseconds).
  int Fd() const { return event_; }
  /// Starts asked for and not yet taken.
  std::size_t Pending() const { return pending_; }
  /// Waits for every start asked for to finish.
  std::vector<Started> TakeAll() {
    std::vector<Started> all;
    while (pending_ > 0) {
      pollfd fd{event_, POLLIN, 0};
      ::poll(&fd, Fd() >= 0 ? 1 : 0, Fd() >= 0 ? 100 : 5);
      for (Started& s : Take()) all.push_back(std::move(s));
    }
    return all;
  }
  /// The signal mask the scanners start with: the loop's own.
  const sigset_t& ChildMask() const { return childMask_; }

 private:
  Started Run(Job& job) {
    Started started;
    started.index = job.index;
    if (SpawnScanner(*job.item, settings_, job.run, job.reportPath, job.stderrEnd, childMask_, started.error))
      started.pid = job.run.pid;
    started.startError = job.run.startError;
    ::close(job.stderrEnd);
    return started;
  }
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Started started = Run(job);
      lock.lock();
      done_.push_back(std::move(started));
      Signal();
    }
  }
  void Signal() {
    const std::uint64_t one = 1;
    if (event_ >= 0) [[maybe_unused]]
      ssize_t n = ::write(event_, &one, sizeof one);
  }

  const ScanSettings& settings_;
  workers::ThreadGroup threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<Started> done_;
  std::size_t pending_ = 0;  // only the loop's thread touches it
  sigset_t childMask_{};
  bool stop_ = false;
  int event_ = -1;
};

// Starts the item's process: the scanner itself through vfork and exec (the
// child shares this process's memory until it runs the scanner, so a start
// costs no copy of it), or a fork that first makes the private copy. The
// standard error (and the copy's kind) come back through pipes; a pidfd
// tells the loop when the process ends.
bool StartProcess(const Item& item, const ScanSettings& settings, Starter& starter, Running& run,
                  const std::string& reportPath, std::string& error) {
  int errPipe[2], kindPipe[2] = {-1, -1};
  if (!MakePipe(errPipe, error)) return false;
  const bool copy = FromCopy(item);
  if (copy && !MakePipe(kindPipe, error)) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return false;
  }
  if (!copy) {
    run.stderrFd = errPipe[0];
    SetNonBlocking(run.stderrFd);
    run.pid = 0;  // starting: the starter gives the process
    starter.Start(Starter::Job{run.index, &item, run, reportPath, errPipe[1]});
    return true;
  }
  bool started = false;
  {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      DieWithParent(parent);
      ScanCopy(item, settings, run, reportPath, errPipe[1], kindPipe[1]);
    }
    if (pid < 0) {
      run.startError = errno;
      error = std::string("cannot start the scanner: ") + std::strerror(errno);
    }
    run.pid = pid;
    started = pid > 0;
  }
  ::close(errPipe[1]);
  if (kindPipe[1] >= 0) ::close(kindPipe[1]);
  run.stderrFd = errPipe[0];
  run.kindFd = kindPipe[0];
  SetNonBlocking(run.stderrFd);
  if (run.kindFd >= 0) SetNonBlocking(run.kindFd);
  if (started) run.pidFd = PidFdOf(run.pid);
  return started;
}

bool StartItem(const Item& item, std::size_t index, const ScanSettings& settings, ReportPipes& pipes, Starter& starter,
               Running& run, std::string& error) {
  run.index = index;
  run.files = settings.scratch + "/item" + std::to_string(index);
  if (!settings.exclusions.Empty() && item.root.find('\n') != std::string::npos) {
    // DOS_EXCLUDE holds a rule a line: the scanner could not be told.
    error = "a folder whose path holds a line break cannot be scanned with --exclude";
    return false;
  }
  if (!pipes.Take(run.slot, error)) return false;
  return PrepareDrive(item, run, error) && StartProcess(item, settings, starter, run, pipes.PathOf(run.slot), error);
}

// Reads what the item's pipes hold now (a report larger than a pipe's
// buffer is taken while the scanner still writes it).
void ReadPipes(Running& run, const ReportPipes& pipes) {
  Drain(pipes.Fd(run.slot), run.report);
  if (run.stderrFd >= 0 && !Drain(run.stderrFd, run.stderrText)) CloseFd(run.stderrFd);
  if (run.kindFd >= 0 && !Drain(run.kindFd, run.kindText)) CloseFd(run.kindFd);
}

ItemResult FinishItem(const Item& item, const ScanSettings& settings, Running& run, ReportPipes& pipes,
                      int waitStatus) {
  ReadPipes(run, pipes);
  pipes.Give(run.slot, &run.report);
  run.slot = NoSlot;
  Item seen = item;
  if (seen.kind == Kind::Unknown) {
    const Kind copied = KindNamed(run.kindText);
    // A member line whose copy failed: the kind its name claims, if any.
    seen.kind = copied != Kind::Unknown ? copied : kinds::KindClaimedByName(item.name);
  }
  ItemResult result = ResultOfReport(seen, run.report, waitStatus, run.stderrText, run.mapped);
  // A folder's scanner names only the entries its searches list (without
  // /S no subfolder): what the folder holds that was left out is read here.
  for (std::string& name : FolderExclusions(item, settings.exclusions)) result.excluded.push_back(std::move(name));
  Deduplicate(result.excluded);
  ReleaseItem(run, pipes);
  return result;
}

// The running item of an index, or null.
Running* RunningOf(std::vector<Running>& running, std::size_t index) {
  for (Running& run : running)
    if (run.index == index) return &run;
  return nullptr;
}

void StopAll(std::vector<Running>& running, ReportPipes& pipes, Starter& starter) {
  for (const Starter::Started& started : starter.TakeAll())
    if (Running* run = RunningOf(running, started.index)) run->pid = started.pid;
  for (const Running& run : running)
    if (run.pid > 0) ::kill(run.pid, SIGKILL);
  for (Running& run : running) {
    int status = 0;
    while (run.pid > 0 && ::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ReleaseItem(run, pipes);
  }
  running.clear();
}

// Waits until a running item's process ends or one of its pipes has
// something, or an interrupt signal comes; ready[k] tells which items to
// look at. The interrupt signals are held back from the check of the flag
// until the wait, so one that comes in between still ends the wait.
void WaitForEvents(const std::vector<Running>& running, const ReportPipes& pipes, const Starter& starter,
                   std::vector<bool>& ready) {
  std::vector<pollfd> fds;
  std::vector<std::size_t> owner;
  if (starter.Fd() >= 0) {
    fds.push_back(pollfd{starter.Fd(), POLLIN, 0});
    owner.push_back(running.size());
  }
  bool withoutPidFd = starter.Fd() < 0 && starter.Pending() > 0;
  for (std::size_t k = 0; k < running.size(); ++k) {
    const Running& run = running[k];
    for (int fd : {run.pidFd, pipes.Fd(run.slot), run.stderrFd}) {
      if (fd < 0) continue;
      fds.push_back(pollfd{fd, POLLIN, 0});
      owner.push_back(k);
    }
    withoutPidFd = withoutPidFd || (run.pid > 0 && run.pidFd < 0);
  }
  ready.assign(running.size() + 1, false);  // the last: the starter
  const sigset_t hold = InterruptSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &hold, &before);
  int count = 0;
  if (!Interrupted()) {
    const timespec tick{0, 5'000'000};  // without pidfds: look at the processes this often
    count = ::ppoll(fds.data(), fds.size(), withoutPidFd ? &tick : nullptr, &before);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (std::size_t k = 0; k < running.size(); ++k) ready[k] = running[k].pid > 0 && running[k].pidFd < 0;
  if (count <= 0) return;
  for (std::size_t f = 0; f < fds.size(); ++f)
    if (fds[f].revents != 0) ready[owner[f]] = true;
}

// With mapped "/s/item3.d/drive" and item "/c/a;b", the host "/s/item3.d/drive/X.COM" becomes
// "/c/a;b/X.COM". A host path with another beginning is returned unchanged.
std::string Rewritten(const std::string& host, const std::string& mapped, const std::string& itemName) {
  if (mapped == itemName || host.compare(0, mapped.size(), mapped) != 0) return host;
  return itemName + host.substr(mapped.size());
}

// The find's offset as the scanner gave it; -1 when the line has none (a
// scanner of an older kit) or it is no count of bytes.
std::int64_t FindOffset(const json::Value& record) {
  const json::Value* offset = record.Find("offset");
  if (!offset || !offset->IsUnsigned()) return -1;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(offset->AsUnsigned(), INT64_MAX));
}

// The host path of a report line as the scanner found it: "host" shows a
// name that is no UTF-8 with U+FFFD, "host_base64" then has its bytes.
std::string ExactHost(const json::Value& record) {
  std::string bytes;
  const json::Value* exact = record.Find("host_base64");
  if (exact && exact->IsString() && text::Base64Decode(exact->AsString(), bytes)) return bytes;
  return record.StringOr("host", "");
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

// Can be called from the sink, which runs inside the ScanItems loop: the flag is tested before the
// next item starts.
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
  result.errors.push_back(ErrorRecord{item.name, reason, item.name});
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
    json::Value record;
    json::ParseError error;
    if (!json::Parse(line, record, error) || !record.IsObject()) {
      const std::string why = error.reason.empty() ? "not a JSON object" : error.Text();
      result.errors.push_back(ErrorRecord{"", "unreadable line in the scanner's report (" + why + ")"});
      continue;
    }
    const std::string event = record.StringOr("event", "");
    if (event == "find") {
      result.finds.push_back(FindRecord{record.StringOr("path", ""),
                                        Rewritten(ExactHost(record), mappedPath, item.name),
                                        record.StringOr("virus", ""), record.StringOr("area", ""), FindOffset(record)});
    } else if (event == "error") {
      const std::string host = ExactHost(record);
      result.errors.push_back(ErrorRecord{record.StringOr("path", ""), record.StringOr("reason", ""),
                                          host.empty() ? host : Rewritten(host, mappedPath, item.name)});
    } else if (event == "excluded") {
      result.excluded.push_back(PathInsideItem(item.name, Rewritten(ExactHost(record), mappedPath, item.name)));
    } else if (event == "summary") {
      summary = true;
      result.tested = record.IntegerOr("tested", 0);
      finished = record.BoolOr("finished", false);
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
  // An error the scanner could place on no host file is the item's own.
  for (ErrorRecord& error : result.errors)
    if (error.host.empty()) error.host = item.name;
  result.status = !result.errors.empty() ? "error" : !result.finds.empty() ? "infected" : "clean";
  return result;
}

// Under a tight limit on processes (ulimit -u far below the usual tens of
// thousands), which threads count against, starting threads would take the
// room the scanners need: the loop starts them itself then.
constexpr rlim_t TightProcessLimit = 4096;
bool ProcessesLimited() {
  struct rlimit limit {};
  return ::getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         limit.rlim_cur < TightProcessLimit;
}

ScanEnd ScanItems(const std::vector<Item>& items, const ScanSettings& settings, const ResultSink& sink) {
  std::vector<Running> running;
  ReportPipes pipes(settings.scratch);
  std::vector<bool> ready;
  // A private copy is made in a forked child, which must not meet a lock
  // that a starting thread held at the fork (the allocator's, say): with
  // such items every start stays on this thread.
  const bool forks = std::any_of(items.begin(), items.end(), [](const Item& item) { return FromCopy(item); });
  const unsigned starters =
      forks || ProcessesLimited() ? 0 : std::min(std::max(settings.jobs, 1u), MostStartingThreads);
  Starter starter(settings, starters > 1 ? starters : 0);
  std::size_t next = 0;
  std::deque<std::size_t> retry;  // items whose start the system refused for want of processes
  bool failureSeen = false;
  std::size_t jobs = settings.jobs == 0 ? 1 : settings.jobs;
  // The system runs no more processes for us now: the item waits for a
  // running scanner to end, and fewer run at once from now on.
  auto fewer = [&](std::size_t index, const std::string& error) {
    retry.push_front(index);
    const auto live = std::count_if(running.begin(), running.end(), [](const Running& r) { return r.pid > 0; });
    jobs = std::max<std::size_t>(static_cast<std::size_t>(live), 1);
    progress::Clear();
    std::fprintf(stderr, "zentrova-collection: %s; going on with %zu scanner(s) at a time\n",
                 text::TerminalEscape(error).c_str(), jobs);
  };
  for (;;) {
    while (running.size() < jobs && (!retry.empty() || next < items.size()) && !Interrupted() &&
           (settings.keepGoing || !failureSeen)) {
      std::size_t index = next;
      if (!retry.empty()) {
        index = retry.front();
        retry.pop_front();
      } else {
        ++next;
      }
      const Item& item = items[index];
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
          retry.push_front(index);  // started once a running item gives its room back
          break;
        }
        run.reserved = need;
      }
      if (!StartItem(item, index, settings, pipes, starter, run, error)) {
        if (settings.budget) settings.budget->Release(run.reserved);
        if (run.startError == EAGAIN && !running.empty()) {
          ReleaseItem(run, pipes);
          fewer(index, error);
          break;
        }
        sink(index, FailedItem(item, error));
        ReleaseItem(run, pipes);
        failureSeen = true;
        continue;
      }
      running.push_back(std::move(run));
    }
    if (Interrupted()) {
      StopAll(running, pipes, starter);
      return ScanEnd::Interrupted;
    }
    if (running.empty()) break;
    WaitForEvents(running, pipes, starter, ready);
    for (std::size_t k = std::min(running.size(), ready.size()); k-- > 0;) {
      if (!ready[k] || running[k].pid <= 0) continue;
      Running& run = running[k];
      ReadPipes(run, pipes);
      int status = 0;
      const pid_t ended = ::waitpid(run.pid, &status, WNOHANG);
      if (ended != run.pid) continue;
      if (settings.budget) settings.budget->Release(run.reserved);
      ItemResult result = FinishItem(items[run.index], settings, run, pipes, status);
      const std::size_t index = run.index;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
      if (result.status == "error") failureSeen = true;
      sink(index, std::move(result));
    }
    for (const Starter::Started& started : starter.Take()) {
      Running* run = RunningOf(running, started.index);
      if (!run) continue;
      run->pid = started.pid;
      if (started.pid > 0) {
        run->pidFd = PidFdOf(started.pid);
        continue;
      }
      // It never ran: the item waits when the system ran out of processes
      // and others still run, else it failed, as when it cannot be started.
      if (settings.budget) settings.budget->Release(run->reserved);
      const std::size_t index = run->index;
      if (started.startError == EAGAIN && running.size() > 1) {  // others run, or are starting
        ReleaseItem(*run, pipes);
        running.erase(running.begin() + (run - running.data()));
        fewer(index, started.error);
        continue;
      }
      ItemResult result = FailedItem(items[index], started.error);
      ReleaseItem(*run, pipes);
      running.erase(running.begin() + (run - running.data()));
      failureSeen = true;
      sink(index, std::move(result));
    }
  }
  return next < items.size() || !retry.empty() ? ScanEnd::StoppedAfterFailure : ScanEnd::Done;
}

}  // namespace collection
