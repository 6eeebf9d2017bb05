// SPDX-License-Identifier: MIT
#include "platform/runtime/supervisor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/json/json_writer.h"
#include "platform/text/terminal_escape.h"

// The sanitizers reserve terabytes of address space for their shadow: an
// address-space limit cannot apply to their builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIT_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KIT_NO_ADDRESS_LIMIT 1
#endif
#endif

namespace supervisor {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t DefaultBudgetCap = 1024 * MiB;
constexpr unsigned DefaultTimeLimit = 120;
// The budget bounds the whole child's memory: its written data may take
// the budget but for the room of the code mapped beside it (the program,
// the archive library and the libraries it loads), so the resident size
// stays within the budget.
[[maybe_unused]] constexpr std::uint64_t CodeRoom = 64 * MiB;
// The address space is bounded too, above the data: the allocator's
// per-thread arenas reserve 64 MiB each up front and never write most of it.
[[maybe_unused]] constexpr std::uint64_t AddressAllowance = 1024 * MiB;

struct SharedPage {
  std::atomic<int> readers;             // readers inside the archive library
  std::atomic<std::uint64_t> progress;  // read callbacks that got data
  std::atomic<int> kitExit;             // the program's own exit chain is ending it
  std::atomic<int> outOfMemory;         // an allocation of the program failed
  std::atomic<int> leaveLength;         // the bytes that give the terminal back, when it was taken
  std::atomic_flag pathLock;
  std::uint64_t peakBytes;  // the child's peak resident size (a library frees before its exit), noted when it ends
                            // without the flag
  char leave[256];
  char path[3072];
};
static_assert(sizeof(SharedPage) <= 4096);

SharedPage* page = nullptr;  // set in a supervised child (and its parent)
char programName[64] = "zentrova";

// ---- sizes and the environment -------------------------------------------------------

bool ParseUnsigned(std::string_view text, std::uint64_t& value, std::size_t& used) {
  value = 0;
  used = 0;
  while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[used] - '0');
    ++used;
  }
  return used > 0;
}

// ---- the child's own notes -------------------------------------------------------------

// A size of /proc/self/status ("VmPeak:", "VmData:"), in bytes; 0 when it
// cannot be read. Only system calls: safe at exit and in a handler.
std::uint64_t StatusValue(const char* key) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* at = std::strstr(text, key);
  if (!at) return 0;
  at += std::strlen(key);
  while (*at == ' ' || *at == '\t') ++at;
  std::uint64_t kib = 0;
  while (*at >= '0' && *at <= '9') kib = kib * 10 + static_cast<std::uint64_t>(*at++ - '0');
  return kib * 1024;
}

// A library's exit() runs the exit handlers: the peak tells whether the
// budget was what ended it.
void NotePeakAtExit() {
  if (page && page->kitExit.load() == 0) page->peakBytes = StatusValue("VmHWM:");
}

[[noreturn]] void OutOfMemory() {
  if (page) {
    page->outOfMemory.store(1);
    page->peakBytes = StatusValue("VmHWM:");
  }
  std::_Exit(255);
}

// ---- the parent ----------------------------------------------------------------------------

bool DriveTableNamesAFile() {
  const char* table = std::getenv("DOS_DRIVES");
  if (!table) return false;
  std::string_view rest = table;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (entry.size() < 3 || entry[1] != '=') continue;
    std::string path(entry.substr(2));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

void WriteAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The machine-readable report learns why it ends here: an error line a
// reader (the collection) takes as the item's failure.
void AppendReportError(std::string_view host, std::string_view reason) {
  const char* path = std::getenv("ZENTROVA_REPORT");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return;
  std::string line;
  json::Writer writer(line);
  writer.BeginObject();
  writer.Key("event").Word("error");
  writer.Key("path").String("");
  writer.ExactString("host", host);
  writer.Key("reason").String(reason);
  writer.EndObject();
  writer.LineBreak();
  WriteAll(fd, line.data(), line.size());
  ::close(fd);
}

struct Parent {
  pid_t child = -1;
  termios modes{};
  bool haveModes = false;
  std::uint64_t budget = 0;
  unsigned timeLimit = DefaultTimeLimit;
};

void GiveTerminalBack(const Parent& parent) {
  const int length = page->leaveLength.load();
  if (length > 0 && length <= static_cast<int>(sizeof page->leave))
    WriteAll(STDOUT_FILENO, page->leave, static_cast<std::size_t>(length));
  if (parent.haveModes) ::tcsetattr(STDIN_FILENO, TCSANOW, &parent.modes);
}

std::string SignalName(int number) {
  const char* name = sigabbrev_np(number);
  return name ? std::string("SIG") + name : "signal " + std::to_string(number);
}

// How the child ended: "(exit 1)", "(SIGSEGV)".
std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) return "(" + SignalName(WTERMSIG(status)) + ")";
  return "(exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

