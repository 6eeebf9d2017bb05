// SPDX-License-Identifier: MIT
// Archives whose members cost inflating to pass over: a compressed tar,
// whose listing inflates it whole, and a solid 7z, whose members share one
// stream. Each is inflated once however its members are read: the tests
// wipe the archive file once the pass that inflates it is over, and every
// member must still read byte for byte, in archive order, backwards and
// opened again. A damaged stream is a read fault with the reader's reason,
// never bytes that pass for the member's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/archive/archive_drive.h"
#include "platform/archive/archive_session.h"
#include "platform/archive/sevenzip_folders.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/drive_reads.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace platform::testing {
namespace {

using archive_test::Member;
using image_test::Quote;
using image_test::Shell;

// Bytes that compress poorly, so the archive is about as large as its
// members and a member over MemberMemoryLimit goes past memory.
std::string Noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

struct Planted {
  std::string dosPath;
  std::string bytes;
};

// Small and large members in nested folders, in archive order.
std::vector<Planted> Members() {
  return {{"D:\\A.COM", "MZ" + Noise(3000, 1)},
          {"D:\\BIG\\LARGE.EXE", "MZ" + Noise(dos::MemberMemoryLimit + 300000, 2)},
          {"D:\\BIG\\SUB\\C.OVL", Noise(70000, 3)},
          {"D:\\D.SYS", std::string(5000, 'd')},
          {"D:\\BIG\\LAST.EXE", "MZ" + Noise(dos::MemberMemoryLimit / 2, 4)}};
}

std::string WriteWith(const ScratchDir& dir, const char* name, const char* format, const char* filter,
                      const char* options) {
  std::vector<Member> members;
  for (const Planted& p : Members()) {
    std::string path = p.dosPath.substr(3);
    std::replace(path.begin(), path.end(), '\\', '/');
    members.push_back(archive_test::FileMember(path, p.bytes));
  }
  std::string path = dir.HostPath(name);
  EXPECT_TRUE(archive_test::WriteArchive(path, format, filter, members, options));
  return path;
}

// The archive's bytes overwritten with zeros in place: a reader that
// opened it again would find no archive.
void Wipe(const std::string& path) {
  archive_test::WriteHostFile(path, std::string(archive_test::ReadHostFile(path).size(), '\0'));
}

enum class Order { Archive, Backwards, Twice };

std::vector<std::size_t> Sequence(Order order, std::size_t count) {
  std::vector<std::size_t> seq;
  for (std::size_t k = 0; k < count; ++k) seq.push_back(k);
  if (order == Order::Backwards) std::reverse(seq.begin(), seq.end());
  if (order == Order::Twice) seq.insert(seq.end(), seq.begin(), seq.end());
  return seq;
}

TEST(ArchivePass, EachArchiveIsInflatedOnceHoweverItsMembersAreRead) {
  struct Case {
    const char* what;
    const char* name;
    const char* format;
    const char* filter;
    const char* options;
    bool listingInflates;  ///< else the first read of the last member does
  } cases[] = {
      {"tar.gz", "a.tgz", "pax", "gzip", nullptr, true},
      {"tar.xz", "a.txz", "ustar", "xz", nullptr, true},
      {"solid 7z, LZMA2", "a.7z", "7zip", "", "7zip:compression=lzma2", false},
      {"solid 7z, LZMA", "b.7z", "7zip", "", "7zip:compression=lzma1", false},
  };
  const std::vector<Planted> planted = Members();
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string written = archive_test::ReadHostFile(WriteWith(dir, c.name, c.format, c.filter, c.options));
    for (Order order : {Order::Archive, Order::Backwards, Order::Twice}) {
      SCOPED_TRACE(std::string(c.what) + " order " + std::to_string(static_cast<int>(order)));
      const std::string path = dir.HostPath(std::to_string(static_cast<int>(order)) + c.name);
      archive_test::WriteHostFile(path, written);
      auto drive = dos::MakeArchiveDrive(path);
      ASSERT_TRUE(drive);
      ASSERT_EQ(drive->CheckReady(), dos::err::None) << dos::host::LastFailure().reason;
      std::vector<dos::DirEntry> root;
      ASSERT_EQ(drive->ListDirectory("\\", root), dos::err::None);
      if (!c.listingInflates) {
        EXPECT_TRUE(ReadWholeFile(*drive, planted.back().dosPath) == planted.back().bytes);
      }
      Wipe(path);
      for (std::size_t k : Sequence(order, planted.size())) {
        EXPECT_TRUE(ReadWholeFile(*drive, planted[k].dosPath) == planted[k].bytes) << planted[k].dosPath;
      }
    }
  }
}

