// SPDX-License-Identifier: MIT
#pragma once
// Program-like bytes for the scan benchmarks: code with the byte statistics
// of real-mode programs (frequent opcodes, INT 21h calls, short jumps),
// zero-filled padding, text strings and incompressible data, from a seeded
// generator so every run sees the same bytes.

#include <cstddef>
#include <cstdint>

namespace bench {

/// xorshift64*: fast, seeded, good enough for filler.
struct Random {
  std::uint64_t state;
  explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  std::uint32_t Below(std::uint32_t limit) { return static_cast<std::uint32_t>((Next() >> 32) % limit); }
};

/// Fills bytes with segments of code, padding, text and data.
inline void FillProgramLike(Random& random, std::uint8_t* bytes, std::size_t size) {
  static const std::uint8_t opcodes[] = {0x8B, 0x89, 0xE8, 0xB4, 0xCD, 0x21, 0x50, 0x53, 0x51, 0x52, 0x5A,
                                         0x5B, 0x74, 0x75, 0xEB, 0x83, 0xC3, 0x2E, 0x26, 0x1E, 0x06, 0x1F,
                                         0x07, 0x3D, 0x80, 0xFC, 0xB8, 0xBA, 0xBE, 0xBF, 0x8E, 0xD8, 0x00,
                                         0x01, 0x02, 0xFF, 0x46, 0x47, 0x43, 0xE2, 0x72, 0x73, 0xC7, 0x06};
  static const char text[] =
      "Program terminated normally. Insufficient memory. File not found. "
      "Press any key to continue. Copyright (C) 1990 Software Inc. ";
  std::size_t at = 0;
  while (at < size) {
    std::size_t length = 16 + random.Below(2000);
    if (length > size - at) length = size - at;
    const std::uint32_t kind = random.Below(10);
    for (std::size_t k = 0; k < length; ++k) {
      std::uint8_t byte;
      if (kind < 6) {  // code
        const std::uint64_t r = random.Next();
        byte = (r & 3) ? opcodes[(r >> 8) % sizeof opcodes] : static_cast<std::uint8_t>(r >> 24);
      } else if (kind < 7) {  // padding
        byte = 0;
      } else if (kind < 8) {  // text
        byte = static_cast<std::uint8_t>(text[(at + k) % (sizeof text - 1)]);
      } else {  // data
        byte = static_cast<std::uint8_t>(random.Next() >> 40);
      }
      bytes[at + k] = byte;
    }
    at += length;
  }
}

}  // namespace bench
