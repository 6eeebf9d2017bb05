// SPDX-License-Identifier: MIT
// The ARJ reader against Debian's `arj` program: archives it makes with
// every method are listed and decoded to the bytes `arj e` extracts from
// them; multi-volume sets are refused, garbled members are encrypted ones,
// self-extractors are found behind their programs, and damaged or lying
// archives fail with a reason instead of giving wrong bytes. A few streams
// the program never writes are built here bit by bit (and checked with
// `arj t` where they are valid).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/arj_decode.h"
#include "platform/archive/formats/formats_test_support.h"

namespace {

using formats_test::Contents;

using archive_formats::Archive;
using archive_formats::Member;

constexpr std::uint64_t Limit = 64ull << 20;

bool HaveArj() { return std::system("command -v arj >/dev/null 2>&1") == 0; }

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/arjtest.XXXXXX");
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    if (!path_.empty()) Shell("rm -rf '" + path_ + "'");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

class StringSink final : public archive_formats::Sink {
 public:
  bool Write(const std::uint8_t* data, std::size_t count) override {
    bytes.append(reinterpret_cast<const char*>(data), count);
    return true;
  }
  std::string bytes;
};

std::unique_ptr<Archive> OpenPath(const std::string& path, std::string& reason) {
  return archive_formats::Open(path, reason);
}

// What a member decodes to: its bytes, or the reason it failed.
struct Decoded {
  bool ok = false;
  std::string bytes, reason;
};

Decoded Extract(Archive& archive, std::size_t k, std::uint64_t limit = Limit) {
  StringSink sink;
  Decoded d;
  d.ok = archive.Extract(k, limit, sink, d.reason);
  d.bytes = std::move(sink.bytes);
  return d;
}

std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- archives made by the arj program, every method ----

struct Layout {
  const char* label;
  std::map<std::string, std::string> files;  // relative path -> contents (unique file names)
};

std::vector<Layout> Layouts() {
  return {
      {"one member", {{"README.TXT", Contents(5000, 1)}}},
      {"many members in folders",
       {{"A.TXT", Contents(3000, 2)},
        {"UTIL/B.COM", Contents(9000, 3)},
        {"UTIL/DEEP/C.EXE", Contents(40000, 4)},
        {"UTIL/DEEP/EMPTY.DAT", ""},
        {"DOCS/D.DOC", Contents(700, 5)}}},
      {"an empty member", {{"EMPTY.TXT", ""}}},
      {"exactly one window", {{"WINDOW.BIN", Contents(26624, 6)}}},
      {"over one MiB", {{"LARGE.BIN", Contents((1u << 20) + 123457, 7)}}},
  };
}

void MakeTree(const TempDir& dir, const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files) {
    std::string relative = root;
    relative.append("/").append(path);
    const std::string host = dir / relative;
    ASSERT_EQ(Shell("mkdir -p \"$(dirname '" + host + "')\""), 0);
    WriteFile(host, bytes);
  }
}

class ArjMethods : public ::testing::TestWithParam<int> {};

TEST_P(ArjMethods, MembersDecodeToWhatArjExtracts) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  const int method = GetParam();
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.label);
    TempDir dir;
    MakeTree(dir, "in", layout.files);
    const std::string archivePath = dir / "TEST.ARJ";
    ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -r -a1 -m" + std::to_string(method) + " '" + archivePath +
                    "' '*'"),
              0);
    ASSERT_EQ(Shell("mkdir '" + (dir / "out") + "' && cd '" + (dir / "out") + "' && arj e -y '" + archivePath + "'"),
              0);

    std::string reason;
    auto archive = OpenPath(archivePath, reason);
    ASSERT_NE(archive, nullptr) << reason;
    EXPECT_TRUE(archive->Complete(reason)) << reason;
    std::map<std::string, std::string> seen;
    for (std::size_t k = 0; k < archive->Members().size(); ++k) {
      const Member& m = archive->Members()[k];
      SCOPED_TRACE(m.name);
      const Decoded d = Extract(*archive, k);
      ASSERT_TRUE(d.ok) << d.reason;
      if (m.folder) {
        EXPECT_TRUE(d.bytes.empty());
        continue;
      }
      const std::string reference = ReadFile(dir / ("out/" + FileName(m.name)));
      EXPECT_EQ(d.bytes.size(), m.size);
      EXPECT_EQ(d.bytes.size(), reference.size());
      EXPECT_EQ(archive_formats::arj::Crc32(0, d.bytes.data(), d.bytes.size()),
                archive_formats::arj::Crc32(0, reference.data(), reference.size()));
      EXPECT_TRUE(d.bytes == reference);
      // The program falls back to storing what does not shrink; what is
      // long and compressible is kept in the method asked for.
      if (m.size > 4000) {
        EXPECT_EQ(m.method, "method " + std::to_string(method));
      }
      seen[m.name] = d.bytes;
    }
    EXPECT_EQ(seen, layout.files);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, ArjMethods, ::testing::Values(0, 1, 2, 3, 4),
                         [](const auto& param) { return "Method" + std::to_string(param.param); });

