// SPDX-License-Identifier: MIT
#pragma once
// Test support: small encoders for the formats the project decodes itself,
// where no Debian program writes them: LZH members (stored, literal-only
// streams of -lh1-, -lh4- to -lh7-, -lzs-, -lz5-, -pm1-, -pm2-, and -lh2-,
// -lh3- with the greedy matcher's repeats) behind headers of levels 0-3,
// and the old ZIP methods (shrink with partial clears, reduce, implode with
// equal or mixed trees, deflate64) in whole ZIP files. Tests and benchmarks
// check what they make with an independent decoder before use.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>
#include <vector>

#include "platform/archive/formats/formats_test_support.h"

namespace formats_test {

// ==== LZH ====

// -lh5-/-lh6-/-lh7-: every block codes all 256 byte values in 8 bits (the
// code-length code has one length, "8", in zero bits; the position code one
// unused symbol), so each byte's code is the byte.
inline Bytes LhLiterals(std::string_view data, int positionBits) {
  formats_test::MsbBits bits;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t block = std::min<std::size_t>(data.size() - at, 0xFFFF);
    bits.Put(static_cast<std::uint32_t>(block), 16);
    bits.Put(0, 5), bits.Put(10, 5);
    bits.Put(256, 9);
    bits.Put(0, positionBits), bits.Put(0, positionBits);
    for (std::size_t k = 0; k < block; ++k) bits.Put(static_cast<std::uint8_t>(data[at + k]), 8);
    at += block;
  }
  return bits.Finish();
}

// -lzs-: a 1 bit before each byte says "literal".
inline Bytes LzsLiterals(std::string_view data) {
  formats_test::MsbBits bits;
  for (char c : data) bits.Put(1, 1), bits.Put(static_cast<std::uint8_t>(c), 8);
  return bits.Finish();
}

// -lz5-: a flag byte before every eight items; all bits set: literals.
inline Bytes Lz5Literals(std::string_view data) {
  Bytes out;
  for (std::size_t at = 0; at < data.size(); at += 8) out += '\xFF', out += data.substr(at, 8);
  return out;
}

// -lh1-: LHarc's adaptive Huffman over 314 symbols (the bytes, then copies
// of 3-60 bytes), every symbol starting at a count of 1, the tree kept
// ordered by count as each symbol is sent and halved when the root's count
// reaches 0x8000. Literals only: no copy, so no position code.
class Lh1Literals {
 public:
  static constexpr unsigned kSymbols = 314, kNodes = 2 * kSymbols - 1, kRoot = kNodes - 1, kMaxCount = 0x8000;

  Bytes Encode(std::string_view data) {
    Start();
    for (char c : data) Send(static_cast<std::uint8_t>(c));
    return bits_.Finish();
  }

 private:
  void Start() {
    for (unsigned i = 0; i < kSymbols; ++i) {
      count_[i] = 1;
      child_[i] = i + kNodes;
      parent_[i + kNodes] = i;
    }
    for (unsigned i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
      count_[j] = count_[i] + count_[i + 1];
      child_[j] = i;
      parent_[i] = parent_[i + 1] = j;
    }
    count_[kNodes] = 0xFFFF;
    parent_[kRoot] = 0;
  }

  void Send(unsigned symbol) {
    std::vector<unsigned> path;
    for (unsigned k = parent_[symbol + kNodes]; k != kRoot; k = parent_[k]) path.push_back(k & 1);
    for (auto bit = path.rbegin(); bit != path.rend(); ++bit) bits_.Put(*bit, 1);
    Update(symbol);
  }

  // Halves every leaf's count and builds the tree again, ordered.
  void Rebuild() {
    unsigned j = 0;
    for (unsigned i = 0; i < kNodes; ++i)
      if (child_[i] >= kNodes) {
        count_[j] = (count_[i] + 1) / 2;
        child_[j] = child_[i];
        ++j;
      }
    for (unsigned i = 0, node = kSymbols; node < kNodes; i += 2, ++node) {
      const unsigned sum = count_[i] + count_[i + 1];
      unsigned k = node;
      while (sum < count_[k - 1]) --k;
      for (unsigned m = node; m > k; --m) {
        count_[m] = count_[m - 1];
        child_[m] = child_[m - 1];
      }
      count_[k] = sum;
      child_[k] = i;
    }
    for (unsigned i = 0; i < kNodes; ++i) {
      const unsigned k = child_[i];
      if (k >= kNodes) parent_[k] = i;
      else parent_[k] = parent_[k + 1] = i;
    }
  }

  void Update(unsigned symbol) {
    if (count_[kRoot] == kMaxCount) Rebuild();
    unsigned c = parent_[symbol + kNodes];
    do {
      const unsigned k = ++count_[c];
      unsigned l = c + 1;
      if (k > count_[l]) {
        while (k > count_[++l]) {
        }
        --l;
        count_[c] = count_[l];
        count_[l] = k;
        const unsigned i = child_[c];
        parent_[i] = l;
        if (i < kNodes) parent_[i + 1] = l;
        const unsigned j = child_[l];
        child_[l] = i;
        parent_[j] = c;
        if (j < kNodes) parent_[j + 1] = c;
        child_[c] = j;
        c = l;
      }
    } while ((c = parent_[c]) != 0);
  }

  formats_test::MsbBits bits_;
  std::array<unsigned, kNodes + 1> count_{};
  std::array<unsigned, kNodes + kSymbols> parent_{};
  std::array<unsigned, kNodes> child_{};
};

