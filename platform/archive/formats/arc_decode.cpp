// SPDX-License-Identifier: MIT
// The compression methods of ARC and PAK members.
//
// Every method but stored ends in the same run-length stage or in none:
//   1, 2  stored: the bytes as they are.
//   3     packed: run-length coding. 0x90 is the marker: "c 0x90 n" is c
//         n times in all (the count includes the c already written), "0x90
//         0x00" a literal 0x90, which a later run does not repeat.
//   4     squeezed: a static Huffman tree, then the run-length stage. The
//         data opens with the tree: a 16-bit node count (at most 256), then
//         per node two 16-bit children, a child >= 0 naming a node, a child
//         < 0 the leaf -(child + 1): a byte, or 256 for the end of the
//         stream. Bits are taken from each byte's low bit up.
//   5-7   crunched with the early 12-bit LZW: every code 12 bits, two codes
//         in three bytes from the high bits down, no clear and no end code
//         (the stream ends with the data). A new string's slot is found by
//         hashing its prefix code and last byte: method 5 and 6 square the
//         sum (with bit 11 set) and keep bits 6-17, method 7 multiplies the
//         sum by 15073 and keeps the low 12 bits; a taken slot sends the
//         search to the end of its chain, then on 101 slots and forward to
//         the first free one. The decoder places every string exactly as
//         the encoder did, so it keeps the same table: a slot in use, the
//         next slot of its chain, the prefix code and the last byte. The
//         table holds 4096 strings; once full, no more are added. Method 5
//         has no run-length stage, 6 and 7 have it.
//   8     crunched with the later LZW: a byte stating the code width's
//         maximum (12), then codes of 9 bits growing to 12, 256 clearing the
//         table, then the run-length stage.
//   9     squashed: the same LZW without the leading byte and the
//         run-length stage, codes of 9 bits growing to 13.
//         Both read their codes in groups of as many bytes as the code has
//         bits (eight codes a group): when the width grows or the table is
//         cleared, the rest of the current group is skipped, as the encoder
//         padded it.
//   10    PAK's crushed: an LZW of 13-bit codes that replaces its least
//         used strings, then the run-length stage (pak_decode.cpp).
//   11    PAK's distilled: LZ77 in an 8 KiB window with a Huffman tree of
//         the archive's own (pak_decode.cpp).
//
// ARC's encoders can end a member's data with a byte or a few bits that
// decode past its stated size (readers of the format stop at the size): what
// the last 8 compressed bytes decode to past the size is dropped (arc.cpp),
// and the CRC decides; output past the size with more data left is a
// stream that runs on.
//
// Limits: every table is fixed by the method (4096 or 8192 strings, a 257
// leaf tree), so memory per member does not depend on the input; output
// stops at the member's stated size (more is "runs on"); a string's chain of
// prefixes is walked through a stack as deep as the table, so no input can
// loop.
#include "platform/archive/formats/arc_decode.h"

#include <array>
#include <memory>

#include "platform/archive/formats/arc_stages.h"
#include "platform/archive/formats/pak_decode.h"

namespace archive_formats::arczoo {
namespace {

bool DecodeStored(ByteInput& in, Output& out, std::string& reason) {
  std::array<std::uint8_t, 16384> block{};
  for (;;) {
    const std::size_t got = in.Read(block.data(), block.size());
    if (got == 0) break;
    if (!out.Append(block.data(), got)) break;
  }
  return Finish(false, PlainOut(out), out, in, reason);
}

template <typename Out>
bool DecodeBytes(ByteInput& in, Out& stage, Output& out, std::string& reason) {
  for (int c = in.Get(); c >= 0; c = in.Get())
    if (!stage.Put(static_cast<std::uint8_t>(c))) break;
  return Finish(false, stage, out, in, reason);
}

/// Method 4: the tree, then its codes through the run-length stage.
bool DecodeSqueezed(ByteInput& in, Output& out, std::string& reason) {
  constexpr int kEnd = 256;
  const int lo = in.Get(), hi = in.Get();
  RunLengthOut stage(out);
  if (hi < 0) return Finish(false, stage, out, in, reason);
  const int nodes = lo | hi << 8;
  if (nodes > 256) return Finish(true, stage, out, in, reason);
  std::array<std::array<std::int16_t, 2>, 256> tree{};
  for (int n = 0; n < nodes; ++n)
    for (int side = 0; side < 2; ++side) {
      const int a = in.Get(), b = in.Get();
      if (b < 0) return Finish(false, stage, out, in, reason);
      const auto child = static_cast<std::int16_t>(static_cast<std::uint16_t>(a | b << 8));
      if (child >= nodes || child < -(kEnd + 1)) return Finish(true, stage, out, in, reason);
      tree[static_cast<std::size_t>(n)][static_cast<std::size_t>(side)] = child;
    }
  if (nodes == 0) return Finish(false, stage, out, in, reason);
  int node = 0;
  for (int c = in.Get(); c >= 0; c = in.Get()) {
    for (int bit = 0; bit < 8; ++bit) {
      node = tree[static_cast<std::size_t>(node)][static_cast<std::size_t>((c >> bit) & 1)];
      if (node >= 0) continue;
      const int leaf = -(node + 1);
      if (leaf == kEnd) return Finish(false, stage, out, in, reason);
      if (!stage.Put(static_cast<std::uint8_t>(leaf))) return Finish(false, stage, out, in, reason);
      node = 0;
    }
  }
  return Finish(false, stage, out, in, reason);
}

/// Methods 5-7: the hashed 12-bit LZW.
class HashedLzw {
 public:
  static constexpr unsigned kSlots = 4096;
  static constexpr std::uint16_t kNone = 0xFFFF;