// The encoder's tuning switches (maximum compression, the Huffman buffer's
// size) change block sizes and match choices, not the format.
TEST(ArjTuning, EncoderSwitchesDecodeToTheOriginal) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  const std::string contents = Contents(1500000, 51);
  for (const char* switches : {"-m1 -jm", "-m1 -jm1", "-m1 -jh65535", "-m2 -jh2048", "-m3 -jm", "-m4 -jm"}) {
    SCOPED_TRACE(switches);
    TempDir dir;
    MakeTree(dir, "in", {{"TUNED.BIN", contents}});
    const std::string path = dir / "T.ARJ";
    ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y " + switches + " '" + path + "' TUNED.BIN"), 0);
    std::string reason;
    auto archive = OpenPath(path, reason);
    ASSERT_NE(archive, nullptr) << reason;
    ASSERT_EQ(archive->Members().size(), 1u);
    const Decoded d = Extract(*archive, 0);
    EXPECT_TRUE(d.ok) << d.reason;
    EXPECT_TRUE(d.bytes == contents);
  }
}

// A sink that takes `allowed` writes and refuses the next; it may name its
// own reason through the caller's string.
class RefusingSink final : public archive_formats::Sink {
 public:
  RefusingSink(int allowed, std::string* reason, const char* own) : allowed_(allowed), reason_(reason), own_(own) {}
  bool Write(const std::uint8_t*, std::size_t) override {
    ++writes;
    if (writes <= allowed_) return true;
    if (own_ != nullptr) *reason_ = own_;
    return false;
  }
  int writes = 0;

 private:
  int allowed_;
  std::string* reason_;
  const char* own_;
};

TEST(ArjExtract, ARefusingSinkStopsTheDecoding) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  TempDir dir;
  MakeTree(dir, "in", {{"BIG.BIN", Contents(3u << 20, 61)}});
  for (int method : {0, 1, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    const std::string path = dir / ("R" + std::to_string(method) + ".ARJ");
    ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -m" + std::to_string(method) + " '" + path + "' BIG.BIN"),
              0);
    std::string reason;
    auto archive = OpenPath(path, reason);
    ASSERT_NE(archive, nullptr) << reason;
    for (const char* own : {static_cast<const char*>(nullptr), "the disk is full"}) {
      RefusingSink sink(2, &reason, own);
      EXPECT_FALSE(archive->Extract(0, Limit, sink, reason));
      EXPECT_EQ(reason, own ? own : "the output cannot be written");
      EXPECT_EQ(sink.writes, 3);  // nothing is written after the refusal
    }
  }
}

// ---- listing ----