// PMarc's list of the bytes by last use, as -pm1- and -pm2- start it: the
// printable ASCII bytes, then the control bytes, A0-DF, 80-9F, E0-FF.
class PmarcByteList {
 public:
  PmarcByteList() {
    for (unsigned i = 0; i < 256; ++i) {
      prev_[i] = static_cast<std::uint8_t>(i + 1);
      next_[i] = static_cast<std::uint8_t>(i - 1);
    }
    Link(0x7F, 0x00), Link(0x1F, 0xA0), Link(0xDF, 0x80), Link(0x9F, 0xE0), Link(0xFF, 0x20);
  }
  /// How far back from the front byte stands.
  unsigned Distance(std::uint8_t byte) const {
    unsigned back = 0;
    for (std::uint8_t at = head_; at != byte; at = prev_[at]) ++back;
    return back;
  }
  /// byte, just sent, moves to the front.
  void MoveToFront(std::uint8_t byte) {
    if (head_ == byte) return;
    next_[prev_[byte]] = next_[byte];
    prev_[next_[byte]] = prev_[byte];
    prev_[byte] = head_;
    next_[byte] = next_[head_];
    prev_[next_[head_]] = byte;
    next_[head_] = byte;
    head_ = byte;
  }

 private:
  void Link(unsigned from, unsigned to) {
    prev_[from] = static_cast<std::uint8_t>(to);
    next_[to] = static_cast<std::uint8_t>(from);
  }
  std::array<std::uint8_t, 256> prev_{}, next_{};
  std::uint8_t head_ = 0x20;
};

// -pm2-: PMarc 2's bytes are sent as how far back each stands in a list of
// the bytes by last use (a byte sent moves to the front; the list starts
// with the printable ASCII bytes, then the control bytes, A0-DF, 80-9F,
// E0-FF). A code tree of 8 codes of 3 bits (code k is k's bits) gives the
// distance's class, then its low bits: classes of 8, 8, 16, 32, 32, 32, 64,
// 64. Literals only: with fewer than 10 codes there is no offset tree, and
// the "new code tree?" bit after the 4 KiB and each later 4 KiB is 0.
inline Bytes Pm2Literals(std::string_view data) {
  PmarcByteList list;
  static constexpr std::array<std::pair<unsigned, unsigned>, 8> kClasses = {
      {{0, 3}, {8, 3}, {16, 4}, {32, 5}, {64, 5}, {96, 5}, {128, 6}, {192, 6}}};
  formats_test::MsbBits bits;
  bits.Put(0, 1);                                  // a bit the decoder passes over
  bits.Put(8, 5), bits.Put(3, 3), bits.Put(1, 3);  // 8 codes, shortest 3 bits, 1 bit a length
  for (int k = 0; k < 8; ++k) bits.Put(1, 1);      // each 3 bits long
  std::size_t sent = 0;
  for (char c : data) {
    const auto byte = static_cast<std::uint8_t>(c);
    const unsigned back = list.Distance(byte);
    unsigned cls = 7;
    while (kClasses[cls].first > back) --cls;
    bits.Put(cls, 3);
    bits.Put(back - kClasses[cls].first, kClasses[cls].second);
    list.MoveToFront(byte);
    ++sent;
    if (sent == 4096 || (sent > 4096 && sent % 4096 == 0)) bits.Put(0, 1);
  }
  return bits.Finish();
}

// -pm1-: PMarc 1 opens with a 5-bit choice of its small tree for the byte
// classes; tree 16 is a unary code (0, 10, 110, 1110, 11110, 11111) of the
// six classes of 16, 16, 32, 64, 64, 64 places in the same list by last use
// as -pm2-. Literals only: blocks of 216 bytes (the longest, which no copy
// follows); a shorter last block must be followed by a copy, here one of
// zero bits (2 bytes from the last place, past the stated size, so never
// written).
inline Bytes Pm1Literals(std::string_view data) {
  PmarcByteList list;
  static constexpr std::array<std::pair<unsigned, unsigned>, 6> kClasses = {
      {{0, 4}, {16, 4}, {32, 5}, {64, 6}, {128, 6}, {192, 6}}};
  formats_test::MsbBits bits;
  bits.Put(16, 5);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t length = std::min<std::size_t>(216, data.size() - at);
    const auto l = static_cast<unsigned>(length);
    bits.Put(1, 1);  // a block of bytes
    if (l <= 3) bits.Put(l - 1, 2);
    else if (l <= 10) bits.Put(3, 2), bits.Put(l - 4, 3);
    else if (l <= 24) bits.Put(3, 2), bits.Put(7, 3), bits.Put(l - 11, 4);
    else if (l <= 88) bits.Put(3, 2), bits.Put(7, 3), bits.Put(14, 4), bits.Put(l - 25, 6);
    else bits.Put(3, 2), bits.Put(7, 3), bits.Put(15, 4), bits.Put(l - 89, 7);
    for (std::size_t k = 0; k < length; ++k) {
      const auto byte = static_cast<std::uint8_t>(data[at + k]);
      const unsigned back = list.Distance(byte);
      unsigned cls = 5;
      while (kClasses[cls].first > back) --cls;
      for (unsigned u = 0; u < cls; ++u) bits.Put(1, 1);
      if (cls < 5) bits.Put(0, 1);
      bits.Put(back - kClasses[cls].first, kClasses[cls].second);
      list.MoveToFront(byte);
    }
    at += length;
    if (length < 216) bits.Put(0, 16);  // the copy that must follow
  }
  return bits.Finish();
}

inline Bytes Lh3Encode(std::string_view data, bool matches, std::size_t blockSymbols);
inline Bytes Lh2Encode(std::string_view data, bool matches);

/// The packed bytes of data for an LZH method: stored, literal-only, or
/// (-lh2-, -lh3-) with the greedy matcher's matches.
inline Bytes LzhEncode(std::string_view method, std::string_view data) {
  if (method == "-lh2-") return Lh2Encode(data, true);
  if (method == "-lh3-") return Lh3Encode(data, true, 3000);
  if (method == "-lh4-" || method == "-lh5-") return LhLiterals(data, 4);
  if (method == "-lh6-" || method == "-lh7-") return LhLiterals(data, 5);
  if (method == "-lzs-") return LzsLiterals(data);
  if (method == "-lz5-") return Lz5Literals(data);
  if (method == "-lh1-") return Lh1Literals().Encode(data);
  if (method == "-pm2-") return Pm2Literals(data);
  if (method == "-pm1-") return Pm1Literals(data);
  return Bytes(data);
}

