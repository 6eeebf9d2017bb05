// SPDX-License-Identifier: MIT
// The LZH reader against archives the tests make (formats_test_encoders.h:
// the stored methods and literal-only streams of the LZ and PMarc methods, behind
// headers of every level); each fixture is first checked by lhasa's `lha`.
// LHA 2's -lh2- and -lh3- (literals and matches), which lha does not read,
// are checked by unar for -lh2- (lha, bsdtar and 7-Zip's 7z refuse it); no
// Debian program reads -lh3- (tried: lha exits 1, bsdtar and 7-Zip's 7z t
// (26.02) name it unsupported, unar and lsar abort in free() on every stream
// given, even ten literals), so those fixtures are checked against the
// encoder's input and a few hand-made blocks take the single-code forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_encoders.h"

namespace {

using archive_formats::Archive;
using archive_formats::Member;
using formats_test::Bytes;
using formats_test::DosPath;
using formats_test::LzhEntry;
using formats_test::LzhFile;
using formats_test::LzhFiles;
using formats_test::LzhMember;
using formats_test::Put16;
using formats_test::Put32;

struct Method {
  const char* name;
  std::size_t window;  // the method's dictionary
};
const Method kMethods[] = {{"-lh0-", 4096},  {"-lh1-", 4096}, {"-lh4-", 4096}, {"-lh5-", 8192}, {"-lh6-", 32768},
                           {"-lh7-", 65536}, {"-lzs-", 2048}, {"-lz5-", 4096}, {"-lz4-", 4096}, {"-pm0-", 4096}};

struct Case {
  const char* label;
  std::vector<LzhEntry> (*entries)(std::size_t window);
};

const Case kCases[] = {
    {"one",
     [](std::size_t) {
       return std::vector<LzhEntry>{{"", "A.TXT", formats_test::SampleData(3000)}};
     }},
    {"folders",
     [](std::size_t) {
       return std::vector<LzhEntry>{{"", "README.TXT", "read me\r\n"},
                                    {"SUB", "", ""},
                                    {"SUB", "B.BIN", formats_test::SampleData(5000, 2)},
                                    {"SUB\\DEEP", "", ""},
                                    {"SUB\\DEEP", "C\x81.COM", formats_test::SampleData(700, 3)}};
     }},
    {"empty",
     [](std::size_t) {
       return std::vector<LzhEntry>{{"", "EMPTY.TXT", ""}, {"", "AFTER.TXT", "after\r\n"}};
     }},
    {"window",
     [](std::size_t window) {
       return std::vector<LzhEntry>{{"", "WINDOW.BIN", formats_test::SampleData(window, 4)}};
     }},
    {"big",
     [](std::size_t) {
       return std::vector<LzhEntry>{{"", "BIG.BIN", formats_test::SampleData((1u << 20) + 4321, 5)}};
     }},
};

std::unique_ptr<Archive> OpenOrFail(const std::string& path) {
  std::string reason;
  auto archive = archive_formats::Open(path, reason);
  EXPECT_TRUE(archive) << reason;
  return archive;
}

// ---- every method x header level x shape, against lha ----

TEST(LzhReader, EveryMethodAndLevelMatchesLha) {
  if (!formats_test::HaveTool("lha")) GTEST_SKIP() << "lha (lhasa) is not installed";
  formats_test::TempDir dir;
  for (const Method& method : kMethods) {
    for (int level = 0; level <= 3; ++level) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(method.name) + " level " + std::to_string(level) + " " + c.label);
        const std::vector<LzhEntry> entries = c.entries(method.window);
        const std::string path = dir.Write("t.lzh", LzhFile(entries, method.name, level));
        Bytes lhaOut;
        ASSERT_EQ(formats_test::Run("lha tq " + path), 0) << "lha rejects the fixture";
        ASSERT_EQ(formats_test::Run("lha pq " + path, &lhaOut), 0);
        Bytes expected;
        for (const LzhEntry* e : LzhFiles(entries, level)) expected += e->data;
        ASSERT_EQ(lhaOut, expected) << "lha decodes the fixture differently";

        auto archive = OpenOrFail(path);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->format(), archive_formats::Format::Lzh);
        std::string reason;
        EXPECT_TRUE(archive->Complete(reason)) << reason;
        const auto files = LzhFiles(entries, level);
        ASSERT_EQ(archive->Members().size(), files.size());
        Bytes ours;
        for (std::size_t k = 0; k < files.size(); ++k) {
          const Member& m = archive->Members()[k];
          EXPECT_EQ(m.name, DosPath(*files[k]));
          EXPECT_EQ(m.folder, files[k]->file.empty());
          EXPECT_EQ(m.size, files[k]->data.size());
          EXPECT_EQ(m.dosTime, formats_test::kLzhDosTime);
          EXPECT_TRUE(m.hasAttributes);
          EXPECT_EQ(m.attributes, level == 0 ? 0x20 : m.folder ? 0x10 : 0x21);
          formats_test::StringSink sink;
          ASSERT_TRUE(archive->Extract(k, 1u << 30, sink, reason)) << m.name << ": " << reason;
          ours += sink.bytes;
        }
        EXPECT_EQ(ours.size(), lhaOut.size());
        EXPECT_EQ(formats_test::Crc32(ours), formats_test::Crc32(lhaOut));
      }
    }
  }
}