// Why the child ended without its own exit chain, in the line's words.
std::string ReasonOf(const Parent& parent, int status, bool stalled) {
  if (stalled) return "it makes no progress";
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;  // the out-of-memory killer
  const bool nearBudget = page->peakBytes > 0 && page->peakBytes >= parent.budget / 2;
  if (page->outOfMemory.load() != 0 || killed || (WIFEXITED(status) && nearBudget))
    return "it needs more than " + std::to_string(parent.budget / MiB) + " MiB";
  return "the reader ended the program " + HowItEnded(status);
}

[[noreturn]] void EndWithTheChild(const Parent& parent, int status, bool stalled) {
  if (!stalled && page->kitExit.load() != 0) {
    if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
    // It was ending its own way and a signal came first: end by it too.
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    std::_Exit(255);
  }
  GiveTerminalBack(parent);
  std::string host;
  while (page->pathLock.test_and_set()) {
  }
  host.assign(page->path, strnlen(page->path, sizeof page->path));
  page->pathLock.clear();
  std::string line = std::string(programName) + ": ";
  if (!host.empty()) {
    const std::string reason = "the archive cannot be read: " + ReasonOf(parent, status, stalled);
    line += reason + ": " + text::TerminalEscape(host);
    AppendReportError(host, reason);
  } else {
    // No archive was read: the program itself failed (a fatal signal).
    const std::string reason = "the program ended without finishing " +
                               (page->outOfMemory.load() != 0 ? std::string("(out of memory)") : HowItEnded(status));
    line += reason + "; the result is incomplete";
    AppendReportError(host, reason);
  }
  line += "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
  std::_Exit(255);
}

[[noreturn]] void Supervise(Parent& parent, const sigset_t& waited) {
  // A request to end, from the terminal (Ctrl-C, Ctrl-\: the child gets it
  // too) or sent to this process alone, is passed on; the child ends its
  // run and the parent outlives it to see how it ended.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::uint64_t lastProgress = page->progress.load();
  std::time_t lastChange = std::time(nullptr);
  for (;;) {
    timespec wait{1, 0};
    siginfo_t info{};
    const int number = ::sigtimedwait(&waited, &info, &wait);
    if (number == SIGTERM || number == SIGHUP || number == SIGINT || number == SIGQUIT) ::kill(parent.child, number);
    int status = 0;
    const pid_t ended = ::waitpid(parent.child, &status, WNOHANG);
    if (ended == parent.child) EndWithTheChild(parent, status, false);
    if (ended < 0 && errno != EINTR) std::_Exit(255);
    const std::time_t now = std::time(nullptr);
    const std::uint64_t progress = page->progress.load();
    if (page->readers.load() <= 0 || progress != lastProgress) {
      lastProgress = progress;
      lastChange = now;
      continue;
    }
    if (now - lastChange < static_cast<std::time_t>(parent.timeLimit)) continue;
    ::kill(parent.child, SIGKILL);
    while (::waitpid(parent.child, &status, 0) < 0 && errno == EINTR) {
    }
    EndWithTheChild(parent, status, true);
  }
}

#ifndef KIT_NO_ADDRESS_LIMIT
// Lowers a limit to wanted (never raises one that is tighter already).
void Lower(int resource, std::uint64_t wanted) {
  rlimit current{};
  if (::getrlimit(resource, &current) != 0) return;
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur <= wanted) return;
  rlimit lowered{static_cast<rlim_t>(wanted), current.rlim_max};
  ::setrlimit(resource, &lowered);
}
#endif

// The data limit counts what the program writes into memory (heap, anonymous
// mappings, thread stacks), not the address space the allocator only
// reserves: it is the budget's real bound. The address-space limit above it
// holds where the data limit is not enforced (a kernel before 4.7).
void SetMemoryLimits(std::uint64_t budget) {
#ifndef KIT_NO_ADDRESS_LIMIT
  const std::uint64_t codeRoom = budget / 8 < CodeRoom ? budget / 8 : CodeRoom;
  Lower(RLIMIT_DATA, budget - codeRoom);
  Lower(RLIMIT_AS, StatusValue("VmSize:") + AddressAllowance + budget);
#else
  (void)budget;
#endif
}

}  // namespace