// One entry of a test archive: a file, or a folder (name without data).
struct LzhEntry {
  Bytes folder;  // "SUB\\DEEP", "" at the top
  Bytes file;    // "" for a folder entry
  Bytes data;
};

inline Bytes DosPath(const LzhEntry& e) {
  return e.folder.empty() ? e.file : e.folder + (e.file.empty() ? "" : "\\" + e.file);
}

// An extended header of a level 1-3 header: type, data, then the size of
// the next one (the first one's size ends the fixed part).
struct Extension {
  std::uint8_t type;
  Bytes data;
};

inline Bytes Extensions(const std::vector<Extension>& list, int width) {
  Bytes out;
  for (std::size_t k = 0; k < list.size(); ++k) {
    out += static_cast<char>(list[k].type);
    out += list[k].data;
    const std::uint32_t next =
        k + 1 < list.size() ? static_cast<std::uint32_t>(list[k + 1].data.size() + 1 + static_cast<std::size_t>(width))
                            : 0;
    width == 2 ? Put16(out, next) : Put32(out, next);
  }
  return out;
}

inline std::uint32_t FirstSize(const std::vector<Extension>& list, int width) {
  return list.empty() ? 0 : static_cast<std::uint32_t>(list[0].data.size() + 1 + static_cast<std::size_t>(width));
}

inline constexpr std::uint32_t kLzhDosTime = 0x16612CA4;  // 1 March 1991, 05:37:08
inline constexpr std::uint32_t kLzhUnixTime = 667805828;  // the same, UTC

// One member with a header of the given level.
inline Bytes LzhMember(const LzhEntry& e, std::string_view method, int level) {
  const bool folder = e.file.empty();
  const Bytes packed = folder ? Bytes() : LzhEncode(method, e.data);
  const Bytes methodName = folder ? "-lhd-" : Bytes(method);
  const auto size = static_cast<std::uint32_t>(e.data.size());
  const std::uint16_t crc = formats_test::Crc16(e.data);
  Bytes folderExt = e.folder;
  std::replace(folderExt.begin(), folderExt.end(), '\\', '\xFF');
  if (!folderExt.empty()) folderExt += '\xFF';
  std::vector<Extension> ext;
  if (level >= 2) ext.push_back({0x01, e.file});
  if (!folderExt.empty()) ext.push_back({0x02, folderExt});
  ext.push_back({0x40, Bytes(folder ? "\x10\x00" : "\x21\x00", 2)});
  if (level == 0) {
    const Bytes name = DosPath(e);
    Bytes h = methodName;
    Put32(h, static_cast<std::uint32_t>(packed.size())), Put32(h, size), Put32(h, kLzhDosTime);
    h += '\x20', h += '\x00', h += static_cast<char>(name.size()), h += name;
    Put16(h, crc);
    std::uint8_t sum = 0;
    for (char c : h) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return Bytes(1, static_cast<char>(h.size())) + static_cast<char>(sum) + h + packed;
  }
  if (level == 1) {
    const Bytes exts = Extensions(ext, 2);
    Bytes h = methodName;
    Put32(h, static_cast<std::uint32_t>(packed.size() + exts.size())), Put32(h, size), Put32(h, kLzhDosTime);
    h += '\x20', h += '\x01', h += static_cast<char>(e.file.size()), h += e.file;
    Put16(h, crc), h += 'M', Put16(h, FirstSize(ext, 2));
    std::uint8_t sum = 0;
    for (char c : h) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return Bytes(1, static_cast<char>(h.size())) + static_cast<char>(sum) + h + exts + packed;
  }
  const int width = level == 2 ? 2 : 4;
  if (level == 2) ext.push_back({0x00, Bytes(2, '\0')});  // the header's CRC, set below
  const Bytes exts = Extensions(ext, width);
  Bytes base = methodName;
  Put32(base, static_cast<std::uint32_t>(packed.size())), Put32(base, size), Put32(base, kLzhUnixTime);
  base += '\x20', base += static_cast<char>(level);
  Put16(base, crc), base += 'M';
  Bytes h;
  if (level == 2) {
    Put16(h, static_cast<std::uint32_t>(2 + base.size() + 2 + exts.size()));
    h += base, Put16(h, FirstSize(ext, 2)), h += exts;
    const std::uint16_t headerCrc = formats_test::Crc16(h);
    h[h.size() - 4] = static_cast<char>(headerCrc & 0xFF), h[h.size() - 3] = static_cast<char>(headerCrc >> 8);
  } else {
    Put16(h, 4);
    h += base, Put32(h, static_cast<std::uint32_t>(2 + base.size() + 8 + exts.size()));
    Put32(h, FirstSize(ext, 4)), h += exts;
  }
  return h + packed;
}

inline Bytes LzhFile(const std::vector<LzhEntry>& entries, std::string_view method, int level) {
  Bytes out;
  for (const LzhEntry& e : entries)
    if (level > 0 || !e.file.empty()) out += LzhMember(e, method, level);
  return out + Bytes(1, '\0');
}

// The files of entries, in order (what the archive's data is).
inline std::vector<const LzhEntry*> LzhFiles(const std::vector<LzhEntry>& entries, int level) {
  std::vector<const LzhEntry*> out;
  for (const LzhEntry& e : entries)
    if (!e.file.empty() || level > 0) out.push_back(&e);
  return out;
}

// ==== ZIP ====

// ---- a greedy matcher for the LZ encoders ----