// ---- -lh2- and -lh3-, decoded by the project ----

// The shapes of kCases (8 KiB window) under both methods and every level,
// and streams of literals only: unar decodes each -lh2- fixture first.
TEST(LzhReader, Lh2AndLh3ReadAsTheIndependentDecoderOrTheEncoderInput) {
  const bool haveUnar = formats_test::HaveTool("unar");
  formats_test::TempDir dir;
  struct Coded {
    const char* method;
    bool matches;
  };
  for (const Coded coded : {Coded{"-lh2-", true}, Coded{"-lh3-", true}}) {
    for (int level = 0; level <= 3; ++level) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(coded.method) + " level " + std::to_string(level) + " " + c.label);
        const std::vector<LzhEntry> entries = c.entries(8192);
        const auto files = LzhFiles(entries, level);
        const std::string path = dir.Write("t.lzh", LzhFile(entries, coded.method, level));
        Bytes expected;
        for (const LzhEntry* e : files) expected += e->data;
        if (haveUnar && std::string(coded.method) == "-lh2-") {
          Bytes unarOut;
          ASSERT_EQ(formats_test::Run("unar -q -o - " + path, &unarOut), 0);
          ASSERT_EQ(formats_test::Crc32(unarOut), formats_test::Crc32(expected))
              << "unar decodes the fixture differently";
        }
        auto archive = OpenOrFail(path);
        ASSERT_TRUE(archive);
        std::string reason;
        EXPECT_TRUE(archive->Complete(reason)) << reason;
        ASSERT_EQ(archive->Members().size(), files.size());
        Bytes ours;
        for (std::size_t k = 0; k < files.size(); ++k) {
          EXPECT_EQ(archive->Members()[k].name, DosPath(*files[k]));
          formats_test::StringSink sink;
          ASSERT_TRUE(archive->Extract(k, 1u << 30, sink, reason)) << archive->Members()[k].name << ": " << reason;
          ours += sink.bytes;
        }
        EXPECT_EQ(ours.size(), expected.size());
        EXPECT_EQ(formats_test::Crc32(ours), formats_test::Crc32(expected));
      }
    }
  }
}

// One member whose packed bytes are given (level 0, stated size and CRC of
// data).
Bytes WithPacked(const Bytes& data, const char* method, const Bytes& packed) {
  Bytes member = LzhMember({"", "A.TXT", data}, "-lh0-", 0);
  const std::size_t headerSize = static_cast<std::uint8_t>(member[0]) + 2u;
  Bytes header = member.substr(0, headerSize);
  header.replace(2, 5, method);
  Bytes size;
  Put32(size, static_cast<std::uint32_t>(packed.size()));
  header.replace(7, 4, size);
  std::uint8_t sum = 0;
  for (std::size_t k = 2; k < header.size(); ++k)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(header[k]));
  header[1] = static_cast<char>(sum);
  return header + packed + Bytes(1, '\0');
}

