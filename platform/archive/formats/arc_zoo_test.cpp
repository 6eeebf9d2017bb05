// SPDX-License-Identifier: MIT
// The ARC/PAK and ZOO readers against independent programs: archives made
// by Debian's arc (its own choice of method, or squashed), and archives made
// by the encoders of arc_zoo_test_support.h after nomarch or unar has read
// each back; then damage, bounds and self-extractors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "platform/archive/formats/arc_zoo_test_support.h"

namespace {

using archive_formats::Archive;
using archive_formats::Format;
using archive_formats::Member;
using namespace arczoo_test;
namespace fs = std::filesystem;

// Each test builds an archive in a temporary directory, either by running arc or with the support
// encoders, and opens it with archive_formats::Open or OpenAs. Where an outside decoder takes
// part, its output is first compared with the original bytes, so a bad fixture fails apart from a
// bad reader. Members are then extracted by index into a StringSink and compared by bytes, or by
// size and CRC. The later tests patch header fields at fixed offsets and expect an exact reason
// string, or cut and flip bytes widely and accept a refusal or correct output.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// GoogleTest builds a new fixture object for each test, so dir_ is never shared and the file names
// used in one test cannot clash with those of another.
class ArcZooTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/arczoo-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test writes through an
    // empty dir_.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // flushed and closed before the path goes to a reader or an outside program. A second call with
  // the same name replaces the earlier contents; the loops below rely on this when they reuse
  // names such as "case" and "damaged".
  std::string Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }
  // A file that cannot be opened gives empty bytes rather than an error, so a caller that needs
  // the file must check the size itself.
  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// Opens path, expecting a complete archive of format.
  static std::unique_ptr<Archive> OpenWhole(const std::string& path, Format format) {
    std::string reason;
    auto archive = archive_formats::Open(path, reason);
    // The ASSERT macros work only in functions that return void, so this one records the failure
    // and returns null. Callers have to assert on the pointer before they use it.
    EXPECT_NE(archive, nullptr) << path << ": " << reason;
    if (archive == nullptr) return nullptr;
    EXPECT_EQ(archive->format(), format);
    // Opening may succeed on an archive whose listing stopped early, so completeness is asked for
    // separately, and reason then says where it stopped.
    EXPECT_TRUE(archive->Complete(reason)) << reason;
    return archive;
  }

  // Returns the index of the first member with exactly this name, or the member count when there
  // is none. ExtractNamed turns that count into the reason "not listed".
  static std::size_t Find(const Archive& archive, const std::string& name) {
    const auto& members = archive.Members();
    for (std::size_t k = 0; k < members.size(); ++k)
      if (members[k].name == name) return k;
    return members.size();
  }

  /// Member name's bytes through the reader (false with the reason).
  static bool ExtractNamed(Archive& archive, const std::string& name, Bytes& bytes, std::string& reason) {
    const std::size_t k = Find(archive, name);
    if (k == archive.Members().size()) {
      reason = "not listed";
      return false;
    }
    StringSink sink;
    const bool ok = archive.Extract(k, kNoLimit, sink, reason);
    // The bytes are handed over even when extraction failed, so the caller has to look at the
    // result before it trusts them.
    bytes = sink.bytes;
    return ok;
  }

  fs::path dir_;
};

// --- archives made by arc ----------------------------------------------------

struct ArcProgramCase {
  const char* label;
  const char* command;  // "a" lets arc choose, "aq" squashes
  // Must return at least as many bytes as it is asked for, since the test writes exactly that many
  // from the result's buffer to disk.
  std::function<Bytes(std::size_t)> contents;
  const char* method;  // the method the reader lists
};