TEST(ArjListing, FoldersTimesAndCommentsAsStored) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  // The program and the reader both see the times in UTC.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* label;
    const char* switches;
    bool dosHost;  // DOS attributes and times stored as DOS keeps them
  };
  const Case cases[] = {
      {"a Unix host", "", false},
      {"owners in extended headers", "-2o", false},
      {"the DOS-compatible form", "-2d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    MakeTree(dir, "in", {{"SUB/INNER/X.TXT", Contents(2000, 9)}, {"TOP.TXT", "top\r\n"}});
    ASSERT_EQ(Shell("touch -d '1994-05-06 07:08:10' '" + (dir / "in/TOP.TXT") + "'"), 0);
    WriteFile(dir / "archive.cmt", "The archive's comment\n");
    WriteFile(dir / "member.cmt", "A member's comment\n");
    const std::string path = dir / "L.ARJ";
    ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -r -a1 " + c.switches + " '" + path + "' '*'"), 0);
    ASSERT_EQ(Shell("arj c -y '" + path + "' -z'" + (dir / "archive.cmt") + "'"), 0);
    ASSERT_EQ(Shell("arj c -y '" + path + "' TOP.TXT -jz'" + (dir / "member.cmt") + "'"), 0);

    std::string reason;
    auto archive = OpenPath(path, reason);
    ASSERT_NE(archive, nullptr) << reason;
    EXPECT_TRUE(archive->Complete(reason)) << reason;
    std::map<std::string, const Member*> byName;
    for (const Member& m : archive->Members()) byName[m.name] = &m;
    ASSERT_TRUE(byName.count("SUB/INNER/X.TXT"));
    ASSERT_TRUE(byName.count("TOP.TXT"));
    ASSERT_TRUE(byName.count("SUB"));
    ASSERT_TRUE(byName.count("SUB/INNER"));
    EXPECT_TRUE(byName["SUB/INNER"]->folder);
    EXPECT_FALSE(byName["TOP.TXT"]->folder);
    EXPECT_EQ(byName["SUB/INNER/X.TXT"]->size, 2000u);
    // 1994-05-06 07:08:10 as DOS stores it.
    const std::uint32_t date = (1994 - 1980) << 9 | 5 << 5 | 6, time = 7 << 11 | 8 << 5 | 10 / 2;
    EXPECT_EQ(byName["TOP.TXT"]->dosTime, date << 16 | time);
    EXPECT_EQ(byName["TOP.TXT"]->hasAttributes, c.dosHost);
    if (c.dosHost) {
      EXPECT_EQ(byName["TOP.TXT"]->attributes, 0x20);  // archive
      EXPECT_EQ(byName["SUB"]->attributes & 0x10, 0x10);
    }
    for (std::size_t k = 0; k < archive->Members().size(); ++k) {
      const Decoded d = Extract(*archive, k);
      EXPECT_TRUE(d.ok) << archive->Members()[k].name << ": " << d.reason;
      if (archive->Members()[k].name == "TOP.TXT") {
        EXPECT_EQ(d.bytes, "top\r\n");
      }
    }
  }
}

// ---- archives the reader refuses or fails ----

TEST(ArjRefusals, MultiVolumeSetsAndGarbledMembers) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  TempDir dir;
  // Noise does not shrink, so 160 KB makes four volumes of 50,000 bytes.
  std::string noise;
  std::uint32_t x = 12345;
  for (int k = 0; k < 160000; ++k) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  MakeTree(dir, "in", {{"NOISE.BIN", noise}, {"PLAIN.TXT", Contents(6000, 11)}});
  ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -v50K '" + (dir / "MULTI.ARJ") + "' NOISE.BIN"), 0);
  for (const char* volume : {"MULTI.ARJ", "MULTI.A01", "MULTI.A02", "MULTI.A03"}) {
    SCOPED_TRACE(volume);
    ASSERT_TRUE(::access((dir / volume).c_str(), R_OK) == 0);
    std::string reason;
    EXPECT_EQ(OpenPath(dir / volume, reason), nullptr);
    EXPECT_NE(reason.find("multi-volume"), std::string::npos) << reason;
  }

  ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -gstew '" + (dir / "G.ARJ") + "' PLAIN.TXT"), 0);
  std::string reason;
  auto archive = OpenPath(dir / "G.ARJ", reason);
  ASSERT_NE(archive, nullptr) << reason;
  ASSERT_EQ(archive->Members().size(), 1u);
  const Decoded d = Extract(*archive, 0);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.reason, "the member is encrypted");
}

