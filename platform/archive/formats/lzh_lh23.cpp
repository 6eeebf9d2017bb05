// SPDX-License-Identifier: MIT
// LHA 2's experimental methods -lh2- and -lh3-, decoded.
//
// Both read the member's packed bytes as one bit stream, most significant
// bit of each byte first, and rebuild the member in an 8 KiB LZ77 window.
// Each step decodes a symbol of an alphabet of 286: 0-255 are literals,
// 256-284 matches of length symbol - 253 (3 to 31), and 285 is followed by
// 8 bits added to it (lengths 32 to 287). A match's distance is a position
// symbol p (0-127, one per 64 bytes of the window) and 6 more bits:
// distance p * 64 + bits + 1 (1 to 8,192).
//
// -lh2- codes both alphabets with adaptive Huffman trees that encoder and
// decoder keep in step; nothing about the codes is sent. The symbol tree
// starts with all 286 leaves at a count of 1 in one ordered list (the node
// array, counts falling as the index grows, the root at 0). Each decoded
// symbol has its count, and that of every node up to the root, raised by
// one; before a node is raised it trades places with the first node of
// equal count (its block's leader), which keeps the list ordered. Blocks of
// equal counts are tracked as numbers taken from and given back to a stock.
// When the root's count reaches 0x8000 the leaves' counts are halved
// (rounded up) and the tree is built again, ordered. The position tree
// starts with one leaf, position 0, which costs no bits; once more than 64
// bytes are decoded, and at every further 64 up to 8 KiB, the leaf of the
// next position joins (the last node splits into itself and the new leaf,
// at count 0, then raised). The position tree is rebuilt after 0x8000
// position codes. A code's bits walk from the root: 0 takes a node's higher
// child, 1 the lower.
//
// -lh3- sends static codes per block. A block opens with its number of
// symbols (16 bits; 0 stands for 65,536), the symbol code (286 entries: a
// 1 bit and 4 bits of length - 1, or a 0 bit for an unused symbol; when the
// first three lengths are all 1 a 9-bit symbol follows that is the block's
// only symbol and takes no bits), then a bit: 1 sends the position code (128
// lengths of 4 bits, 0 unused; first three all 1: a 7-bit position that
// takes no bits), 0 uses the fixed one (lengths 2, 4 x2, 5 x3, 6 x7, 7 x18,
// 8 x47, 9 x50). Codes are canonical: shorter codes first, equal lengths in
// symbol order. A table must be a complete prefix code; one with no codes is
// refused when a symbol is decoded from it.
//
// Limits and checks: the window is 8 KiB; a match reaching before the
// member's first byte, or running past its stated size, is damage. Every
// walk of a tree is capped at its number of nodes, every code at 16 bits,
// and the adaptive trees' bookkeeping is checked to stay inside its arrays
// (a broken tree is damage, never a loop). The stream may be read past its
// last byte only as padding of the last byte: more is "the data ends
// early"; codes of a block or more than a few packed bytes left over when
// the stated size is reached are "the data runs on". Every step writes at
// least one byte, so the work is bounded by the stated size.

#include "platform/archive/formats/lzh_lh23.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace archive_formats::lzh {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kWindow = 8 * 1024;
constexpr unsigned kSymbols = 286;     // literals, 29 lengths and the long-length escape
constexpr unsigned kEscape = 285;      // followed by 8 bits of length
constexpr unsigned kLengthBase = 253;  // symbol - this = match length
constexpr unsigned kPositions = 128;   // 8 KiB in steps of 64
// The encoders end a stream on a byte boundary; a few bytes of slack allow
// for the flush and for an encoder that pads.
constexpr std::uint64_t kRunOnSlack = 8;

const char* const kEndsEarly = "the data ends early";
const char* const kRunsOn = "the data runs on past the member's size";
const char* const kBeforeStart = "a match reaches before the member's start";
const char* const kBrokenTree = "the adaptive code tree is damaged";

// ---- the bit stream ----

class BitReader {
 public:
  // A short member's buffer is no larger than its packed bytes.
  explicit BitReader(const PackedData& packed)
      : packed_(packed), buffer_(static_cast<std::size_t>(std::clamp<std::uint64_t>(packed.size, 1, kReadBlock))) {}

