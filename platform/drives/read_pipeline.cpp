// SPDX-License-Identifier: MIT
// The read-ahead pipeline.
//
// Fixed blocks form a ring over the file: each holds the next BlockSize
// bytes after the one before it. The program's thread hands a block to the
// workers (Wanted), a worker copies the host file's bytes into it (Filling)
// and hands it back (Ready); a block the reader has passed is handed out
// again for the range after the last one. Handing over is a store to the
// block's state.
//
// CPU is spent on copies, not on waiting. A worker that finds nothing to
// do spins only briefly (a block handed out soon is taken without a
// wake-up), then sleeps until a hand-out wakes it. The program's thread
// never waits for a block no worker has taken: it fills that one itself, as
// it would without workers, and the workers take the rest of the ring once
// awake. So a scan's CPU time stays near a single thread's, while its copies
// mostly run beside the search. While a worker still fills the block it
// needs, the reader fills the next untaken one instead of spinning, so one
// worker and the reader keep up together; in a warm scan a second or third
// worker shortened the run by some percent for a fifth more CPU, so more
// start only when asked for (DOS_READ_AHEAD_THREADS).
//
// Blocks lie back to back in memory in ring order, so a read that crosses
// from one block into the next (all but the ring's last) can be lent in
// place (Lend) instead of copied.

#include "platform/drives/read_pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/drives/host_fs.h"
#include "platform/runtime/thread_group.h"