// ---- self-extractors ----

TEST(ArjSelfExtractor, FoundBehindTheProgram) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  TempDir dir;
  const std::map<std::string, std::string> files = {{"A.COM", Contents(12000, 21)}, {"B/C.TXT", Contents(800, 22)}};
  MakeTree(dir, "in", files);
  const std::string plain = dir / "P.ARJ";
  ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -r '" + plain + "' '*'"), 0);
  ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -r -je '" + (dir / "SFX") + "' '*'"), 0);
  // A DOS program's stub: "MZ", a header naming no archive, and bytes that
  // look like a header's start (60h EAh and a size) but fail its CRC.
  std::string stub = "MZ" + Contents(6000, 23);
  for (std::size_t at = 100; at + 4 < stub.size(); at += 997) stub.replace(at, 4, std::string("\x60\xEA\x28\x00", 4));
  WriteFile(dir / "STUB.EXE", stub + ReadFile(plain));
  const std::string sfx = ::access((dir / "SFX").c_str(), R_OK) == 0 ? dir / "SFX" : dir / "SFX.EXE";

  for (const std::string& path : {dir / "STUB.EXE", sfx}) {
    SCOPED_TRACE(path);
    std::string reason;
    auto archive = OpenPath(path, reason);
    ASSERT_NE(archive, nullptr) << reason;
    std::map<std::string, std::string> seen;
    for (std::size_t k = 0; k < archive->Members().size(); ++k) {
      const Decoded d = Extract(*archive, k);
      ASSERT_TRUE(d.ok) << d.reason;
      if (!archive->Members()[k].folder) seen[archive->Members()[k].name] = d.bytes;
    }
    EXPECT_EQ(seen, files);
  }
  // A program with no archive behind it is not an archive.
  WriteFile(dir / "NOARJ.EXE", stub);
  std::string reason = "x";
  EXPECT_EQ(OpenPath(dir / "NOARJ.EXE", reason), nullptr);
  EXPECT_EQ(reason, "");
}

// ---- damage ----

// Opens a damaged copy and checks every member gives its right bytes or a
// reason; wrong bytes or a reasonless failure are faults.
void ExpectRightBytesOrReason(const std::string& path, const std::map<std::string, std::string>& originals) {
  std::string reason;
  auto archive = OpenPath(path, reason);
  if (!archive) return;  // refused at once (the reason may be empty when the signature is gone)
  for (std::size_t k = 0; k < archive->Members().size(); ++k) {
    const Member& m = archive->Members()[k];
    const Decoded d = Extract(*archive, k, 1u << 20);
    if (!d.ok) {
      EXPECT_FALSE(d.reason.empty()) << m.name;
      continue;
    }
    if (m.folder) continue;
    const auto original = originals.find(m.name);
    if (original == originals.end()) continue;  // a flipped name lists a member we cannot match
    EXPECT_TRUE(d.bytes == original->second) << m.name << " decoded to wrong bytes";
  }
}

TEST(ArjDamage, FlipsAndCutsGiveTheRightBytesOrAReason) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  const std::map<std::string, std::string> files = {
      {"ONE.TXT", Contents(3000, 31)}, {"TWO.BIN", Contents(20000, 32)}, {"THREE.TXT", Contents(500, 33)}};
  for (int method : {0, 1, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    TempDir dir;
    MakeTree(dir, "in", files);
    const std::string path = dir / "D.ARJ";
    ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y -m" + std::to_string(method) + " '" + path + "' '*'"), 0);
    const std::string bytes = ReadFile(path);
    const std::string damaged = dir / "X.ARJ";
    for (std::size_t at = 0; at < bytes.size(); at += 1 + at / 40) {
      for (const int flip : {0x01, 0x80, 0xFF}) {
        std::string copy = bytes;
        copy[at] = static_cast<char>(copy[at] ^ flip);
        WriteFile(damaged, copy);
        SCOPED_TRACE("flip at " + std::to_string(at));
        ExpectRightBytesOrReason(damaged, files);
      }
    }
    for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 30) {
      WriteFile(damaged, bytes.substr(0, cut));
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ExpectRightBytesOrReason(damaged, files);
    }
  }
}

