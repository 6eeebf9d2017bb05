// SPDX-License-Identifier: MIT
#pragma once
// The supervisor: a bound on archive reading that holds whatever the archive
// library does.
//
// An archive comes from outside, and the library that reads it is not ours:
// a hostile image can make it allocate without end (a loop of continuation
// entries), end the process itself (its fatal exit on an allocation failure
// is exit code 1, which a batch caller reads as "1 virus found"), abort, or
// spin. No check inside the process holds against all of these, so the
// program runs as a child of a small parent that only waits:
//
// - Start forks when a drive of the table is a regular file (an image or an
//   archive; a run over folders only pays nothing). The child runs the
//   program under RLIMIT_DATA = the archive budget (ArchiveBudget) less
//   the room of the mapped code (an eighth, at most 64 MiB), so the whole
//   child stays within the budget; RLIMIT_AS is set above it (its address
//   space at the fork, 1 GiB for the allocator's reserved arenas, and the
//   budget), for kernels that do not enforce the data limit.
// - A shared page (MAP_SHARED, made before the fork) holds the host path of
//   the archive being read, how many readers are inside the library, a
//   progress counter the reader's read callback bumps, and the "kit exit"
//   flag the program sets on its own way out (MarkKitExit) just before it
//   exits.
// - The parent never ends on a request to end: it passes SIGTERM, SIGHUP,
//   SIGINT and SIGQUIT on to the child (which ends its run as on Ctrl-C)
//   and waits, waking up once a second to look at the reader's progress. When the child ends with the flag set, the
//   parent ends with the child's exit code. When it ends without it (a library's exit, abort, an uncaught exception, a
//   fatal signal, the kernel's out-of-memory killer), or a reader is inside the library without any progress for the
//   time limit (ArchiveTimeLimit), the parent kills it, gives the terminal back (the modes saved before the fork; it
//   leaves the alternate screen and shows the cursor), writes one line
//     zentrova: the archive cannot be read: it needs more than 1024 MiB: HOST
//     zentrova: the archive cannot be read: it makes no progress: HOST
//     zentrova: the archive cannot be read: the reader ended the program (exit 1): HOST
//   adds an error line to the machine-readable report when there is one,
//   and ends with exit code 255. An allocation the program itself cannot get
//   (std::bad_alloc) ends through the same path.
//
// Without a supervisor (torvek, tests, a run over folders) the hooks do
// nothing. The hooks are async-signal-safe and lock-free apart from a
// spin on the path, so any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>

namespace supervisor {

/// The archive budget in bytes: ZENTROVA_ARCHIVE_MEMORY (a number of MiB, or
/// with a suffix K, M, G or T, optionally followed by "iB" or "B"), else
/// the smaller of 1 GiB and a quarter of physical memory. False with a
/// message for a malformed value.
bool ArchiveBudget(std::uint64_t& bytes, std::string& error);
/// Parses a budget as ZENTROVA_ARCHIVE_MEMORY gives it; false when malformed.
bool ParseMemorySize(std::string_view text, std::uint64_t& bytes);
/// The default budget: min(1 GiB, physical memory / 4).
std::uint64_t DefaultArchiveBudget();

/// Seconds without progress while a reader is inside the archive library:
/// ZENTROVA_ARCHIVE_TIME, else 120.
bool ArchiveTimeLimit(unsigned& seconds, std::string& error);

/// Forks the supervisor when the drive table (DOS_DRIVES) names a regular
/// file, or readsAFile (a host option that opens one), and returns in the
/// child (or at once when not supervising). The parent never returns: it
/// ends with the child's outcome. A malformed budget or time limit ends the
/// process with a line and exit code 255.
void Start(const char* programName, bool readsAFile = false);

/// True in a supervised child.
bool Active();

/// Limits the calling process's written memory (RLIMIT_DATA) to bytes, as
/// the supervised child is limited; nothing in the sanitizer builds, whose
/// shadow memory takes no limit.
void LimitMemory(std::uint64_t bytes);

/// The program ends by its own exit chain: set just before the exit.
void MarkKitExit();

/// The bytes that give the terminal back (leave the alternate screen, show
/// the cursor) while the full screen holds it; length 0 when it is given
/// back. The parent writes them when the child cannot.
void NoteTerminalLeave(const char* bytes, int length);

/// A reader enters the archive library for hostPath (a mount, a member's
/// data); the path is what the parent names if the reader never comes back.
void ArchiveBegin(std::string_view hostPath);
/// The reader left the library.
void ArchiveEnd();
/// The reader's read callback got data: the reading makes progress.
void ArchiveProgress();

/// ArchiveBegin and ArchiveEnd around a scope.
class ArchiveScope {
 public:
  explicit ArchiveScope(std::string_view hostPath) { ArchiveBegin(hostPath); }
  ~ArchiveScope() { ArchiveEnd(); }
  ArchiveScope(const ArchiveScope&) = delete;
  ArchiveScope& operator=(const ArchiveScope&) = delete;
};

}  // namespace supervisor