  unsigned Bit() {
    if (at_ == end_ && !Fill()) {
      ++overrunBits_;
      return 0;
    }
    const unsigned bit = (buffer_[at_] >> (7 - used_)) & 1u;
    if (++used_ == 8) used_ = 0, ++at_;
    return bit;
  }

  unsigned Bits(unsigned count) {
    unsigned value = 0;
    for (unsigned k = 0; k < count; ++k) value = value << 1 | Bit();
    return value;
  }

  /// Whether bits were taken past the last byte (beyond its padding).
  bool Overrun() const { return overrunBits_ > 0; }
  /// Whether more than the slack of packed bytes is still unread.
  bool Leftover() const {
    const std::uint64_t consumed = taken_ - (end_ - at_);  // bytes wholly taken
    return packed_.size - consumed > kRunOnSlack;
  }
  const std::string& Fault() const { return fault_; }

 private:
  bool Fill() {
    if (taken_ >= packed_.size || !fault_.empty()) return false;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(packed_.size - taken_, buffer_.size()));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(packed_.fd, buffer_.data() + got, want - got, static_cast<off_t>(packed_.offset + taken_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fault_ = n < 0 ? std::string("the archive cannot be read: ") + std::strerror(errno)
                       : std::string("the archive ends inside the member's data");
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    taken_ += got, at_ = 0, end_ = got;
    return true;
  }

  PackedData packed_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0, end_ = 0;
  unsigned used_ = 0;        // bits of buffer_[at_] already taken
  std::uint64_t taken_ = 0;  // packed bytes read from the file
  std::uint64_t overrunBits_ = 0;
  std::string fault_;
};

// ---- the window and the output ----

std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  static const auto kTable = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xA001u & (0u - (c & 1u)));
      t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
  }();
  for (std::size_t k = 0; k < count; ++k) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ data[k]) & 0xFF]);
  return crc;
}

class Window {
 public:
  Window(Sink& sink, std::uint64_t size) : sink_(sink), size_(size) {}

  std::uint64_t Done() const { return done_; }
  std::uint64_t Left() const { return size_ - done_; }

  bool Literal(std::uint8_t byte) { return Put(byte); }
  /// False with the reason when the match reaches before the start or past
  /// the stated size, or the sink refuses the bytes (no reason then).
  bool Match(std::size_t distance, std::size_t length, std::string& reason) {
    if (length > Left()) {
      reason = kRunsOn;
      return false;
    }
    if (distance > done_) {
      reason = kBeforeStart;
      return false;
    }
    std::size_t from = (at_ + kWindow - distance) % kWindow;
    for (std::size_t k = 0; k < length; ++k) {
      if (!Put(bytes_[from])) return false;
      from = (from + 1) % kWindow;
    }
    return true;
  }
  /// Writes what is pending to the sink, adding it to the CRC.
  bool Flush() {
    const std::size_t start = flushed_, count = at_ - flushed_;
    flushed_ = at_;
    if (at_ == kWindow) at_ = flushed_ = 0;
    if (count == 0) return true;
    crc_ = Crc16(crc_, bytes_.data() + start, count);
    return sink_.Write(bytes_.data() + start, count);
  }
  std::uint16_t Crc() const { return crc_; }

 private:
  // The window is the output buffer: it is written out each time it fills.
  bool Put(std::uint8_t byte) {
    bytes_[at_++] = byte;
    ++done_;
    return at_ < kWindow || Flush();
  }

  Sink& sink_;
  std::uint64_t size_, done_ = 0;
  std::array<std::uint8_t, kWindow> bytes_{};
  std::size_t at_ = 0, flushed_ = 0;
  std::uint16_t crc_ = 0;
};

// ---- static (canonical) codes, for -lh3- ----

