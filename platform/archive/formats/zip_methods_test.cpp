// The old ZIP methods against archives the tests make: small encoders for
// shrink (LZW, with partial clears), reduce (empty follower sets, literals
// and repeats), implode (simple complete trees, literals and repeats) and
// deflate64 (stored blocks and a fixed-code block reaching past 32 KiB),
// each archive first checked by an independent decoder: unzip for shrink,
// implode and deflate64. No Debian program decodes reduce (unzip is built
// without it; unar and 7-Zip list it as unsupported): reduce fixtures are
// checked against the encoder's input, and one hand-made stream takes the
// follower-set path the encoder does not.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_support.h"

namespace {

using formats_test::Bytes;
using formats_test::LsbBits;
using formats_test::Put16;
using formats_test::Put32;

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

Bytes Shrink(std::string_view data, int* clears = nullptr) {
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
    while (at < data.size()) {
      auto found = table.find({current, static_cast<std::uint8_t>(data[at])});
      if (found == table.end()) break;
      current = found->second, ++at;
    }
    emit(current);
    if (at == data.size()) break;
    const auto next = static_cast<std::uint8_t>(data[at]);
    // A clear as soon as the table is full. The entry made next may extend
    // a code the clear freed: its string is then unknown until that code is
    // reused, so it is never matched (its slot is taken all the same).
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

Bytes Reduce(std::string_view data, unsigned factor) {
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

constexpr std::uint16_t kImplode8K = 0x02, kImplodeLiteralTree = 0x04;

struct ImplodeTree {
  std::vector<std::uint8_t> lengths;
  std::vector<std::uint16_t> codes;  // first bit in bit length-1
};

// The tree's code of each symbol: in order of length then symbol, from the
// last, each code the one before plus 2^(16 - length).
ImplodeTree MakeTree(std::vector<std::uint8_t> lengths) {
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
ImplodeTree TreeOf(std::initializer_list<std::pair<unsigned, std::uint8_t>> runs) {
  std::vector<std::uint8_t> lengths;
  for (auto [count, length] : runs) lengths.insert(lengths.end(), count, length);
  return MakeTree(lengths);
}

void PutTree(LsbBits& bits, const ImplodeTree& t) {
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

void PutSymbol(LsbBits& bits, const ImplodeTree& t, std::size_t symbol) {
  bits.PutReversed(t.codes[symbol], t.lengths[symbol]);
}

Bytes Implode(std::string_view data, std::uint16_t flags, bool mixed) {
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

// ---- deflate64: the first half in stored blocks, the rest in one block of
// fixed codes with repeats up to 64 KiB back ----

void FixedLiteral(LsbBits& bits, unsigned symbol) {
  if (symbol < 144) bits.PutReversed(0x30 + symbol, 8);
  else if (symbol < 256) bits.PutReversed(0x190 + symbol - 144, 9);
  else if (symbol < 280) bits.PutReversed(symbol - 256, 7);
  else bits.PutReversed(0xC0 + symbol - 280, 8);
}

void Deflate64Repeat(LsbBits& bits, std::size_t length, std::size_t distance) {
  static const unsigned kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                   27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
  static const unsigned kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
  if (length >= 258) {  // code 285: 16 extra bits over base 3
    FixedLiteral(bits, 285), bits.Put(static_cast<std::uint32_t>(length - 3), 16);
  } else {
    unsigned code = 27;
    while (kBase[code] > length) --code;
    FixedLiteral(bits, 257 + code), bits.Put(static_cast<std::uint32_t>(length - kBase[code]), kExtra[code]);
  }
  unsigned code = 0, base = 1;
  for (unsigned c = 0; c < 32; ++c) {
    const unsigned extra = c < 4 ? 0 : c / 2 - 1;
    const unsigned b = c < 4 ? c + 1 : ((2u + (c & 1)) << extra) + 1;
    if (b <= distance) code = c, base = b;
  }
  bits.PutReversed(code, 5), bits.Put(static_cast<std::uint32_t>(distance - base), code < 4 ? 0 : code / 2 - 1);
}

Bytes Deflate64(std::string_view data) {
  LsbBits bits;
  const std::size_t storedPart = data.size() / 2;
  for (std::size_t at = 0; at < storedPart; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, storedPart - at);
    bits.Put(0, 1), bits.Put(0, 2), bits.Align();
    bits.Put(static_cast<std::uint32_t>(n), 16), bits.Put(static_cast<std::uint32_t>(~n & 0xFFFF), 16);
    for (std::size_t k = 0; k < n; ++k) bits.PutByte(data[at + k]);
  }
  bits.Put(1, 1), bits.Put(1, 2);
  Matcher matcher(data, 65536, 65538);
  for (std::size_t k = 0; k < storedPart; ++k) matcher.Skip(k);
  for (std::size_t at = storedPart; at < data.size();) {
    const Match m = matcher.At(at);
    if (m.length == 0) {
      FixedLiteral(bits, static_cast<std::uint8_t>(data[at++]));
      continue;
    }
    Deflate64Repeat(bits, m.length, m.distance);
    for (std::size_t k = 1; k < m.length; ++k) matcher.Skip(at + k);
    at += m.length;
  }
  FixedLiteral(bits, 256);
  return bits.Finish();
}

// ---- the methods and a ZIP around their members ----

struct ZipMethod {
  const char* label;
  unsigned method;
  std::uint16_t flags;
  std::size_t window;       // the dictionary, for the member of exactly one window
  const char* checker;      // "unzip", or none when no independent decoder reads the method
  bool mixedTrees = false;  // implode: trees of several code lengths
};

const ZipMethod kZipMethods[] = {
    {"shrink", 1, 0, 8192, "unzip"},
    {"reduce1", 2, 0, 512, nullptr},
    {"reduce2", 3, 0, 1024, nullptr},
    {"reduce3", 4, 0, 2048, nullptr},
    {"reduce4", 5, 0, 4096, nullptr},
    {"implode4K2", 6, 0, 4096, "unzip"},
    {"implode8K2", 6, kImplode8K, 8192, "unzip"},
    {"implode4K3", 6, kImplodeLiteralTree, 4096, "unzip"},
    {"implode8K3", 6, kImplode8K | kImplodeLiteralTree, 8192, "unzip"},
    {"implode4K2 mixed trees", 6, 0, 4096, "unzip", true},
    {"implode8K3 mixed trees", 6, kImplode8K | kImplodeLiteralTree, 8192, "unzip", true},
    {"deflate64", 9, 0, 65536, "unzip"},
};

Bytes Encode(const ZipMethod& m, std::string_view data) {
  switch (m.method) {
    case 1: return Shrink(data);
    case 6: return Implode(data, m.flags, m.mixedTrees);
    case 9: return Deflate64(data);
    default: return Reduce(data, m.method - 1);
  }
}

struct ZipEntry {
  Bytes name;  // "/" after a folder
  Bytes data;
};

struct Placed {
  std::size_t dataAt = 0, packed = 0;
};

// A ZIP of the entries coded with m (folders stored); where each member's
// data is in placed.
Bytes BuildZip(const std::vector<ZipEntry>& entries, const ZipMethod& m, std::vector<Placed>& placed) {
  Bytes out, central;
  placed.clear();
  for (const ZipEntry& e : entries) {
    const bool folder = !e.name.empty() && e.name.back() == '/';
    const Bytes packed = folder ? Bytes() : Encode(m, e.data);
    const unsigned method = folder ? 0 : m.method;
    const std::uint16_t flags = folder ? 0 : m.flags;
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

// Data whose last three eighths repeat the start from five eighths of size
// back: the repeats reach most of the window.
Bytes WindowData(std::size_t size) {
  Bytes out = formats_test::SampleData(size * 5 / 8, 4);
  while (out.size() < size) out += out.substr(0, size - out.size());
  return out;
}

struct Shape {
  const char* label;
  std::vector<ZipEntry> (*entries)(std::size_t window);
};

const Shape kShapes[] = {
    {"one",
     [](std::size_t) {
       return std::vector<ZipEntry>{{"A.TXT", formats_test::SampleData(3000)}};
     }},
    {"folders",
     [](std::size_t) {
       return std::vector<ZipEntry>{{"README.TXT", "read me\r\n"},
                                    {"SUB/", ""},
                                    {"SUB/B.BIN", formats_test::SampleData(5000, 2)},
                                    {"SUB/DEEP/", ""},
                                    {"SUB/DEEP/C.COM", formats_test::SampleData(700, 3)}};
     }},
    {"empty",
     [](std::size_t) {
       return std::vector<ZipEntry>{{"EMPTY.TXT", ""}, {"AFTER.TXT", "after\r\n"}};
     }},
    {"window",
     [](std::size_t window) {
       return std::vector<ZipEntry>{{"WINDOW.BIN", WindowData(window)}};
     }},
    {"big",
     [](std::size_t) {
       return std::vector<ZipEntry>{{"BIG.BIN", formats_test::SampleData((1u << 20) + 4321, 5)}};
     }},
};

// What unzip makes of every file member, in order.
bool Independent(const std::string& path, Bytes& out) {
  return formats_test::Run("unzip -tqq " + path) == 0 && formats_test::Run("unzip -p " + path, &out) == 0;
}

// Decodes one member through DecodeZipMember.
bool Decode(const std::string& path, const Placed& place, const ZipMethod& m, std::uint64_t size, Bytes& out,
            std::string& reason, std::size_t cap = std::size_t{1} << 31) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  formats_test::StringSink sink(cap);
  const bool ok =
      archive_formats::DecodeZipMember(fd, place.dataAt, place.packed, m.method, m.flags, size, sink, reason);
  ::close(fd);
  out = sink.bytes;
  return ok;
}

// ---- every method x shape, against the independent decoder ----

TEST(ZipMethods, EveryMethodMatchesAnIndependentDecoder) {
  formats_test::TempDir dir;
  for (const ZipMethod& m : kZipMethods) {
    ASSERT_TRUE(archive_formats::ZipMethodDecoded(m.method));
    const bool checked = m.checker && formats_test::HaveTool(m.checker);
    if (!checked) std::printf("%s: no independent decoder, checked against the encoder's input\n", m.label);
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(m.label) + " " + shape.label);
      const std::vector<ZipEntry> entries = shape.entries(m.window);
      std::vector<Placed> placed;
      const std::string path = dir.Write("t.zip", BuildZip(entries, m, placed));
      Bytes theirs, expected;
      for (const ZipEntry& e : entries) expected += e.data;
      if (checked) {
        ASSERT_TRUE(Independent(path, theirs)) << m.checker << " rejects the fixture";
        ASSERT_EQ(theirs, expected) << m.checker << " decodes the fixture differently";
      } else {
        theirs = expected;
      }
      Bytes ours;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].name.back() == '/') continue;
        Bytes member;
        std::string reason;
        ASSERT_TRUE(Decode(path, placed[k], m, entries[k].data.size(), member, reason))
            << entries[k].name << ": " << reason;
        ours += member;
      }
      EXPECT_EQ(ours.size(), theirs.size());
      EXPECT_EQ(formats_test::Crc32(ours), formats_test::Crc32(theirs));
    }
  }
}

// The shrink table fills and is partly cleared many times over.
TEST(ZipMethods, ShrinkThroughPartialClears) {
  if (!formats_test::HaveTool("unzip")) GTEST_SKIP() << "unzip is not installed";
  formats_test::TempDir dir;
  Bytes data;
  for (int k = 0; data.size() < 400000; ++k) data += formats_test::SampleData(700, static_cast<std::uint32_t>(k % 37));
  int clears = 0;
  Shrink(data, &clears);
  ASSERT_GT(clears, 3);
  std::vector<Placed> placed;
  const std::string path = dir.Write("clear.zip", BuildZip({{"CLEAR.BIN", data}}, kZipMethods[0], placed));
  Bytes theirs;
  Bytes ours;
  std::string reason;
  ASSERT_TRUE(Decode(path, placed[0], kZipMethods[0], data.size(), ours, reason)) << reason;
  EXPECT_EQ(ours, data);
  ASSERT_TRUE(Independent(path, theirs));
  ASSERT_EQ(theirs, data);
}

// Follower sets: byte 0's set is "AB", A's is "B", B's is "A"; the stream
// reads A B A from the sets (a 0 bit, then a 1-bit index), then C as a
// literal (a 1 bit, 8 bits), then A from byte 0's set... C has no set, so
// its next byte is 8 bits with no flag: 144 0 (an escaped 144).
TEST(ZipMethods, ReduceFollowerSets) {
  LsbBits bits;
  for (int j = 255; j >= 0; --j) {
    const Bytes set = j == 0 ? "AB" : j == 'A' ? "B" : j == 'B' ? "A" : "";
    bits.Put(static_cast<std::uint32_t>(set.size()), 6);
    for (char c : set) bits.Put(static_cast<std::uint8_t>(c), 8);
  }
  bits.Put(0, 1), bits.Put(0, 1);  // A from byte 0's set
  bits.Put(0, 1), bits.Put(0, 1);  // B from A's
  bits.Put(0, 1), bits.Put(0, 1);  // A from B's
  bits.Put(1, 1), bits.Put('C', 8);
  bits.Put(144, 8), bits.Put(0, 8);  // C's set is empty: bytes without a flag
  const Bytes packed = bits.Finish();
  formats_test::TempDir dir;
  const std::string path = dir.Write("r.bin", packed);
  for (unsigned method = 2; method <= 5; ++method) {
    Bytes out;
    std::string reason;
    const ZipMethod m{"reduce", method, 0, 0, nullptr};
    ASSERT_TRUE(Decode(path, {0, packed.size()}, m, 5, out, reason)) << reason;
    EXPECT_EQ(out, "ABAC\x90");
  }
}

// ---- bounds and faults ----

TEST(ZipMethods, StatedSizeBoundsTheOutput) {
  // Each member states 100 bytes of a 200,000-byte stream: exactly 100 come
  // out (the sink would refuse more); deflate64, whose stream has an end,
  // says it runs on.
  formats_test::TempDir dir;
  const Bytes data = formats_test::SampleData(200000);
  for (const ZipMethod& m : kZipMethods) {
    SCOPED_TRACE(m.label);
    std::vector<Placed> placed;
    const std::string path = dir.Write("b.zip", BuildZip({{"A.TXT", data}}, m, placed));
    Bytes out;
    std::string reason;
    const bool ok = Decode(path, placed[0], m, 100, out, reason, 100);
    if (m.method == 9) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(reason, "the data runs on past the stated size");
    } else {
      EXPECT_TRUE(ok) << reason;
      EXPECT_EQ(out, data.substr(0, 100));
    }
    // A stated size far above what the stream holds ends early, quickly.
    EXPECT_FALSE(Decode(path, placed[0], m, std::uint64_t{10} << 30, out, reason, 1u << 20));
    EXPECT_TRUE(reason == "the data ends early" || reason == "the output cannot be written") << reason;
  }
}

