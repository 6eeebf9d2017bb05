// SPDX-License-Identifier: MIT
// PAK's two methods of its own: crushed (10) and distilled (11). PAK wrote
// ARC's headers and methods and added these two; the archive's layout is
// arc.cpp's.
//
// Both read their bits from each byte's low bit up, and a field of n bits
// has its first bit lowest.
//
// Crushed: LZW over a table of 8192 strings, then ARC's run-length stage.
//   Codes 0-255 are the bytes, 256 ends the stream, 257 on are strings, each
//   a string already known and one more byte (the first of the next one),
//   added as each code after the first arrives. Codes come in two forms,
//   chosen by how many of the last 500 codes were strings:
//   - fewer than 375 (the start): a flag bit, then a byte in 8 bits (flag 0)
//     or a string as code - 256 in the current width (flag 1);
//   - 375 or more: every code in the current width, a byte's with its bits
//     inverted.
//   The width starts at 1 bit and grows by one when the strings added reach
//   2^width (in the second form 2^width - 256), checked again when the form
//   changes; it cannot pass 13 bits.
//   Every code marks its string and the strings it extends as used (a count
//   of 4); a new string starts at 2. Once the table is full, each code
//   replaces a string instead of adding one: a hand goes round the strings
//   from where it stopped, taking one off each count it passes, and stops at
//   the first that reaches 0 or after a whole turn; the string of the
//   lowest count it saw (the first of them) is replaced. A code may be the
//   string being added (the previous one and its own first byte).
//
// Distilled: LZ77 in an 8 KiB window, symbols read through a Huffman tree
//   the member carries.
//   - A 16-bit node count (at most 628: a tree of 315 symbols), a byte
//     stating the width w of a node, then each node in w bits. Nodes come in
//     pairs, the last pair the root; a node below the count names the pair
//     to go to (bit 0 the first of it, bit 1 the second), a node at or above
//     the count is the symbol node - count.
//   - Symbols 0-255 are bytes, 256 ends the stream, 257 + n a match of n + 3
//     bytes, followed by its distance: the top six bits through a fixed
//     prefix code (3 to 8 bits), then 0 to 7 low bits, more as the output
//     grows (none below 4 bytes, 7 from 4036 on), plus one. A distance
//     before the start of the member reads zeros, as the window starts.
//
// Checked: every code against the table (a string not yet there, a code
// past the table), every tree walk and string chain against the table's
// size (a hostile table can make a loop), the tree's node count and width.
// Limits: both tables are fixed (8192 strings; 628 nodes and an 8 KiB
// window), so memory per member does not depend on the input; output stops
// at the member's stated size, as for ARC's methods (arc_decode.cpp).
#include "platform/archive/formats/pak_decode.h"

#include <array>
#include <limits>
#include <memory>

#include "platform/archive/formats/arc_stages.h"

namespace archive_formats::arczoo {
namespace {

/// Bits from each byte's low bit up, the first bit of a field its lowest.
class LowBits {
 public:
  explicit LowBits(ByteInput& in) : in_(in) {}

  /// The next count bits (at most 16); -1 when the data ends first.
  int Take(unsigned count) {
    while (have_ < count) {
      const int byte = in_.Get();
      if (byte < 0) return -1;
      buffer_ |= static_cast<std::uint32_t>(byte) << have_;
      have_ += 8;
    }
    const auto value = static_cast<int>(buffer_ & ((1u << count) - 1));
    buffer_ >>= count;
    have_ -= count;
    return value;
  }

 private:
  ByteInput& in_;
  std::uint32_t buffer_ = 0;
  unsigned have_ = 0;
};

// --- crushed -------------------------------------------------------------------

class CrushedLzw {
 public:
  static constexpr unsigned kCodes = 8192;
  static constexpr unsigned kEnd = 256;
  static constexpr unsigned kFirstString = 257;
  static constexpr unsigned kRecent = 500;
  static constexpr unsigned kManyStrings = 375;
  static constexpr unsigned kMaxWidth = 13;
  static constexpr std::int16_t kNone = -1;