// Streams of literals only (no position code ever used), and -lh3- blocks
// of 65,536 codes (a count of 0).
TEST(LzhReader, Lh2AndLh3LiteralStreamsAndFullBlocks) {
  formats_test::TempDir dir;
  const Bytes data = formats_test::SampleData(70000, 8);
  struct Row {
    const char* label;
    const char* method;
    Bytes packed;
  };
  const Row rows[] = {
      {"-lh2- literals", "-lh2-", formats_test::Lh2Encode(data, false)},
      {"-lh3- literals, full blocks", "-lh3-", formats_test::Lh3Encode(data, false, 65536)},
      {"-lh3- repeats, full blocks", "-lh3-", formats_test::Lh3Encode(data, true, 65536)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = dir.Write("f.lzh", WithPacked(data, row.method, row.packed));
    if (row.method[3] == '2' && formats_test::HaveTool("unar")) {
      Bytes unarOut;
      ASSERT_EQ(formats_test::Run("unar -q -o - " + path, &unarOut), 0);
      ASSERT_EQ(unarOut, data) << "unar decodes the fixture differently";
    }
    auto archive = OpenOrFail(path);
    ASSERT_TRUE(archive);
    formats_test::StringSink sink;
    std::string reason;
    ASSERT_TRUE(archive->Extract(0, 1u << 20, sink, reason)) << reason;
    EXPECT_EQ(sink.bytes, data);
  }
}

TEST(LzhReader, Lh2AndLh3StreamsAreBounded) {
  formats_test::TempDir dir;
  const Bytes data = formats_test::SampleData(20000, 6);
  struct Row {
    const char* label;
    const char* method;
    Bytes data;  // stated size and CRC
    Bytes packed;
    const char* reason;
  };
  std::vector<Row> rows;
  for (const char* method : {"-lh2-", "-lh3-"}) {
    const Bytes packed = formats_test::LzhEncode(method, data);
    Bytes flipped = packed;
    flipped[packed.size() / 2] ^= 0x10;
    rows.push_back({"cut", method, data, packed.substr(0, packed.size() - 40), "the data ends early"});
    rows.push_back({"run on", method, data, packed + Bytes(64, '\x55'), "the data runs on past the member's size"});
    rows.push_back({"stated short", method, data.substr(0, 5000), packed, "the data runs on past the member's size"});
    rows.push_back({"flipped", method, data, flipped, nullptr});  // some reason
  }
  // -lh3- blocks: a match first; lengths that are no prefix code; a lone
  // symbol out of the alphabet; a block whose codes outlast the data.
  auto lh3Block = [](unsigned count, const std::vector<unsigned>& lengths, auto body) {
    formats_test::MsbBits bits;
    bits.Put(count, 16);
    for (unsigned l : lengths) l ? (bits.Put(1, 1), bits.Put(l - 1, 4)) : bits.Put(0, 1);
    bits.Put(0, 1);  // the fixed position code
    body(bits);
    return bits.Finish();
  };
  std::vector<unsigned> flat(286, 8);  // 0-225 in 8 bits, 226-285 in 9
  std::fill(flat.begin() + 226, flat.end(), 9u);
  const auto symbol = [](formats_test::MsbBits& b, unsigned s) { s < 226 ? b.Put(s, 8) : b.Put(452 + s - 226, 9); };
  rows.push_back({"match first", "-lh3-", "abc",
                  lh3Block(1, flat,
                           [&](formats_test::MsbBits& b) {
                             symbol(b, 256), b.Put(0, 2), b.Put(0, 6);  // length 3 from distance 1
                           }),
                  "a match reaches before the member's start"});
  std::vector<unsigned> incomplete = flat;
  incomplete[285] = 0;
  rows.push_back(
      {"incomplete code", "-lh3-", "abc", lh3Block(3, incomplete, [](auto&) {}), "a code table is not a prefix code"});
  {
    formats_test::MsbBits bits;
    bits.Put(1, 16);
    for (int k = 0; k < 3; ++k) bits.Put(1, 1), bits.Put(0, 4);
    bits.Put(300, 9);
    rows.push_back({"lone symbol 300", "-lh3-", "a", bits.Finish(), "a code table names symbol 300"});
  }
  rows.push_back({"codes left in the block", "-lh3-", "ab",
                  lh3Block(5, flat,
                           [&](formats_test::MsbBits& b) {
                             for (unsigned k = 0; k < 5; ++k) symbol(b, 'a' + k % 2);
                           }),
                  "the data runs on past the member's size"});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.label);
    auto archive = OpenOrFail(dir.Write("f.lzh", WithPacked(row.data, row.method, row.packed)));
    ASSERT_TRUE(archive);
    formats_test::StringSink sink;
    std::string reason;
    EXPECT_FALSE(archive->Extract(0, 1u << 20, sink, reason));
    if (row.reason) EXPECT_EQ(reason, row.reason);
    else EXPECT_NE(reason, "");
  }
  // The lone-symbol form and a sent single position decode: "aaaa", then a
  // match of 3 from distance 1.
  formats_test::MsbBits bits;
  bits.Put(2, 16);
  for (int k = 0; k < 3; ++k) bits.Put(1, 1), bits.Put(0, 4);
  bits.Put('a', 9);
  bits.Put(1, 1);
  for (int k = 0; k < 3; ++k) bits.Put(1, 4);
  bits.Put(0, 7);
  bits.Put(2, 16);
  for (unsigned l : flat) bits.Put(1, 1), bits.Put(l - 1, 4);
  bits.Put(0, 1);
  symbol(bits, 256), bits.Put(0, 2), bits.Put(0, 6);
  symbol(bits, 'b');
  auto archive = OpenOrFail(dir.Write("f.lzh", WithPacked("aaaaab", "-lh3-", bits.Finish())));
  ASSERT_TRUE(archive);
  formats_test::StringSink sink;
  std::string reason;
  EXPECT_TRUE(archive->Extract(0, 1u << 20, sink, reason)) << reason;
  EXPECT_EQ(sink.bytes, "aaaaab");
}

