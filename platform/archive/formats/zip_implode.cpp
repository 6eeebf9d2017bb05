// SPDX-License-Identifier: MIT
// ZIP method 6, implode: LZ77 over a 4 KiB or 8 KiB window with
// Shannon-Fano codes. Bits least significant first.
//
// General-purpose flag bit 1 picks the 8 KiB window (7 low distance bits,
// else 6); bit 2 says a literal tree comes first (then the shortest repeat
// is 3 bytes, else 2). The trees follow: literals (256 symbols, when
// present), lengths (64), distances (64). A tree is one byte (its byte
// count - 1), then bytes each giving a run of symbols: high nibble the run
// length - 1, low nibble the bit length - 1. Codes go to the symbols in
// order of bit length (shortest first, then symbol): from the last of that
// order to the first, each code is the one before plus 2^(16 - its bit
// length); the stream holds each code's top bits, first bit first.
// Then items: bit 1 is a literal (the literal tree's symbol, else 8 bits);
// bit 0 is a repeat: the low distance bits, the distance tree's symbol for
// the high 6 bits, the length tree's symbol (63 takes 8 more bits) plus
// the shortest length; the distance is that + 1; bytes before the start of
// the output read as zeros.
//
// Checked: every tree covers exactly its symbols and no two codes overlap;
// bits that are no code stop with a reason. Limits: the window (8 KiB),
// codes of 16 bits; nothing marks the end: decoding stops at the stated size.
#include <algorithm>
#include <numeric>

#include "platform/archive/formats/zip_codec.h"

namespace archive_formats::zip {
namespace {

bool ReadTree(BitInput& in, std::size_t symbols, PrefixCode& code, std::string& reason) {
  std::vector<std::uint8_t> lengths;
  lengths.reserve(symbols);
  const unsigned bytes = in.Bits(8) + 1;
  for (unsigned k = 0; k < bytes; ++k) {
    const unsigned b = in.Bits(8);
    const unsigned run = (b >> 4) + 1, length = (b & 15) + 1;
    if (lengths.size() + run > symbols) return Failed(reason, "an imploded tree has too many symbols");
    lengths.insert(lengths.end(), run, static_cast<std::uint8_t>(length));
  }
  if (in.Overrun()) return Failed(reason, "the data ends early");
  if (lengths.size() != symbols) return Failed(reason, "an imploded tree has too few symbols");
  std::vector<std::size_t> order(symbols);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
  std::vector<std::uint16_t> codes(symbols);
  std::uint32_t value = 0, step = 0;
  unsigned lastLength = 0;
  for (std::size_t k = symbols; k-- > 0;) {
    const std::size_t symbol = order[k];
    value += step;
    if (value > 0xFFFF) return Failed(reason, "an imploded tree is over-subscribed");
    if (lengths[symbol] != lastLength) {
      lastLength = lengths[symbol];
      step = 1u << (16 - lastLength);
    }
    const std::uint32_t top = value >> (16 - lastLength);
    codes[symbol] = static_cast<std::uint16_t>(top);
  }
  if (!code.Build(codes, lengths)) return Failed(reason, "an imploded tree's codes overlap");
  return true;
}

}  // namespace

bool Explode(BitInput& in, Window& out, std::uint16_t flags, std::string& reason) {
  const bool literalTree = (flags & 0x04) != 0;
  const unsigned lowBits = (flags & 0x02) ? 7 : 6;
  const unsigned shortest = literalTree ? 3 : 2;
  PrefixCode literals, lengths, distances;
  if (literalTree && !ReadTree(in, 256, literals, reason)) return false;
  if (!ReadTree(in, 64, lengths, reason) || !ReadTree(in, 64, distances, reason)) return false;
  while (out.Room() != 0 && !out.SinkFailed()) {
    if (in.Bits(1) == 1) {
      const int byte = literalTree ? literals.Decode(in) : static_cast<int>(in.Bits(8));
      if (byte < 0) return Failed(reason, "the imploded data has bits that are no code");
      out.Put(static_cast<std::uint8_t>(byte));
    } else {
      const unsigned low = in.Bits(lowBits);
      const int high = distances.Decode(in);
      int length = high < 0 ? -1 : lengths.Decode(in);
      if (length < 0) return Failed(reason, "the imploded data has bits that are no code");
      if (length == 63) length += static_cast<int>(in.Bits(8));
      out.Copy((static_cast<std::uint64_t>(high) << lowBits | low) + 1, static_cast<std::uint64_t>(length) + shortest);
    }
    if (in.Overrun()) return Failed(reason, "the data ends early");
  }
  return true;
}

}  // namespace archive_formats::zip