  CrushedLzw() {
    for (unsigned c = 0; c < 256; ++c) {
      parent_[c] = kNone;
      last_[c] = static_cast<std::uint8_t>(c);
    }
  }

  template <typename Out>
  bool Decode(ByteInput& in, Out& stage, Output& out, std::string& reason) {
    LowBits bits(in);
    for (;;) {
      const int code = ReadCode(bits);
      if (code < 0 || static_cast<unsigned>(code) == kEnd) return Finish(false, stage, out, in, reason);
      const auto symbol = static_cast<unsigned>(code);
      if (!Step(symbol)) return Finish(true, stage, out, in, reason);
      std::size_t depth = 0;
      for (int walk = code; walk != kNone; walk = parent_[static_cast<std::size_t>(walk)]) {
        if (depth == kCodes) return Finish(true, stage, out, in, reason);
        stack_[depth++] = last_[static_cast<std::size_t>(walk)];
      }
      while (depth > 0)
        if (!stage.Put(stack_[--depth])) return Finish(false, stage, out, in, reason);
      if (static_cast<int>(count_ - kFirstString) >= growAt_ && width_ < kMaxWidth) {
        ++width_;
        growAt_ = GrowAt();
      }
    }
  }

 private:
  int ReadCode(LowBits& bits) {
    if (flagged_) {
      const int flag = bits.Take(1);
      if (flag <= 0) return flag < 0 ? -1 : bits.Take(8);
      const int string = bits.Take(width_);
      return string < 0 ? -1 : string + 256;
    }
    const int code = bits.Take(width_);
    return code >= 0 && code < 256 ? code ^ 0xFF : code;
  }

  int GrowAt() const { return (1 << width_) - (flagged_ ? 0 : 256); }

  /// Takes symbol into the table as the encoder did; false for a code the
  /// table cannot have, or a table that has become a loop.
  bool Step(unsigned symbol) {
    const bool full = count_ == kCodes;
    if (previous_ == kNone ? symbol >= kFirstString : symbol > count_ || symbol >= kCodes) return false;
    // The code being added is the previous string and one byte: the same
    // strings are used.
    if (!MarkUsed(!full && symbol == count_ ? static_cast<unsigned>(previous_) : symbol)) return false;
    CountRecent(symbol > 255);
    const auto code = static_cast<std::int16_t>(symbol);
    if (previous_ == kNone) {
      previous_ = code;
      return true;
    }
    if (!full) {
      std::uint8_t first = 0;
      if (!FirstByte(symbol < count_ ? symbol : static_cast<unsigned>(previous_), first)) return false;
      parent_[count_] = previous_;
      last_[count_] = first;
      usage_[count_] = 2;
      ++count_;
      previous_ = code;
      return true;
    }
    const unsigned victim = LeastUsed();
    parent_[victim] = previous_;
    if (!FirstByte(symbol, last_[victim])) return false;
    usage_[victim] = 2;
    previous_ = code;
    return true;
  }

  bool MarkUsed(unsigned symbol) {
    std::size_t steps = 0;
    for (int walk = static_cast<int>(symbol); walk != kNone; walk = parent_[static_cast<std::size_t>(walk)]) {
      if (steps++ == kCodes) return false;
      usage_[static_cast<std::size_t>(walk)] = 4;
    }
    return true;
  }

  void CountRecent(bool string) {
    if (recent_[recentAt_]) --recentStrings_;
    recent_[recentAt_] = string;
    if (string) ++recentStrings_;
    recentAt_ = (recentAt_ + 1) % kRecent;
    const bool flagged = recentStrings_ < kManyStrings;
    if (flagged != flagged_) {
      flagged_ = flagged;
      growAt_ = GrowAt();
    }
  }

