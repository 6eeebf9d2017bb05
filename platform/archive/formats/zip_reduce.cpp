// SPDX-License-Identifier: MIT
// ZIP methods 2-5, reduce with compression factor 1-4: repeats coded as
// escape sequences, then each byte coded from the set of bytes that
// followed the byte before it. Bits least significant first.
//
// The stream opens with 256 follower sets, for byte 255 down to 0: a 6-bit
// count (at most 32), then that many bytes of 8 bits. Then, with "last" the
// previous byte of this stage (0 at the start): when last's set is empty a
// byte is 8 bits; otherwise one bit 1 says 8 bits follow, 0 says an index
// into the set follows in as many bits as the set needs (at least one).
// The bytes this gives are a second stream: 144 (DLE) then 0 is a 144;
// 144 then V, with the length bits of V (its low 8-factor bits) all set,
// takes one more byte for the length; then one byte: a repeat of length
// (the low bits of V, plus that byte, plus 3) from distance (the high
// factor bits of V) * 256 + the byte + 1, at most 4 KiB back; bytes before
// the start of the output read as zeros. Any other byte is itself.
//
// Limits: the sets are fixed arrays, a repeat at most 4 KiB back and 526
// bytes long; nothing marks the end, so decoding stops at the stated size.
#include <array>

#include "platform/archive/formats/zip_codec.h"

namespace archive_formats::zip {
namespace {

constexpr std::uint8_t kDle = 144;

struct FollowerSets {
  std::array<std::array<std::uint8_t, 32>, 256> bytes;
  std::array<std::uint8_t, 256> count{};
  std::array<std::uint8_t, 256> indexBits{};
};

unsigned IndexBits(unsigned count) {
  unsigned bits = 1;
  while ((1u << bits) < count) ++bits;
  return bits;
}

bool ReadSets(BitInput& in, FollowerSets& sets, std::string& reason) {
  for (int j = 255; j >= 0; --j) {
    const unsigned count = in.Bits(6);
    if (count > 32) return Failed(reason, "the reduced data has a follower set above 32 bytes");
    const auto at = static_cast<std::size_t>(j);
    sets.count[at] = static_cast<std::uint8_t>(count);
    sets.indexBits[at] = static_cast<std::uint8_t>(IndexBits(count));
    for (unsigned k = 0; k < count; ++k) sets.bytes[at][k] = static_cast<std::uint8_t>(in.Bits(8));
    if (in.Overrun()) return Failed(reason, "the data ends early");
  }
  return true;
}

}  // namespace

bool Unreduce(BitInput& in, Window& out, unsigned factor, std::string& reason) {
  FollowerSets sets;
  if (!ReadSets(in, sets, reason)) return false;
  const unsigned lengthMask = 0xFFu >> factor;
  enum class Stage { Byte, Escaped, Length, Distance } stage = Stage::Byte;
  std::uint8_t last = 0;
  unsigned v = 0, length = 0;
  while (out.Room() != 0 && !out.SinkFailed()) {
    std::uint8_t c;
    const unsigned count = sets.count[last];
    if (count == 0 || in.Bits(1) == 1) {
      c = static_cast<std::uint8_t>(in.Bits(8));
    } else {
      const unsigned index = in.Bits(sets.indexBits[last]);
      if (index >= count) return Failed(reason, "the reduced data indexes past a follower set");
      c = sets.bytes[last][index];
    }
    if (in.Overrun()) return Failed(reason, "the data ends early");
    last = c;
    switch (stage) {
      case Stage::Byte:
        if (c == kDle) {
          stage = Stage::Escaped;
        } else {
          out.Put(c);
        }
        break;
      case Stage::Escaped:
        if (c == 0) {
          out.Put(kDle);
          stage = Stage::Byte;
        } else {
          v = c;
          length = v & lengthMask;
          stage = length == lengthMask ? Stage::Length : Stage::Distance;
        }
        break;
      case Stage::Length:
        length += c;
        stage = Stage::Distance;
        break;
      case Stage::Distance:
        out.Copy((v >> (8 - factor)) * 256u + c + 1u, length + 3u);
        stage = Stage::Byte;
        break;
    }
  }
  return true;
}

}  // namespace archive_formats::zip