struct Match {
  std::size_t distance = 0, length = 0;
};

// The longest repeat at the last place the next three bytes were seen,
// within maxDistance back and maxLength long.
class Matcher {
 public:
  Matcher(std::string_view data, std::size_t maxDistance, std::size_t maxLength)
      : data_(data), maxDistance_(maxDistance), maxLength_(maxLength), last_(1 << 16, SIZE_MAX) {}
  Match At(std::size_t at) {
    Match m;
    if (at + 3 > data_.size()) return m;
    const std::size_t h = Hash(at), seen = last_[h];
    last_[h] = at;
    if (seen == SIZE_MAX || at - seen > maxDistance_) return m;
    std::size_t length = 0;
    while (at + length < data_.size() && length < maxLength_ && data_[seen + length] == data_[at + length]) ++length;
    if (length >= 3) m = {at - seen, length};
    return m;
  }
  void Skip(std::size_t at) {
    if (at + 3 <= data_.size()) last_[Hash(at)] = at;
  }

 private:
  std::size_t Hash(std::size_t at) const {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(data_[at + k]); };
    return (static_cast<std::size_t>(b(0)) << 8 ^ static_cast<std::size_t>(b(1)) << 4 ^ b(2)) & 0xFFFF;
  }
  std::string_view data_;
  std::size_t maxDistance_, maxLength_;
  std::vector<std::size_t> last_;
};

// ---- shrink: LZW, codes widened by 256,1; when the table is full, 256,2 ----

/// anyCodeBeforeClear: the clear may follow any code, also one it frees
/// (the entry made next then extends a freed code, whose string is only
/// known once that code is reused; the encoder never matches it). Without
/// it the code before each clear is a single byte, which unzip reads the
/// same way; with it, unzip reads some such streams differently.
inline Bytes Shrink(std::string_view data, int* clears = nullptr, bool anyCodeBeforeClear = false) {
  LsbBits bits;
  if (data.empty()) return bits.Finish();
  constexpr unsigned kCodes = 8192;
  std::array<int, kCodes> parent;
  parent.fill(-1);
  std::map<std::pair<unsigned, std::uint8_t>, unsigned> table;
  std::array<std::uint8_t, kCodes> last{};
  unsigned width = 9, lowestFree = 257;
  auto emit = [&](unsigned code) {
    while (code >= (1u << width)) bits.Put(256, width), bits.Put(1, width), ++width;
    bits.Put(code, width);
  };
  auto findFree = [&] {
    while (lowestFree < kCodes && parent[lowestFree] != -1) ++lowestFree;
  };
  unsigned current = static_cast<std::uint8_t>(data[0]);
  std::size_t at = 1;
  for (;;) {
    // With the table full, the code sent before the clear is a single byte,
    // which the clear keeps, so no entry ever extends a freed code.
    while (at < data.size() && (lowestFree < kCodes || anyCodeBeforeClear)) {
      auto found = table.find({current, static_cast<std::uint8_t>(data[at])});
      if (found == table.end()) break;
      current = found->second, ++at;
    }
    emit(current);
    if (at == data.size()) break;
    const auto next = static_cast<std::uint8_t>(data[at]);
    // A clear as soon as the table is full.
    if (lowestFree == kCodes) {
      bits.Put(256, width), bits.Put(2, width);
      if (clears) ++*clears;
      std::array<bool, kCodes> hasChild{};
      for (unsigned c = 257; c < kCodes; ++c)
        if (parent[c] != -1) hasChild[static_cast<unsigned>(parent[c])] = true;
      for (unsigned c = 257; c < kCodes; ++c)
        if (!hasChild[c] && parent[c] != -1) table.erase({static_cast<unsigned>(parent[c]), last[c]}), parent[c] = -1;
      lowestFree = 257;
      findFree();
    }
    if (lowestFree < kCodes) {
      const bool live = current < 256 || parent[current] != -1;
      parent[lowestFree] = static_cast<int>(current), last[lowestFree] = next;
      if (live) table[{current, next}] = lowestFree;
      findFree();
    }
    current = next, ++at;
  }
  return bits.Finish();
}

// ---- reduce: empty follower sets, so every byte is 8 bits ----

inline Bytes Reduce(std::string_view data, unsigned factor) {
  LsbBits bits;
  for (int k = 0; k < 256; ++k) bits.Put(0, 6);
  const unsigned mask = 0xFFu >> factor;
  Matcher matcher(data, std::size_t{256} << factor, mask + 255 + 3);
  for (std::size_t at = 0; at < data.size();) {
    const Match m = matcher.At(at);
    const std::size_t high = m.length ? (m.distance - 1) >> 8 : 0, low = m.length ? (m.distance - 1) & 0xFF : 0;
    const std::size_t length = m.length - (m.length ? 3 : 0);
    const unsigned v = static_cast<unsigned>(high << (8 - factor) | std::min<std::size_t>(length, mask));
    if (m.length == 0 || v == 0) {  // V = 0 would read as an escaped 144
      bits.Put(static_cast<std::uint8_t>(data[at]), 8);
      if (static_cast<std::uint8_t>(data[at]) == 144) bits.Put(0, 8);
      ++at;
      continue;
    }
    bits.Put(144, 8), bits.Put(v, 8);
    if (length >= mask) bits.Put(static_cast<unsigned>(length - mask), 8);
    bits.Put(static_cast<unsigned>(low), 8);
    for (std::size_t k = 1; k < m.length; ++k) matcher.Skip(at + k);
    at += m.length;
  }
  return bits.Finish();
}

// ---- implode: complete trees, of equal lengths or mixed ----

inline constexpr std::uint16_t kImplode8K = 0x02, kImplodeLiteralTree = 0x04;

struct ImplodeTree {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint16_t> codes;  // first bit in bit length-1
};