// ---- self-extractors and files that are not LZH ----

TEST(LzhReader, SelfExtractorIsFoundBehindItsStub) {
  formats_test::TempDir dir;
  const std::vector<LzhEntry> entries = {{"", "A.TXT", "hello\r\n"}, {"", "B.TXT", formats_test::SampleData(900)}};
  const Bytes archiveBytes = LzhFile(entries, "-lh5-", 1);
  const Bytes plainStub = "MZ" + Bytes(500, '\x90');
  // A stub with a method-like name and a bad header sum in it, which the
  // scan passes over (lha is not asked about this one: it stops there).
  const Bytes decoyStub = plainStub + "xx-lh5-" + Bytes(40, '\0') + Bytes(300, '\xCC');
  if (formats_test::HaveTool("lha")) {
    Bytes lhaOut;
    ASSERT_EQ(formats_test::Run("lha pq " + dir.Write("sfx.exe", plainStub + archiveBytes), &lhaOut), 0);
    ASSERT_EQ(lhaOut, entries[0].data + entries[1].data);
  }
  for (const Bytes& stub : {plainStub, decoyStub}) {
    auto archive = OpenOrFail(dir.Write("sfx.exe", stub + archiveBytes));
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->Members().size(), 2u);
    EXPECT_EQ(archive->Members()[1].name, "B.TXT");
    formats_test::StringSink sink;
    std::string reason;
    ASSERT_TRUE(archive->Extract(1, 1u << 20, sink, reason)) << reason;
    EXPECT_EQ(sink.bytes, entries[1].data);
  }
}

TEST(LzhReader, OtherFilesAreNotTaken) {
  formats_test::TempDir dir;
  const Bytes cases[] = {"", "plain text, not an archive\r\n", "MZ" + Bytes(4000, '\x90') + "-lh5- in a string",
                         Bytes(30, '\0')};
  for (const Bytes& bytes : cases) {
    std::string reason;
    EXPECT_FALSE(archive_formats::Open(dir.Write("f.bin", bytes), reason));
    EXPECT_EQ(reason, "") << "for " << bytes.size() << " bytes";
  }
}

// ---- faults: CRC, bounds, unknown methods, damage ----

