// The LZH reader against archives the tests make: small encoders for the
// stored methods and literal-only streams of the LZ methods, behind headers
// of every level; each fixture is first checked by lhasa's `lha`.
#include <algorithm>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_support.h"

namespace {

using archive_formats::Archive;
using archive_formats::Member;
using formats_test::Bytes;
using formats_test::Put16;
using formats_test::Put32;

// ---- test encoders ----

// -lh5-/-lh6-/-lh7-: every block codes all 256 byte values in 8 bits (the
// code-length code has one length, "8", in zero bits; the position code one
// unused symbol), so each byte's code is the byte.
Bytes LhLiterals(std::string_view data, int positionBits) {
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
Bytes LzsLiterals(std::string_view data) {
  formats_test::MsbBits bits;
  for (char c : data) bits.Put(1, 1), bits.Put(static_cast<std::uint8_t>(c), 8);
  return bits.Finish();
}

// -lz5-: a flag byte before every eight items; all bits set: literals.
Bytes Lz5Literals(std::string_view data) {
  Bytes out;
  for (std::size_t at = 0; at < data.size(); at += 8) out += '\xFF', out += data.substr(at, 8);
  return out;
}

struct Method {
  const char* name;
  std::size_t window;  // the method's dictionary
};
const Method kMethods[] = {{"-lh0-", 4096}, {"-lh5-", 8192}, {"-lh6-", 32768}, {"-lh7-", 65536},
                           {"-lzs-", 2048}, {"-lz5-", 4096}, {"-lz4-", 4096},  {"-pm0-", 4096}};

Bytes Encode(std::string_view method, std::string_view data) {
  if (method == "-lh5-") return LhLiterals(data, 4);
  if (method == "-lh6-" || method == "-lh7-") return LhLiterals(data, 5);
  if (method == "-lzs-") return LzsLiterals(data);
  if (method == "-lz5-") return Lz5Literals(data);
  return Bytes(data);
}

// One entry of a test archive: a file, or a folder (name without data).
struct Entry {
  Bytes folder;  // "SUB\\DEEP", "" at the top
  Bytes file;    // "" for a folder entry
  Bytes data;
};

Bytes DosPath(const Entry& e) { return e.folder.empty() ? e.file : e.folder + (e.file.empty() ? "" : "\\" + e.file); }

// An extended header of a level 1-3 header: type, data, then the size of
// the next one (the first one's size ends the fixed part).
struct Extension {
  std::uint8_t type;
  Bytes data;
};

Bytes Extensions(const std::vector<Extension>& list, int width) {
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

std::uint32_t FirstSize(const std::vector<Extension>& list, int width) {
  return list.empty() ? 0 : static_cast<std::uint32_t>(list[0].data.size() + 1 + static_cast<std::size_t>(width));
}

constexpr std::uint32_t kDosTime = 0x16612CA4;  // 1 March 1991, 05:37:08
constexpr std::uint32_t kUnixTime = 667805828;  // the same, UTC

// One member with a header of the given level.
Bytes MemberBytes(const Entry& e, std::string_view method, int level) {
  const bool folder = e.file.empty();
  const Bytes packed = folder ? Bytes() : Encode(method, e.data);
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
    Put32(h, static_cast<std::uint32_t>(packed.size())), Put32(h, size), Put32(h, kDosTime);
    h += '\x20', h += '\x00', h += static_cast<char>(name.size()), h += name;
    Put16(h, crc);
    std::uint8_t sum = 0;
    for (char c : h) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return Bytes(1, static_cast<char>(h.size())) + static_cast<char>(sum) + h + packed;
  }
  if (level == 1) {
    const Bytes exts = Extensions(ext, 2);
    Bytes h = methodName;
    Put32(h, static_cast<std::uint32_t>(packed.size() + exts.size())), Put32(h, size), Put32(h, kDosTime);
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
  Put32(base, static_cast<std::uint32_t>(packed.size())), Put32(base, size), Put32(base, kUnixTime);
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

Bytes LzhFile(const std::vector<Entry>& entries, std::string_view method, int level) {
  Bytes out;
  for (const Entry& e : entries)
    if (level > 0 || !e.file.empty()) out += MemberBytes(e, method, level);
  return out + Bytes(1, '\0');
}

// The files of entries, in order (what the archive's data is).
std::vector<const Entry*> Files(const std::vector<Entry>& entries, int level) {
  std::vector<const Entry*> out;
  for (const Entry& e : entries)
    if (!e.file.empty() || level > 0) out.push_back(&e);
  return out;
}

struct Case {
  const char* label;
  std::vector<Entry> (*entries)(std::size_t window);
};

const Case kCases[] = {
    {"one",
     [](std::size_t) {
       return std::vector<Entry>{{"", "A.TXT", formats_test::SampleData(3000)}};
     }},
    {"folders",
     [](std::size_t) {
       return std::vector<Entry>{{"", "README.TXT", "read me\r\n"},
                                 {"SUB", "", ""},
                                 {"SUB", "B.BIN", formats_test::SampleData(5000, 2)},
                                 {"SUB\\DEEP", "", ""},
                                 {"SUB\\DEEP", "C\x81.COM", formats_test::SampleData(700, 3)}};
     }},
    {"empty",
     [](std::size_t) {
       return std::vector<Entry>{{"", "EMPTY.TXT", ""}, {"", "AFTER.TXT", "after\r\n"}};
     }},
    {"window",
     [](std::size_t window) {
       return std::vector<Entry>{{"", "WINDOW.BIN", formats_test::SampleData(window, 4)}};
     }},
    {"big",
     [](std::size_t) {
       return std::vector<Entry>{{"", "BIG.BIN", formats_test::SampleData((1u << 20) + 4321, 5)}};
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
        const std::vector<Entry> entries = c.entries(method.window);
        const std::string path = dir.Write("t.lzh", LzhFile(entries, method.name, level));
        Bytes lhaOut;
        ASSERT_EQ(formats_test::Run("lha tq " + path), 0) << "lha rejects the fixture";
        ASSERT_EQ(formats_test::Run("lha pq " + path, &lhaOut), 0);
        Bytes expected;
        for (const Entry* e : Files(entries, level)) expected += e->data;
        ASSERT_EQ(lhaOut, expected) << "lha decodes the fixture differently";

        auto archive = OpenOrFail(path);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->format(), archive_formats::Format::Lzh);
        std::string reason;
        EXPECT_TRUE(archive->Complete(reason)) << reason;
        const auto files = Files(entries, level);
        ASSERT_EQ(archive->Members().size(), files.size());
        Bytes ours;
        for (std::size_t k = 0; k < files.size(); ++k) {
          const Member& m = archive->Members()[k];
          EXPECT_EQ(m.name, DosPath(*files[k]));
          EXPECT_EQ(m.folder, files[k]->file.empty());
          EXPECT_EQ(m.size, files[k]->data.size());
          EXPECT_EQ(m.dosTime, kDosTime);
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

// ---- self-extractors and files that are not LZH ----

TEST(LzhReader, SelfExtractorIsFoundBehindItsStub) {
  formats_test::TempDir dir;
  const std::vector<Entry> entries = {{"", "A.TXT", "hello\r\n"}, {"", "B.TXT", formats_test::SampleData(900)}};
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
  Bytes unknown = good;
  unknown.replace(unknown.find("-lh0-"), 5, "-lh8-");
  unknown[1] = static_cast<char>(unknown[1] + '8' - '0');  // keep the header sum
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
  const Bytes first = MemberBytes({"", "A.TXT", "first\r\n"}, "-lh5-", 2);
  Bytes second = MemberBytes({"", "B.TXT", "second\r\n"}, "-lh5-", 2);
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
    Bytes bytes = MemberBytes({"", "A.TXT", data}, method, 0);
    const Bytes head = MemberBytes({"", "A.TXT", data.substr(0, 100)}, method, 0);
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
  const std::vector<Entry> entries = {{"", "A.TXT", formats_test::SampleData(2000)},
                                      {"SUB", "", ""},
                                      {"SUB", "B.BIN", formats_test::SampleData(3000, 2)}};
  for (const char* method : {"-lh5-", "-lz5-", "-lzs-", "-lh7-"}) {
    for (int level : {0, 1, 2}) {
      SCOPED_TRACE(std::string(method) + " level " + std::to_string(level));
      const Bytes good = LzhFile(entries, method, level);
      const auto files = Files(entries, level);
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
