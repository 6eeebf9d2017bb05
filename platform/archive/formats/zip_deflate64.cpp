// SPDX-License-Identifier: MIT
// ZIP method 9, deflate64: deflate with a 64 KiB window. Bits least
// significant first, Huffman codes first bit first.
//
// Blocks as in deflate: a final bit and a 2-bit type: 0 stored (to the
// byte boundary, a 16-bit length and its complement, the bytes), 1 fixed
// codes, 2 codes sent in the block (the code-length code in its fixed
// order, then the literal/length and distance code lengths, with 16/17/18
// repeating), 3 an error. What differs from deflate: length code 285 is
// base 3 with 16 extra bits (not 258), and distance codes 30 and 31 (base
// 32769 and 49153, 14 extra bits) reach 64 KiB back.
//
// Checked: stored lengths against their complement, code lengths (not
// over-subscribed; incomplete only with a single code), no distance before
// the start of the output, no symbol 286/287 or distance code past 31,
// the end of the final block (a stream that goes on past the stated size
// is an error, not cut). Limits: the 64 KiB window, codes of 15 bits.
#include <algorithm>
#include <array>

#include "platform/archive/formats/zip_codec.h"

namespace archive_formats::zip {
namespace {

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

const char* const kEndsEarly = "the data ends early";
const char* const kRunsOn = "the data runs on past the stated size";

bool FixedCodes(PrefixCode& literals, PrefixCode& distances) {
  std::array<std::uint8_t, 288> lengths{};
  for (std::size_t k = 0; k < 288; ++k) lengths[k] = k < 144 ? 8 : k < 256 ? 9 : k < 280 ? 7 : 8;
  std::array<std::uint8_t, 32> five;
  five.fill(5);
  return literals.BuildCanonical(lengths.data(), lengths.size()) && distances.BuildCanonical(five.data(), five.size());
}

bool DynamicCodes(BitInput& in, PrefixCode& literals, PrefixCode& distances, std::string& reason) {
  const unsigned literalCount = in.Bits(5) + 257, distanceCount = in.Bits(5) + 1, lengthCount = in.Bits(4) + 4;
  std::array<std::uint8_t, 19> codeLengths{};
  for (unsigned k = 0; k < lengthCount; ++k) codeLengths[kLengthOrder[k]] = static_cast<std::uint8_t>(in.Bits(3));
  PrefixCode lengthCode;
  if (in.Overrun()) return Failed(reason, kEndsEarly);
  if (!lengthCode.BuildCanonical(codeLengths.data(), codeLengths.size()))
    return Failed(reason, "the deflate64 data has a bad code-length code");
  std::array<std::uint8_t, 288 + 32> lengths{};
  const unsigned total = literalCount + distanceCount;
  for (unsigned k = 0; k < total;) {
    const int symbol = lengthCode.Decode(in);
    if (symbol < 0) return Failed(reason, "the deflate64 data has bits that are no code");
    unsigned repeat = 1;
    std::uint8_t value = static_cast<std::uint8_t>(symbol);
    if (symbol == 16) {
      if (k == 0) return Failed(reason, "the deflate64 data repeats a length before the first");
      value = lengths[k - 1], repeat = 3 + in.Bits(2);
    } else if (symbol == 17) {
      value = 0, repeat = 3 + in.Bits(3);
    } else if (symbol == 18) {
      value = 0, repeat = 11 + in.Bits(7);
    }
    if (in.Overrun()) return Failed(reason, kEndsEarly);
    if (k + repeat > total) return Failed(reason, "the deflate64 data has too many code lengths");
    for (unsigned r = 0; r < repeat; ++r) lengths[k++] = value;
  }
  if (lengths[256] == 0) return Failed(reason, "the deflate64 data has no end-of-block code");
  if (!literals.BuildCanonical(lengths.data(), literalCount) ||
      !distances.BuildCanonical(lengths.data() + literalCount, distanceCount))
    return Failed(reason, "the deflate64 data has bad code lengths");
  return true;
}

bool StoredBlock(BitInput& in, Window& out, std::string& reason) {
  in.Align();
  const unsigned length = in.Bits(16), complement = in.Bits(16);
  if (in.Overrun()) return Failed(reason, kEndsEarly);
  if (length != (~complement & 0xFFFFu)) return Failed(reason, "the deflate64 data has a bad stored length");
  if (length > out.Room()) return Failed(reason, kRunsOn);
  std::array<std::uint8_t, 4096> bytes;
  for (unsigned done = 0; done < length;) {
    const unsigned step = std::min<unsigned>(length - done, bytes.size());
    in.ReadBytes(bytes.data(), step);
    if (in.Overrun()) return Failed(reason, kEndsEarly);
    out.PutBytes(bytes.data(), step);
    done += step;
  }
  return true;
}

bool CodedBlock(BitInput& in, Window& out, const PrefixCode& literals, const PrefixCode& distances,
                std::string& reason) {
  for (;;) {
    const int symbol = literals.Decode(in);
    if (in.Overrun()) return Failed(reason, kEndsEarly);
    if (symbol < 0) return Failed(reason, "the deflate64 data has bits that are no code");
    if (symbol < 256) {
      if (out.Room() == 0) return Failed(reason, kRunsOn);
      out.Put(static_cast<std::uint8_t>(symbol));
      continue;
    }
    if (symbol == 256) return true;
    if (symbol > 285) return Failed(reason, "the deflate64 data has a bad length code");
    const auto lengthAt = static_cast<std::size_t>(symbol - 257);
    const std::uint32_t length = kLengthBase[lengthAt] + in.Bits(kLengthExtra[lengthAt]);
    const int distanceSymbol = distances.Decode(in);
    if (distanceSymbol < 0) return Failed(reason, "the deflate64 data has bits that are no code");
    const auto distanceAt = static_cast<std::size_t>(distanceSymbol);
    const std::uint32_t distance = kDistanceBase[distanceAt] + in.Bits(kDistanceExtra[distanceAt]);
    if (in.Overrun()) return Failed(reason, kEndsEarly);
    if (distance > out.Total()) return Failed(reason, "the deflate64 data reaches back before its start");
    if (length > out.Room()) return Failed(reason, kRunsOn);
    out.Copy(distance, length);
    if (out.SinkFailed()) return true;
  }
}

}  // namespace

bool Inflate64(BitInput& in, Window& out, std::string& reason) {
  PrefixCode fixedLiterals, fixedDistances;
  bool haveFixed = false;
  bool final = false;
  while (!final && !out.SinkFailed()) {
    final = in.Bits(1) == 1;
    const unsigned type = in.Bits(2);
    if (in.Overrun()) return Failed(reason, kEndsEarly);
    if (type == 0) {
      if (!StoredBlock(in, out, reason)) return false;
    } else if (type == 1) {
      if (!haveFixed) haveFixed = FixedCodes(fixedLiterals, fixedDistances);
      if (!CodedBlock(in, out, fixedLiterals, fixedDistances, reason)) return false;
    } else if (type == 2) {
      PrefixCode literals, distances;
      if (!DynamicCodes(in, literals, distances, reason) || !CodedBlock(in, out, literals, distances, reason))
        return false;
    } else {
      return Failed(reason, "the deflate64 data has a block of type 3");
    }
  }
  return true;
}

}  // namespace archive_formats::zip
