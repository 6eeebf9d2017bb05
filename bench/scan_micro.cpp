// SPDX-License-Identifier: MIT
// In-process figures of the chunk search: MB/s of the per-entry
// Boyer-Moore-Horspool search over every eligible entry, of the prefilter
// alone, and of a plain copy of the same bytes (what reading costs at best).
//
// Then the search as the file scan runs it (the prefilter, then the
// per-entry search of the entries it names) beside the machine's memory
// bandwidth on one thread: a copy and a read-only pass (memchr for a byte
// that does not occur) over the same cache-resident chunks, and over a
// buffer far larger than the caches, where every byte comes from memory as
// it does when a warm file is copied out of the page cache. The closing
// ratio says whether the one searching thread or the memory is the limit
// of a warm scan of every file.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/scan_corpus.h"
#include "detect/filescan.h"
#include "detect/prefilter.h"
#include "detect/search.h"
#include "sigdb/database.h"

namespace {

constexpr int Chunks = 64;
volatile std::size_t sink;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Past every cache level of the machines this runs on: the passes over it
// measure memory, not cache.
constexpr std::size_t LargeBytes = std::size_t{256} << 20;

template <typename Body>
double MegabytesPerSecond(Body body, std::size_t bytesPerRun, int repeats = 40) {
  double best = 1e30;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
  }
  return static_cast<double>(bytesPerRun) / best / 1e6;
}

// A byte value that does not occur in bytes, so memchr reads them all; -1
// when every value occurs.
int AbsentByte(const std::vector<std::uint8_t>& bytes) {
  std::array<std::size_t, 256> seen{};
  for (std::uint8_t b : bytes) ++seen[b];
  for (int value = 0; value < 256; ++value)
    if (seen[static_cast<std::size_t>(value)] == 0) return value;
  return -1;
}

// One read-only pass: memchr for the absent byte, else a sum of words.
std::size_t ReadPass(const std::uint8_t* bytes, std::size_t size, int absent) {
  if (absent >= 0) return std::memchr(bytes, absent, size) == nullptr ? size : 0;
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    sum += word;
  }
  return static_cast<std::size_t>(sum);
}

// The search of one chunk as the file scan does it for a COM or EXE file:
// the prefilter's candidates, each searched for its place.
std::size_t SearchAsScanned(const std::uint8_t* chunk, std::uint16_t count, std::uint8_t fileMask) {
  detect::EntrySet candidates;
  detect::FindCandidates(chunk, count, candidates);
  std::size_t found = 0;
  for (int i = 1; i <= detect::EntryCount; ++i) {
    if ((detect::TypeMasks[i] & fileMask) == 0 || !candidates.Has(i)) continue;
    detect::ShiftTable table;
    detect::BuildShiftTable(detect::SignatureDatabase[i].signature, table);
    found += detect::FindPattern(chunk, count, table, detect::SignatureDatabase[i].signature) != detect::NotFound;
  }
  return found;
}

// Chunks of the scan's size over size bytes, each step back by the overlap
// as the file scan reads; body(chunk, count) per chunk.
template <typename Body>
std::size_t OverChunks(const std::uint8_t* bytes, std::size_t size, Body body) {
  std::size_t total = 0;
  for (std::size_t at = 0; at < size;) {
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(detect::ChunkSize, size - at));
    total += body(bytes + at, count);
    if (at + count >= size) break;
    at += count - detect::ChunkOverlap;
  }
  return total;
}

struct BandwidthRows {
  double searched, copied, read;
};

// The search as scanned, the copy of each chunk into ScanBuffer, and the
// read-only pass, over bytes (MB/s of the bytes, not of the overlap).
BandwidthRows MeasureOver(const std::vector<std::uint8_t>& bytes, int absent, int repeats) {
  const std::uint8_t comMask = detect::TypeCom | detect::TypeExe;
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  BandwidthRows rows{};
  rows.searched = MegabytesPerSecond(
      [&] {
        sink = OverChunks(data, size, [&](const std::uint8_t* chunk, std::uint16_t count) {
          return SearchAsScanned(chunk, count, comMask);
        });
      },
      size, repeats);
  rows.copied = MegabytesPerSecond(
      [&] {
        sink = OverChunks(data, size, [&](const std::uint8_t* chunk, std::uint16_t count) {
          std::memcpy(detect::ScanBuffer, chunk, count);
          return std::size_t{detect::ScanBuffer[count / 2]};
        });
      },
      size, repeats);
  rows.read = MegabytesPerSecond([&] { sink = ReadPass(data, size, absent); }, size, repeats);
  return rows;
}

}  // namespace