// The tree's code of each symbol: in order of length then symbol, from the
// last, each code the one before plus 2^(16 - length).
inline ImplodeTree MakeTree(std::vector<std::uint8_t> lengths) {
  ImplodeTree t{std::move(lengths), {}};
  std::vector<std::size_t> order(t.lengths.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return t.lengths[a] < t.lengths[b]; });
  t.codes.resize(t.lengths.size());
  std::uint32_t value = 0, step = 0;
  unsigned last = 0;
  for (std::size_t k = order.size(); k-- > 0;) {
    value += step;
    if (t.lengths[order[k]] != last) last = t.lengths[order[k]], step = 1u << (16 - last);
    t.codes[order[k]] = static_cast<std::uint16_t>(value >> (16 - last));
  }
  return t;
}

// Symbols in runs of lengths: {count, length} pairs.
inline ImplodeTree TreeOf(std::initializer_list<std::pair<unsigned, std::uint8_t>> runs) {
  std::vector<std::uint8_t> lengths;
  for (auto [count, length] : runs) lengths.insert(lengths.end(), count, length);
  return MakeTree(lengths);
}

inline void PutTree(LsbBits& bits, const ImplodeTree& t) {
  std::vector<std::uint32_t> bytes;
  for (std::size_t at = 0; at < t.lengths.size();) {
    std::size_t run = 1;
    while (run < 16 && at + run < t.lengths.size() && t.lengths[at + run] == t.lengths[at]) ++run;
    bytes.push_back(static_cast<std::uint32_t>((run - 1) << 4 | (t.lengths[at] - 1u)));
    at += run;
  }
  bits.Put(static_cast<std::uint32_t>(bytes.size() - 1), 8);
  for (std::uint32_t b : bytes) bits.Put(b, 8);
}

inline void PutSymbol(LsbBits& bits, const ImplodeTree& t, std::size_t symbol) {
  bits.PutReversed(t.codes[symbol], t.lengths[symbol]);
}

inline Bytes Implode(std::string_view data, std::uint16_t flags, bool mixed) {
  LsbBits bits;
  const bool literalTree = flags & kImplodeLiteralTree;
  const unsigned lowBits = (flags & kImplode8K) ? 7 : 6, shortest = literalTree ? 3 : 2;
  const ImplodeTree literals = mixed ? TreeOf({{64, 7}, {64, 8}, {128, 9}}) : TreeOf({{256, 8}});
  const ImplodeTree lengths = mixed ? TreeOf({{16, 5}, {16, 6}, {32, 7}}) : TreeOf({{64, 6}});
  const ImplodeTree distances = mixed ? TreeOf({{2, 4}, {1, 1}, {56, 9}, {1, 2}, {4, 8}}) : TreeOf({{64, 6}});
  if (literalTree) PutTree(bits, literals);
  PutTree(bits, lengths);
  PutTree(bits, distances);
  Matcher matcher(data, std::size_t{64} << lowBits, 63 + 255 + shortest);
  for (std::size_t at = 0; at < data.size();) {
    const Match m = matcher.At(at);
    if (m.length < shortest) {
      bits.Put(1, 1);
      literalTree ? PutSymbol(bits, literals, static_cast<std::uint8_t>(data[at]))
                  : bits.Put(static_cast<std::uint8_t>(data[at]), 8);
      ++at;
      continue;
    }
    const std::size_t d = m.distance - 1, length = m.length - shortest;
    bits.Put(0, 1), bits.Put(static_cast<std::uint32_t>(d & ((1u << lowBits) - 1)), lowBits);
    PutSymbol(bits, distances, d >> lowBits);
    PutSymbol(bits, lengths, std::min<std::size_t>(length, 63));
    if (length >= 63) bits.Put(static_cast<std::uint32_t>(length - 63), 8);
    for (std::size_t k = 1; k < m.length; ++k) matcher.Skip(at + k);
    at += m.length;
  }
  return bits.Finish();
}

// ---- deflate64: the first half in stored blocks, a quarter in a block of
// fixed codes, the last quarter in a block whose codes are sent (the same
// lengths); repeats up to 64 KiB back ----

// The codes of one deflate block: canonical codes of the lengths given.
struct DeflateCodes {
  std::array<std::uint8_t, 288> literalLengths{};
  std::array<std::uint16_t, 288> literals{};
  std::array<std::uint8_t, 32> distanceLengths{};
  std::array<std::uint16_t, 32> distances{};
};

template <std::size_t N>
void Canonical(const std::array<std::uint8_t, N>& lengths, std::array<std::uint16_t, N>& codes) {
  std::array<unsigned, 17> count{};
  for (std::uint8_t l : lengths) ++count[l];
  count[0] = 0;
  std::array<unsigned, 17> next{};
  for (unsigned l = 1, code = 0; l <= 16; ++l) next[l] = code = (code + count[l - 1]) << 1;
  for (std::size_t k = 0; k < N; ++k)
    if (lengths[k]) codes[k] = static_cast<std::uint16_t>(next[lengths[k]]++);
}

/// The fixed codes when sent is false; else the lengths a test block sends
/// (the fixed ones, but 286 symbols: 284 and 285 in 7 bits keep it complete).
inline DeflateCodes MakeDeflateCodes(bool sent) {
  DeflateCodes c;
  for (std::size_t k = 0; k < 288; ++k) c.literalLengths[k] = k < 144 ? 8 : k < 256 ? 9 : k < 280 ? 7 : 8;
  if (sent) c.literalLengths[284] = c.literalLengths[285] = 7, c.literalLengths[286] = c.literalLengths[287] = 0;
  c.distanceLengths.fill(5);
  Canonical(c.literalLengths, c.literals);
  Canonical(c.distanceLengths, c.distances);
  return c;
}

inline void PutLiteral(LsbBits& bits, const DeflateCodes& c, unsigned symbol) {
  bits.PutReversed(c.literals[symbol], c.literalLengths[symbol]);
}

