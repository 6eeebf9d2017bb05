// SPDX-License-Identifier: MIT
#include "common/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/testing/crc_pattern.h"

namespace {

// A bitwise reference for each register form, written straight from the
// polynomial, so the table-driven routines are checked against the division
// itself rather than against their own tables.
std::uint16_t BitwiseXmodem(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::uint32_t BitwiseReflected(const std::vector<std::uint8_t>& data, std::uint32_t init, std::uint32_t poly) {
  std::uint32_t crc = init;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ poly : crc >> 1;
  }
  return crc;
}

const std::uint8_t ZeroPair[2] = {0, 0};

// The three values a file gives, computed the way the checksum utility does:
// augmented CCITT finished with two zero bytes, ARC plain, CRC-32 inverted.
struct Checks {
  std::uint16_t xmodem;
  std::uint16_t arc;
  std::uint32_t crc32;
};

Checks Finish(std::uint16_t ccitt, std::uint16_t arc, std::uint32_t crc32) {
  return {common::UpdateXmodemCrc(ccitt, ZeroPair, 2), arc, ~crc32};
}

// Spot values of the stored tables: the entries that published tables are
// usually checked by, so a slipped row in the literals shows at once.
TEST(CrcTables, SpotValues) {
  EXPECT_EQ(common::CcittTable[1], 0x1021);
  EXPECT_EQ(common::CcittTable[128], 0x9188);
  EXPECT_EQ(common::CcittTable[255], 0x1EF0);
  EXPECT_EQ(common::ArcTable[1], 0xC0C1);
  EXPECT_EQ(common::ArcTable[128], 0xA001);
  EXPECT_EQ(common::ArcTable[255], 0x4040);
  EXPECT_EQ(common::Crc32Table[1], 0x77073096u);
  EXPECT_EQ(common::Crc32Table[128], 0xEDB88320u);
  EXPECT_EQ(common::Crc32Table[255], 0x2D02EF8Du);
}

// The usual check string gives the published check values of the three CRCs.
TEST(CrcRoutines, CheckString) {
  const std::string check = "123456789";
  Checks c = Finish(common::UpdateXmodemCrc(0, check.data(), 9), common::UpdateArcCrc(0, check.data(), 9),
                    common::UpdateCrc32(0xFFFFFFFFu, check.data(), 9));
  EXPECT_EQ(c.xmodem, 0x31C3);
  EXPECT_EQ(c.arc, 0xBB3D);
  EXPECT_EQ(c.crc32, 0xCBF43926u);
}

// A count of 0 leaves every register as it was (the empty file's one read).
TEST(CrcRoutines, EmptyBlockKeepsRegister) {
  const std::uint8_t byte = 0x5A;
  EXPECT_EQ(common::UpdateXmodemCrc(0xBEEF, &byte, 0), 0xBEEF);
  EXPECT_EQ(common::UpdateArcCrc(0xBEEF, &byte, 0), 0xBEEF);
  EXPECT_EQ(common::UpdateCrc32(0xDEADBEEFu, &byte, 0), 0xDEADBEEFu);
}

// Feeding the XMODEM value back, high byte first, leaves 0: the receiver's
// check holds for every block.
TEST(CrcRoutines, XmodemReceiverCheckIsZero) {
  for (std::size_t size : {0u, 1u, 9u, 1000u}) {
    auto data = common::testing::CrcPattern(size);
    std::uint16_t before = common::UpdateXmodemCrc(0, data.data(), static_cast<std::uint16_t>(size));
    std::uint16_t crc = common::UpdateXmodemCrc(before, ZeroPair, 2);
    const std::uint8_t sent[2] = {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    EXPECT_EQ(common::UpdateXmodemCrc(before, sent, 2), 0) << size;
  }
}

// Blocks of any length agree with the bitwise division, including the sizes
// around the utility's 32,767-byte reads.
TEST(CrcRoutines, AgreeWithBitwiseDivision) {
  for (std::size_t size : {1u, 2u, 3u, 255u, 256u, 4097u, 32767u, 65535u}) {
    auto data = common::testing::CrcPattern(size);
    auto count = static_cast<std::uint16_t>(size);
    Checks c = Finish(common::UpdateXmodemCrc(0, data.data(), count), common::UpdateArcCrc(0, data.data(), count),
                      common::UpdateCrc32(0xFFFFFFFFu, data.data(), count));
    EXPECT_EQ(c.xmodem, BitwiseXmodem(data)) << size;
    EXPECT_EQ(c.arc, BitwiseReflected(data, 0, 0xA001)) << size;
    EXPECT_EQ(c.crc32, ~BitwiseReflected(data, 0xFFFFFFFFu, 0xEDB88320u)) << size;
  }
}

// The register carries all the state: a block fed in two pieces, split
// anywhere, gives the same values as the block fed whole.
TEST(CrcRoutines, SplitFeedingMatchesWhole) {
  const auto data = common::testing::CrcPattern(5000);
  const auto size = static_cast<std::uint16_t>(data.size());
  const std::uint16_t wholeCcitt = common::UpdateXmodemCrc(0, data.data(), size);
  const std::uint16_t wholeArc = common::UpdateArcCrc(0, data.data(), size);
  const std::uint32_t wholeCrc32 = common::UpdateCrc32(0xFFFFFFFFu, data.data(), size);
  for (std::uint16_t split : std::initializer_list<std::uint16_t>{0, 1, 2, 7, 8, 255, 256, 2500, 4999, 5000}) {
    const std::uint8_t* rest = data.data() + split;
    const auto restSize = static_cast<std::uint16_t>(size - split);
    EXPECT_EQ(common::UpdateXmodemCrc(common::UpdateXmodemCrc(0, data.data(), split), rest, restSize), wholeCcitt)
        << split;
    EXPECT_EQ(common::UpdateArcCrc(common::UpdateArcCrc(0, data.data(), split), rest, restSize), wholeArc) << split;
    EXPECT_EQ(common::UpdateCrc32(common::UpdateCrc32(0xFFFFFFFFu, data.data(), split), rest, restSize), wholeCrc32)
        << split;
  }
}

// Byte-at-a-time feeding, the smallest pieces, gives the same as one block.
TEST(CrcRoutines, OneByteAtATime) {
  const auto data = common::testing::CrcPattern(300);
  std::uint16_t ccitt = 0, arc = 0;
  std::uint32_t crc32 = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    ccitt = common::UpdateXmodemCrc(ccitt, &b, 1);
    arc = common::UpdateArcCrc(arc, &b, 1);
    crc32 = common::UpdateCrc32(crc32, &b, 1);
  }
  EXPECT_EQ(ccitt, common::UpdateXmodemCrc(0, data.data(), 300));
  EXPECT_EQ(arc, common::UpdateArcCrc(0, data.data(), 300));
  EXPECT_EQ(crc32, common::UpdateCrc32(0xFFFFFFFFu, data.data(), 300));
}

// ---- the fast paths against the byte-wise reference ----------------------------

struct Registers {
  std::uint16_t ccitt = 0;
  std::uint16_t arc = 0;
  std::uint32_t crc32 = 0xFFFFFFFFu;
  bool operator==(const Registers&) const = default;
};

using Updates = std::uint16_t (*)(std::uint16_t, const void*, std::uint16_t);

// Feeds size bytes at data in blocks of at most block bytes, the way the
// checksum utility reads a file, through either the plain or the byte-wise
// routines.
Registers FeedInBlocks(const std::uint8_t* data, std::size_t size, std::size_t block, bool bytewise) {
  Registers r;
  for (std::size_t at = 0; at < size || (size == 0 && at == 0); at += block) {
    const auto count = static_cast<std::uint16_t>(std::min(block, size - at));
    if (bytewise) {
      r.ccitt = common::UpdateXmodemCrcBytewise(r.ccitt, data + at, count);
      r.arc = common::UpdateArcCrcBytewise(r.arc, data + at, count);
      r.crc32 = common::UpdateCrc32Bytewise(r.crc32, data + at, count);
    } else {
      r.ccitt = common::UpdateXmodemCrc(r.ccitt, data + at, count);
      r.arc = common::UpdateArcCrc(r.arc, data + at, count);
      r.crc32 = common::UpdateCrc32(r.crc32, data + at, count);
    }
    if (size == 0) break;
  }
  return r;
}

std::string Describe(const Registers& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%04X %04X %08X", r.ccitt, r.arc, static_cast<unsigned>(r.crc32));
  return text;
}

class CrcFastPath : public ::testing::TestWithParam<common::CrcPath> {
 protected:
  void SetUp() override {
    // Without folding the path would only repeat the sliced one.
    if (GetParam() == common::CrcPath::Folding128 && !common::CrcFoldingAvailable())
      GTEST_SKIP() << "this processor has no carry-less multiplication";
    common::SetCrcPath(GetParam());
  }
  void TearDown() override { common::SetCrcPath(common::CrcPath::Fastest); }
};

// Random lengths from 0 to 100,000 at every alignment within 64 bytes, fed
// in the utility's 32,767-byte blocks and in random blocks: the values are
// the byte-wise routines' own, every register starting from random values.
TEST_P(CrcFastPath, RandomLengthsAndAlignmentsMatchBytewise) {
  const auto data = common::testing::CrcPattern(100000 + 64);
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t limit) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % limit;
  };
  for (int round = 0; round < 300; ++round) {
    const std::size_t alignment = static_cast<std::size_t>(round % 64);
    const std::size_t size = round < 8 ? static_cast<std::size_t>(round) : next(100001);
    const std::size_t block = round % 2 ? 32767 : 1 + next(65535);
    const std::uint8_t* at = data.data() + alignment;
    const Registers fast = FeedInBlocks(at, size, block, false);
    const Registers reference = FeedInBlocks(at, size, block, true);
    EXPECT_EQ(Describe(fast), Describe(reference))
        << "size " << size << " alignment " << alignment << " block " << block;
  }
}

