// SPDX-License-Identifier: MIT
// In-process figures of the CRC update routines on each path: MB/s of each
// CRC alone and of the three together over the checksum utility's
// 32,767-byte blocks, then of the three together over short blocks, where
// the thresholds between the paths lie. The paths take turns within each
// round over the same bytes, and the median round is shown.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "common/crc.h"

namespace {

constexpr int Rounds = 7;
constexpr double SecondsPerFigure = 0.05;
volatile std::uint32_t sink;

struct Path {
  common::CrcPath path;
  const char* name;
};

constexpr Path Paths[] = {{common::CrcPath::Bytewise, "byte-wise"},
                          {common::CrcPath::Sliced, "sliced"},
                          {common::CrcPath::Folding128, "folding 128-bit"},
                          {common::CrcPath::Fastest, "fastest"}};
constexpr int PathCount = sizeof Paths / sizeof Paths[0];

enum class Which { Xmodem, Arc, Crc32, AllThree };
constexpr const char* WhichNames[] = {"CRC-16/XMODEM", "CRC-16/ARC", "CRC-32", "the three"};

// One pass of the chosen CRCs over the block; returns a value the caller
// keeps, so no pass is optimised away.
std::uint32_t Pass(Which which, const std::uint8_t* block, std::uint16_t size) {
  std::uint32_t kept = 0;
  if (which == Which::Xmodem || which == Which::AllThree) kept ^= common::UpdateXmodemCrc(0, block, size);
  if (which == Which::Arc || which == Which::AllThree) kept ^= common::UpdateArcCrc(0, block, size);
  if (which == Which::Crc32 || which == Which::AllThree) kept ^= common::UpdateCrc32(0xFFFFFFFFu, block, size);
  return kept;
}

// MB/s (10^6 bytes per second) of passes over the block for about
// SecondsPerFigure.
double MegabytesPerSecond(common::CrcPath path, Which which, const std::uint8_t* block, std::uint16_t size) {
  common::SetCrcPath(path);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::uint64_t bytes = 0;
  std::uint32_t kept = 0;
  double seconds = 0;
  do {
    for (int k = 0; k < 64; ++k) kept ^= Pass(which, block, size);
    bytes += 64u * size;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < SecondsPerFigure);
  sink = kept;
  return static_cast<double>(bytes) / seconds / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One row: the median figure of each path, the paths alternating in every
// round.
void PrintRow(const char* label, Which which, const std::uint8_t* block, std::uint16_t size) {
  std::vector<double> figures[PathCount];
  for (int round = 0; round < Rounds; ++round)
    for (int p = 0; p < PathCount; ++p) figures[p].push_back(MegabytesPerSecond(Paths[p].path, which, block, size));
  std::printf("  %-16s", label);
  for (auto& f : figures) std::printf(" %15.1f", Median(f));
  std::printf("\n");
}

void PrintHeader(const char* title) {
  std::printf("%s\n  %-16s", title, "");
  for (const Path& p : Paths) std::printf(" %15s", p.name);
  std::printf("\n");
}

}  // namespace

int main() {
  std::vector<std::uint8_t> block(32767);
  std::uint32_t x = 2463534242u;  // xorshift bytes, so no register settles into a cycle
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  const auto full = static_cast<std::uint16_t>(block.size());
  std::printf("CRC update routines, MB/s, median of %d rounds (folding %s on this processor)\n", Rounds,
              common::CrcFoldingAvailable() ? "available" : "not available");
  PrintHeader("32,767-byte blocks:");
  for (Which which : {Which::Xmodem, Which::Arc, Which::Crc32, Which::AllThree})
    PrintRow(WhichNames[static_cast<int>(which)], which, block.data(), full);
  PrintHeader("the three, short blocks:");
  for (std::uint16_t size : std::initializer_list<std::uint16_t>{8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 512}) {
    char label[32];
    std::snprintf(label, sizeof label, "%u bytes", static_cast<unsigned>(size));
    PrintRow(label, Which::AllThree, block.data(), size);
  }
  common::SetCrcPath(common::CrcPath::Fastest);
  return 0;
}
