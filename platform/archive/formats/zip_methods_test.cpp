// SPDX-License-Identifier: MIT
// The old ZIP methods against archives the tests make with the encoders of
// formats_test_encoders.h: shrink (LZW, with partial clears), reduce (empty
// follower sets, literals and repeats), implode (complete trees, literals
// and repeats) and deflate64 (stored blocks, a block of fixed codes and one
// whose codes are sent, repeats reaching past 32 KiB). Each archive is first
// checked by an independent decoder: unzip for shrink, implode and
// deflate64. No Debian program decodes reduce (tried on each of methods
// 2-5: unzip is built without it; unar, lsar -t, 7-Zip's 7z t (26.02) and
// bsdtar name it unsupported): reduce fixtures are checked against the
// encoder's input, and one hand-made stream takes the follower-set path the
// encoder does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_encoders.h"

namespace {

using formats_test::Bytes;
using formats_test::Deflate64;
using formats_test::Deflate64Repeat;
using formats_test::kImplode8K;
using formats_test::kImplodeLiteralTree;
using formats_test::LsbBits;
using formats_test::Placed;
using formats_test::Put16;
using formats_test::Put32;
using formats_test::Shrink;
using formats_test::ZipEntry;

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
    case 1: return formats_test::Shrink(data);
    case 6: return formats_test::Implode(data, m.flags, m.mixedTrees);
    case 9: return formats_test::Deflate64(data);
    default: return formats_test::Reduce(data, m.method - 1);
  }
}

Bytes BuildZip(const std::vector<ZipEntry>& entries, const ZipMethod& m, std::vector<Placed>& placed) {
  return formats_test::BuildZip(
      entries, m.method, m.flags, [&](std::string_view data) { return Encode(m, data); }, placed);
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

// The shrink table fills and is partly cleared many times over: checked by
// unzip first. Then the same data with a clear after any code, so entries
// extend freed codes (read when those codes are reused): our decoder only,
// unzip reads some such streams differently.
TEST(ZipMethods, ShrinkThroughPartialClears) {
  formats_test::TempDir dir;
  Bytes data;
  for (int k = 0; data.size() < 400000; ++k) data += formats_test::SampleData(700, static_cast<std::uint32_t>(k % 37));
  for (bool anyCode : {false, true}) {
    SCOPED_TRACE(anyCode ? "clear after any code" : "clear after a byte");
    int clears = 0;
    Bytes packed = formats_test::Shrink(data, &clears, anyCode);
    ASSERT_GT(clears, 3);
    std::vector<Placed> placed;
    const std::string path =
        dir.Write("clear.zip", formats_test::BuildZip(
                                   {{"CLEAR.BIN", data}}, 1, 0, [&](std::string_view) { return packed; }, placed));
    if (!anyCode && formats_test::HaveTool("unzip")) {
      Bytes theirs;
      ASSERT_TRUE(Independent(path, theirs));
      ASSERT_EQ(theirs, data);
    }
    Bytes ours;
    std::string reason;
    ASSERT_TRUE(Decode(path, placed[0], kZipMethods[0], data.size(), ours, reason)) << reason;
    EXPECT_EQ(ours, data);
  }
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
  // Each member states 100 bytes of a 200,000-byte stream: no more than
  // 100 come out (the sink would refuse more), and the stream runs on (the
  // end of deflate64's final block is missing there; the other methods
  // leave most of their packed bytes unread).
  formats_test::TempDir dir;
  const Bytes data = formats_test::SampleData(200000);
  for (const ZipMethod& m : kZipMethods) {
    SCOPED_TRACE(m.label);
    std::vector<Placed> placed;
    const std::string path = dir.Write("b.zip", BuildZip({{"A.TXT", data}}, m, placed));
    Bytes out;
    std::string reason;
    EXPECT_FALSE(Decode(path, placed[0], m, 100, out, reason, 100));
    EXPECT_EQ(reason, "the data runs on past the stated size");
    EXPECT_EQ(out, data.substr(0, out.size()));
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
  // The file ends inside the packed data the member states.
  for (const ZipMethod& m : kZipMethods) {
    SCOPED_TRACE(std::string(m.label) + " in a cut file");
    const Bytes packed = Encode(m, formats_test::SampleData(3000));
    const std::string path = dir.Write("cut.bin", packed.substr(0, packed.size() / 2));
    Bytes out;
    std::string reason;
    EXPECT_FALSE(Decode(path, {0, packed.size()}, m, 3000, out, reason));
    EXPECT_EQ(reason, "the data ends early");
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