inline void Deflate64Repeat(LsbBits& bits, std::size_t length, std::size_t distance,
                            const DeflateCodes& c = MakeDeflateCodes(false)) {
  static const unsigned kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                   27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
  static const unsigned kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
  if (length >= 258) {  // code 285: 16 extra bits over base 3
    PutLiteral(bits, c, 285), bits.Put(static_cast<std::uint32_t>(length - 3), 16);
  } else {
    unsigned code = 27;
    while (kBase[code] > length) --code;
    PutLiteral(bits, c, 257 + code), bits.Put(static_cast<std::uint32_t>(length - kBase[code]), kExtra[code]);
  }
  unsigned code = 0, base = 1;
  for (unsigned k = 0; k < 32; ++k) {
    const unsigned extra = k < 4 ? 0 : k / 2 - 1;
    const unsigned b = k < 4 ? k + 1 : ((2u + (k & 1)) << extra) + 1;
    if (b <= distance) code = k, base = b;
  }
  bits.PutReversed(c.distances[code], c.distanceLengths[code]);
  bits.Put(static_cast<std::uint32_t>(distance - base), code < 4 ? 0 : code / 2 - 1);
}

// The header of a block whose codes are sent: MakeDeflateCodes(true)'s
// lengths, run-length coded with code 16 over a complete code-length code.
inline void SendCodes(LsbBits& bits) {
  bits.Put(29, 5), bits.Put(31, 5), bits.Put(6, 4);  // 286 and 32 codes; 10 code-length lengths
  // In the sent order 16 17 18 0 8 7 9 6 10 5: 8, 9 and 5 in 2 bits, 7 and 16 in 3.
  for (unsigned length : {3u, 0u, 0u, 0u, 2u, 3u, 2u, 0u, 0u, 2u}) bits.Put(length, 3);
  const auto code = [&](unsigned symbol) {  // canonical: 5 8 9 = 00 01 10; 7 16 = 110 111
    switch (symbol) {
      case 5: bits.PutReversed(0, 2); break;
      case 8: bits.PutReversed(1, 2); break;
      case 9: bits.PutReversed(2, 2); break;
      case 7: bits.PutReversed(6, 3); break;
      default: bits.PutReversed(7, 3); break;
    }
  };
  for (auto [count, length] : {std::pair{144u, 8u}, {112u, 9u}, {24u, 7u}, {4u, 8u}, {2u, 7u}, {32u, 5u}}) {
    code(length);
    unsigned left = count - 1;
    for (; left >= 3; left -= std::min(left, 6u)) code(16), bits.Put(std::min(left, 6u) - 3, 2);
    for (; left > 0; --left) code(length);
  }
}

// Literals and repeats of data[from, to) in codes c, then the end of the block.
inline void CodedPart(LsbBits& bits, std::string_view data, std::size_t from, std::size_t to, Matcher& matcher,
                      const DeflateCodes& c) {
  for (std::size_t at = from; at < to;) {
    Match m = matcher.At(at);
    m.length = std::min(m.length, to - at);
    if (m.length < 3) {
      PutLiteral(bits, c, static_cast<std::uint8_t>(data[at++]));
      continue;
    }
    Deflate64Repeat(bits, m.length, m.distance, c);
    for (std::size_t k = 1; k < m.length; ++k) matcher.Skip(at + k);
    at += m.length;
  }
  PutLiteral(bits, c, 256);
}

inline Bytes Deflate64(std::string_view data) {
  LsbBits bits;
  const std::size_t storedPart = data.size() / 2, fixedEnd = storedPart + (data.size() - storedPart) / 2;
  for (std::size_t at = 0; at < storedPart; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, storedPart - at);
    bits.Put(0, 1), bits.Put(0, 2), bits.Align();
    bits.Put(static_cast<std::uint32_t>(n), 16), bits.Put(static_cast<std::uint32_t>(~n & 0xFFFF), 16);
    for (std::size_t k = 0; k < n; ++k) bits.PutByte(data[at + k]);
  }
  Matcher matcher(data, 65536, 65538);
  for (std::size_t k = 0; k < storedPart; ++k) matcher.Skip(k);
  bits.Put(0, 1), bits.Put(1, 2);
  CodedPart(bits, data, storedPart, fixedEnd, matcher, MakeDeflateCodes(false));
  bits.Put(1, 1), bits.Put(2, 2);
  SendCodes(bits);
  CodedPart(bits, data, fixedEnd, data.size(), matcher, MakeDeflateCodes(true));
  return bits.Finish();
}

struct ZipEntry {
  Bytes name;  // "/" after a folder
  Bytes data;
};

struct Placed {
  std::size_t dataAt = 0, packed = 0;
};

/// A ZIP of the entries, each file coded by encode as method with flags
/// (folders stored); where each member's data is goes to placed.
template <typename Encoder>
Bytes BuildZip(const std::vector<ZipEntry>& entries, unsigned zipMethod, std::uint16_t zipFlags, Encoder encode,
               std::vector<Placed>& placed) {
  Bytes out, central;
  placed.clear();
  for (const ZipEntry& e : entries) {
    const bool folder = !e.name.empty() && e.name.back() == '/';
    const Bytes packed = folder ? Bytes() : encode(std::string_view(e.data));
    const unsigned method = folder ? 0 : zipMethod;
    const std::uint16_t flags = folder ? 0 : zipFlags;
    const unsigned version = method == 9 ? 21 : method == 0 ? 10 : 20;
    const std::uint32_t crc = formats_test::Crc32(e.data);
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto common = [&](Bytes& h) {
      Put16(h, version), Put16(h, flags), Put16(h, method), Put32(h, 0x16612CA4), Put32(h, crc);
      Put32(h, static_cast<std::uint32_t>(packed.size())), Put32(h, static_cast<std::uint32_t>(e.data.size()));
      Put16(h, static_cast<std::uint32_t>(e.name.size())), Put16(h, 0);
    };
    out += "PK\x03\x04";
    common(out);
    out += e.name;
    placed.push_back({out.size(), packed.size()});
    out += packed;
    central += "PK\x01\x02";
    Put16(central, version);
    common(central);
    Put16(central, 0), Put16(central, 0), Put16(central, 0), Put32(central, folder ? 0x10 : 0x20),
        Put32(central, offset);
    central += e.name;
  }
  const auto centralAt = static_cast<std::uint32_t>(out.size());
  out += central + "PK\x05\x06";
  Put16(out, 0), Put16(out, 0), Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size())), Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, centralAt), Put16(out, 0);
  return out;
}

}  // namespace formats_test