// Read while the archive is intact, a solid 7z gives every member whatever
// the order (members behind the reader come from those it kept, members
// ahead are reached by reading on).
TEST(ArchivePass, SolidMembersReadInAnyOrder) {
  ScratchDir dir;
  const std::string path = WriteWith(dir, "a.7z", "7zip", "", "7zip:compression=lzma2");
  const std::vector<Planted> planted = Members();
  const std::vector<std::size_t> orders[] = {{0, 1, 2, 3, 4}, {2, 0, 4, 1, 3}, {4, 3, 2, 1, 0}, {3, 3, 1, 1}};
  for (const std::vector<std::size_t>& order : orders) {
    auto drive = dos::MakeArchiveDrive(path);
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->CheckReady(), dos::err::None);
    for (std::size_t k : order) {
      EXPECT_TRUE(ReadWholeFile(*drive, planted[k].dosPath) == planted[k].bytes) << k;
    }
  }
}

// A 7z as a multi-threaded writer makes it: LZMA2 in blocks that each
// reset the dictionary (1 MiB here), under the x86 filter. The blocks
// decode apart and the filter runs over the joined bytes; every member
// reads as it went in, also after the archive is wiped behind the one
// decoding pass, and bytes flipped in a later block are a read fault of
// the members there, never other bytes.
TEST(ArchivePass, LzmaBlocksUnderTheX86FilterDecodeApartAndJoin) {
  if (Shell("command -v 7z || true").empty()) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  ScratchDir dir;
  const std::vector<Planted> planted = {{"D:\\A.EXE", "MZ" + Noise(2900000, 7)},
                                        {"D:\\B.EXE", "MZ" + Noise(700000, 8)},
                                        {"D:\\C.COM", std::string(60000, '\xE8')}};
  for (const Planted& p : planted) dir.WriteFile("src/" + p.dosPath.substr(3), p.bytes);
  Shell("cd " + Quote(dir.HostPath("src")) + " && 7z a -bd -mx=5 -mmt=4 -md=256k -mf=BCJ ../a.7z . >/dev/null");
  const std::string path = dir.HostPath("a.7z");
  const std::string written = archive_test::ReadHostFile(path);
  ASSERT_FALSE(written.empty());
  {
    auto drive = dos::MakeArchiveDrive(path);
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->CheckReady(), dos::err::None);
    EXPECT_TRUE(ReadWholeFile(*drive, planted[2].dosPath) == planted[2].bytes);
    Wipe(path);
    for (const Planted& p : planted) {
      EXPECT_TRUE(ReadWholeFile(*drive, p.dosPath) == p.bytes) << p.dosPath;
    }
  }
  std::string damaged = written;
  for (std::size_t at = 2500000; at < 2500040; ++at) damaged[at] = static_cast<char>(damaged[at] ^ 0x33);
  archive_test::WriteHostFile(path, damaged);
  auto drive = dos::MakeArchiveDrive(path);
  ASSERT_TRUE(drive);
  ASSERT_EQ(drive->CheckReady(), dos::err::None);
  int faults = 0;
  for (const Planted& p : planted) {
    const std::string got = ReadWholeFile(*drive, p.dosPath);
    if (got == p.bytes) continue;
    ++faults;
    EXPECT_NE(got.find("(read fault: "), std::string::npos) << p.dosPath << " reads as other bytes";
  }
  EXPECT_GT(faults, 0);
}