class StaticCode {
 public:
  /// Builds the code of lengths (0 unused, at most 16); false when they are
  /// not a complete prefix code (a code of no lengths is kept, refused at use).
  bool Build(const std::uint8_t* lengths, unsigned n) {
    single_ = false;
    count_.fill(0);
    for (unsigned s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    std::uint32_t total = 0;
    for (unsigned l = 1; l <= 16; ++l) total += static_cast<std::uint32_t>(count_[l]) << (16 - l);
    empty_ = total == 0;
    if (!empty_ && total != 1u << 16) return false;
    std::array<unsigned, 17> next{};
    for (unsigned l = 1, at = 0; l <= 16; ++l) next[l] = at, at += count_[l];
    for (unsigned s = 0; s < n; ++s)
      if (lengths[s]) symbols_[next[lengths[s]]++] = static_cast<std::uint16_t>(s);
    return true;
  }
  /// A code whose one symbol takes no bits.
  void Single(unsigned symbol) { single_ = true, empty_ = false, only_ = symbol; }

  /// The next symbol; false when the code has none.
  bool Decode(BitReader& in, unsigned& symbol) const {
    if (single_) {
      symbol = only_;
      return true;
    }
    if (empty_) return false;
    unsigned code = 0, first = 0, index = 0;
    for (unsigned l = 1; l <= 16; ++l) {
      code |= in.Bit();
      if (code - first < count_[l]) {
        symbol = symbols_[index + code - first];
        return true;
      }
      index += count_[l], first = (first + count_[l]) << 1, code <<= 1;
    }
    return false;  // a complete code never gets here
  }

 private:
  std::array<unsigned, 17> count_{};
  std::array<std::uint16_t, kSymbols> symbols_{};
  bool single_ = false, empty_ = true;
  unsigned only_ = 0;
};

struct StaticState {
  StaticCode symbols, positions;
  std::uint32_t left = 0;  // symbols still to come in the block
};

// The position code used when a block does not send its own.
void FixedPositions(std::array<std::uint8_t, kPositions>& lengths) {
  static constexpr std::array<std::pair<unsigned, std::uint8_t>, 7> kRuns = {
      {{1, 2}, {2, 4}, {3, 5}, {7, 6}, {18, 7}, {47, 8}, {50, 9}}};
  unsigned at = 0;
  for (auto [count, length] : kRuns)
    for (unsigned k = 0; k < count; ++k) lengths[at++] = length;
}

bool ReadBlockHead(BitReader& in, StaticState& s, std::string& reason) {
  const unsigned count = in.Bits(16);
  s.left = count == 0 ? 65536u : count;
  std::array<std::uint8_t, kSymbols> symbolLengths{};
  for (unsigned k = 0; k < kSymbols; ++k) {
    symbolLengths[k] = in.Bit() ? static_cast<std::uint8_t>(in.Bits(4) + 1) : 0;
    if (k == 2 && symbolLengths[0] == 1 && symbolLengths[1] == 1 && symbolLengths[2] == 1) {
      const unsigned only = in.Bits(9);
      if (only >= kSymbols) {
        reason = "a code table names symbol " + std::to_string(only);
        return false;
      }
      s.symbols.Single(only);
      break;
    }
    if (k == kSymbols - 1 && !s.symbols.Build(symbolLengths.data(), kSymbols)) {
      reason = "a code table is not a prefix code";
      return false;
    }
  }
  std::array<std::uint8_t, kPositions> positionLengths{};
  if (in.Bit()) {
    for (unsigned k = 0; k < kPositions; ++k) {
      positionLengths[k] = static_cast<std::uint8_t>(in.Bits(4));
      if (k == 2 && positionLengths[0] == 1 && positionLengths[1] == 1 && positionLengths[2] == 1) {
        s.positions.Single(in.Bits(7));
        return true;
      }
    }
  } else {
    FixedPositions(positionLengths);
  }
  if (!s.positions.Build(positionLengths.data(), kPositions)) {
    reason = "a code table is not a prefix code";
    return false;
  }
  return true;
}

// ---- adaptive trees, for -lh2- ----

// One node array holds both trees: the symbol tree in [0, 628), the position
// tree from 628 (it grows up to 628 + 254). child[] of an inner node is the
// index of its higher child (the lower is one less); of a leaf, ~symbol
// (positions are symbols 314 + p, as the format's tables count them).
class AdaptiveTrees {
 public:
  static constexpr int kChars = 314, kSymbolTree = 2 * kChars, kNodes = kSymbolTree + 2 * kPositions;
  static constexpr int kRootC = 0, kRootP = kSymbolTree;

  AdaptiveTrees() {
    StartSymbols();
    StartPositions();
  }

  bool Broken() const { return broken_; }