// Every block length up to 1,100 (the slices' 16- and 8-byte steps and
// their threshold at 8 bytes, the folds' 16-, 64- and 256-byte steps and
// their thresholds at 128 and 512 bytes) and around the 32,767-byte reads,
// from registers that are not zero.
TEST_P(CrcFastPath, BlockEdgesMatchBytewise) {
  const auto data = common::testing::CrcPattern(70000);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 1100; ++n) sizes.push_back(n);
  for (std::size_t n = 32767 - 70; n <= 32767 + 70; ++n) sizes.push_back(n);
  for (std::size_t n : {65535u - 1, 65535u}) sizes.push_back(n);
  for (std::size_t size : sizes) {
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(size, 65535));
    for (std::size_t alignment : {0u, 1u, 7u, 15u}) {
      const std::uint8_t* at = data.data() + alignment;
      ASSERT_EQ(common::UpdateXmodemCrc(0xA55A, at, count), common::UpdateXmodemCrcBytewise(0xA55A, at, count))
          << size << " at " << alignment;
      ASSERT_EQ(common::UpdateArcCrc(0x5AA5, at, count), common::UpdateArcCrcBytewise(0x5AA5, at, count))
          << size << " at " << alignment;
      ASSERT_EQ(common::UpdateCrc32(0x12345678u, at, count), common::UpdateCrc32Bytewise(0x12345678u, at, count))
          << size << " at " << alignment;
    }
  }
}

// Blocks that favour the carries: all bits set, all clear, one bit.
TEST_P(CrcFastPath, UniformBlocksMatchBytewise) {
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x80}, std::uint8_t{0x01}}) {
    const std::vector<std::uint8_t> data(40000, fill);
    const Registers fast = FeedInBlocks(data.data(), data.size(), 32767, false);
    const Registers reference = FeedInBlocks(data.data(), data.size(), 32767, true);
    EXPECT_EQ(Describe(fast), Describe(reference)) << static_cast<int>(fill);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcFastPath,
                         ::testing::Values(common::CrcPath::Fastest, common::CrcPath::Folding128,
                                           common::CrcPath::Sliced, common::CrcPath::Bytewise),
                         [](const ::testing::TestParamInfo<common::CrcPath>& path) {
                           switch (path.param) {
                             case common::CrcPath::Fastest: return std::string("Fastest");
                             case common::CrcPath::Folding128: return std::string("Folding128");
                             case common::CrcPath::Sliced: return std::string("Sliced");
                             case common::CrcPath::Bytewise: break;
                           }
                           return std::string("Bytewise");
                         });

}  // namespace