  bool FirstByte(unsigned symbol, std::uint8_t& first) const {
    std::size_t steps = 0;
    while (parent_[symbol] != kNone) {
      if (steps++ == kCodes) return false;
      symbol = static_cast<unsigned>(parent_[symbol]);
    }
    first = last_[symbol];
    return true;
  }

  unsigned LeastUsed() {
    unsigned at = hand_, least = hand_;
    std::int32_t leastUsage = std::numeric_limits<std::int32_t>::max();
    do {
      if (++at == kCodes) at = kFirstString;
      if (usage_[at] < leastUsage) {
        least = at;
        leastUsage = usage_[at];
      }
      if (usage_[at] > std::numeric_limits<std::int32_t>::min()) --usage_[at];
      if (usage_[at] == 0) break;
    } while (at != hand_);
    hand_ = at;
    return least;
  }

  std::array<std::int16_t, kCodes> parent_{};
  std::array<std::uint8_t, kCodes> last_{};
  std::array<std::int32_t, kCodes> usage_{};
  std::array<std::uint8_t, kCodes> stack_{};
  std::array<bool, kRecent> recent_{};
  unsigned recentAt_ = 0;
  unsigned recentStrings_ = 0;
  unsigned count_ = kFirstString;
  std::int16_t previous_ = kNone;
  unsigned width_ = 1;
  int growAt_ = 2;
  bool flagged_ = true;
  unsigned hand_ = kFirstString;
};

// --- distilled -----------------------------------------------------------------

/// The fixed prefix code of a distance's top six bits: for each, its length
/// and its bits as read (first bit lowest).
struct DistanceCode {
  std::uint8_t length;
  std::uint8_t bits;
};
constexpr std::array<DistanceCode, 64> kDistanceCodes = {{
    {3, 0x00}, {4, 0x02}, {4, 0x04}, {4, 0x0c}, {5, 0x01}, {5, 0x06}, {5, 0x0a}, {5, 0x0e}, {5, 0x11}, {5, 0x16},
    {5, 0x1a}, {5, 0x1e}, {6, 0x05}, {6, 0x09}, {6, 0x0d}, {6, 0x15}, {6, 0x19}, {6, 0x1d}, {6, 0x25}, {6, 0x29},
    {6, 0x2d}, {6, 0x35}, {6, 0x39}, {6, 0x3d}, {7, 0x03}, {7, 0x07}, {7, 0x0b}, {7, 0x13}, {7, 0x17}, {7, 0x1b},
    {7, 0x23}, {7, 0x27}, {7, 0x2b}, {7, 0x33}, {7, 0x37}, {7, 0x3b}, {7, 0x43}, {7, 0x47}, {7, 0x4b}, {7, 0x53},
    {7, 0x57}, {7, 0x5b}, {7, 0x63}, {7, 0x67}, {7, 0x6b}, {7, 0x73}, {7, 0x77}, {7, 0x7b}, {8, 0x0f}, {8, 0x1f},
    {8, 0x2f}, {8, 0x3f}, {8, 0x4f}, {8, 0x5f}, {8, 0x6f}, {8, 0x7f}, {8, 0x8f}, {8, 0x9f}, {8, 0xaf}, {8, 0xbf},
    {8, 0xcf}, {8, 0xdf}, {8, 0xef}, {8, 0xff},
}};

/// The distance code as a table: the symbol of (length, bits), -1 for none.
struct DistanceTable {
  std::array<std::array<std::int16_t, 256>, 9> symbol{};
  constexpr DistanceTable() {
    for (auto& row : symbol) row.fill(-1);
    for (std::size_t k = 0; k < kDistanceCodes.size(); ++k)
      symbol[kDistanceCodes[k].length][kDistanceCodes[k].bits] = static_cast<std::int16_t>(k);
  }
};
constexpr DistanceTable kDistanceTable{};

class DistilledLz {
 public:
  static constexpr unsigned kMaxNodes = 0x274;
  static constexpr unsigned kMaxNodeWidth = 16;
  static constexpr unsigned kEnd = 256;
  static constexpr std::size_t kWindow = 8192;