  /// The next symbol (0-285 before the escape's bits are added).
  bool DecodeSymbol(BitReader& in, unsigned& symbol) {
    int leaf = 0;
    if (!Walk(in, kRootC, leaf)) return false;
    symbol = static_cast<unsigned>(leaf);
    if (symbol >= kSymbols) return Break();
    return UpdateSymbol(leaf);
  }

  /// The next position symbol (0-127), given the bytes decoded so far.
  bool DecodePosition(BitReader& in, std::uint64_t decoded, unsigned& position) {
    while (decoded > nextCount_) {
      if (!AddPosition(static_cast<int>(nextCount_ / 64))) return false;
      nextCount_ += 64;
      if (nextCount_ >= kWindow) nextCount_ = UINT64_MAX;
    }
    int leaf = 0;
    if (!Walk(in, kRootP, leaf)) return false;
    if (leaf < kChars || leaf >= kChars + static_cast<int>(kPositions)) return Break();
    position = static_cast<unsigned>(leaf - kChars);
    return UpdatePosition(static_cast<int>(position));
  }

 private:
  bool Break() {
    broken_ = true;
    return false;
  }
  static bool InRange(int index) { return index >= 0 && index < kNodes + 1; }

  bool Walk(BitReader& in, int root, int& leaf) {
    int node = root;
    for (int steps = 0; steps <= kNodes; ++steps) {
      const int c = child_[static_cast<std::size_t>(node)];
      if (c < 0) {
        leaf = ~c;
        return leaf < kChars + static_cast<int>(kPositions) || Break();
      }
      node = c - static_cast<int>(in.Bit());
      if (!InRange(node) || node == 0) return Break();
    }
    return Break();
  }

  int& Child(int i) { return child_[static_cast<std::size_t>(i)]; }
  int& Parent(int i) { return parent_[static_cast<std::size_t>(i)]; }
  int& Block(int i) { return block_[static_cast<std::size_t>(i)]; }
  int& Edge(int b) { return edge_[static_cast<std::size_t>(b)]; }
  unsigned& Freq(int i) { return freq_[static_cast<std::size_t>(i)]; }
  int& LeafOf(int s) { return leafOf_[static_cast<std::size_t>(s)]; }

  // A block number from the stock; false when the stock is spent.
  bool TakeBlock(int& b) {
    if (avail_ < 0 || avail_ >= kNodes) return Break();
    b = stock_[static_cast<std::size_t>(avail_++)];
    return InRange(b) || Break();
  }
  bool GiveBlock(int b) {
    if (avail_ <= 0) return Break();
    stock_[static_cast<std::size_t>(--avail_)] = b;
    return true;
  }

  void StartSymbols() {
    constexpr int n = static_cast<int>(kSymbols);
    for (int i = 0; i < kSymbolTree; ++i) stock_[static_cast<std::size_t>(i)] = i;
    int j = n * 2 - 2;
    for (int i = 0; i < n; ++i, --j) {
      Freq(j) = 1, Child(j) = ~i, LeafOf(i) = j, Block(j) = 1;
    }
    avail_ = 2;
    Edge(1) = n - 1;
    for (int i = n * 2 - 2; j >= 0; i -= 2, --j) {
      const unsigned f = Freq(j) = Freq(i) + Freq(i - 1);
      Child(j) = i;
      Parent(i) = Parent(i - 1) = j;
      if (f == Freq(j + 1)) {
        Edge(Block(j) = Block(j + 1)) = j;
      } else {
        int b = 0;
        TakeBlock(b);
        Edge(Block(j) = b) = j;
      }
    }
  }

  void StartPositions() {
    Freq(kRootP) = 1;
    Child(kRootP) = ~kChars;
    LeafOf(kChars) = kRootP;
    int b = 0;
    TakeBlock(b);
    Edge(Block(kRootP) = b) = kRootP;
    mostP_ = kRootP;
    totalP_ = 0;
    nextCount_ = 64;
  }