TEST(ArjDamage, ADamagedLaterHeaderKeepsTheMembersBeforeIt) {
  if (!HaveArj()) GTEST_SKIP() << "Debian's arj program is not installed";
  TempDir dir;
  MakeTree(dir, "in", {{"FIRST.TXT", Contents(3000, 41)}, {"SECOND.TXT", Contents(3000, 42)}});
  const std::string path = dir / "H.ARJ";
  ASSERT_EQ(Shell("cd '" + (dir / "in") + "' && arj a -y '" + path + "' FIRST.TXT SECOND.TXT"), 0);
  const std::string bytes = ReadFile(path);
  const auto second = bytes.find("SECOND.TXT");
  ASSERT_NE(second, std::string::npos);
  struct Case {
    const char* label;
    std::string bytes;
  };
  std::string flipped = bytes;
  flipped[second] = 'X';  // the header's CRC no longer matches
  for (const Case& c : {Case{"a header failing its CRC", flipped}, Case{"cut inside a header", bytes.substr(0, second)},
                        Case{"no end header", bytes.substr(0, bytes.size() - 4)}}) {
    SCOPED_TRACE(c.label);
    WriteFile(dir / "X.ARJ", c.bytes);
    std::string reason;
    auto archive = OpenPath(dir / "X.ARJ", reason);
    ASSERT_NE(archive, nullptr) << reason;
    ASSERT_GE(archive->Members().size(), 1u);
    EXPECT_EQ(archive->Members()[0].name, "FIRST.TXT");
    EXPECT_TRUE(Extract(*archive, 0).ok);
    EXPECT_FALSE(archive->Complete(reason));
    EXPECT_FALSE(reason.empty());
  }
}

// ---- archives built here: headers around streams of our own ----

std::string Le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

std::string Crc32(const std::string& bytes) { return Le32(archive_formats::arj::Crc32(0, bytes.data(), bytes.size())); }

std::string Header(const std::string& basic) {
  return "\x60\xEA" + Le16(static_cast<unsigned>(basic.size())) + basic + Crc32(basic) + Le16(0);
}

// A basic header: 30 bytes of fixed part (DOS host), the name, no comment.
std::string Basic(std::uint8_t type, std::uint8_t method, std::uint32_t packed, std::uint32_t original,
                  std::uint32_t crc, const std::string& name, unsigned attributes = 0x20) {
  std::string b;
  b += static_cast<char>(30);
  b += "\x0b\x01";
  b += '\0';  // MS-DOS
  b += '\0';  // flags
  b += static_cast<char>(method);
  b += static_cast<char>(type);
  b += '\0';
  b += Le32(0x1CA63A40);  // 1994-05-06 07:18:00
  b += Le32(packed) + Le32(original) + Le32(crc);
  b += Le16(0) + Le16(attributes) + Le16(0);
  return b + name + '\0' + '\0';
}

struct BuiltMember {
  std::uint8_t method;
  std::string packed;
  std::uint32_t original;
  std::uint32_t crc;
  std::string name = "";  // "" = M<n>.BIN
  std::uint8_t type = 0;
  unsigned attributes = 0x20;
};

std::string BuildArchive(const std::vector<BuiltMember>& members) {
  std::string out = Header(Basic(2, 0, 0, 0, 0, "BUILT.ARJ"));
  int n = 0;
  for (const BuiltMember& m : members) {
    const std::string name = m.name.empty() ? "M" + std::to_string(n) + ".BIN" : m.name;
    ++n;
    out += Header(
        Basic(m.type, m.method, static_cast<std::uint32_t>(m.packed.size()), m.original, m.crc, name, m.attributes));
    out += m.packed;
  }
  return out + "\x60\xEA" + Le16(0);
}

