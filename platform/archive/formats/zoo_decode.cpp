// SPDX-License-Identifier: MIT
// The compression methods of ZOO members.
//
// Method 1, LZW: codes from the low bits of each byte up, in one
// continuous stream (no groups), 9 bits wide at first. 256 clears the
// table (back to 9 bits; the next code is a byte), 257 ends the data, the
// first new string is 258. After each code but the first after a clear, the
// string before it plus the first byte of this one becomes the next free
// code; when the free code reaches the width's limit the width grows, up
// to 13 bits (8192 strings; once full, no more are added until a clear).
//
// Method 2, -lh5-: an 8 KiB window and static Huffman blocks, bits from
// each byte's high bit down. A block opens with its count of codes (16
// bits), then three code-length tables: the lengths of the lengths'
// code (19 symbols, 5-bit count, three-bit lengths with a unary tail, a
// 2-bit count of zeros after the third), the literal-and-length code (510
// symbols, 9-bit count, the lengths coded with the first table, symbols
// 0-2 standing for runs of zero lengths), and the distance code (14
// symbols, 4-bit count). A count of zero means one symbol, stated next,
// coded with no bits. Codes are canonical (shorter first, then by symbol),
// at most 16 bits. A literal-and-length symbol below 256 is a byte; above,
// a copy of (symbol - 253) bytes; the distance symbol d stands for
// distances 1 (d = 0) or 2^(d-1) + the next d-1 bits, plus one. The stream
// has no end code: it is decoded up to the member's stated size.
//
// Limits: the tables are fixed by the method (8192 strings; 510 symbols,
// a first table of 1024 entries, longer codes found by their length), a
// copy may not reach before the member's first byte, a code table that is
// over-full or names a symbol past its alphabet is damage, and no code may
// take bits past the data's end.
#include "platform/archive/formats/zoo_decode.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace archive_formats::arczoo {
namespace {

// --- method 1 ---------------------------------------------------------------

class ZooLzw {
 public:
  static constexpr unsigned kClear = 256;
  static constexpr unsigned kEnd = 257;
  static constexpr unsigned kFirst = 258;
  static constexpr unsigned kStrings = 8192;

  bool Decode(ByteInput& in, Output& out, std::string& reason) {
    bool afterClear = true;
    unsigned previous = 0;
    std::uint8_t head = 0;
    for (;;) {
      int got = Next(in);
      if (got < 0) break;
      auto code = static_cast<unsigned>(got);
      if (code == kEnd) return Done(out, in, reason);
      if (code == kClear) {
        Reset();
        afterClear = true;
        continue;
      }
      if (afterClear) {
        if (code > 255) return Damaged(reason);
        afterClear = false;
        previous = code;
        head = static_cast<std::uint8_t>(code);
        if (!out.Put(head)) return Done(out, in, reason);
        continue;
      }
      unsigned walk = code;
      std::size_t depth = 0;
      if (walk >= free_) {
        if (walk > free_) return Damaged(reason);
        stack_[depth++] = head;
        walk = previous;
      }
      while (walk > 255) {
        if (depth >= kStrings) return Damaged(reason);
        stack_[depth++] = last_[walk];
        walk = prefix_[walk];
      }
      head = static_cast<std::uint8_t>(walk);
      if (!out.Put(head)) return Done(out, in, reason);
      while (depth > 0)
        if (!out.Put(stack_[--depth])) return Done(out, in, reason);
      if (free_ < kStrings) {
        last_[free_] = head;
        prefix_[free_] = static_cast<std::uint16_t>(previous);
        ++free_;
        if (free_ >= limit_ && bits_ < 13) {
          ++bits_;
          limit_ <<= 1;
        }
      }
      previous = code;
    }
    return Done(out, in, reason);
  }

 private:
  void Reset() {
    bits_ = 9;
    limit_ = 512;
    free_ = kFirst;
  }

  int Next(ByteInput& in) {
    while (have_ < bits_) {
      const int c = in.Get();
      if (c < 0) return -1;
      buffer_ |= static_cast<std::uint32_t>(c) << have_;
      have_ += 8;
    }
    const unsigned code = buffer_ & ((1u << bits_) - 1);
    buffer_ >>= bits_;
    have_ -= bits_;
    return static_cast<int>(code);
  }

  static bool Damaged(std::string& reason) {
    reason = "the compressed data is damaged";
    return false;
  }

  static bool Done(Output& out, const ByteInput& in, std::string& reason) {
    if (!out.Flush()) {
      reason = "the output cannot be written";
      return false;
    }
    if (out.overran() || !out.full()) {
      reason = OutputFailure(out, in);
      return false;
    }
    return true;
  }