namespace formats_test {

// ==== LZH: LHA 2's -lh2- and -lh3- ====

// The literals and matches of data for an 8 KiB window, matches of 3-287
// bytes (the greedy matcher's).
struct LzhToken {
  std::size_t literalOrLength;  // a byte, or a length >= 3 with distance set
  std::size_t distance = 0;
};

inline std::vector<LzhToken> LzhTokens(std::string_view data, bool matches) {
  std::vector<LzhToken> out;
  Matcher matcher(data, 8192, 287);
  for (std::size_t at = 0; at < data.size();) {
    const Match m = matches ? matcher.At(at) : Match{};
    if (m.length < 3) {
      out.push_back({static_cast<std::uint8_t>(data[at]), 0});
      ++at;
      continue;
    }
    out.push_back({m.length, m.distance});
    for (std::size_t k = 1; k < m.length; ++k) matcher.Skip(at + k);
    at += m.length;
  }
  return out;
}

// Canonical codes (most significant bit first) of lengths.
inline std::vector<std::uint32_t> LzhCanonical(const std::vector<unsigned>& lengths) {
  std::vector<std::uint32_t> codes(lengths.size());
  std::uint32_t code = 0;
  for (unsigned l = 1; l <= 16; ++l) {
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == l) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

// -lh3-: blocks of up to blockSymbols codes; the symbol code gives 0-225 8
// bits and 226-285 9 bits; odd blocks send a position code of 128 7-bit
// codes, even ones use the fixed code.
inline Bytes Lh3Encode(std::string_view data, bool matches, std::size_t blockSymbols) {
  std::vector<unsigned> symbolLengths(286, 8), sentPositions(128, 7), fixedPositions;
  std::fill(symbolLengths.begin() + 226, symbolLengths.end(), 9u);
  for (auto [count, length] : {std::pair{1u, 2u}, {2u, 4u}, {3u, 5u}, {7u, 6u}, {18u, 7u}, {47u, 8u}, {50u, 9u}})
    fixedPositions.insert(fixedPositions.end(), count, length);
  const auto symbolCodes = LzhCanonical(symbolLengths), sentCodes = LzhCanonical(sentPositions),
             fixedCodes = LzhCanonical(fixedPositions);
  const std::vector<LzhToken> tokens = LzhTokens(data, matches);
  MsbBits bits;
  for (std::size_t at = 0, block = 0; at < tokens.size(); at += blockSymbols, ++block) {
    const std::size_t n = std::min(blockSymbols, tokens.size() - at);
    bits.Put(static_cast<std::uint32_t>(n), 16);
    for (unsigned l : symbolLengths) bits.Put(1, 1), bits.Put(l - 1, 4);
    const bool sent = block % 2 == 1;
    bits.Put(sent, 1);
    if (sent)
      for (unsigned l : sentPositions) bits.Put(l, 4);
    const auto& positionLengths = sent ? sentPositions : fixedPositions;
    const auto& positionCodes = sent ? sentCodes : fixedCodes;
    for (std::size_t k = at; k < at + n; ++k) {
      const LzhToken& t = tokens[k];
      if (t.distance == 0) {
        bits.Put(symbolCodes[t.literalOrLength], static_cast<int>(symbolLengths[t.literalOrLength]));
        continue;
      }
      const std::size_t symbol = t.literalOrLength + 253, coded = std::min<std::size_t>(symbol, 285);
      bits.Put(symbolCodes[coded], static_cast<int>(symbolLengths[coded]));
      if (coded == 285) bits.Put(static_cast<std::uint32_t>(symbol - 285), 8);
      const std::size_t p = (t.distance - 1) >> 6;
      bits.Put(positionCodes[p], static_cast<int>(positionLengths[p]));
      bits.Put(static_cast<std::uint32_t>((t.distance - 1) & 63), 6);
    }
  }
  return bits.Finish();
}

// -lh2-: adaptive Huffman trees for the 286 symbols and the 128 positions,
// kept ordered by count in one node array (the symbol tree in [0, 628), its
// root at 0; the position tree from 628, growing one leaf per 64 bytes
// decoded), nodes of equal count grouped into numbered blocks whose first
// node leads. A code is the path from the root: bit = the node's index & 1.
class Lh2Encoder {
 public:
  Bytes Encode(std::string_view data, bool matches = true) {
    StartSymbols();
    StartPositions();
    std::size_t count = 0;
    for (const LzhToken& t : LzhTokens(data, matches)) {
      if (t.distance == 0) {
        SendSymbol(static_cast<int>(t.literalOrLength));
        ++count;
        continue;
      }
      const std::size_t symbol = t.literalOrLength + 253;
      SendSymbol(static_cast<int>(std::min<std::size_t>(symbol, 285)));
      if (symbol >= 285) bits_.Put(static_cast<std::uint32_t>(symbol - 285), 8);
      SendPosition(static_cast<int>((t.distance - 1) >> 6), count);
      bits_.Put(static_cast<std::uint32_t>((t.distance - 1) & 63), 6);
      count += t.literalOrLength;
    }
    return bits_.Finish();
  }

 private:
  static constexpr int kChars = 314, kRootC = 0, kRootP = 628, kNodes = 884, kMost = 286;

  void StartSymbols() {
    for (int i = 0; i < kNodes; ++i) stock_[i] = i;
    int j = kMost * 2 - 2;
    for (int i = 0; i < kMost; ++i, --j) freq_[j] = 1, child_[j] = ~i, leaf_[i] = j, block_[j] = 1;
    avail_ = 2;
    edge_[1] = kMost - 1;
    for (int i = kMost * 2 - 2; j >= 0; i -= 2, --j) {
      freq_[j] = freq_[i] + freq_[i - 1];
      child_[j] = i;
      parent_[i] = parent_[i - 1] = j;
      block_[j] = freq_[j] == freq_[j + 1] ? block_[j + 1] : stock_[avail_++];
      edge_[block_[j]] = j;
    }
  }
  void StartPositions() {
    freq_[kRootP] = 1;
    child_[kRootP] = ~kChars;
    leaf_[kChars] = kRootP;
    block_[kRootP] = stock_[avail_++];
    edge_[block_[kRootP]] = kRootP;
    most_ = kRootP, totalP_ = 0, next_ = 64;
  }
  void Path(int node, int root) {
    std::vector<unsigned> up;
    for (; node != root; node = parent_[node]) up.push_back(static_cast<unsigned>(node & 1));
    for (auto b = up.rbegin(); b != up.rend(); ++b) bits_.Put(*b, 1);
  }
  void SendSymbol(int s) {
    Path(leaf_[s], kRootC);
    if (freq_[kRootC] == 0x8000) Rebuild(0, kMost * 2 - 1);
    ++freq_[kRootC];
    int q = leaf_[s];
    do q = Raise(q);
    while (q != kRootC);
  }
  void SendPosition(int p, std::size_t count) {
    while (count > next_) {
      Grow(static_cast<int>(next_ / 64));
      next_ = next_ + 64 >= 8192 ? SIZE_MAX : next_ + 64;
    }
    Path(leaf_[p + kChars], kRootP);
    UpdatePosition(p);
  }
  void UpdatePosition(int p) {
    if (totalP_ == 0x8000) {
      Rebuild(kRootP, most_ + 1);
      totalP_ = freq_[kRootP];
      freq_[kRootP] = 0xFFFF;
    }
    for (int q = leaf_[p + kChars]; q != kRootP;) q = Raise(q);
    ++totalP_;
  }
  void Grow(int p) {
    const int r = most_ + 1, q = r + 1;
    child_[r] = child_[most_];
    leaf_[~child_[r]] = r;
    child_[q] = ~(p + kChars);
    child_[most_] = q;
    freq_[r] = freq_[most_], freq_[q] = 0;
    block_[r] = block_[most_];
    if (most_ == kRootP) freq_[kRootP] = 0xFFFF, ++edge_[block_[kRootP]];
    parent_[r] = parent_[q] = most_;
    block_[q] = stock_[avail_++];
    edge_[block_[q]] = q;
    leaf_[p + kChars] = q;
    most_ = q;
    UpdatePosition(p);
  }
  void Hold(int c, int node) {
    if (c >= 0) parent_[c] = parent_[c - 1] = node;
    else leaf_[~c] = node;
  }
  int Raise(int p) {
    const int b = block_[p], q = edge_[b];
    if (q != p || b == block_[p + 1]) {
      if (q != p) {
        std::swap(child_[p], child_[q]);
        Hold(child_[p], p), Hold(child_[q], q);
        p = q;
      }
      ++edge_[b];
      if (++freq_[p] == freq_[p - 1]) block_[p] = block_[p - 1];
      else block_[p] = stock_[avail_++], edge_[block_[p]] = p;
    } else if (++freq_[p] == freq_[p - 1]) {
      stock_[--avail_] = b;
      block_[p] = block_[p - 1];
    }
    return parent_[p];
  }
  void Rebuild(int start, int end) {
    int j = start, b = 0;
    for (int i = start; i < end; ++i) {
      if (child_[i] < 0) freq_[j] = (freq_[i] + 1) / 2, child_[j] = child_[i], ++j;
      if (edge_[b = block_[i]] == i) stock_[--avail_] = b;
    }
    --j;
    for (int i = end - 1, l = end - 2; i >= start; l -= 2) {
      while (i >= l) freq_[i] = freq_[j], child_[i] = child_[j], --i, --j;
      const unsigned f = freq_[l] + freq_[l + 1];
      int k = start;
      while (f < freq_[k]) ++k;
      while (j >= k) freq_[i] = freq_[j], child_[i] = child_[j], --i, --j;
      freq_[i] = f, child_[i] = l + 1, --i;
    }
    unsigned f = 0;
    for (int i = start; i < end; ++i) {
      Hold(child_[i], i);
      if (freq_[i] == f && i > start) {
        block_[i] = b;
      } else {
        block_[i] = b = stock_[avail_++];
        edge_[b] = i;
        f = freq_[i];
      }
    }
  }

  MsbBits bits_;
  int child_[kNodes + 1] = {}, parent_[kNodes + 1] = {}, block_[kNodes + 1] = {}, edge_[kNodes + 1] = {},
                      stock_[kNodes + 1] = {}, leaf_[kChars + 128] = {};
  unsigned freq_[kNodes + 1] = {}, totalP_ = 0;
  int avail_ = 0, most_ = kRootP;
  std::size_t next_ = 64;
};

}  // namespace formats_test

namespace formats_test {
/// -lh2-: data through a fresh Lh2Encoder.
inline Bytes Lh2Encode(std::string_view data, bool matches) { return Lh2Encoder().Encode(data, matches); }
}  // namespace formats_test