// Bytes flipped in the middle of the packed stream: the members the
// damage reaches fail with the reader's reason; none reads as other bytes.
TEST(ArchivePass, ADamagedSolidStreamIsAReadFaultWithTheReason) {
  const std::vector<Planted> planted = Members();
  for (const char* options : {"7zip:compression=lzma2", "7zip:compression=lzma1"}) {
    SCOPED_TRACE(options);
    ScratchDir dir;
    const std::string path = WriteWith(dir, "a.7z", "7zip", "", options);
    std::string bytes = archive_test::ReadHostFile(path);
    for (std::size_t at = 32 + 3500; at < 32 + 3600; ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    archive_test::WriteHostFile(path, bytes);
    auto drive = dos::MakeArchiveDrive(path);
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->CheckReady(), dos::err::None);
    int faults = 0;
    for (const Planted& p : planted) {
      const std::string got = ReadWholeFile(*drive, p.dosPath);
      if (got == p.bytes) continue;
      ++faults;
      const std::size_t at = got.find("(read fault: ");
      ASSERT_NE(at, std::string::npos) << p.dosPath << " reads as other bytes";
      EXPECT_GT(got.size(), at + std::string("(read fault: )").size()) << p.dosPath << ": a fault without a reason";
    }
    EXPECT_GT(faults, 0);
  }
}

// Bytes of 16 letters: packed to about half, so the packed stream is LZMA
// throughout (noise is stored in LZMA2 chunks as it is, where damage only
// changes the bytes there).
std::string Letters(std::size_t size, std::uint32_t seed) {
  std::string out = Noise(size, seed);
  for (char& c : out) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
  return out;
}