  explicit HashedLzw(bool newHash) : newHash_(newHash) {
    for (unsigned c = 0; c < 256; ++c) Add(kNone, static_cast<std::uint8_t>(c));
  }

  template <typename Out>
  bool Decode(ByteInput& in, Out& stage, Output& out, std::string& reason) {
    int code = NextCode(in);
    if (code < 0) return Finish(false, stage, out, in, reason);
    if (!slots_[static_cast<std::size_t>(code)].used) return Finish(true, stage, out, in, reason);
    unsigned previous = static_cast<unsigned>(code);
    std::uint8_t first = slots_[previous].last;
    if (!stage.Put(first)) return Finish(false, stage, out, in, reason);
    while ((code = NextCode(in)) >= 0) {
      unsigned walk = static_cast<unsigned>(code);
      std::size_t depth = 0;
      bool unknown = false;
      if (!slots_[walk].used) {
        // The string the encoder has just added: the previous one and its
        // own first byte.
        walk = previous;
        unknown = true;
      }
      while (slots_[walk].prefix != kNone) {
        if (depth == kSlots) return Finish(true, stage, out, in, reason);
        stack_[depth++] = slots_[walk].last;
        walk = slots_[walk].prefix;
      }
      const std::uint8_t head = slots_[walk].last;
      if (!stage.Put(head)) return Finish(false, stage, out, in, reason);
      while (depth > 0)
        if (!stage.Put(stack_[--depth])) return Finish(false, stage, out, in, reason);
      if (unknown && !stage.Put(first)) return Finish(false, stage, out, in, reason);
      first = head;
      if (count_ < kSlots) Add(static_cast<std::uint16_t>(previous), head);
      previous = static_cast<unsigned>(code);
      if (!slots_[previous].used) return Finish(true, stage, out, in, reason);
    }
    return Finish(false, stage, out, in, reason);
  }

 private:
  struct Slot {
    bool used = false;
    std::uint16_t next = 0;
    std::uint16_t prefix = kNone;
    std::uint8_t last = 0;
  };

  unsigned Hash(unsigned prefix, unsigned byte) const {
    const std::uint32_t key = (prefix + byte) & 0xFFFFu;
    if (newHash_) return (key * 15073u) & 0xFFFu;
    const std::uint32_t squared = (key | 0x0800u) * (key | 0x0800u);
    return (squared >> 6) & 0xFFFu;
  }

  void Add(std::uint16_t prefix, std::uint8_t byte) {
    unsigned slot = Hash(prefix, byte);
    if (slots_[slot].used) {
      unsigned tail = slot;
      while (slots_[tail].next != 0) tail = slots_[tail].next;
      slot = (tail + 101) & 0xFFFu;
      while (slots_[slot].used) slot = (slot + 1) & 0xFFFu;
      slots_[tail].next = static_cast<std::uint16_t>(slot);
    }
    slots_[slot] = Slot{true, 0, prefix, byte};
    ++count_;
  }

  int NextCode(ByteInput& in) {
    if (half_ >= 0) {
      const int low = in.Get();
      if (low < 0) return -1;
      const int code = (half_ & 0x0F) << 8 | low;
      half_ = -1;
      return code;
    }
    const int high = in.Get();
    const int mid = in.Get();
    if (mid < 0) return -1;
    half_ = mid;
    return high << 4 | mid >> 4;
  }

  bool newHash_;
  std::array<Slot, kSlots> slots_{};
  std::array<std::uint8_t, kSlots + 1> stack_{};
  unsigned count_ = 0;
  int half_ = -1;
};

/// Methods 8 and 9: LZW with a growing code width and a clear code, codes
/// read in groups.
class GrowingLzw {
 public:
  static constexpr unsigned kClear = 256;
  static constexpr unsigned kFirst = 257;

  explicit GrowingLzw(unsigned maxBits) : maxBits_(maxBits), limit_(1u << maxBits) {
    for (unsigned c = 0; c < 256; ++c) last_[c] = static_cast<std::uint8_t>(c);
  }

