// SPDX-License-Identifier: MIT
#pragma once
// Reading a file ahead of a sequential reader in worker threads. A program
// that reads a file from its start in chunks (a scan: 31,743 bytes, a step
// back, the next chunk) waits for the host's copy of each chunk and then
// searches it; with the next blocks of the file already being copied by
// other threads, the search and the copies overlap, and several copies run
// at once. Only the reading moves: every read returns exactly the bytes a
// read of the host file returns at the time the block was fetched, and
// anything out of the ordinary (a seek elsewhere, a failed or short host
// read that is not the file's end, a write) leaves the caller to read the
// host file itself, as it does without the pipeline.
//
// One file at a time is read ahead (the one a program last began to read
// from its start); all calls come from the program's thread.

#include <chrono>
#include <cstdint>

namespace hostfs {
class HostFs;
}

namespace dos::pipeline {

/// The outcome of Read.
enum class Served {
  Whole,   ///< done holds every byte asked for, or all up to the file's end
  Partly,  ///< done bytes are copied; the caller reads the rest itself
};

/// Serves a read of count bytes at position of the open host file fd (of
/// size bytes when opened) into out; owner identifies the open file (an fd
/// number can be reused once closed). A read at the start of a file large
/// enough begins reading it ahead, giving up the file read before. With a
/// base, the file is the size bytes of fd from offset base on (an archive
/// member stored as it is: position 0 is fd's byte base).
Served Read(const void* owner, hostfs::HostFs& fs, int fd, std::uint32_t size, std::uint32_t position, void* out,
            std::uint32_t count, std::uint32_t& done, std::uint64_t base = 0);

/// Serves a read as Read does, but where the bytes lie back to back in the
/// blocks read ahead, data points to them there instead of a copy in out
/// (else data is out). The bytes lent stay in place until the next Read or
/// Lend of any file (only the program's thread hands blocks out again).
/// With Served::Partly the done bytes are in out.
Served Lend(const void* owner, hostfs::HostFs& fs, int fd, std::uint32_t size, std::uint32_t position, void* out,
            std::uint32_t count, const unsigned char*& data, std::uint32_t& done, std::uint64_t base = 0);

/// Stops reading owner's file ahead and waits until no thread reads its fd
/// any longer: before the file is closed or written.
void Release(const void* owner);

/// Stops reading ahead whatever file it is: before any write through the
/// host, since another name may reach the same file.
void ReleaseAll();

/// DOS_READ_AHEAD_THREADS, the number of threads a program may use for
/// reading ahead, when set to a number (each user takes at most as many as
/// it can use: 3 here, by default 1, 8 for ZIP members); -1 when it is not set. A caller
/// that runs many programs at once gives each a share of the processors.
int ThreadsFromEnvironment();

/// How many threads read ahead (0: the host has a single processor, or
/// none could be started; reads then go straight to the host).
int WorkerCountForTest();

/// How many blocks the workers have filled in all (for tests).
std::uint64_t BlocksFilledForTest();

/// One turn of a spinning wait: the processor's hint that it spins.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Spins until done() is true (true) or limit has passed (false). Measured
/// by the clock, checked every 64 pauses: a pause lasts 10 to 150 cycles
/// depending on the processor.
template <typename Done>
bool SpinUntil(std::chrono::microseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (done()) return true;
      SpinPause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

/// The smallest file that is read ahead, and the size of one block.
constexpr std::uint32_t MinimumFileSize = 64u << 10;
constexpr std::uint32_t BlockSize = 128u << 10;
constexpr int BlockCount = 16;

}  // namespace dos::pipeline
