// SPDX-License-Identifier: MIT
#pragma once
// Test support: archives made to turn the archive library against its
// caller, built from a well-formed one with a few bytes changed.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace scanner::testing {

inline std::uint32_t Le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// A 32-bit value both ways round, as ISO 9660 stores it.
inline std::string BothEndian(std::uint32_t v) {
  std::string out(8, '\0');
  for (int k = 0; k < 4; ++k) {
    out[static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
    out[static_cast<std::size_t>(7 - k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return out;
}

// An ISO 9660 image with Rock Ridge names whose continuation entries form a
// loop: the record of folder D in the root directory gets a "CE" entry that
// points into the unused end of D's own directory block, where a name
// entry that says "continued" and a "CE" pointing to the same place follow
// each other for ever. A reader that follows the chain grows the name
// without end.
inline std::string ContinuationLoopImage(const platform::testing::ScratchDir& d) {
  d.WriteFile("iso/D/X.COM", "clean");
  const std::string plain = d.HostPath("plain.iso");
  image_test::Shell("genisoimage -quiet -R -o " + image_test::Quote(plain) + " " +
                    image_test::Quote(d.HostPath("iso")));
  std::ifstream in(plain, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), {});
  constexpr std::size_t Block = 2048, Root = 16 * Block + 156;
  std::size_t p = Le32(image, Root + 2) * Block;
  const std::size_t end = p + Le32(image, Root + 10);
  while (p < end && image[p] != 0) {
    const std::size_t length = static_cast<std::uint8_t>(image[p]);
    const std::size_t nameLength = static_cast<std::uint8_t>(image[p + 32]);
    if (image.compare(p + 33, nameLength, "D") == 0) {
      const std::uint32_t folder = Le32(image, p + 2);
      const std::size_t use = p + 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
      constexpr std::uint32_t Offset = 1024;
      const std::string name = std::string("NM") + char(5 + 200) + char(1) + char(1) + std::string(200, 'A');
      const std::string loop = std::string("CE") + char(28) + char(1) + BothEndian(folder) + BothEndian(Offset) +
                               BothEndian(static_cast<std::uint32_t>(name.size() + 28));
      image.replace(use, p + length - use, (loop + std::string(length, '\0')).substr(0, p + length - use));
      image.replace(folder * Block + Offset, name.size() + loop.size(), name + loop);
      break;
    }
    p += length;
  }
  return d.WriteFile("loop.iso", image);
}

}  // namespace scanner::testing