  bool Decode(ByteInput& in, Output& out, std::string& reason) {
    PlainOut stage(out);
    const int low = in.Get(), high = in.Get(), width = in.Get();
    if (width < 0) return Finish(false, stage, out, in, reason);
    nodes_ = static_cast<unsigned>(low | high << 8);
    if (nodes_ < 2 || nodes_ > kMaxNodes || width > static_cast<int>(kMaxNodeWidth))
      return Finish(true, stage, out, in, reason);
    LowBits bits(in);
    for (unsigned k = 0; k < nodes_; ++k) {
      const int node = bits.Take(static_cast<unsigned>(width));
      if (node < 0) return Finish(false, stage, out, in, reason);
      tree_[k] = static_cast<std::uint16_t>(node);
    }
    for (;;) {
      bool damaged = false;
      const int symbol = ReadSymbol(bits, damaged);
      if (symbol < 0 || static_cast<unsigned>(symbol) == kEnd) return Finish(damaged, stage, out, in, reason);
      if (symbol < 256) {
        if (!Emit(static_cast<std::uint8_t>(symbol), stage)) return Finish(false, stage, out, in, reason);
        continue;
      }
      const int distance = ReadDistance(bits);
      if (distance < 0) return Finish(false, stage, out, in, reason);
      const unsigned length = static_cast<unsigned>(symbol) - kEnd - 1 + 3;
      for (unsigned k = 0; k < length; ++k) {
        const std::uint8_t byte = window_[(position_ - static_cast<unsigned>(distance)) & (kWindow - 1)];
        if (!Emit(byte, stage)) return Finish(false, stage, out, in, reason);
      }
    }
  }

 private:
  /// The next symbol through the tree; -1 at the data's end, or with
  /// damaged set for a walk off the tree or round it.
  int ReadSymbol(LowBits& bits, bool& damaged) {
    unsigned node = nodes_ - 2;
    for (unsigned depth = 0;; ++depth) {
      const int bit = bits.Take(1);
      if (bit < 0) return -1;
      const unsigned at = node + static_cast<unsigned>(bit);
      if (at >= nodes_ || depth == nodes_) {
        damaged = true;
        return -1;
      }
      node = tree_[at];
      if (node >= nodes_) return static_cast<int>(node - nodes_);
    }
  }

  /// A match's distance; -1 at the data's end.
  int ReadDistance(LowBits& bits) {
    unsigned code = 0;
    int top = -1;
    for (unsigned length = 1; length <= 8 && top < 0; ++length) {
      const int bit = bits.Take(1);
      if (bit < 0) return -1;
      code |= static_cast<unsigned>(bit) << (length - 1);
      top = kDistanceTable.symbol[length][code];
    }
    unsigned extra = 0;
    for (std::uint64_t from = 4; extra < 7 && position_ >= from; from = from * 2 + 60) ++extra;
    const int low = bits.Take(extra);
    if (low < 0) return -1;
    return (top << extra) + low + 1;
  }

  bool Emit(std::uint8_t byte, PlainOut& stage) {
    window_[position_ & (kWindow - 1)] = byte;
    ++position_;
    return stage.Put(byte);
  }

  unsigned nodes_ = 0;
  std::array<std::uint16_t, kMaxNodes> tree_{};
  std::array<std::uint8_t, kWindow> window_{};
  std::uint64_t position_ = 0;
};

}  // namespace

bool DecodeCrushed(ByteInput& in, Output& out, std::string& reason) {
  RunLengthOut stage(out);
  return std::make_unique<CrushedLzw>()->Decode(in, stage, out, reason);
}

bool DecodeDistilled(ByteInput& in, Output& out, std::string& reason) {
  return std::make_unique<DistilledLz>()->Decode(in, out, reason);
}

}  // namespace archive_formats::arczoo
