// SPDX-License-Identifier: MIT
// In-process figures of the chunk search: MB/s of the per-entry
// Boyer-Moore-Horspool search over every eligible entry, of the prefilter
// alone, and of a plain copy of the same bytes (what reading costs at best).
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

template <typename Body>
double MegabytesPerSecond(Body body, std::size_t bytesPerRun) {
  double best = 1e30;
  for (int repeat = 0; repeat < 40; ++repeat) {
    auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
  }
  return static_cast<double>(bytesPerRun) / best / 1e6;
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
  return 0;
}