// Method 4 streams bit by bit, most significant bit first.
class Bits {
 public:
  void Put(unsigned value, unsigned width) {
    for (unsigned k = width; k-- > 0;) {
      acc_ = static_cast<std::uint8_t>(acc_ << 1 | (value >> k & 1));
      if (++fill_ == 8) Flush();
    }
  }
  void Literal(std::uint8_t byte) { Put(0, 1), Put(byte, 8); }
  // A match of length 3 to 4 and distance 1 to 512: one length bit, one
  // distance prefix bit.
  void Match(unsigned length, unsigned distance) {
    Put(0b10, 2), Put(length - 3, 1);
    Put(0, 1), Put(distance - 1, 9);
  }
  std::string Finish() {
    while (fill_ != 0) Put(0, 1);
    return out_;
  }

 private:
  void Flush() {
    out_ += static_cast<char>(acc_);
    acc_ = 0;
    fill_ = 0;
  }
  std::string out_;
  std::uint8_t acc_ = 0;
  unsigned fill_ = 0;
};

std::uint32_t CrcOf(const std::string& s) { return archive_formats::arj::Crc32(0, s.data(), s.size()); }

TEST(ArjBuilt, LyingStreamsFailWithTheirReason) {
  TempDir dir;
  // "abcabcabcX": three literals, a match of 3 at distance 3, one of 3 at 3, a literal.
  Bits good;
  for (char c : std::string("abc")) good.Literal(static_cast<std::uint8_t>(c));
  good.Match(3, 3), good.Match(3, 3), good.Literal('X');
  const std::string goodStream = good.Finish();
  const std::string text = "abcabcabcX";

  Bits before;
  before.Literal('a'), before.Match(3, 2);
  Bits overlong;
  overlong.Literal('a'), overlong.Match(4, 1);

  struct Case {
    const char* label;
    BuiltMember member;
    const char* reason;  // nullptr: decodes to text
  };
  const Case cases[] = {
      {"a good stream", {4, goodStream, 10, CrcOf(text)}, nullptr},
      {"a wrong CRC", {4, goodStream, 10, CrcOf(text) ^ 1}, "the member's CRC does not match"},
      {"a match before the start", {4, before.Finish(), 4, 0}, "a match reaches before the member's start"},
      {"a match past the stated size", {4, overlong.Finish(), 4, 0}, "the data runs on past the member's size"},
      {"a size above what the stream holds", {4, goodStream, 40, 0}, "the data ends early"},
      {"bytes left over",
       {4, goodStream + std::string(64, '\x55'), 10, CrcOf(text)},
       "the data runs on past the member's size"},
      {"an unknown method", {7, goodStream, 10, CrcOf(text)}, "unsupported method 7"},
      {"stored with sizes apart", {0, text, 9, CrcOf(text)}, "the stored member's sizes differ"},
      // Zeros make one-symbol tables whose literal takes no bits: a stream
      // that would run on without end stops at the stated size.
      {"an endless stream claiming 100 bytes", {1, std::string(8, '\0'), 100, 0}, "the member's CRC does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "B.ARJ";
    WriteFile(path, BuildArchive({c.member}));
    std::string reason;
    auto archive = OpenPath(path, reason);
    ASSERT_NE(archive, nullptr) << reason;
    ASSERT_EQ(archive->Members().size(), 1u);
    const Decoded d = Extract(*archive, 0);
    if (c.reason == nullptr) {
      EXPECT_TRUE(d.ok) << d.reason;
      EXPECT_EQ(d.bytes, text);
      // Our reading of the method agrees with the program's.
      if (HaveArj()) {
        EXPECT_EQ(Shell("arj t '" + path + "'"), 0);
      }
    } else {
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.reason, c.reason);
    }
    EXPECT_LE(d.bytes.size(), c.member.original);
  }
}