// Every method arc writes, in every shape: one member, several (also moved
// into a folder here), an empty one, one of exactly 64 KiB (the readers'
// block), and one above 1 MiB.
TEST_F(ArcZooTest, ArchivesOfTheArcProgramReadAsNomarchReadsThem) {
  // Both programs are needed for the main comparison. unar is asked for later and its absence
  // skips just the folder part, so the rest still runs without it.
  if (!HaveProgram("arc") || !HaveProgram("nomarch")) GTEST_SKIP() << "arc or nomarch is not installed";
  const std::vector<ArcProgramCase> cases = {
      {"stored", "a", [](std::size_t n) { return RandomOf(n); }, "method 2 (stored)"},
      {"packed", "a", [](std::size_t n) { return PackableOf(n); }, "method 3 (packed)"},
      {"squeezed", "a", [](std::size_t n) { return FewValuesOf(n); }, "method 4 (squeezed)"},
      {"crunched", "a", [](std::size_t n) { return TextOf(n); }, "method 8 (crunched)"},
      {"squashed", "aq", [](std::size_t n) { return TextOf(n, 9); }, "method 9 (squashed)"},
  };
  const std::vector<std::pair<std::string, std::size_t>> shapes = {
      {"ONE.DAT", 3000}, {"SECOND.DAT", 700}, {"WINDOW.DAT", 65536}, {"LARGE.DAT", 1536 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case has its own folder, because the member files and T.ARC carry the same names in
    // each of them.
    const fs::path folder = dir_ / c.label;
    fs::create_directory(folder);
    std::string names;
    std::map<std::string, Bytes> originals;
    for (const auto& [name, size] : shapes) {
      originals[name] = c.contents(size);
      std::ofstream(folder / name, std::ios::binary).write(originals[name].data(), static_cast<std::streamsize>(size));
      names += " " + name;
    }
    // Opening the stream is enough to create a file of zero bytes, and it is closed before arc
    // runs.
    std::ofstream empty(folder / "EMPTY.DAT");
    empty.close();
    originals["EMPTY.DAT"] = "";
    names += " EMPTY.DAT";
    const std::string archivePath = (folder / "T.ARC").string();
    int status = 0;
    // The command changes into the folder first so that the members can be given as bare names.
    // Output is thrown away, and the exit status alone tells whether arc succeeded.
    RunCommand("cd " + Quote(folder.string()) + " && arc " + c.command + " T.ARC" + names + " >/dev/null 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    auto archive = OpenWhole(archivePath, Format::Arc);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Members().size(), originals.size());
    for (const auto& [name, original] : originals) {
      SCOPED_TRACE(name);
      const Member& member = archive->Members()[Find(*archive, name)];
      EXPECT_EQ(member.size, original.size());
      // Holds for ONE.DAT, WINDOW.DAT and LARGE.DAT. The 700-byte and empty members are left out,
      // so the method listed for such small inputs is not pinned down here.
      if (original.size() >= 3000) {
        EXPECT_EQ(member.method, c.method);
      }
      // The members carry the times of files written moments ago, so the test can ask for no exact
      // value, just that a time was read.
      EXPECT_NE(member.dosTime, 0u);
      const Bytes reference = RunCommand("nomarch -pU " + Quote(archivePath) + " " + name + " 2>/dev/null");
      // Compared before the reader is tried: a mismatch here means the archive or the outside
      // program is at fault, and nothing is then concluded about the reader.
      ASSERT_EQ(reference, original) << "nomarch reads the fixture differently";
      Bytes bytes;
      std::string reason;
      ASSERT_TRUE(ExtractNamed(*archive, name, bytes, reason)) << reason;
      // Comparing size and CRC keeps a failure message to a few numbers, where comparing the
      // strings could print 1.5 MiB of data.
      EXPECT_EQ(bytes.size(), reference.size());
      EXPECT_EQ(Crc32(bytes), Crc32(reference));
    }
    // The same records in a folder (arc writes none), checked by unar.
    if (!HaveProgram("unar")) continue;
    const Bytes made = Read(archivePath);
    Bytes records;
    // Walks the records of arc's file. Each has a 29-byte header with the method at offset 1, the
    // name at 2 and the packed size at 15, then the packed data. A member stored in 3000 bytes
    // therefore moves the position on by 3029. The walk ends at a zero method byte, the end mark,
    // or when fewer than 29 bytes are left.
    for (std::size_t at = 0; at + 29 <= made.size() && made[at + 1] != 0;) {
      std::uint32_t packed = 0;
      // The size is little-endian, so it is built from the last byte down: B8 0B 00 00 becomes
      // 0x0BB8, which is 3000. Without the cast to unsigned char, a byte of 0x80 or more could be
      // sign-extended and spoil the upper bits.
      for (int k = 3; k >= 0; --k) packed = packed << 8 | static_cast<unsigned char>(made[at + 15 + k]);
      const std::size_t length = 29 + packed;
      // Six characters are enough to tell these two names from WINDOW.DAT, LARGE.DAT and
      // EMPTY.DAT. The whole record is copied, header included, so arc's own compressed data ends
      // up inside the folder unchanged.
      if (made.compare(at + 2, 6, "ONE.DA") == 0 || made.compare(at + 2, 6, "SECOND") == 0)
        records += made.substr(at, length);
      at += length;
    }
    // (unar takes a file for ARC by its first header, which must be a file's.)
    const std::string inFolder = Write(std::string(c.label) + "-folder.arc",
                                       ArcMember(2, "TOP.DAT", "top") + ArcFolder("SUB", records) + kArcEnd);
    auto folderArchive = OpenWhole(inFolder, Format::Arc);
    ASSERT_NE(folderArchive, nullptr);
    for (const char* name : {"ONE.DAT", "SECOND.DAT"}) {
      SCOPED_TRACE(std::string("SUB/") + name);
      // unar refuses some of arc's squeezed members (those nomarch and this
      // reader take by their stated size) wherever they are.
      if (RunCommand("unar -q -o - " + Quote(archivePath) + " " + name + " 2>/dev/null") != originals[name]) continue;
      const Bytes reference = RunCommand("unar -q -o - " + Quote(inFolder) + " SUB/" + name + " 2>/dev/null");
      ASSERT_EQ(reference, originals[name]) << "unar reads the fixture differently";
      Bytes bytes;
      std::string reason;
      // The reader joins folder and member names with a backslash in ARC archives, while unar is
      // asked with a slash, so the same member has two spellings here.
      ASSERT_TRUE(ExtractNamed(*folderArchive, std::string("SUB\\") + name, bytes, reason)) << reason;
      EXPECT_EQ(bytes.size(), reference.size());
      EXPECT_EQ(Crc32(bytes), Crc32(reference));
    }
  }
}

// --- archives made here --------------------------------------------------------

struct EncodedCase {
  const char* label;
  unsigned method;
  // The result may be longer than n, as in the case that joins RunsOf(n) and TextOf(n / 2).
  // Expected sizes are therefore taken from the returned bytes and not from n.
  std::function<Bytes(std::size_t)> contents;
};

/// Members of every shape in method, with a folder of two members and a
/// folder inside it (and the same without the folders, for arc, which reads
/// none); name -> bytes of each.
struct ArcShapes {
  Bytes archive;
  Bytes flat;
  // Keyed by the names the reader lists, with backslashes. The two SUB members are present here
  // although flat does not contain them.
  std::map<std::string, Bytes> originals;
};
// Generates each member's contents once and encodes from that copy, so the bytes compared later
// are the very ones that went into the archive. The four top-level records are shared by both
// archives, and what differs is the folder tree placed before the end mark.
ArcShapes ArcOfEveryShape(const EncodedCase& c) {
  std::map<std::string, Bytes> originals = {{"ONE.DAT", c.contents(5000)},     {"EMPTY.DAT", ""},
                                            {"WINDOW.DAT", c.contents(65536)}, {"LARGE.DAT", c.contents(1100 * 1024)},
                                            {"SUB\\A.DAT", c.contents(900)},   {"SUB\\DEEP\\B.DAT", c.contents(1500)}};
  Bytes flat;
  for (const char* name : {"ONE.DAT", "EMPTY.DAT", "WINDOW.DAT", "LARGE.DAT"})
    flat += ArcMember(c.method, name, originals[name]);
  // The folder DEEP is itself a record among those of SUB, after A.DAT, so the reader has to enter
  // a second level before it has finished the first.
  const Bytes folders =
      ArcFolder("SUB", ArcMember(c.method, "A.DAT", originals["SUB\\A.DAT"]) +
                           ArcFolder("DEEP", ArcMember(c.method, "B.DAT", originals["SUB\\DEEP\\B.DAT"])));
  return {flat + folders + kArcEnd, flat + kArcEnd, originals};
}

// The methods arc no longer writes (the first stored, the hashed crunches),
// checked by nomarch or arc (and unar for the folders) before they are read
// here.
TEST_F(ArcZooTest, MethodsEncodedHereReadAsTheIndependentDecodersReadThem) {
  if (!HaveProgram("nomarch") || !HaveProgram("unar") || !HaveProgram("arc"))
    GTEST_SKIP() << "nomarch, unar or arc is not installed";
  const std::vector<EncodedCase> cases = {
      {"old stored", 1, [](std::size_t n) { return RandomOf(n); }},
      {"packed", 3, [](std::size_t n) { return RunsOf(n); }},
      {"crunched 5", 5, [](std::size_t n) { return TextOf(n); }},
      {"crunched 6", 6, [](std::size_t n) { return RunsOf(n) + TextOf(n / 2); }},
      {"crunched 7", 7, [](std::size_t n) { return TextOf(n / 2) + RunsOf(n - n / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [bytes, flat, originals] = ArcOfEveryShape(c);
    const std::string path = Write(std::to_string(c.method) + ".ARC", bytes);
    const std::string flatPath = Write(std::to_string(c.method) + "F.ARC", flat);
    // nomarch checks the members outside folders (it reads no folders), unar
    // those inside.
    // nomarch has no method 7: arc itself reads it (its p command ends each
    // member with a form feed).
    for (const char* name : {"ONE.DAT", "EMPTY.DAT", "WINDOW.DAT", "LARGE.DAT"}) {
      Bytes reference;
      if (c.method == 7) {
        reference = RunCommand("arc p " + Quote(flatPath) + " " + name + " 2>/dev/null");
        // Removes the single form feed that arc adds, so any that belonged to the data would
        // remain. The check for empty output comes first because back() on an empty string is
        // undefined.
        if (!reference.empty() && reference.back() == '\f') reference.pop_back();
      } else {
        reference = RunCommand("nomarch -pU " + Quote(path) + " " + name + " 2>/dev/null");
      }
      ASSERT_EQ(reference, originals[name]) << name << ": the independent decoder reads the fixture differently";
    }
    for (const char* name : {"SUB/A.DAT", "SUB/DEEP/B.DAT"}) {
      // unar takes the path with slashes, whereas originals is keyed with backslashes, so the name
      // is converted before the lookup.
      std::string stored = name;
      std::replace(stored.begin(), stored.end(), '/', '\\');
      ASSERT_EQ(RunCommand("unar -q -o - " + Quote(path) + " " + name + " 2>/dev/null"), originals[stored])
          << name << ": unar reads the fixture differently";
    }
    auto archive = OpenWhole(path, Format::Arc);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, original] : originals) {
      SCOPED_TRACE(name);
      Bytes out;
      std::string reason;
      ASSERT_TRUE(ExtractNamed(*archive, name, out, reason)) << reason;
      EXPECT_EQ(out.size(), original.size());
      EXPECT_EQ(Crc32(out), Crc32(original));
    }
    // The folders are listed as folders, in archive order.
    std::vector<std::string> names;
    // The trailing backslash is added here to make a folder visible in the comparison: SUB listed
    // as a plain member would show up as "SUB" and fail to match "SUB\".
    for (const Member& m : archive->Members()) names.push_back(m.name + (m.folder ? "\\" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"ONE.DAT", "EMPTY.DAT", "WINDOW.DAT", "LARGE.DAT", "SUB\\", "SUB\\A.DAT",
                                               "SUB\\DEEP\\", "SUB\\DEEP\\B.DAT"}));
  }
}

// PAK's crushed and distilled, encoded here and checked by unar (the one
// Debian program that reads them) before they are read here.
TEST_F(ArcZooTest, PakMethodsReadAsUnarReadsThem) {
  if (!HaveProgram("unar")) GTEST_SKIP() << "unar is not installed";
  const std::vector<EncodedCase> cases = {
      {"crushed text", 10, [](std::size_t n) { return TextOf(n); }},
      {"crushed runs and random bytes", 10, [](std::size_t n) { return RunsOf(n / 2) + RandomOf(n - n / 2); }},
      {"distilled text", 11, [](std::size_t n) { return TextOf(n); }},
      {"distilled runs and random bytes", 11, [](std::size_t n) { return RunsOf(n / 2) + RandomOf(n - n / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [bytes, flat, originals] = ArcOfEveryShape(c);
    // Cases with the same method write to the same file name, so the second crushed case replaces
    // the first 10.PAK. The earlier archive object is already gone by then, since it lives for one
    // pass of the loop.
    const std::string path = Write(std::to_string(c.method) + ".PAK", bytes);
    // PAK files have no format value of their own in this test: they are expected to be reported
    // as ARC.
    auto archive = OpenWhole(path, Format::Arc);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, original] : originals) {
      SCOPED_TRACE(name);
      std::string asked = name;
      std::replace(asked.begin(), asked.end(), '\\', '/');
      const Bytes reference = RunCommand("unar -q -o - " + Quote(path) + " " + Quote(asked) + " 2>/dev/null");
      ASSERT_EQ(reference, original) << "unar reads the fixture differently";
      Bytes out;
      std::string reason;
      ASSERT_TRUE(ExtractNamed(*archive, name, out, reason)) << reason;
      EXPECT_EQ(out.size(), reference.size());
      EXPECT_EQ(Crc32(out), Crc32(reference));
      // The listed method is checked for members that have data; for EMPTY.DAT the test asks no
      // more than that it extracts to nothing.
      if (!original.empty()) {
        EXPECT_EQ(archive->Members()[Find(*archive, name)].method,
                  c.method == 10 ? "method 10 (crushed)" : "method 11 (distilled)");
      }
    }
  }
}

/// A ZOO archive of every shape in method: name -> bytes.
std::pair<Bytes, std::map<std::string, Bytes>> ZooOfEveryShape(const EncodedCase& c) {
  // ZOO names are listed with slashes, the same form unar takes, so no conversion is needed as it
  // is for ARC. The 8192 bytes of window.dat match the 8 KiB window of -lh5-.
  std::map<std::string, Bytes> originals = {
      {"one.dat", c.contents(5000)},    {"empty.dat", ""},
      {"window.dat", c.contents(8192)}, {"large.dat", c.contents(1100 * 1024)},
      {"sub/a.dat", c.contents(900)},   {"sub/deep/Long name.text", c.contents(20000)}};
  // The fifth value marks gone.dat as deleted. It is left out of originals, so seven entries are
  // written and six are expected in the listing. Its place in the middle also makes the reader
  // step over it to reach window.dat.
  std::vector<ZooMember> members = {
      {"one.dat", "", c.method, originals["one.dat"]},
      {"empty.dat", "", c.method, ""},
      {"gone.dat", "", c.method, c.contents(100), true},
      {"window.dat", "", c.method, originals["window.dat"]},
      {"large.dat", "", c.method, originals["large.dat"]},
      {"a.dat", "sub", c.method, originals["sub/a.dat"]},
      {"Long name.text", "sub/deep", c.method, originals["sub/deep/Long name.text"]},
  };
  return {ZooArchive(members), originals};
}

// ZOO in its three methods, checked by unar before they are read here.
TEST_F(ArcZooTest, ZooArchivesReadAsUnarReadsThem) {
  if (!HaveProgram("unar") || !HaveProgram("lsar")) GTEST_SKIP() << "unar is not installed";
  const std::vector<EncodedCase> cases = {
      {"stored", 0, [](std::size_t n) { return RandomOf(n); }},
      {"LZW", 1, [](std::size_t n) { return TextOf(n); }},
      {"LZW of random bytes", 1, [](std::size_t n) { return RandomOf(n); }},
      {"-lh5-", 2, [](std::size_t n) { return TextOf(n); }},
      {"-lh5- of runs", 2, [](std::size_t n) { return RunsOf(n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [bytes, originals] = ZooOfEveryShape(c);
    const std::string path = Write("t.zoo", bytes);
    auto archive = OpenWhole(path, Format::Zoo);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Members().size(), originals.size()) << "the deleted member is not listed";
    for (const auto& [name, original] : originals) {
      SCOPED_TRACE(name);
      const Bytes reference = RunCommand("unar -q -o - " + Quote(path) + " " + Quote(name) + " 2>/dev/null");
      ASSERT_EQ(reference, original) << "unar reads the fixture differently";
      Bytes out;
      std::string reason;
      ASSERT_TRUE(ExtractNamed(*archive, name, out, reason)) << reason;
      EXPECT_EQ(out.size(), reference.size());
      EXPECT_EQ(Crc32(out), Crc32(reference));
      // The stamp has the date in its upper 16 bits and the time in its lower 16, so the date is
      // widened to 32 unsigned bits before it is shifted.
      EXPECT_EQ(archive->Members()[Find(*archive, name)].dosTime,
                static_cast<std::uint32_t>(kDosDate) << 16 | kDosTime);
    }
  }
}

// The first ZOO's entries: short names, no variable part.
TEST_F(ArcZooTest, ZooOfTheFirstEntryTypeReads) {
  if (!HaveProgram("unar")) GTEST_SKIP() << "unar is not installed";
  const Bytes text = TextOf(7000), runs = RunsOf(3000);
  // The 0 leaves the entry offsets counted from the start of the archive, and true asks for the
  // older kind of entry.
  const std::string path =
      Write("old.zoo", ZooArchive({{"text.txt", "", 1, text}, {"runs.dat", "", 0, runs}}, 0, true));
  auto archive = OpenWhole(path, Format::Zoo);
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, original] : std::map<std::string, Bytes>{{"text.txt", text}, {"runs.dat", runs}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(RunCommand("unar -q -o - " + Quote(path) + " " + name + " 2>/dev/null"), original)
        << "unar reads the fixture differently";
    Bytes out;
    std::string reason;
    ASSERT_TRUE(ExtractNamed(*archive, name, out, reason)) << reason;
    EXPECT_EQ(out, original);
  }
}

// The -lh5- decoder on a stream of literals only (no distance code used).
TEST_F(ArcZooTest, Lh5OfLiteralsOnlyReads) {
  const Bytes original = TextOf(30000);
  Bytes packed = Lh5Encode(original, true);
  // The stream is already encoded, so it goes in as method 0 to keep ZooArchive from compressing
  // it again. This also makes the entry's packed size right from the start, and it needs no patch
  // below.
  std::vector<ZooMember> members = {{"lit.txt", "", 0, packed}};
  Bytes zoo = ZooArchive(members);
  // Relabel the stored member as -lh5- with the original's size and CRC.
  const std::size_t entry = 42;
  zoo[entry + 5] = 2;
  Bytes fields;
  Put16(fields, Crc16(original));
  Put32(fields, static_cast<std::uint32_t>(original.size()));
  // Six bytes are replaced together, two of CRC and four of size, since the two fields are
  // adjacent. Both described the packed stream until now, and the reader needs them to describe
  // the decoded text.
  zoo.replace(entry + 18, 6, fields);
  const std::string path = Write("lit.zoo", zoo);
  // unar is a bonus check here; without it the test still runs and compares against the original
  // text.
  if (HaveProgram("unar")) {
    ASSERT_EQ(RunCommand("unar -q -o - " + Quote(path) + " lit.txt 2>/dev/null"), original);
  }
  auto archive = OpenWhole(path, Format::Zoo);
  ASSERT_NE(archive, nullptr);
  Bytes out;
  std::string reason;
  ASSERT_TRUE(ExtractNamed(*archive, "lit.txt", out, reason)) << reason;
  EXPECT_EQ(out, original);
}

// --- refusals and bounds ---------------------------------------------------------

TEST_F(ArcZooTest, RefusalsNameTheirReason) {
  const Bytes data = TextOf(4000);
  // limit is passed to Extract as the largest output allowed, and reason is the exact text
  // expected back, so rewording a message in the reader means changing it here too.
  struct Case {
    const char* label;
    Bytes archive;
    std::uint64_t limit;
    const char* reason;
  };
  // A crunched member that claims 100 bytes and decodes to more; one that
  // claims 4 GiB; PAK's methods damaged; a bad CRC; data cut short.
  const Bytes bomb = HashedLzwEncode(Bytes(1 << 20, 'x'), false);
  const Bytes crushBomb = ArcRecord(10, "BOMB.DAT", CrushEncode(TextOf(1 << 20)), TextOf(100));
  const Bytes crushed = CrushEncode(RunLengthEncode(data)), distilled = DistillEncode(data);
  Bytes tooManyNodes = distilled;
  // The node count is a 16-bit little-endian number at the start of the data, and this sets its
  // upper byte. With the lower byte 0x74 the count becomes 0x374, or 884.
  tooManyNodes[1] = '\x03';  // 0x374 nodes
  // ArcRecord takes data that is already packed and fills in size and CRC from its last argument.
  // The header thus says 100 bytes while the stream decodes to 1,048,576, and the first 100 of
  // those are correct, so running on is the one thing wrong.
  Bytes bombRecord = ArcRecord(5, "BOMB.DAT", bomb, Bytes(100, 'x'));
  Bytes huge = ArcRecord(2, "HUGE.DAT", data, data);
  // The original size fills the last four bytes of the 29-byte header, offsets 25 to 28. The
  // packed size at 15 stays true, so the archive still lists normally and the refusal comes from
  // Extract.
  huge.replace(25, 4, "\xff\xff\xff\xff");
  Bytes badCrc = ArcRecord(2, "BAD.DAT", data, data);
  // Flips one bit of the stored CRC at offset 23. The data itself stays intact, so extraction gets
  // to the final comparison before it fails.
  badCrc[23] = static_cast<char>(badCrc[23] ^ 1);
  // The stated size counts four more bytes than are stored. The packed size is right, so the end
  // mark is found where it belongs and the shortage shows up during extraction.
  Bytes shortData = ArcRecord(2, "SHORT.DAT", data, data + "more");
  Bytes zooBomb = ZooArchive({{"bomb.dat", "", 1, Bytes(1 << 20, 'x')}});
  // Sets the original size to 0x64, or 100. The explicit length is needed because a string built
  // from the bare literal would stop at its first zero byte.
  zooBomb.replace(42 + 20, 4, Bytes("\x64\0\0\0", 4));
  Bytes zooBad = ZooArchive({{"bad.dat", "", 2, data}});
  zooBad[42 + 18] = static_cast<char>(zooBad[42 + 18] ^ 0x40);
  Bytes zooMethod3 = ZooArchive({{"new.dat", "", 0, data}});
  zooMethod3[42 + 5] = 3;
  Bytes zooCut = ZooArchive({{"cut.dat", "", 2, data}});
  {  // the compressed size, 40 bytes short
    std::uint32_t packed = 0;
    for (int k = 3; k >= 0; --k) packed = packed << 8 | static_cast<unsigned char>(zooCut[42 + 24 + k]);
    Bytes field;
    // The entry now claims 40 bytes fewer than the encoder wrote. Those bytes are still in the
    // file, so the test also shows that the reader stops at the stated packed size instead of
    // reading on.
    Put32(field, packed - 40);
    zooCut.replace(42 + 24, 4, field);
  }
  const std::vector<Case> cases = {
      {"decodes past its size", bombRecord + kArcEnd, kNoLimit, "the data runs on past the member's stated size"},
      {"claims 4 GiB", huge + kArcEnd, 1 << 20, "the member's stated size is above the limit"},
      {"crushed: decodes past its size", crushBomb + kArcEnd, kNoLimit,
       "the data runs on past the member's stated size"},
      {"crushed: a string before any", ArcRecord(10, "PAK.DAT", Bytes("\x03\0\0", 3), data) + kArcEnd, kNoLimit,
       "the compressed data is damaged"},
      {"crushed: cut short", ArcRecord(10, "PAK.DAT", crushed.substr(0, crushed.size() / 2), data) + kArcEnd, kNoLimit,
       "the data ends early"},
      {"distilled: too many nodes", ArcRecord(11, "PAK.DAT", tooManyNodes, data) + kArcEnd, kNoLimit,
       "the compressed data is damaged"},
      {"distilled: a tree that loops", ArcRecord(11, "PAK.DAT", Bytes("\x04\0\x08\0\0\0\0\x55", 8), data) + kArcEnd,
       kNoLimit, "the compressed data is damaged"},
      {"distilled: cut short", ArcRecord(11, "PAK.DAT", distilled.substr(0, distilled.size() - 40), data) + kArcEnd,
       kNoLimit, "the data ends early"},
      {"bad CRC", badCrc + kArcEnd, kNoLimit, "the member's CRC does not match"},
      {"data ends early", shortData + kArcEnd, kNoLimit, "the data ends early"},
      {"ZOO: decodes past its size", zooBomb, kNoLimit, "the data runs on past the member's stated size"},
      {"ZOO: bad CRC", zooBad, kNoLimit, "the member's CRC does not match"},
      {"crunched in 14-bit codes", ArcRecord(8, "WIDE.DAT", "\x0e" + data, data) + kArcEnd, kNoLimit,
       "the crunched data states 14-bit codes"},
      {"ZOO: a later method", zooMethod3, kNoLimit, "unsupported method 3"},
      {"ZOO: -lh5- cut short", zooCut, kNoLimit, "the data ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reason;
    auto archive = archive_formats::Open(Write("case", c.archive), reason);
    ASSERT_NE(archive, nullptr) << reason;
    // These archives must open and list their member: every refusal in the table is one that
    // Extract gives, not Open.
    ASSERT_EQ(archive->Members().size(), 1u);
    StringSink sink;
    EXPECT_FALSE(archive->Extract(0, c.limit, sink, reason));
    EXPECT_EQ(reason, c.reason);
    // Some output may reach the sink before the failure is noticed, but never more than the
    // member's stated size, even when the stream would decode to a megabyte.
    EXPECT_LE(sink.bytes.size(), archive->Members()[0].size);
  }
}

// What an ARC member's last few compressed bytes decode to past its size is
// dropped (arc's own encoders end members so); more data past the size is
// a stream that runs on.
TEST_F(ArcZooTest, ArcOutputPastTheSizeCountsOnlyAtTheEnd) {
  const Bytes data = PackableOf(3000);
  const Bytes packed = RunLengthEncode(data);
  struct Case {
    const char* label;
    Bytes tail;
    bool read;
  };
  // In ARC's run-length coding 0x90 marks a repeat and the next byte is the total count, so the
  // three tail bytes decode to 0xC8, or 200, letters z beyond the stated 3000. That is accepted at
  // the very end of the data, but not with 20 more packed bytes following it.
  const std::vector<Case> cases = {
      {"a run in the last 3 bytes", Bytes("z\x90\xc8", 3), true},
      {"a run, then 20 more bytes", Bytes("z\x90\xc8", 3) + Bytes(20, 'y'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string reason;
    // Size and CRC come from data alone, while the packed size also covers the tail, so the
    // surplus lies inside the member and is not taken for the next header.
    Bytes bytes = ArcRecord(3, "T.DAT", packed + c.tail, data);
    bytes += kArcEnd;
    auto archive = archive_formats::Open(Write("tail.arc", bytes), reason);
    ASSERT_NE(archive, nullptr) << reason;
    StringSink sink;
    EXPECT_EQ(archive->Extract(0, kNoLimit, sink, reason), c.read) << reason;
    if (c.read) {
      EXPECT_EQ(sink.bytes, data);
    } else {
      EXPECT_EQ(reason, "the data runs on past the member's stated size");
    }
  }
}

// A damaged header later in the archive: the members before it stay listed.
TEST_F(ArcZooTest, ListingStopsAtDamageWithTheMembersBeforeIt) {
  const Bytes a = TextOf(300), b = TextOf(400, 5);
  Bytes arc = ArcMember(2, "A.DAT", a) + ArcMember(2, "B.DAT", b);
  // B is stored and no end mark follows it, so counting back its data and 29 header bytes lands on
  // its first byte: 758 - 400 - 29 = 329, the offset named in the expected reason.
  arc[arc.size() - b.size() - 29] = 'X';  // B's header mark
  Bytes zoo = ZooArchive({{"a.dat", "", 0, a}, {"b.dat", "", 0, b}});
  // Skips the 42-byte archive header, the first entry of 56 + 10 bytes and its 300 bytes of data,
  // which gives 408. This works because method 0 stores the data at its original length.
  const std::size_t second = 42 + 56 + 10 + a.size();
  zoo[second] = 'X';
  Bytes loop = ZooArchive({{"a.dat", "", 0, a}, {"b.dat", "", 0, b}});
  // Offset 6 of an entry holds the position of the next one, and 0x2A is 42, the first entry. A
  // reader that simply followed it would list the same two members without end.
  loop.replace(second + 6, 4, Bytes("\x2a\0\0\0", 4));  // back to the first entry
  struct Case {
    const char* label;
    Bytes archive;
    const char* reason;
  };
  const Bytes two = ArcMember(2, "A.DAT", a) + ArcMember(2, "B.DAT", b);
  // The second ARC member starts at 29 + 300 = 329. A cut at 335 leaves 6 bytes of its header; a
  // cut at 400 leaves the whole header and 42 bytes of data. Both reasons name the offset where
  // the member starts, not where the file ends.
  for (const auto& c : std::vector<Case>{
           {"ARC header", arc, "a damaged member header at offset 329"},
           {"ARC without its end mark", two, "the archive ends without its end mark"},
           {"ARC cut in its second member", two.substr(0, 400), "the archive ends inside the member at offset 329"},
           {"ARC cut in its second header", two.substr(0, 335), "the archive ends inside the member at offset 329"},
           {"ZOO entry", zoo, "a damaged entry at offset 408"},
           {"ZOO loop", loop, "an entry's next offset goes back at offset 408"}}) {
    SCOPED_TRACE(c.label);
    std::string reason;
    auto archive = archive_formats::Open(Write("case", c.archive), reason);
    ASSERT_NE(archive, nullptr) << reason;
    EXPECT_FALSE(archive->Complete(reason));
    EXPECT_EQ(reason, c.reason);
    // A lower bound rather than an exact count, because the archive that lacks just its end mark
    // still holds two whole members.
    ASSERT_GE(archive->Members().size(), 1u);
    StringSink sink;
    EXPECT_TRUE(archive->Extract(0, kNoLimit, sink, reason)) << reason;
    EXPECT_EQ(sink.bytes, a);
  }
}

// Byte flips and cuts at many points: a reason, or the right bytes.
TEST_F(ArcZooTest, DamageGivesAReasonOrTheRightBytes) {
  const Bytes text = TextOf(6000), runs = RunsOf(5000), few = FewValuesOf(3000);
  // The ARC fixtures use the upper-case names and the ZOO one the lower-case names, so a single
  // table serves them all.
  std::map<std::string, Bytes> originals = {{"T.DAT", text}, {"R.DAT", runs}, {"F.DAT", few},
                                            {"t.dat", text}, {"r.dat", runs}, {"f.dat", few}};
  std::vector<std::pair<std::string, Bytes>> fixtures = {
      {"hashed crunch",
       ArcMember(5, "T.DAT", text) + ArcMember(7, "R.DAT", runs) + ArcMember(6, "F.DAT", few) + kArcEnd},
      {"ZOO", ZooArchive({{"t.dat", "", 1, text}, {"r.dat", "", 2, runs}, {"f.dat", "", 0, few}})},
      {"PAK", ArcMember(10, "T.DAT", text) + ArcMember(11, "R.DAT", runs) + ArcMember(10, "F.DAT", few) + kArcEnd},
      {"PAK distilled", ArcMember(11, "T.DAT", text) + ArcMember(11, "F.DAT", few) + kArcEnd},
  };
  if (HaveProgram("arc")) {
    const fs::path folder = dir_ / "arc";
    fs::create_directory(folder);
    for (const char* name : {"T.DAT", "R.DAT", "F.DAT"})
      std::ofstream(folder / name, std::ios::binary) << originals[name];
    RunCommand("cd " + Quote(folder.string()) +
               " && arc a A.ARC T.DAT R.DAT F.DAT >/dev/null 2>&1 && arc aq Q.ARC T.DAT >/dev/null 2>&1");
    fixtures.push_back({"arc", Read((folder / "A.ARC").string())});
    fixtures.push_back({"arc squashed", Read((folder / "Q.ARC").string())});
  }
  for (const auto& [label, pristine] : fixtures) {
    SCOPED_TRACE(label);
    // The arc commands above are not checked for success. If they made no archive, Read returned
    // empty bytes, and this stops the test before it passes on nothing.
    ASSERT_GT(pristine.size(), 100u);
    auto check = [&](const Bytes& damaged, const std::string& what) {
      std::string reason;
      auto archive = archive_formats::Open(Write("damaged", damaged), reason);
      // Refusing the whole file is an acceptable outcome, and the reason is not examined, since a
      // file that is no longer recognised leaves it empty.
      if (archive == nullptr) return;
      for (std::size_t k = 0; k < archive->Members().size(); ++k) {
        const Member& m = archive->Members()[k];
        StringSink sink;
        // The limit of 1 << 24 bytes, 16 MiB, keeps a flipped size field from asking for gigabytes
        // of output.
        const bool ok = archive->Extract(k, 1 << 24, sink, reason);
        if (!ok) {
          EXPECT_FALSE(reason.empty()) << what;
          continue;
        }
        const auto original = originals.find(m.name);
        // The damage may have hit the name itself. Such a member has no original to compare with,
        // and just its length is checked against the listed size.
        if (original != originals.end()) {
          EXPECT_EQ(sink.bytes, original->second) << what << " " << m.name;
        }
        EXPECT_EQ(sink.bytes.size(), m.size) << what;
      }
    };
    // The step grows with the position: every offset up to 40 is tried, then steps of 2, of 11 at
    // around 400 and of 101 at around 4000. The first headers are covered densely while the number
    // of archives opened stays small.
    for (std::size_t at = 0; at < pristine.size(); at += 1 + at / 40) {
      Bytes flipped = pristine;
      // The mask runs from 0x5A to 0x60 and is never zero, so the byte is certain to change.
      flipped[at] = static_cast<char>(flipped[at] ^ (0x5A + at % 7));
      check(flipped, "flip at " + std::to_string(at));
      check(pristine.substr(0, at), "cut at " + std::to_string(at));
    }
  }
}

// Folders whose stated sizes hold their end marks, or leave them outside.
TEST_F(ArcZooTest, ArcFoldersEndByMarkOrBySize) {
  const Bytes a = TextOf(500), b = TextOf(600, 8), c = TextOf(700, 9);
  // ArcFolder counts its end mark in the folder's stated size. For the other form the size at
  // offset 15 is set back to the length of the records, and the mark is left just after them.
  // DEEP's mark then still lies within SUB's size, because SUB counts DEEP's whole record.
  auto folder = [](const std::string& name, const Bytes& records, bool markInside) {
    Bytes out = ArcFolder(name, records);
    if (markInside) return out;
    const std::uint32_t size = static_cast<std::uint32_t>(records.size());
    Bytes field;
    Put32(field, size);
    return out.replace(15, 4, field);  // the mark stays after the records, outside the size
  };
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "marks inside" : "marks outside");
    const Bytes arc =
        folder("SUB", ArcMember(2, "A.DAT", a) + folder("DEEP", ArcMember(3, "B.DAT", b), inside), inside) +
        ArcMember(2, "C.DAT", c) + kArcEnd;
    auto archive = OpenWhole(Write("folders.arc", arc), Format::Arc);
    ASSERT_NE(archive, nullptr);
    std::vector<std::string> names;
    for (const Member& m : archive->Members()) names.push_back(m.name);
    // C.DAT is what proves that both folders were closed: if a mark left outside were taken for
    // the archive's end it would be missing, and if SUB stayed open it would be listed as
    // SUB\C.DAT.
    EXPECT_EQ(names, (std::vector<std::string>{"SUB", "SUB\\A.DAT", "SUB\\DEEP", "SUB\\DEEP\\B.DAT", "C.DAT"}));
    Bytes out;
    std::string reason;
    ASSERT_TRUE(ExtractNamed(*archive, "C.DAT", out, reason)) << reason;
    EXPECT_EQ(out, c);
  }
}

// --- recognition ----------------------------------------------------------------

TEST_F(ArcZooTest, SelfExtractorsAreFoundByContent) {
  const Bytes data = TextOf(2000);
  const Bytes arc = ArcMember(7, "IN.DAT", data) + kArcEnd;
  struct Case {
    const char* label;
    Bytes file;
    Format format;
    const char* name;
  };
  // The second argument of ExeStub states a wrong image size, so the archive is not where the EXE
  // header says the program ends. ZOO entries are linked by offsets, and these may count from the
  // file's start or from the archive's, so with a 3000-byte stub the same entry can be recorded
  // 3000 apart.
  const std::vector<Case> cases = {
      {"ARC where the EXE ends", ExeStub(5000) + arc, Format::Arc, "IN.DAT"},
      {"ARC past a wrong image size", ExeStub(5000, 1000) + arc, Format::Arc, "IN.DAT"},
      {"ZOO, offsets from the file's start", ExeStub(3000) + ZooArchive({{"in.dat", "", 2, data}}, 3000), Format::Zoo,
       "in.dat"},
      {"ZOO, offsets from its own start", ExeStub(3000) + ZooArchive({{"in.dat", "", 1, data}}), Format::Zoo, "in.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = OpenWhole(Write("SFX.EXE", c.file), c.format);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(archive->Members().size(), 1u);
    Bytes out;
    std::string reason;
    ASSERT_TRUE(ExtractNamed(*archive, c.name, out, reason)) << reason;
    EXPECT_EQ(out, data);
  }
}

// The kinds table names the kit's reader for its DosEra rows: each has one,
// and OpenAs hands a file to that reader alone.
TEST_F(ArcZooTest, EachDosEraKindOpensWithItsOwnReader) {
  for (const kinds::KindRow& row : kinds::Table()) {
    SCOPED_TRACE(row.name);
    // Comparing the two booleans checks both directions: a DosEra row without a reader fails, and
    // so does a reader that claims a kind assigned to another one.
    EXPECT_EQ(archive_formats::ReadsKind(row.kind), row.reader == kinds::Reader::DosEra);
  }
  const std::string arc = Write("T.ARC", ArcMember(3, "IN.DAT", RunsOf(3000)) + kArcEnd);
  const std::string zoo = Write("t.zoo", ZooArchive({{"in.dat", "", 1, TextOf(3000)}}));
  struct Case {
    const char* label;
    kinds::Kind kind;
    std::string path;
    bool opens;
  };
  // The mismatched rows would open if OpenAs fell back to trying the other readers, as the same
  // two files do under their own kinds.
  for (const Case& c : std::vector<Case>{{"arc as arc", kinds::Kind::Arc, arc, true},
                                         {"arc as zoo", kinds::Kind::Zoo, arc, false},
                                         {"zoo as zoo", kinds::Kind::Zoo, zoo, true},
                                         {"zoo as arj", kinds::Kind::Arj, zoo, false},
                                         {"zoo as zip (libarchive's)", kinds::Kind::Zip, zoo, false}}) {
    SCOPED_TRACE(c.label);
    std::string reason;
    auto archive = archive_formats::OpenAs(c.kind, c.path, reason);
    EXPECT_EQ(archive != nullptr, c.opens) << reason;
    // Empty in every row: a file that is not of the kind asked for is no error to explain, just a
    // null result.
    EXPECT_EQ(reason, "");
  }
}

// Null with an empty reason means that the file is not one of these formats, and null with a
// reason means it was recognised but cannot be read. Callers can tell the two apart by the reason
// alone.
TEST_F(ArcZooTest, OtherFilesAreNotTaken) {
  // Several of these start like an archive. An LZH file begins with its header length and
  // checksum, and the values 0x1A and 5 look just like the mark and method of a crunched ARC
  // member, so the reader must look beyond the first two bytes.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"an EXE", ExeStub(20000)},
      {"text", TextOf(5000)},
      {"a ZOO text without its tag", Bytes("ZOO 2.10 Archive.\x1a") + RandomOf(200)},
      {"0x1A then no header", Bytes("\x1a\x63hello", 7) + RandomOf(100)},
      {"a mark and a name, nothing after", Bytes("\x1a\x02", 2)},
      {"LZH whose header length is 0x1A",
       Bytes("\x1a\x05-lh5-\x41\x42\x43\0\x50\x60\0\0\x10\0\0\0", 19) + RandomOf(300)},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    std::string reason;
    EXPECT_EQ(archive_formats::Open(Write("other", bytes), reason), nullptr);
    EXPECT_EQ(reason, "");
  }
  // ARC's first header cut by the file's end: an ARC archive that cannot be read.
  std::string reason;
  // The record is 29 + 100 = 129 bytes long, and the 60 kept hold the whole header and 31 bytes of
  // data. With no complete member before the cut there is nothing to list, so Open itself fails,
  // unlike a cut in a later member.
  EXPECT_EQ(archive_formats::Open(Write("cut", ArcMember(2, "A.DAT", TextOf(100)).substr(0, 60)), reason), nullptr);
  EXPECT_EQ(reason, "the archive ends inside its first member");
}

}  // namespace
