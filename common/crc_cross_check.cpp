// SPDX-License-Identifier: MIT
// The CRC paths against the byte-wise routines, without the test framework,
// for a processor the build machine can only emulate: scripts/check-crc-aarch64
// cross-compiles this with crc.cpp and runs it under qemu. Every block length
// to 1,100 and around the utility's 32,767-byte reads, at several alignments,
// on every path, plus the check string; prints the mismatches and exits 1 on
// any.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "common/crc.h"
#include "common/testing/crc_pattern.h"

namespace {

struct Path {
  common::CrcPath path;
  const char* name;
};

constexpr Path Paths[] = {{common::CrcPath::Fastest, "fastest"},
                          {common::CrcPath::Folding128, "folding128"},
                          {common::CrcPath::Sliced, "sliced"},
                          {common::CrcPath::Bytewise, "bytewise"}};

// The number of the three CRCs that differ from the byte-wise ones for
// count bytes at at.
int Mismatches(const std::uint8_t* at, std::uint16_t count) {
  return (common::UpdateXmodemCrc(0xA55A, at, count) != common::UpdateXmodemCrcBytewise(0xA55A, at, count)) +
         (common::UpdateArcCrc(0x5AA5, at, count) != common::UpdateArcCrcBytewise(0x5AA5, at, count)) +
         (common::UpdateCrc32(0x12345678u, at, count) != common::UpdateCrc32Bytewise(0x12345678u, at, count));
}

bool CheckStringGivesPublishedValues() {
  const char check[] = "123456789";
  const std::uint16_t xmodem = common::FinishXmodemCrc(common::UpdateXmodemCrc(0, check, 9));
  const std::uint16_t arc = common::UpdateArcCrc(0, check, 9);
  const std::uint32_t crc32 = ~common::UpdateCrc32(0xFFFFFFFFu, check, 9);
  return xmodem == 0x31C3 && arc == 0xBB3D && crc32 == 0xCBF43926u;
}

}  // namespace

int main() {
  const auto data = common::testing::CrcPattern(65535 + 64);
  std::vector<std::uint16_t> counts;
  for (std::uint16_t n = 0; n <= 1100; ++n) counts.push_back(n);
  for (std::uint16_t n = 32767 - 40; n <= 32767 + 40; ++n) counts.push_back(n);
  counts.push_back(65535);
  int failures = CheckStringGivesPublishedValues() ? 0 : 1;
  if (failures) std::printf("the check string's values differ\n");
  std::printf("folding %s on this processor\n", common::CrcFoldingAvailable() ? "available" : "not available");
  for (const Path& p : Paths) {
    common::SetCrcPath(p.path);
    for (std::uint16_t count : counts)
      for (std::size_t alignment : {0u, 1u, 7u, 15u, 33u}) {
        const int wrong = Mismatches(data.data() + alignment, count);
        if (wrong) std::printf("%s: %d of the three differ, %u bytes at %zu\n", p.name, wrong, count, alignment);
        failures += wrong;
      }
  }
  std::printf("%zu block lengths at 5 alignments on 4 paths: %d mismatches\n", counts.size(), failures);
  return failures ? 1 : 0;
}