  unsigned bits_ = 9;
  unsigned limit_ = 512;
  unsigned free_ = kFirst;
  std::uint32_t buffer_ = 0;
  unsigned have_ = 0;
  std::array<std::uint16_t, kStrings> prefix_{};
  std::array<std::uint8_t, kStrings> last_{};
  std::array<std::uint8_t, kStrings + 1> stack_{};
};

// --- method 2 ---------------------------------------------------------------

/// Bits from each byte's high bit down; past the data's end it reads zero
/// bytes, and dry() tells when one of those was taken.
class MsbBits {
 public:
  explicit MsbBits(ByteInput& in) : in_(in) { Fill(); }

  unsigned Peek(unsigned n) const { return n == 0 ? 0 : static_cast<unsigned>(bits_ >> (64 - n)); }
  void Skip(unsigned n) {
    bits_ <<= n;
    have_ -= n;
    if (have_ < 32) Fill();
  }
  unsigned Get(unsigned n) {
    const unsigned value = Peek(n);
    Skip(n);
    return value;
  }
  /// Whether more bits were taken than the data holds.
  bool dry() const { return padded_ * 8 > have_; }

 private:
  void Fill() {
    while (have_ <= 56) {
      int c = padded_ > 0 ? -1 : in_.Get();
      if (c < 0) {
        c = 0;
        ++padded_;
      }
      bits_ |= static_cast<std::uint64_t>(c) << (56 - have_);
      have_ += 8;
    }
  }

  ByteInput& in_;
  std::uint64_t bits_ = 0;
  unsigned have_ = 0;
  unsigned padded_ = 0;
};

/// A canonical Huffman code: codes of up to 10 bits found in one table
/// indexed by the next 10 bits, longer ones by their length's first code
/// (so a block's tables cost the same to build whatever its longest code).
class HuffmanTable {
 public:
  static constexpr unsigned kPrimaryBits = 10;

  /// Builds the code of lengths[0..count); false when over-full or when no
  /// symbol has a length.
  bool Build(const std::uint8_t* lengths, unsigned count) {
    perLength_.fill(0);
    maxBits_ = 0;
    for (unsigned s = 0; s < count; ++s) {
      perLength_[lengths[s]]++;
      if (lengths[s] > maxBits_) maxBits_ = lengths[s];
    }
    if (maxBits_ == 0) return false;
    std::uint32_t room = 1;
    for (unsigned len = 1; len <= 16; ++len) {
      room <<= 1;
      if (perLength_[len] > room) return false;
      room -= perLength_[len];
    }
    primaryBits_ = std::min(maxBits_, kPrimaryBits);
    primary_.assign(std::size_t{1} << primaryBits_, 0);
    // first_[len]: the first code of each length; offset_[len]: where its
    // symbols start in sorted_.
    std::uint32_t code = 0, offset = 0;
    for (unsigned len = 1; len <= 16; ++len) {
      first_[len] = code;
      offset_[len] = offset;
      code = (code + perLength_[len]) << 1;
      offset += perLength_[len];
    }
    std::array<std::uint32_t, 17> next = first_;
    std::array<std::uint32_t, 17> slot = offset_;
    for (unsigned s = 0; s < count; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      sorted_[slot[len]++] = static_cast<std::uint16_t>(s);
      const std::uint32_t c = next[len]++;
      if (len > primaryBits_) continue;
      const std::uint32_t from = c << (primaryBits_ - len);
      const std::uint32_t span = 1u << (primaryBits_ - len);
      std::fill(primary_.begin() + from, primary_.begin() + from + span, static_cast<std::uint16_t>(s << 5 | len));
    }
    single_ = -1;
    return true;
  }
  /// A code of one symbol and no bits.
  void Single(unsigned symbol) { single_ = static_cast<int>(symbol); }

  /// The next symbol, or -1 where the code has no entry.
  int Decode(MsbBits& bits) const {
    if (single_ >= 0) return single_;
    const std::uint16_t entry = primary_[bits.Peek(primaryBits_)];
    if (entry != 0) {
      bits.Skip(entry & 31u);
      return entry >> 5;
    }
    const unsigned code = bits.Peek(maxBits_);
    for (unsigned len = primaryBits_ + 1; len <= maxBits_; ++len) {
      const std::uint32_t c = code >> (maxBits_ - len);
      if (c - first_[len] < perLength_[len]) {
        bits.Skip(len);
        return sorted_[offset_[len] + c - first_[len]];
      }
    }
    return -1;
  }

 private:
  std::vector<std::uint16_t> primary_;
  std::array<std::uint32_t, 17> perLength_{};
  std::array<std::uint32_t, 17> first_{};
  std::array<std::uint32_t, 17> offset_{};
  std::array<std::uint16_t, 512> sorted_{};
  unsigned maxBits_ = 0;
  unsigned primaryBits_ = 0;
  int single_ = -1;
};

class Lh5 {
 public:
  static constexpr unsigned kLiterals = 510;  // 256 bytes, 254 lengths (3..256)
  static constexpr unsigned kLengthCodes = 19;
  static constexpr unsigned kDistances = 14;
  static constexpr unsigned kWindow = 1u << 13;

