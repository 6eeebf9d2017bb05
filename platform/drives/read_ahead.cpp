// SPDX-License-Identifier: MIT
// The read-ahead threads.
//
// Hints go into a fixed ring of path slots under a mutex. The threads,
// started at the first hint, take them in order: open (never blocking: O_NONBLOCK,
// so a FIFO is not waited on; O_NOFOLLOW, so a link is not followed), check
// for a regular file, posix_fadvise(WILLNEED) over what Hint says, which
// starts the host's reads and returns, close. A folder hint lists the folder
// first and does the same for its first files by name. A hint costs the caller no
// system call while the threads are busy or polling: after the last hint a
// thread looks again every millisecond for a while (a walk hints a file per
// file it opens), and only then sleeps until a hint wakes it.
#include "platform/drives/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/runtime/thread_group.h"

namespace dos::readahead {
namespace {

constexpr int Slots = 32;
// Several threads: asking for a file's pages costs the host real work
// (pages to allocate, requests to build), so one thread alone falls
// behind a fast disk.
constexpr int Threads = 4;
constexpr std::size_t PathRoom = 1024;
constexpr int PollsBeforeSleep = 50;
constexpr int BusyTries = 10000;

struct Queue {
  std::mutex lock;
  std::condition_variable wake;  ///< a hint for a sleeping thread
  std::condition_variable idle;  ///< the queue ran empty (tests)
  char paths[Slots][PathRoom];
  bool folder[Slots] = {};  ///< the slot is a folder hint
  int head = 0;             ///< next slot to take
  int count = 0;            ///< slots in use
  bool started = false;
  int sleeping = 0;  ///< threads waiting for a hint
  int working = 0;   ///< taken hints being followed
  std::uint64_t handled = 0;
};

// Never destroyed: the thread may still wait on it while the program ends.
Queue& TheQueue() {
  static Queue* queue = new Queue;
  return *queue;
}

// Whether the byte at offset is in the page cache: a read that must not wait
// for the disk succeeds.
bool Cached(int fd, off_t offset) {
  char byte;
  iovec one{&byte, 1};
  return ::preadv2(fd, &one, 1, offset, RWF_NOWAIT) == 1;
}

// The file name relative to dirFd (AT_FDCWD: a path).
void Follow(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t length = st.st_size <= static_cast<off_t>(WholeFileLimit) ? st.st_size : LargeFileStart;
    // A file whose first and last wanted bytes are cached is most likely
    // cached whole: asking again would only walk its pages.
    if (!Cached(fd, 0) || !Cached(fd, length - 1)) ::posix_fadvise(fd, 0, length, POSIX_FADV_WILLNEED);
  }
  ::close(fd);
}

// Name order as DOS lists a folder: ASCII case ignored.
bool NameBefore(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = std::toupper(static_cast<unsigned char>(*a)), y = std::toupper(static_cast<unsigned char>(*b));
    if (x != y || x == 0) return x < y;
  }
}

// The first FolderFiles of the names offered, in name order: a fixed
// record on the thread's stack, whatever the folder holds.
struct FirstNames {
  char names[FolderFiles][NAME_MAX + 1];
  int count = 0;

  void Offer(const char* name) {
    if (std::strlen(name) > NAME_MAX) return;
    int at = count;
    while (at > 0 && NameBefore(name, names[at - 1])) --at;
    if (at == FolderFiles) return;
    const int kept = std::min(count, FolderFiles - 1);
    for (int k = kept; k > at; --k) std::memcpy(names[k], names[k - 1], sizeof names[k]);
    std::strcpy(names[at], name);
    count = kept + 1;
  }
};

// The folder's first files by name: those the walk opens first there.
void FollowFolder(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  FirstNames first;
  int seen = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > FolderEntryLimit) break;
    if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) first.Offer(e->d_name);
  }
  for (int k = 0; k < first.count; ++k) Follow(::dirfd(dir), first.names[k]);
  ::closedir(dir);
}

void Run() {
  Queue& q = TheQueue();
  char path[PathRoom];
  int emptyPolls = 0;
  std::unique_lock<std::mutex> held(q.lock);
  for (;;) {
    if (q.count == 0) {
      if (q.working == 0) q.idle.notify_all();
      if (emptyPolls < PollsBeforeSleep) {
        ++emptyPolls;
        held.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held.lock();
      } else {
        ++q.sleeping;
        q.wake.wait(held, [&q] { return q.count > 0; });
        --q.sleeping;
      }
      continue;
    }
    emptyPolls = 0;
    std::memcpy(path, q.paths[q.head], PathRoom);
    const bool folder = q.folder[q.head];
    q.head = (q.head + 1) % Slots;
    --q.count;
    ++q.working;
    held.unlock();
    if (folder) FollowFolder(path);
    else Follow(AT_FDCWD, path);
    held.lock();
    --q.working;
    ++q.handled;
  }
}

// As many threads as the host gives (a process at its thread limit gets
// none, and then the queue just fills and drops hints).
void StartThreads() { workers::StartDetached(Threads, Run); }

void Enqueue(const char* hostPath, bool folder) {
  const std::size_t length = std::strlen(hostPath);
  if (length >= PathRoom) return;
  Queue& q = TheQueue();
  // The threads hold the lock only for moments; a queue still busy after a
  // while drops the hint rather than wait, so a hint never blocks, also not
  // in a child forked while a thread held the lock.
  std::unique_lock<std::mutex> held(q.lock, std::try_to_lock);
  for (int tries = 0; !held.owns_lock() && tries < BusyTries; ++tries) {
    std::this_thread::yield();
    held.try_lock();
  }
  if (!held.owns_lock() || q.count == Slots) return;
  const int slot = (q.head + q.count) % Slots;
  std::memcpy(q.paths[slot], hostPath, length + 1);
  q.folder[slot] = folder;
  ++q.count;
  if (!q.started) {
    q.started = true;
    StartThreads();
  } else if (q.sleeping > 0) {
    q.wake.notify_one();
  }
}

}  // namespace

void Hint(const char* hostPath) { Enqueue(hostPath, false); }

void HintFolder(const char* hostPath) { Enqueue(hostPath, true); }

void WaitForIdleForTest() {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> held(q.lock);
  q.idle.wait(held, [&q] { return q.count == 0 && q.working == 0; });
}

std::uint64_t HandledForTest() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> held(q.lock);
  return q.handled;
}

}  // namespace dos::readahead