TEST(ArjBuilt, DosNamesTimesAndAttributesAsStored) {
  TempDir dir;
  const std::string path = dir / "DOS.ARJ";
  WriteFile(path, BuildArchive({{0, "", 0, 0, "BACKUP 1", 4, 0x08},  // a volume label: no member
                                {0, "", 0, 0, "UTIL", 3, 0x10},
                                {0, "scan", 4, CrcOf("scan"), "UTIL\\SCAN.COM", 0, 0x21},
                                {0, "\x80\x81", 2, CrcOf("\x80\x81"), "\x80T\x81.TXT", 1, 0x22}}));
  std::string reason;
  auto archive = OpenPath(path, reason);
  ASSERT_NE(archive, nullptr) << reason;
  EXPECT_TRUE(archive->Complete(reason)) << reason;
  const auto& members = archive->Members();
  ASSERT_EQ(members.size(), 3u);
  struct Expected {
    const char* name;
    bool folder;
    std::uint8_t attributes;
  };
  const Expected expected[] = {{"UTIL", true, 0x10}, {"UTIL\\SCAN.COM", false, 0x21}, {"\x80T\x81.TXT", false, 0x22}};
  for (std::size_t k = 0; k < members.size(); ++k) {
    SCOPED_TRACE(expected[k].name);
    EXPECT_EQ(members[k].name, expected[k].name);
    EXPECT_FALSE(members[k].utf8);
    EXPECT_EQ(members[k].folder, expected[k].folder);
    EXPECT_TRUE(members[k].hasAttributes);
    EXPECT_EQ(members[k].attributes, expected[k].attributes);
    EXPECT_EQ(members[k].dosTime, 0x1CA63A40u);
    EXPECT_TRUE(Extract(*archive, k).ok);
  }
  EXPECT_EQ(Extract(*archive, 1).bytes, "scan");
}

TEST(ArjBuilt, StatedSizesAboveTheLimitAreRefusedBeforeDecoding) {
  TempDir dir;
  const std::string path = dir / "BIG.ARJ";
  // Claims 4 GiB - 1 over a few bytes of a stream.
  WriteFile(path, BuildArchive({{1, std::string(32, '\x11'), 0xFFFFFFFFu, 0}, {0, "abc", 3, CrcOf("abc")}}));
  std::string reason;
  auto archive = OpenPath(path, reason);
  ASSERT_NE(archive, nullptr) << reason;
  ASSERT_EQ(archive->Members().size(), 2u);
  EXPECT_EQ(archive->Members()[0].size, 0xFFFFFFFFu);
  const Decoded big = Extract(*archive, 0, 1u << 20);
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.reason, "the member states 4294967295 bytes, more than the limit of 1048576");
  EXPECT_TRUE(big.bytes.empty());
  const Decoded small = Extract(*archive, 1, 3);
  EXPECT_TRUE(small.ok) << small.reason;
  EXPECT_EQ(small.bytes, "abc");
}

TEST(ArjBuilt, HeadersThatDoNotHold) {
  TempDir dir;
  const std::string good = BuildArchive({{0, "abc", 3, CrcOf("abc")}});
  std::string badMainCrc = good;
  badMainCrc[10] ^= 1;
  std::string hugeHeader = good;
  hugeHeader.replace(2, 2, Le16(2601));
  std::string badMember = good;
  const auto name = badMember.find("M0.BIN");
  badMember[name] = 'N';
  std::string dataPastEnd = good.substr(0, good.size() - 6);  // cuts "bc" and the end header
  struct Case {
    const char* label;
    std::string bytes;
    bool opens;
    const char* reason;  // of Open, or of Complete when it opens ("" = complete)
  };
  const Case cases[] = {
      {"no members", BuildArchive({}), true, ""},
      {"not an archive", "plain text, no signature", false, ""},
      {"a main header failing its CRC", badMainCrc, false,
       "the archive's main header is damaged: a damaged header at offset 0"},
      {"a header above 2600 bytes", hugeHeader, false,
       "the archive's main header is damaged: a header of 2601 bytes at offset 0"},
      {"a member header failing its CRC", badMember, true, "a damaged header at offset 51"},
      {"data running past the end", dataPastEnd, true, "the data of M0.BIN runs past the end of the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "H.ARJ";
    WriteFile(path, c.bytes);
    std::string reason;
    auto archive = OpenPath(path, reason);
    ASSERT_EQ(archive != nullptr, c.opens) << reason;
    if (archive) {
      EXPECT_TRUE(archive->Members().empty());
      EXPECT_EQ(archive->Complete(reason), *c.reason == '\0');
    }
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