int main() {
  detect::loadDatabase();
  bench::Random random(42);
  std::vector<std::uint8_t> chunks(static_cast<std::size_t>(Chunks) * detect::ChunkSize);
  bench::FillProgramLike(random, chunks.data(), chunks.size());
  const std::size_t total = chunks.size();

  const std::uint8_t comMask = detect::TypeCom | detect::TypeExe;
  const double everyEntry = MegabytesPerSecond(
      [&] {
        std::size_t found = 0;
        for (int c = 0; c < Chunks; ++c) {
          const std::uint8_t* chunk = chunks.data() + static_cast<std::size_t>(c) * detect::ChunkSize;
          for (int i = 1; i <= detect::EntryCount; ++i) {
            if ((detect::TypeMasks[i] & comMask) == 0) continue;
            detect::ShiftTable table;
            detect::BuildShiftTable(detect::SignatureDatabase[i].signature, table);
            found += detect::FindPattern(chunk, detect::ChunkSize, table, detect::SignatureDatabase[i].signature) !=
                     detect::NotFound;
          }
        }
        sink = found;
      },
      total);

  detect::PreparePrefilter();
  const auto prefilterOn = [&](detect::PrefilterPath path) {
    detect::SetPrefilterPath(path);
    const double rate = MegabytesPerSecond(
        [&] {
          std::size_t found = 0;
          detect::EntrySet set;
          for (int c = 0; c < Chunks; ++c) {
            detect::FindCandidates(chunks.data() + static_cast<std::size_t>(c) * detect::ChunkSize, detect::ChunkSize,
                                   set);
            found += set.words[0] | set.words[1] | set.words[2];
          }
          sink = found;
        },
        total);
    detect::SetPrefilterPath(detect::PrefilterPath::Fastest);
    return rate;
  };
  const double prefilter = prefilterOn(detect::PrefilterPath::Fastest);
  const double portablePrefilter = prefilterOn(detect::PrefilterPath::Portable);

  const double copy = MegabytesPerSecond(
      [&] {
        for (int c = 0; c < Chunks; ++c)
          std::memcpy(detect::ScanBuffer, chunks.data() + static_cast<std::size_t>(c) * detect::ChunkSize,
                      detect::ChunkSize);
        sink = detect::ScanBuffer[100];
      },
      total);

  std::printf("chunk search over %d chunks of %u program-like bytes (COM/EXE entries):\n", Chunks,
              static_cast<unsigned>(detect::ChunkSize));
  std::printf("  per-entry Boyer-Moore-Horspool  %9.1f MB/s\n", everyEntry);
  std::printf("  prefilter (stride %d)            %9.1f MB/s%s\n", detect::PrefilterStride(), prefilter,
              detect::PrefilterWideAvailable() ? " (wide sample loop)" : "");
  std::printf("  prefilter, portable sample loop %9.1f MB/s\n", portablePrefilter);
  std::printf("  copy into ScanBuffer            %9.1f MB/s\n", copy);

  // The large buffer is the chunks over and over: the same bytes, so the
  // same candidates and the same absent byte.
  const int absent = AbsentByte(chunks);
  std::vector<std::uint8_t> large(LargeBytes);
  for (std::size_t at = 0; at < large.size(); at += total)
    std::memcpy(large.data() + at, chunks.data(), std::min(total, large.size() - at));
  const BandwidthRows cached = MeasureOver(chunks, absent, 40);
  const BandwidthRows memory = MeasureOver(large, absent, 5);
  const char* readPass = absent >= 0 ? "memchr" : "word sum";
  std::printf("\nthe search as the file scan runs it, beside one thread's memory bandwidth:\n");
  std::printf("                                 %7.1f MiB in cache  %7.0f MiB from memory\n",
              static_cast<double>(total) / (1 << 20), static_cast<double>(LargeBytes) / (1 << 20));
  std::printf("  prefilter + per-entry search   %9.1f MB/s       %9.1f MB/s\n", cached.searched, memory.searched);
  std::printf("  copy chunk by chunk (memcpy)   %9.1f MB/s       %9.1f MB/s\n", cached.copied, memory.copied);
  std::printf("  one read-only pass (%-8s)   %9.1f MB/s       %9.1f MB/s\n", readPass, cached.read, memory.read);
  // A warm file reaches the search through one copy out of the page cache
  // (the kernel's, at about the memory copy's rate), then is searched in
  // cache: the search limits the scan when it is slower than that copy.
  std::printf("  search / copy from memory: %.2f (below 1: the searching thread, not memory, is the limit)\n",
              cached.searched / memory.copied);
  return 0;
}