TEST(ZipMethods, FaultsGiveTheirReasons) {
  formats_test::TempDir dir;
  struct Row {
    const char* label;
    unsigned method;
    std::uint16_t flags;
    Bytes packed;
    const char* reason;
  };
  LsbBits type3;
  type3.Put(1, 1), type3.Put(3, 2);
  LsbBits badStored;
  badStored.Put(1, 1), badStored.Put(0, 2), badStored.Align(), badStored.Put(5, 16), badStored.Put(5, 16);
  LsbBits farBack;  // a repeat 100 bytes back at the start
  farBack.Put(1, 1), farBack.Put(1, 2);
  Deflate64Repeat(farBack, 10, 100);
  LsbBits badControl;
  badControl.Put('A', 9), badControl.Put(256, 9), badControl.Put(7, 9);
  LsbBits undefinedCode;
  undefinedCode.Put('A', 9), undefinedCode.Put(300, 9);
  LsbBits bigSet;
  bigSet.Put(40, 6);
  const Row rows[] = {
      {"unknown method", 7, 0, "x", "unsupported compression method 7"},
      {"encrypted", 6, 1, "x", "the member is encrypted"},
      {"deflate64 type 3", 9, 0, type3.Finish(), "the deflate64 data has a block of type 3"},
      {"deflate64 stored length", 9, 0, badStored.Finish(), "the deflate64 data has a bad stored length"},
      {"deflate64 before the start", 9, 0, farBack.Finish(), "the deflate64 data reaches back before its start"},
      {"shrink control", 1, 0, badControl.Finish(), "the shrunk data has a bad control code"},
      {"shrink undefined", 1, 0, undefinedCode.Finish(), "the shrunk data uses a code not yet defined"},
      {"reduce set", 5, 0, bigSet.Finish(), "the reduced data has a follower set above 32 bytes"},
      {"implode tree", 6, 0, Bytes("\x00\x05", 2), "an imploded tree has too few symbols"},
      {"implode over-subscribed", 6, 0, Bytes("\x03\xF0\xF0\xF0\xF0", 5), "an imploded tree is over-subscribed"},
      {"cut", 9, 0, Deflate64(formats_test::SampleData(3000)).substr(0, 1000), "the data ends early"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = dir.Write("f.bin", row.packed);
    const ZipMethod m{row.label, row.method, row.flags, 0, ""};
    Bytes out;
    std::string reason;
    EXPECT_FALSE(Decode(path, {0, row.packed.size()}, m, 3000, out, reason));
    EXPECT_EQ(reason, row.reason);
  }
}

// Flips and cuts at many points: a reason, or bytes the CRC would judge;
// never a crash, a hang or more than the stated size.
TEST(ZipMethods, DamageStaysBounded) {
  formats_test::TempDir dir;
  const Bytes data = WindowData(9000);
  for (const ZipMethod& m : kZipMethods) {
    SCOPED_TRACE(m.label);
    const Bytes packed = Encode(m, data);
    for (std::size_t at = 0; at < packed.size(); at += 29) {
      Bytes flipped = packed;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x24);
      for (const Bytes& damaged : {flipped, packed.substr(0, at)}) {
        const std::string path = dir.Write("d.bin", damaged);
        Bytes out;
        std::string reason;
        if (Decode(path, {0, damaged.size()}, m, data.size(), out, reason, data.size())) {
          EXPECT_EQ(out.size(), data.size());
        } else {
          EXPECT_NE(reason, "");
        }
      }
    }
  }
}

}  // namespace