TEST(LzhReader, FaultsGiveTheirReasons) {
  formats_test::TempDir dir;
  const Bytes data = formats_test::SampleData(3000);
  const Bytes good = LzhFile({{"", "A.TXT", data}}, "-lh0-", 1);
  const std::size_t dataAt = good.size() - 1 - data.size();
  struct Row {
    const char* label;
    Bytes archive;
    std::uint64_t limit;
    const char* reason;
  };
  Bytes flipped = good;
  flipped[dataAt + 1000] ^= 0x01;
  auto relabelled = [&](char digit) {
    Bytes out = good;
    out.replace(out.find("-lh0-"), 5, std::string("-lh") + digit + "-");
    out[1] = static_cast<char>(out[1] + digit - '0');  // keep the header sum
    return out;
  };
  const Bytes unknown = relabelled('8');
  const Row rows[] = {
      {"flipped data", flipped, 1u << 20, "the member's CRC does not match"},
      {"above the limit", good, 2999, "the member states 3000 bytes, above the limit of 2999"},
      {"unknown method", unknown, 1u << 20, "unsupported method -lh8-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto archive = OpenOrFail(dir.Write("f.lzh", row.archive));
    ASSERT_TRUE(archive);
    formats_test::StringSink sink;
    std::string reason;
    EXPECT_FALSE(archive->Extract(0, row.limit, sink, reason));
    EXPECT_EQ(reason, row.reason);
  }
  // Cut inside the data: listed, but neither complete nor extracted.
  auto cut = OpenOrFail(dir.Write("cut.lzh", good.substr(0, dataAt + 100)));
  ASSERT_TRUE(cut);
  std::string reason;
  EXPECT_FALSE(cut->Complete(reason));
  EXPECT_EQ(reason, "the data of \"A.TXT\" ends early");
  formats_test::StringSink sink;
  EXPECT_FALSE(cut->Extract(0, 1u << 20, sink, reason));
  EXPECT_EQ(reason, "the data ends early");
}

TEST(LzhReader, DamagedLaterHeaderKeepsTheMembersBefore) {
  formats_test::TempDir dir;
  const Bytes first = LzhMember({"", "A.TXT", "first\r\n"}, "-lh5-", 2);
  Bytes second = LzhMember({"", "B.TXT", "second\r\n"}, "-lh5-", 2);
  second[10] ^= 0x40;  // the level-2 header's CRC no longer matches
  auto archive = OpenOrFail(dir.Write("f.lzh", first + second + Bytes(1, '\0')));
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->Members().size(), 1u);
  std::string reason;
  EXPECT_FALSE(archive->Complete(reason));
  EXPECT_EQ(reason, "a damaged header at offset " + std::to_string(first.size()));
}

TEST(LzhReader, StatedSizeBoundsTheOutput) {
  // The header states 100 bytes of a longer stream (with the CRC of those
  // 100): exactly 100 come out.
  formats_test::TempDir dir;
  const Bytes data = formats_test::SampleData(50000);
  for (const char* method : {"-lh5-", "-lz5-", "-lzs-", "-lh0-"}) {
    SCOPED_TRACE(method);
    Bytes bytes = LzhMember({"", "A.TXT", data}, method, 0);
    const Bytes head = LzhMember({"", "A.TXT", data.substr(0, 100)}, method, 0);
    // Take the short member's header (stated size and CRC) over the long data.
    const std::size_t headerSize = static_cast<std::uint8_t>(bytes[0]) + 2u;
    Bytes header = head.substr(0, headerSize);
    const Bytes packed = bytes.substr(headerSize);
    header.replace(7, 4, bytes.substr(7, 4));  // the packed size of the long data
    std::uint8_t sum = 0;
    for (std::size_t k = 2; k < header.size(); ++k)
      sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(header[k]));
    header[1] = static_cast<char>(sum);
    auto archive = OpenOrFail(dir.Write("f.lzh", header + packed + Bytes(1, '\0')));
    ASSERT_TRUE(archive);
    formats_test::StringSink sink(100);
    std::string reason;
    EXPECT_TRUE(archive->Extract(0, 1u << 20, sink, reason)) << reason;
    EXPECT_EQ(sink.bytes, data.substr(0, 100));
  }
}

// Flips and cuts at many points: a reason, or the right bytes.
TEST(LzhReader, DamageNeverGivesWrongBytes) {
  formats_test::TempDir dir;
  const std::vector<LzhEntry> entries = {{"", "A.TXT", formats_test::SampleData(2000)},
                                         {"SUB", "", ""},
                                         {"SUB", "B.BIN", formats_test::SampleData(3000, 2)}};
  for (const char* method : {"-lh5-", "-lz5-", "-lzs-", "-lh7-", "-lh2-", "-lh3-"}) {
    for (int level : {0, 1, 2}) {
      SCOPED_TRACE(std::string(method) + " level " + std::to_string(level));
      const Bytes good = LzhFile(entries, method, level);
      const auto files = LzhFiles(entries, level);
      auto check = [&](const Bytes& damaged) {
        std::string reason;
        auto archive = archive_formats::Open(dir.Write("d.lzh", damaged), reason);
        if (!archive) return;
        for (std::size_t k = 0; k < archive->Members().size() && k < files.size(); ++k) {
          formats_test::StringSink sink(1u << 20);
          if (archive->Extract(k, 1u << 20, sink, reason)) {
            EXPECT_EQ(sink.bytes, files[k]->data) << "member " << k;
          } else {
            EXPECT_NE(reason, "");
          }
        }
      };
      for (std::size_t at = 0; at < good.size(); at += 37) {
        Bytes damaged = good;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        check(damaged);
        check(good.substr(0, at));
      }
    }
  }
}

}  // namespace