  template <typename Out>
  bool Decode(ByteInput& in, Out& stage, Output& out, std::string& reason) {
    int code = NextCode(in);
    if (code < 0) return Finish(false, stage, out, in, reason);
    if (code >= 256) return Finish(true, stage, out, in, reason);
    unsigned previous = static_cast<unsigned>(code);
    std::uint8_t head = static_cast<std::uint8_t>(code);
    if (!stage.Put(head)) return Finish(false, stage, out, in, reason);
    while ((code = NextCode(in)) >= 0) {
      if (static_cast<unsigned>(code) == kClear) {
        clear_ = true;
        free_ = kFirst - 1;
        if ((code = NextCode(in)) < 0) break;
      }
      const auto incoming = static_cast<unsigned>(code);
      unsigned walk = incoming;
      std::size_t depth = 0;
      if (walk >= free_) {
        if (walk > free_) return Finish(true, stage, out, in, reason);
        stack_[depth++] = head;
        walk = previous;
      }
      while (walk >= 256) {
        if (depth >= stack_.size()) return Finish(true, stage, out, in, reason);
        stack_[depth++] = last_[walk];
        walk = prefix_[walk];
      }
      head = static_cast<std::uint8_t>(walk);
      if (!stage.Put(head)) return Finish(false, stage, out, in, reason);
      while (depth > 0)
        if (!stage.Put(stack_[--depth])) return Finish(false, stage, out, in, reason);
      if (free_ < limit_) {
        prefix_[free_] = static_cast<std::uint16_t>(previous);
        last_[free_] = head;
        ++free_;
      }
      previous = incoming;
    }
    return Finish(false, stage, out, in, reason);
  }

 private:
  // One code from the current group, refilling the group (and changing the
  // width) as the encoder did: -1 at the end of the data.
  int NextCode(ByteInput& in) {
    if (clear_ || offset_ >= groupBits_ || free_ > maxCode_) {
      if (free_ > maxCode_ && bits_ < maxBits_) {
        ++bits_;
        maxCode_ = bits_ == maxBits_ ? limit_ : (1u << bits_) - 1;
      }
      if (clear_) {
        bits_ = 9;
        maxCode_ = (1u << bits_) - 1;
        clear_ = false;
      }
      group_.fill(0);
      const std::size_t got = in.Read(group_.data(), bits_);
      if (got == 0) return -1;
      offset_ = 0;
      groupBits_ = got * 8 < bits_ ? 0 : got * 8 - (bits_ - 1);
      if (groupBits_ == 0) return -1;
    }
    const std::size_t at = offset_ >> 3;
    const std::uint32_t window = static_cast<std::uint32_t>(group_[at]) |
                                 static_cast<std::uint32_t>(group_[at + 1]) << 8 |
                                 static_cast<std::uint32_t>(group_[at + 2]) << 16;
    const unsigned code = (window >> (offset_ & 7)) & ((1u << bits_) - 1);
    offset_ += bits_;
    return static_cast<int>(code);
  }

  unsigned maxBits_;
  unsigned limit_;
  unsigned bits_ = 9;
  unsigned maxCode_ = 511;
  unsigned free_ = kFirst;
  bool clear_ = false;
  std::array<std::uint8_t, 16> group_{};  // 13 bytes and room to read 3 past a code
  std::size_t offset_ = 0;
  std::size_t groupBits_ = 0;
  std::array<std::uint16_t, 8192> prefix_{};
  std::array<std::uint8_t, 8192> last_{};
  std::array<std::uint8_t, 8193> stack_{};
};

}  // namespace

const char* ArcMethodName(unsigned method) {
  switch (method) {
    case 1:
    case 2: return "stored";
    case 3: return "packed";
    case 4: return "squeezed";
    case 5:
    case 6:
    case 7:
    case 8: return "crunched";
    case 9: return "squashed";
    case 10: return "crushed";
    case 11: return "distilled";
    default: return "";
  }
}

bool ArcMethodDecoded(unsigned method) { return method >= 1 && method <= 11; }

bool DecodeArcMethod(unsigned method, ByteInput& in, Output& out, std::string& reason) {
  switch (method) {
    case 1:
    case 2: return DecodeStored(in, out, reason);
    case 3: {
      RunLengthOut stage(out);
      return DecodeBytes(in, stage, out, reason);
    }
    case 4: return DecodeSqueezed(in, out, reason);
    case 5: {
      PlainOut stage(out);
      return std::make_unique<HashedLzw>(false)->Decode(in, stage, out, reason);
    }
    case 6:
    case 7: {
      RunLengthOut stage(out);
      return std::make_unique<HashedLzw>(method == 7)->Decode(in, stage, out, reason);
    }
    case 8: {
      const int bits = in.Get();
      RunLengthOut stage(out);
      if (bits < 0) return Finish(false, stage, out, in, reason);
      if (bits < 9 || bits > 12) {
        reason = "the crunched data states " + std::to_string(bits) + "-bit codes";
        return false;
      }
      return std::make_unique<GrowingLzw>(static_cast<unsigned>(bits))->Decode(in, stage, out, reason);
    }
    case 9: {
      PlainOut stage(out);
      return std::make_unique<GrowingLzw>(13)->Decode(in, stage, out, reason);
    }
    case 10: return DecodeCrushed(in, out, reason);
    case 11: return DecodeDistilled(in, out, reason);
    default: break;
  }
  const char* name = ArcMethodName(method);
  reason = "unsupported method " + std::to_string(method);
  if (*name != '\0') reason += std::string(" (") + name + ")";
  return false;
}

}  // namespace archive_formats::arczoo