  bool Decode(ByteInput& in, Output& out, std::string& reason) {
    MsbBits bits(in);
    std::uint64_t written = 0;
    unsigned left = 0;
    while (!out.full()) {
      if (left == 0) {
        left = bits.Get(16);
        if (left == 0 || !ReadTables(bits)) return Damaged(out, in, bits, reason);
      }
      --left;
      const int symbol = literals_.Decode(bits);
      if (symbol < 0 || bits.dry()) return Damaged(out, in, bits, reason);
      if (symbol < 256) {
        window_[written & (kWindow - 1)] = static_cast<std::uint8_t>(symbol);
        ++written;
        if (!out.Put(static_cast<std::uint8_t>(symbol))) break;
        continue;
      }
      const unsigned length = static_cast<unsigned>(symbol) - 253;
      const int d = distances_.Decode(bits);
      if (d < 0) return Damaged(out, in, bits, reason);
      const unsigned extra = d > 1 ? static_cast<unsigned>(d) - 1 : 0;
      const std::uint64_t distance = (d == 0 ? 0 : (1u << (d - 1)) + bits.Get(extra)) + 1;
      if (bits.dry() || distance > written) return Damaged(out, in, bits, reason);
      bool ok = true;
      for (unsigned k = 0; k < length && ok; ++k) {
        const std::uint8_t byte = window_[(written - distance) & (kWindow - 1)];
        window_[written & (kWindow - 1)] = byte;
        ++written;
        ok = out.Put(byte);
      }
      if (!ok) break;
    }
    if (!out.Flush()) {
      reason = "the output cannot be written";
      return false;
    }
    if (out.overran() || !out.full()) {
      reason = OutputFailure(out, in);
      return false;
    }
    return true;
  }

 private:
  static bool Damaged(Output& out, const ByteInput& in, const MsbBits& bits, std::string& reason) {
    reason = !out.Flush() ? "the output cannot be written"
             : bits.dry() ? (in.failed() ? "the archive cannot be read" : "the data ends early")
                          : "the compressed data is damaged";
    return false;
  }

  // Lengths of the lengths' code or of the distance code.
  bool ReadSmallLengths(MsbBits& bits, unsigned symbols, unsigned countBits, int zerosAfter, HuffmanTable& table) {
    const unsigned n = bits.Get(countBits);
    if (n == 0) {
      const unsigned symbol = bits.Get(countBits);
      if (symbol >= symbols) return false;
      table.Single(symbol);
      return true;
    }
    if (n > symbols) return false;
    std::array<std::uint8_t, 32> lengths{};
    unsigned i = 0;
    while (i < n) {
      unsigned len = bits.Peek(3);
      if (len == 7) {
        while (len <= 16 && (bits.Peek(len - 3) & 1u)) ++len;
        if (len > 16) return false;
        bits.Skip(len - 3);
      } else {
        bits.Skip(3);
      }
      lengths[i++] = static_cast<std::uint8_t>(len);
      if (static_cast<int>(i) == zerosAfter) {
        unsigned zeros = bits.Get(2);
        while (zeros-- > 0 && i < symbols) lengths[i++] = 0;
      }
    }
    return table.Build(lengths.data(), symbols);
  }

  bool ReadLiteralLengths(MsbBits& bits) {
    const unsigned n = bits.Get(9);
    if (n == 0) {
      const unsigned symbol = bits.Get(9);
      if (symbol >= kLiterals) return false;
      literals_.Single(symbol);
      return true;
    }
    if (n > kLiterals) return false;
    std::array<std::uint8_t, kLiterals> lengths{};
    unsigned i = 0;
    while (i < n) {
      const int c = lengthCode_.Decode(bits);
      if (c < 0 || bits.dry()) return false;
      if (c <= 2) {
        const unsigned run = c == 0 ? 1 : c == 1 ? bits.Get(4) + 3 : bits.Get(9) + 20;
        if (run > n - i) return false;
        i += run;
      } else {
        if (c - 2 > 16) return false;
        lengths[i++] = static_cast<std::uint8_t>(c - 2);
      }
    }
    return literals_.Build(lengths.data(), kLiterals);
  }

  bool ReadTables(MsbBits& bits) {
    return ReadSmallLengths(bits, kLengthCodes, 5, 3, lengthCode_) && ReadLiteralLengths(bits) &&
           ReadSmallLengths(bits, kDistances, 4, -1, distances_) && !bits.dry();
  }

  HuffmanTable lengthCode_;
  HuffmanTable literals_;
  HuffmanTable distances_;
  std::array<std::uint8_t, kWindow> window_{};
};

}  // namespace

bool DecodeZooLzw(ByteInput& in, Output& out, std::string& reason) {
  return std::make_unique<ZooLzw>()->Decode(in, out, reason);
}

bool DecodeZooLh5(ByteInput& in, Output& out, std::string& reason) {
  return std::make_unique<Lh5>()->Decode(in, out, reason);
}

}  // namespace archive_formats::arczoo