  // Halves the leaves' counts in [start, end) and builds that tree again.
  bool Rebuild(int start, int end) {
    int j = start, b = 0;
    for (int i = start; i < end; ++i) {
      const int k = Child(i);
      if (k < 0) {
        Freq(j) = (Freq(i) + 1) / 2;
        Child(j) = k;
        ++j;
      }
      b = Block(i);
      if (InRange(b) && Edge(b) == i && !GiveBlock(b)) return false;
    }
    --j;
    int i = end - 1, l = end - 2;
    if (j - start < 1) return Break();  // a tree of one leaf is never rebuilt
    while (i >= start) {
      while (i >= l) {
        if (j < start) return Break();
        Freq(i) = Freq(j), Child(i) = Child(j);
        --i, --j;
      }
      const unsigned f = Freq(l) + Freq(l + 1);
      int k = start;
      while (k < end && f < Freq(k)) ++k;
      while (j >= k) {
        Freq(i) = Freq(j), Child(i) = Child(j);
        --i, --j;
      }
      if (i < start) return Break();
      Freq(i) = f;
      Child(i) = l + 1;
      --i;
      l -= 2;
    }
    unsigned f = 0;
    for (i = start; i < end; ++i) {
      const int c = Child(i);
      if (c < 0) {
        if (~c >= kChars + static_cast<int>(kPositions)) return Break();
        LeafOf(~c) = i;
      } else {
        if (c < 1 || c >= kNodes) return Break();
        Parent(c) = Parent(c - 1) = i;
      }
      const unsigned g = Freq(i);
      if (g == f && i > start) {
        Block(i) = b;
      } else {
        if (!TakeBlock(b)) return false;
        Edge(Block(i) = b) = i;
        f = g;
      }
    }
    return true;
  }

  // Raises node p's count by one, first trading places with its block's
  // leader; the parent of where the count now is.
  bool Raise(int p, int& up) {
    if (p <= 0 || p >= kNodes) return Break();
    const int b = Block(p);
    if (!InRange(b)) return Break();
    const int q = Edge(b);
    const bool traded = q != p;
    if (traded) {  // trade with the leader
      if (q <= 0 || q >= kNodes) return Break();
      const int r = Child(p), s = Child(q);
      Child(p) = s, Child(q) = r;
      if (!Adopt(r, q) || !Adopt(s, p)) return false;
      p = q;
    }
    if (traded || b == Block(p + 1)) {
      ++Edge(b);
      if (++Freq(p) == Freq(p - 1)) {
        Block(p) = Block(p - 1);
      } else {
        int fresh = 0;
        if (!TakeBlock(fresh)) return false;
        Edge(Block(p) = fresh) = p;
      }
    } else if (++Freq(p) == Freq(p - 1)) {
      if (!GiveBlock(b)) return false;
      Block(p) = Block(p - 1);
    }
    up = Parent(p);
    return true;
  }

  // Makes node the holder of the child value c (a subtree or a leaf).
  bool Adopt(int c, int node) {
    if (c >= 0) {
      if (c < 1 || c >= kNodes) return Break();
      Parent(c) = Parent(c - 1) = node;
    } else {
      if (~c >= kChars + static_cast<int>(kPositions)) return Break();
      LeafOf(~c) = node;
    }
    return true;
  }

  bool UpdateSymbol(int symbol) {
    if (Freq(kRootC) == 0x8000 && !Rebuild(0, static_cast<int>(kSymbols) * 2 - 1)) return false;
    ++Freq(kRootC);
    int q = LeafOf(symbol);
    for (int steps = 0; steps <= kNodes; ++steps) {
      if (!Raise(q, q)) return false;
      if (q == kRootC) return true;
    }
    return Break();
  }

  bool UpdatePosition(int position) {
    if (totalP_ == 0x8000) {
      if (!Rebuild(kRootP, mostP_ + 1)) return false;
      totalP_ = Freq(kRootP);
      Freq(kRootP) = 0xFFFF;
    }
    int q = LeafOf(position + kChars);
    for (int steps = 0; q != kRootP; ++steps) {
      if (steps > kNodes || !Raise(q, q)) return Break();
    }
    ++totalP_;
    return true;
  }