namespace dos::pipeline {
namespace {

enum State : std::uint32_t { Free, Wanted, Filling, Ready };

struct Block {
  std::atomic<std::uint32_t> state{Free};
  // Set by the program's thread before the block is Wanted:
  hostfs::HostFs* fs = nullptr;
  int fd = -1;
  std::uint64_t base = 0;  // fd's offset of the file's byte 0
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  // Set by the worker before the block is Ready: the bytes read, -1 for a
  // failed host read.
  long got = 0;
};

alignas(64) unsigned char Data[BlockCount][BlockSize];
Block Blocks[BlockCount];

struct Stream {
  const void* owner = nullptr;  // nullptr: no file is read ahead
  hostfs::HostFs* fs = nullptr;
  int fd = -1;
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t next = 0;  // where the next block handed out begins
  int head = 0;            // the block with the lowest range kept
};
Stream stream;

std::atomic<std::uint32_t> workSeq{0};  // counts blocks handed out
std::atomic<int> sleepers{0};           // workers asleep on workSeq
std::atomic<bool> programWaiting{false};
int workers = -1;  // -1: not started in this process yet
std::atomic<std::uint64_t> filled{0};

// How long a worker with nothing to do spins before it sleeps: a few
// blocks' search, so a block handed back soon is taken without a wake-up,
// but a worker that is ahead sleeps instead of burning a processor while
// the reader catches up, and so does every worker in a longer pause between
// files. (Measured on a warm scan: 15 us left the worker asleep at most
// hand-outs; 150 us cost a fifth more CPU for no shorter run.)
constexpr auto WorkerSpinTime = std::chrono::microseconds(60);
// How long the program's thread spins for a block being filled before it
// sleeps: a copy of one block takes some tens of microseconds, far less
// than a wake-up's round trip when the program sleeps.
constexpr auto ReaderSpinTime = std::chrono::microseconds(200);
constexpr int MostWorkers = 3;
constexpr int DefaultWorkers = 1;

void Fill(Block& block, unsigned char* data) {
  long got = 0;
  while (got < static_cast<long>(block.length)) {
    const long n = block.fs->PRead(block.fd, data + got, block.length - static_cast<std::size_t>(got),
                                   static_cast<off_t>(block.base + block.start) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got = -1;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  block.got = got;
  filled.fetch_add(1, std::memory_order_relaxed);
  block.state.store(Ready);
  if (programWaiting.load()) block.state.notify_all();
}

// The block the reader is on (the ring's head), for the workers: they take
// the Wanted block nearest after it, the one the reader needs first, so the
// program rarely finds the next block untaken and fills it itself.
std::atomic<int> readerAt{0};

bool TakeWork() {
  const int from = readerAt.load(std::memory_order_relaxed);
  for (int i = 0; i < BlockCount; ++i) {
    const int k = (from + i) % BlockCount;
    std::uint32_t expected = Wanted;
    if (Blocks[k].state.compare_exchange_strong(expected, Filling)) {
      Fill(Blocks[k], Data[k]);
      return true;
    }
  }
  return false;
}

[[noreturn]] void Work() {
  for (;;) {
    const std::uint32_t seen = workSeq.load();
    if (TakeWork()) continue;
    if (SpinUntil(WorkerSpinTime, [seen] { return workSeq.load(std::memory_order_relaxed) != seen; })) continue;
    sleepers.fetch_add(1);
    workSeq.wait(seen);
    sleepers.fetch_sub(1);
  }
}

// A child forked while blocks were in flight has none of the threads that
// would fill them: it starts from nothing, and its own threads when needed.
void ForgetInChild() {
  for (Block& block : Blocks) block.state.store(Free);
  stream = Stream{};
  workers = -1;
  sleepers.store(0);
  programWaiting.store(false);
}

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// DefaultWorkers unless the environment says otherwise, at most
// MostWorkers, and one processor fewer than the process may use (the
// program's thread searches on one): none on a single processor.
int WantedWorkers() {
  const int set = ThreadsFromEnvironment();
  return std::min({MostWorkers, set >= 0 ? set : DefaultWorkers, ProcessorCount() - 1});
}

void StartWorkers() {
  static bool forkHandled = pthread_atfork(nullptr, nullptr, ForgetInChild) == 0;
  (void)forkHandled;
  workers = static_cast<int>(::workers::StartDetached(static_cast<unsigned>(std::max(WantedWorkers(), 0)), Work));
}

// Every hand-out counts in workSeq, which a spinning worker watches; only
// a wake-up of a sleeping one costs a system call.
void WakeWorkers() {
  if (sleepers.load() > 0) workSeq.notify_all();
}

void HandOut(Block& block) {
  block.fs = stream.fs;
  block.fd = stream.fd;
  block.base = stream.base;
  block.start = stream.next;
  block.length = std::min(BlockSize, stream.size - stream.next);
  stream.next += block.length;
  block.state.store(Wanted);
  workSeq.fetch_add(1);
}

bool Settled(const Block& block) {
  const std::uint32_t state = block.state.load();
  return state == Ready || state == Free;
}

// Fills the first block no worker has taken, in ring order from the one at
// index from; false when every block is taken.
bool FillUntaken(int from) {
  for (int i = 0; i < BlockCount; ++i) {
    const int k = (from + i) % BlockCount;
    std::uint32_t expected = Wanted;
    if (Blocks[k].state.compare_exchange_strong(expected, Filling)) {
      WakeWorkers();
      Fill(Blocks[k], Data[k]);
      return true;
    }
  }
  return false;
}

// The program's thread never waits idle while there is a copy to make: a
// block no worker has taken yet is filled by the program itself (what it
// would do without workers), and while a worker still fills the block it
// needs it fills the next untaken one. A wake-up of a sleeping worker
// takes longer than a copy; and so the copies share out between the
// workers and the reader by themselves, and the scan's CPU time stays near
// a single thread's. It spins only when every block is taken. A block
// recalled (reading is given up) is only waited for.
void WaitReady(Block& block, bool fill = true) {
  const int at = static_cast<int>(&block - Blocks);
  while (fill && !Settled(block) && FillUntaken(at)) {
  }
  if (SpinUntil(ReaderSpinTime, [&block] { return Settled(block); })) return;
  while (!Settled(block)) {
    programWaiting.store(true);
    const std::uint32_t now = block.state.load();
    if (now != Ready) block.state.wait(now);
    programWaiting.store(false);
  }
}

// Takes the block back from the workers: a Wanted one at once, one being
// filled once its worker is done.
void Recall(Block& block) {
  std::uint32_t expected = Wanted;
  if (!block.state.compare_exchange_strong(expected, Free)) WaitReady(block, false);
  block.state.store(Free);
}

void StopStream() {
  for (Block& block : Blocks) Recall(block);
  stream = Stream{};
  readerAt.store(0, std::memory_order_relaxed);
}

void StartStream(const void* owner, hostfs::HostFs& fs, int fd, std::uint64_t base, std::uint32_t size) {
  StopStream();
  stream.owner = owner;
  stream.fs = &fs;
  stream.fd = fd;
  stream.base = base;
  stream.size = size;
  for (Block& block : Blocks)
    if (stream.next < stream.size) HandOut(block);
  WakeWorkers();
}

// The head block lies wholly before the reader: it goes out again for the
// range after the last block.
void Advance() {
  Block& head = Blocks[stream.head];
  Recall(head);
  if (stream.next < stream.size) {
    HandOut(head);
    WakeWorkers();
  }
  stream.head = (stream.head + 1) % BlockCount;
  readerAt.store(stream.head, std::memory_order_relaxed);
}

bool Issued(const Block& block) { return block.state.load() != Free; }

}  // namespace

int ThreadsFromEnvironment() {
  const char* set = std::getenv("DOS_READ_AHEAD_THREADS");
  if (set == nullptr || *set == '\0') return -1;
  char* end = nullptr;
  const long value = std::strtol(set, &end, 10);
  return *end == '\0' && value >= 0 ? static_cast<int>(std::min<long>(value, 1024)) : -1;
}

namespace {

// Where the bytes of one read lie: in place in the blocks while they are
// back to back there, else copied into the caller's buffer.
struct Gathered {
  unsigned char* out;
  const unsigned char* run = nullptr;  // the bytes in place, while lent
  bool lend;

  void Take(const unsigned char* from, std::uint32_t done, std::uint32_t part) {
    if (lend && (done == 0 || (run != nullptr && from == run + done))) {
      if (done == 0) run = from;
      return;
    }
    if (run != nullptr) {  // no longer in place: what was lent is copied first
      std::memcpy(out, run, done);
      run = nullptr;
    }
    std::memcpy(out + done, from, part);
  }
  // The bytes are to be in out: the caller reads the rest itself.
  Served Copied(std::uint32_t done) {
    if (run != nullptr) std::memcpy(out, run, done);
    run = nullptr;
    return Served::Partly;
  }
};

Served Serve(const void* owner, hostfs::HostFs& fs, int fd, std::uint64_t base, std::uint32_t size,
             std::uint32_t position, Gathered& to, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (stream.owner != owner) {
    if (position != 0 || size < MinimumFileSize || !fs.ReadsFromAnyThread()) return Served::Partly;
    if (workers < 0) StartWorkers();
    if (workers == 0) return Served::Partly;
    StartStream(owner, fs, fd, base, size);
  }
  if (position >= stream.next) {  // a seek past what is read ahead
    StopStream();
    return Served::Partly;
  }
  while (Issued(Blocks[stream.head]) && position >= Blocks[stream.head].start + Blocks[stream.head].length) Advance();
  if (!Issued(Blocks[stream.head]) || position < Blocks[stream.head].start)
    return Served::Partly;  // before the kept range (a header read again): the caller's own read
  int at = stream.head;
  while (done < count) {
    Block& block = Blocks[at];
    if (!Issued(block)) return to.Copied(done);  // past the size at the open
    WaitReady(block);
    if (block.got < 0) {  // the caller's own read meets the failure and reports it
      to.Copied(done);
      StopStream();
      return Served::Partly;
    }
    const std::uint32_t want = position + done;
    const std::uint32_t end = block.start + static_cast<std::uint32_t>(block.got);
    if (want >= end) {
      if (block.got < static_cast<long>(block.length)) return Served::Whole;  // the file ends here
      at = (at + 1) % BlockCount;
      if (at == stream.head) return to.Copied(done);
      continue;
    }
    const std::uint32_t part = std::min(end - want, count - done);
    to.Take(Data[at] + (want - block.start), done, part);
    done += part;
  }
  return Served::Whole;
}

}  // namespace

Served Read(const void* owner, hostfs::HostFs& fs, int fd, std::uint32_t size, std::uint32_t position, void* out,
            std::uint32_t count, std::uint32_t& done, std::uint64_t base) {
  Gathered to{static_cast<unsigned char*>(out), nullptr, false};
  return Serve(owner, fs, fd, base, size, position, to, count, done);
}

Served Lend(const void* owner, hostfs::HostFs& fs, int fd, std::uint32_t size, std::uint32_t position, void* out,
            std::uint32_t count, const unsigned char*& data, std::uint32_t& done, std::uint64_t base) {
  Gathered to{static_cast<unsigned char*>(out), nullptr, true};
  const Served served = Serve(owner, fs, fd, base, size, position, to, count, done);
  data = to.run != nullptr ? to.run : to.out;
  return served;
}

void Release(const void* owner) {
  if (owner != nullptr && stream.owner == owner) StopStream();
}

void ReleaseAll() {
  if (stream.owner != nullptr) StopStream();
}

std::uint64_t BlocksFilledForTest() { return filled.load(); }

int WorkerCountForTest() {
  if (workers < 0) StartWorkers();
  return workers;
}

}  // namespace dos::pipeline
