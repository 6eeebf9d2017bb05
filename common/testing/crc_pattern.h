// SPDX-License-Identifier: MIT
#pragma once
// The data the CRC checks feed: the unit tests and the standalone check that
// runs the routines on other processors (scripts/check-crc-aarch64).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace common::testing {

/// size bytes of xorshift output: every byte value, no period in sight.
inline std::vector<std::uint8_t> CrcPattern(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return data;
}

}  // namespace common::testing