  // The last node splits into itself and a new leaf for position.
  bool AddPosition(int position) {
    const int r = mostP_ + 1, q = r + 1;
    if (q >= kNodes || position >= static_cast<int>(kPositions)) return Break();
    const int moved = Child(r) = Child(mostP_);
    if (moved >= 0 || ~moved >= kChars + static_cast<int>(kPositions)) return Break();
    LeafOf(~moved) = r;
    Child(q) = ~(position + kChars);
    Child(mostP_) = q;
    Freq(r) = Freq(mostP_);
    Freq(q) = 0;
    Block(r) = Block(mostP_);
    if (mostP_ == kRootP) {
      Freq(kRootP) = 0xFFFF;
      ++Edge(Block(kRootP));
    }
    Parent(r) = Parent(q) = mostP_;
    int b = 0;
    if (!TakeBlock(b)) return false;
    Edge(Block(q) = b) = q;
    LeafOf(position + kChars) = q;
    mostP_ = q;
    return UpdatePosition(position);
  }

  std::array<int, kNodes + 1> child_{}, parent_{}, block_{}, edge_{}, stock_{};
  std::array<unsigned, kNodes + 1> freq_{};
  std::array<int, kChars + kPositions> leafOf_{};
  int avail_ = 0, mostP_ = kRootP;
  unsigned totalP_ = 0;
  std::uint64_t nextCount_ = 64;
  bool broken_ = false;
};

// ---- the decoding loops ----

// One step after the symbol: a literal, or a match whose position comes
// from position(). False with the reason on damage, without one when the
// sink refuses the bytes.
template <typename Position>
bool Step(unsigned symbol, BitReader& in, Window& out, Position position, std::string& reason) {
  if (symbol == kEscape) symbol += in.Bits(8);
  if (symbol < 256) return out.Literal(static_cast<std::uint8_t>(symbol));
  unsigned p = 0;
  if (!position(p)) return false;
  const std::size_t distance = std::size_t{p} * 64 + in.Bits(6) + 1;
  return out.Match(distance, symbol - kLengthBase, reason);
}

bool DecodeDynamic(BitReader& in, Window& out, std::string& reason) {
  auto trees = std::make_unique<AdaptiveTrees>();
  while (out.Left() > 0) {
    unsigned symbol = 0;
    if (!trees->DecodeSymbol(in, symbol)) {
      reason = kBrokenTree;
      return false;
    }
    const auto position = [&](unsigned& p) {
      if (trees->DecodePosition(in, out.Done(), p)) return true;
      reason = kBrokenTree;
      return false;
    };
    if (!Step(symbol, in, out, position, reason)) return false;
    if (in.Overrun()) break;
  }
  return true;
}

bool DecodeStatic(BitReader& in, Window& out, std::string& reason) {
  auto state = std::make_unique<StaticState>();
  while (out.Left() > 0) {
    if (state->left == 0 && !ReadBlockHead(in, *state, reason)) return false;
    if (in.Overrun()) break;
    --state->left;
    unsigned symbol = 0;
    if (!state->symbols.Decode(in, symbol)) {
      reason = "a code table is not a prefix code";
      return false;
    }
    const auto position = [&](unsigned& p) {
      if (state->positions.Decode(in, p)) return true;
      reason = "a code table is not a prefix code";
      return false;
    };
    if (!Step(symbol, in, out, position, reason)) return false;
    if (in.Overrun()) break;
  }
  if (state->left > 0 && !in.Overrun()) {
    reason = kRunsOn;
    return false;
  }
  return true;
}

}  // namespace

bool DecodesMethod(std::string_view method) { return method == "-lh2-" || method == "-lh3-"; }

bool Decode(std::string_view method, const PackedData& packed, std::uint64_t size, Sink& sink, std::uint16_t& crc,
            std::string& reason) {
  reason.clear();
  if (!DecodesMethod(method)) {
    reason = "unsupported method " + std::string(method);
    return false;
  }
  BitReader in(packed);
  Window out(sink, size);
  std::string fault;
  const bool decoded = method == "-lh2-" ? DecodeDynamic(in, out, fault) : DecodeStatic(in, out, fault);
  if (!in.Fault().empty()) {
    reason = in.Fault();
    return false;
  }
  if (in.Overrun()) {
    reason = kEndsEarly;
    return false;
  }
  if (!decoded) {  // a sink may have given a reason of its own
    if (reason.empty()) reason = fault.empty() ? "the output cannot be written" : fault;
    return false;
  }
  if (in.Leftover()) {
    reason = kRunsOn;
    return false;
  }
  if (!out.Flush()) {
    if (reason.empty()) reason = "the output cannot be written";
    return false;
  }
  crc = out.Crc();
  return true;
}

}  // namespace archive_formats::lzh