// Many members in solid folders, bytes flipped in the middle of one
// folder's packed stream. The members before the damage read; the first
// member the reader fails on and every later one of that folder are read
// faults with its reason; other folders read; and the reader opens the
// archive about once, whatever the order: were the damage not kept, each
// later member would decode the folder from its start again (a large
// folder took minutes so).
TEST(ArchivePass, DamageInASolidFolderFailsTheMembersAfterItAtOnce) {
  constexpr std::size_t Count = 40;
  struct Case {
    const char* what;
    const char* pack;       ///< run in the members' folder, writes ../solid.7z
    double damageAt;        ///< where in the file, as a share of its size
    std::size_t folderEnd;  ///< the first member after the damaged folder
  } cases[] = {
      {"one folder", "bsdtar --format 7zip --options 7zip:compression=lzma2 -cf ../solid.7z M*", 0.5, Count},
      {"folders of ten", "7z a -bd -mx=5 -mmt=1 -ms=10f ../solid.7z M* >/dev/null", 0.375, 20},
  };
  std::vector<Planted> planted;
  ScratchDir dir;
  for (std::size_t k = 0; k < Count; ++k) {
    const std::string name = std::string(k < 10 ? "M0" : "M") + std::to_string(k) + ".BIN";
    planted.push_back({"D:\\" + name, Letters(30000, static_cast<std::uint32_t>(k + 11))});
    dir.WriteFile("src/" + name, planted.back().bytes);
  }
  const bool have7z = !Shell("command -v 7z || true").empty();
  for (const Case& c : cases) {
    if (!have7z && c.folderEnd != Count) continue;  // 7z (p7zip-full) makes the folders
    const std::string path = dir.HostPath("solid.7z");
    ::unlink(path.c_str());
    Shell("cd " + Quote(dir.HostPath("src")) + " && " + c.pack);
    std::string bytes = archive_test::ReadHostFile(path);
    ASSERT_FALSE(bytes.empty()) << c.what;
    const auto middle = static_cast<std::size_t>(static_cast<double>(bytes.size()) * c.damageAt);
    for (std::size_t at = middle; at < middle + 64; ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    archive_test::WriteHostFile(path, bytes);
    for (Order order : {Order::Archive, Order::Backwards}) {
      SCOPED_TRACE(std::string(c.what) + (order == Order::Archive ? ", archive order" : ", backwards"));
      auto drive = dos::MakeArchiveDrive(path);
      ASSERT_TRUE(drive);
      ASSERT_EQ(drive->CheckReady(), dos::err::None);
      std::vector<dos::DirEntry> root;
      ASSERT_EQ(drive->ListDirectory("\\", root), dos::err::None);
      const unsigned long opens = dos::archive::Session::OpensForTest();
      std::vector<std::string> got(Count);
      for (std::size_t k : Sequence(order, Count)) got[k] = ReadWholeFile(*drive, planted[k].dosPath);
      EXPECT_LE(dos::archive::Session::OpensForTest() - opens, 2u);
      std::size_t first = 0;
      while (first < Count && got[first] == planted[first].bytes) ++first;
      EXPECT_GT(first, 0u) << "the members before the damage read";
      ASSERT_LT(first, c.folderEnd) << "the damage is met";
      const std::size_t note = got[first].find("(read fault: ");
      ASSERT_NE(note, std::string::npos) << planted[first].dosPath << " reads as other bytes";
      const std::string fault = got[first].substr(note);
      for (std::size_t k = first; k < c.folderEnd; ++k) {
        const std::size_t at = got[k].find("(read fault: ");
        EXPECT_EQ(at == std::string::npos ? "(read as bytes)" : got[k].substr(at), fault) << planted[k].dosPath;
      }
      for (std::size_t k = c.folderEnd; k < Count; ++k) EXPECT_TRUE(got[k] == planted[k].bytes) << planted[k].dosPath;
    }
  }
}

// DOS_DECODE_THREADS sets how many threads decode a 7z folder, within the
// caller's most and never none; anything but a whole number leaves the
// processors' count.
TEST(ArchivePass, DecodeThreadsFollowTheEnvironment) {
  const unsigned processors = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  struct Case {
    const char* value;  ///< nullptr: unset
    unsigned threads;
  } cases[] = {{nullptr, processors}, {"", processors},   {"0", 1},          {"1", 1}, {"2", 2}, {"9", 4},
               {"x", processors},     {"-1", processors}, {"2x", processors}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv("DOS_DECODE_THREADS", c.value, 1);
    else ::unsetenv("DOS_DECODE_THREADS");
    EXPECT_EQ(dos::archive::sevenzip::DecodeThreads(4), c.threads);
  }
  ::unsetenv("DOS_DECODE_THREADS");
}

// A compressed tar cut inside a member's data: the listing keeps the
// members before the cut and ends as incomplete, the note naming the
// archive, just as a listing that keeps nothing.
TEST(ArchivePass, ACutCompressedTarKeepsWhatItListedAndIsIncomplete) {
  ScratchDir dir;
  const std::string path = WriteWith(dir, "a.tgz", "pax", "gzip", nullptr);
  std::string bytes = archive_test::ReadHostFile(path);
  bytes.resize(bytes.size() * 2 / 3);
  archive_test::WriteHostFile(path, bytes);
  auto drive = dos::MakeArchiveDrive(path);
  ASSERT_TRUE(drive);
  ASSERT_EQ(drive->CheckReady(), dos::err::None) << dos::host::LastFailure().reason;
  const unsigned before = dos::host::LastFailure().serial;
  std::vector<dos::DirEntry> root;
  ASSERT_EQ(drive->ListDirectory("\\", root), dos::err::None);
  ASSERT_TRUE(dos::host::FailureNotedSince(before));
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), path + "//");
  EXPECT_NE(std::string(dos::host::LastFailure().reason).find("incomplete"), std::string::npos);
  const std::vector<Planted> planted = Members();
  EXPECT_TRUE(ReadWholeFile(*drive, planted[0].dosPath) == planted[0].bytes);
  const std::string large = ReadWholeFile(*drive, planted[1].dosPath);
  EXPECT_TRUE(large == planted[1].bytes || large.find("(read fault: ") != std::string::npos ||
              large == "(no such member)");
}

}  // namespace
}  // namespace platform::testing