bool ParseMemorySize(std::string_view text, std::uint64_t& bytes) {
  std::uint64_t value = 0;
  std::size_t used = 0;
  if (!ParseUnsigned(text, value, used) || value == 0) return false;
  std::string_view suffix = text.substr(used);
  std::uint64_t unit = MiB;
  if (!suffix.empty()) {
    switch (suffix[0]) {
      case 'K':
      case 'k': unit = 1024; break;
      case 'M':
      case 'm': unit = MiB; break;
      case 'G':
      case 'g': unit = 1024 * MiB; break;
      case 'T':
      case 't': unit = 1024 * 1024 * MiB; break;
      default: return false;
    }
    suffix.remove_prefix(1);
    if (!suffix.empty() && suffix != "iB" && suffix != "B") return false;
  }
  if (value > UINT64_MAX / unit) return false;
  bytes = value * unit;
  return bytes >= MiB;
}

std::uint64_t DefaultArchiveBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return DefaultBudgetCap;
  const std::uint64_t quarter = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / 4;
  return quarter < DefaultBudgetCap ? quarter : DefaultBudgetCap;
}

bool ArchiveBudget(std::uint64_t& bytes, std::string& error) {
  const char* text = std::getenv("ZENTROVA_ARCHIVE_MEMORY");
  if (!text || !*text) {
    bytes = DefaultArchiveBudget();
    return true;
  }
  if (ParseMemorySize(text, bytes)) return true;
  error = std::string("ZENTROVA_ARCHIVE_MEMORY: bad value \"") + text + "\" (MiB, or a size such as 512M or 2G)";
  return false;
}

bool ArchiveTimeLimit(unsigned& seconds, std::string& error) {
  const char* text = std::getenv("ZENTROVA_ARCHIVE_TIME");
  if (!text || !*text) {
    seconds = DefaultTimeLimit;
    return true;
  }
  std::uint64_t value = 0;
  std::size_t used = 0;
  if (ParseUnsigned(text, value, used) && used == std::strlen(text) && value > 0 && value <= 86400) {
    seconds = static_cast<unsigned>(value);
    return true;
  }
  error = std::string("ZENTROVA_ARCHIVE_TIME: bad value \"") + text + "\" (seconds, 1 to 86400)";
  return false;
}

void Start(const char* name, bool readsAFile) {
  if (name) {
    const char* slash = std::strrchr(name, '/');
    std::snprintf(programName, sizeof programName, "%s", slash ? slash + 1 : name);
  }
  if (page || !(readsAFile || DriveTableNamesAFile())) return;
  Parent parent;
  std::string error;
  if (!ArchiveBudget(parent.budget, error) || !ArchiveTimeLimit(parent.timeLimit, error)) {
    std::fprintf(stderr, "%s: %s\n", programName, text::TerminalEscape(error).c_str());
    std::exit(255);
  }
  void* shared = ::mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;  // no supervision rather than no run
  page = new (shared) SharedPage{};
  parent.haveModes = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &parent.modes) == 0;
  // Blocked before the fork, so no end of the child and no request to end
  // is missed; the child gets its own mask back.
  sigset_t waited, previous;
  sigemptyset(&waited);
  for (int number : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&waited, number);
  ::sigprocmask(SIG_BLOCK, &waited, &previous);
  std::fflush(nullptr);
  const pid_t parentPid = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return;
  }
  if (child > 0) {
    parent.child = child;
    Supervise(parent, waited);
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  // A parent killed outright (kill -9 by a caller stopping its scanners)
  // takes the child with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parentPid) std::_Exit(255);
  std::atexit(NotePeakAtExit);
  std::set_new_handler(OutOfMemory);
  SetMemoryLimits(parent.budget);
}

bool Active() { return page != nullptr; }

void LimitMemory(std::uint64_t bytes) {
#ifndef KIT_NO_ADDRESS_LIMIT
  Lower(RLIMIT_DATA, bytes);
#else
  (void)bytes;
#endif
}

void MarkKitExit() {
  if (page) page->kitExit.store(1);
}

void NoteTerminalLeave(const char* bytes, int length) {
  if (!page) return;
  if (length < 0 || length > static_cast<int>(sizeof page->leave)) length = 0;
  page->leaveLength.store(0);
  if (length > 0) std::memcpy(page->leave, bytes, static_cast<std::size_t>(length));
  page->leaveLength.store(length);
}

void ArchiveBegin(std::string_view hostPath) {
  if (!page) return;
  page->readers.fetch_add(1);
  while (page->pathLock.test_and_set(std::memory_order_acquire)) {
  }
  const std::size_t n = hostPath.size() < sizeof page->path - 1 ? hostPath.size() : sizeof page->path - 1;
  std::memcpy(page->path, hostPath.data(), n);
  page->path[n] = '\0';
  page->pathLock.clear(std::memory_order_release);
}

void ArchiveEnd() {
  if (page) page->readers.fetch_sub(1);
}

void ArchiveProgress() {
  if (page) page->progress.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace supervisor
