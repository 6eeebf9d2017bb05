// SPDX-License-Identifier: MIT
// Archive drives through the DOS services: the drive contract every kind
// keeps, run over a tar archive, and what only archives have: one tree from
// every format, DOS names from archive names in their encodings, member data
// in memory and in a temporary file, members that cannot be read, archives
// that are damaged or are none.
#include "platform/archive/archive_drive.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/archive/archive_library.h"
#include "platform/dos/dos.h"
#include "platform/drives/folder_drive.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/drive_contract.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/text/shortname.h"

namespace platform::testing {
namespace {

using archive_test::Member;

std::string SlashPath(const std::string& dosPath) {
  std::string out = dosPath;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The fixture as a pax tar: read-only as the mode, times as mtime, other
// attributes as user.DOSATTRIB, the way tar --xattrs keeps a folder drive's.
std::string BuildTar(const ScratchDir& dir, const Fixture& fixture) {
  std::vector<Member> members;
  for (const FixtureEntry& e : fixture) {
    Member m;
    m.path = SlashPath(e.path);
    m.data = e.content;
    m.directory = e.directory;
    m.mode = (e.attr & dos::attr::ReadOnly) ? 0444 : 0644;
    m.mtime = dos::host::UnpackToHostTime(e.packedTime);
    std::uint8_t plain = e.directory ? 0 : dos::attr::Archive;
    if (e.attr != plain) {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(e.attr & 0x27));
      m.dosAttributes = text;
    }
    members.push_back(m);
  }
  std::string path = dir.HostPath("contract.tar");
  EXPECT_TRUE(archive_test::WriteArchive(path, "pax", "", members));
  return path;
}

const DriveKind& ArchiveDriveKind() {
  static const DriveKind kind{"Archive", false, BuildTar, nullptr};
  return kind;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Archive, DriveContract, ::testing::Values(&ArchiveDriveKind()), KindName);

namespace {

void StartOnArchive(const std::string& path) {
  platform::Config config;
  config.drives = "D=" + path;
  StartForTest(config);
}

std::string Listing(std::string_view pattern) {
  dos::SearchRec rec;
  std::string names;
  for (dos::Error e = dos::FindFirst(pattern, 0x37, rec); e == dos::err::None; e = dos::FindNext(rec))
    names += (names.empty() ? "" : " ") + std::string(rec.name.View());
  return names;
}

std::string BackslashPath(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

const std::string Program = "MZ" + std::string(3000, '\x90') + "program body";

std::vector<Member> TreeMembers() {
  return {
      archive_test::DirMember("Games/"),
      archive_test::FileMember("Games/Long Folder Name/Infected Program.exe", Program),
      archive_test::FileMember("Games/CHESS.COM", "chess"),
      archive_test::FileMember("README.TXT", "read me"),
  };
}

// The same tree from every format libarchive can write (and LZH and RAR,
// which this test writes itself): implied and stored folders, long names
// made short, data, sizes and times.
TEST(ArchiveDrive, EveryFormatGivesTheSameTree) {
  struct Case {
    const char* name;
    const char* format;
    const char* filter;
    std::uint8_t attr;
  } cases[] = {
      {"tree.zip", "zip", "", 0x20},        {"tree.7z", "7zip", "", 0x20},        {"tree.cpio", "cpio", "", 0x20},
      {"tree.tgz", "pax", "gzip", 0x20},    {"tree.iso", "iso9660", "", 0x21},  // a CD's files are read-only
      {"tree.lzh", nullptr, nullptr, 0x20}, {"tree.rar", nullptr, nullptr, 0x20},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string path = dir.HostPath(c.name);
    if (c.format) {
      ASSERT_TRUE(archive_test::WriteArchive(path, c.format, c.filter, TreeMembers())) << c.name;
    } else if (std::string(c.name) == "tree.lzh") {
      archive_test::LzhBuilder lzh;
      for (const Member& m : TreeMembers())
        if (!m.directory) lzh.Add(BackslashPath(m.path), m.data, dos::host::PackHostTime(m.mtime));
      archive_test::WriteHostFile(path, lzh.Build());
    } else {
      archive_test::RarBuilder rar;
      for (const Member& m : TreeMembers())
        if (!m.directory) rar.Add(BackslashPath(m.path), m.data, dos::host::PackHostTime(m.mtime));
      archive_test::WriteHostFile(path, rar.Build());
    }
    StartOnArchive(path);
    EXPECT_EQ(Listing("D:\\*.*"), "GAMES README.TXT") << c.name;
    EXPECT_EQ(Listing("D:\\GAMES\\*.*"), ". .. LONGFO~1 CHESS.COM") << c.name;
    EXPECT_EQ(ReadAll("D:\\GAMES\\LONGFO~1\\INFECT~1.EXE"), Program) << c.name;
    EXPECT_EQ(ReadAll("d:\\games\\chess.com"), "chess") << c.name;
    EXPECT_EQ(ReadAll("D:\\README.TXT"), "read me") << c.name;
    dos::SearchRec rec;
    ASSERT_EQ(dos::FindFirst("D:\\GAMES\\LONGFO~1\\*.EXE", 0, rec), dos::err::None) << c.name;
    EXPECT_EQ(rec.size, static_cast<std::int32_t>(Program.size())) << c.name;
    EXPECT_EQ(rec.attr, c.attr) << c.name;
    EXPECT_EQ((std::uint32_t{rec.date} << 16) | rec.time, dos::host::PackHostTime(Member{}.mtime)) << c.name;
    // Host messages name a member by its own path in the archive.
    auto drive = dos::MakeArchiveDrive(path);
    ASSERT_TRUE(drive) << c.name;
    std::string member;
    EXPECT_TRUE(dos::host::ArchiveMemberPath(*drive, "\\GAMES\\LONGFO~1\\INFECT~1.EXE", member)) << c.name;
    EXPECT_EQ(member, "Games/Long Folder Name/Infected Program.exe") << c.name;
    EXPECT_TRUE(dos::host::ArchiveMemberPath(*drive, "\\", member)) << c.name;
    EXPECT_EQ(member, "") << c.name;
    EXPECT_FALSE(dos::host::ArchiveMemberPath(*drive, "\\GAMES\\NONE.COM", member)) << c.name;
  }
  ScratchDir folder;
  std::string member;
  EXPECT_FALSE(dos::host::ArchiveMemberPath(*dos::MakeFolderDrive(folder.Path()), "\\", member));
}

// Names that have no 8.3 form, or collide once upper-cased, get distinct
// "~N" names; the names depend only on the set of names in a folder, so an
// archive that stores the same members in another order shows the same
// drive.
TEST(ArchiveDrive, CollidingNamesGetDistinctStableNames) {
  const std::vector<Member> members = {
      archive_test::FileMember("Long file name one.txt", "one"),
      archive_test::FileMember("Long file name two.txt", "two"),
      archive_test::FileMember("readme.txt", "lower"),
      archive_test::FileMember("README.TXT", "upper"),
      archive_test::FileMember("Dir/x", "file in dir"),
      archive_test::FileMember("dir/y", "file in other dir"),
  };
  std::vector<Member> reversed(members.rbegin(), members.rend());
  for (const std::vector<Member>* order : {&members, static_cast<const std::vector<Member>*>(&reversed)}) {
    ScratchDir dir;
    std::string path = dir.HostPath("names.tar");
    ASSERT_TRUE(archive_test::WriteArchive(path, "pax", "", *order));
    StartOnArchive(path);
    EXPECT_EQ(ReadAll("D:\\LONGFI~1.TXT"), "one");
    EXPECT_EQ(ReadAll("D:\\LONGFI~2.TXT"), "two");
    EXPECT_EQ(ReadAll("D:\\README.TXT"), "upper");  // the first in host order keeps its name
    EXPECT_EQ(ReadAll("D:\\README~1.TXT"), "lower");
    EXPECT_EQ(ReadAll("D:\\DIR\\X"), "file in dir");
    EXPECT_EQ(ReadAll("D:\\DIR~1\\Y"), "file in other dir");
  }
}

// A member name with a blank gets a generated name, one a command line can
// carry; a path built with the blank form still opens it (as on a folder
// drive), and a blank name never hides another member.
TEST(ArchiveDrive, NamesWithBlanksGetGeneratedNames) {
  ScratchDir dir;
  std::string path = dir.HostPath("blanks.tar");
  ASSERT_TRUE(archive_test::WriteArchive(path, "pax", "",
                                         {archive_test::FileMember("inf lead.com", "blank"),
                                          archive_test::FileMember("ERROR IN/THE.COM", "folder with a blank"),
                                          archive_test::FileMember("INFLEAD.COM", "plain")}));
  StartOnArchive(path);
  EXPECT_EQ(Listing("D:\\*.*"), "INFLEA~1.COM ERRORI~1 INFLEAD.COM");
  EXPECT_EQ(ReadAll("D:\\INFLEA~1.COM"), "blank");
  EXPECT_EQ(ReadAll("D:\\INF LEAD.COM"), "blank");
  EXPECT_EQ(ReadAll("D:\\ERROR IN\\THE.COM"), "folder with a blank");
  EXPECT_EQ(ReadAll("D:\\INFLEAD.COM"), "plain");
}

// Each format's own name encoding reaches the same DOS name: code page 437
// bytes in a ZIP without the UTF-8 flag and in an LZH, UTF-8 in a flagged
// ZIP, UTF-16 in a 7z, the names of an ISO and of a pax tar, and bytes of a
// tar that are no UTF-8 at all (taken as code page 437).
TEST(ArchiveDrive, NameEncodingsGiveCodePage437Names) {
  const std::string dosName = "\x82T\x82.COM";  // "éTé.COM" in code page 437
  const std::string utf8Name = "\xC3\xA9T\xC3\xA9.com";
  struct Case {
    const char* file;
    const char* format;  // nullptr: made byte by byte
  } cases[] = {{"cp437.zip", nullptr},   {"utf8.zip", nullptr}, {"cp437.lzh", nullptr}, {"names.7z", "7zip"},
               {"names.iso", "iso9660"}, {"names.tar", "pax"},  {"raw.tar", "ustar"}};
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string path = dir.HostPath(c.file);
    std::string file = c.file;
    if (file == "raw.tar") {
      // Bytes that are no UTF-8: a tar made on DOS, its name in code page 437.
      archive_test::Member raw = archive_test::FileMember(dosName, "e");
      raw.rawName = true;
      ASSERT_TRUE(archive_test::WriteArchive(path, c.format, "", {raw})) << c.file;
    } else if (c.format) {
      ASSERT_TRUE(archive_test::WriteArchive(path, c.format, "", {archive_test::FileMember(utf8Name, "e")})) << c.file;
    } else if (file == "cp437.zip") {
      archive_test::WriteHostFile(path, archive_test::ZipBuilder().Add(dosName, "e").Build());
    } else if (file == "utf8.zip") {
      archive_test::WriteHostFile(path, archive_test::ZipBuilder().Add(utf8Name, "e", true).Build());
    } else {
      archive_test::WriteHostFile(path, archive_test::LzhBuilder().Add(dosName, "e").Build());
    }
    StartOnArchive(path);
    std::string upper = dosName;  // DOS upper-cases "é" to "É"
    dos::shortname::UpCaseInPlace(upper);
    EXPECT_EQ(Listing("D:\\*.COM"), upper) << c.file;
    EXPECT_EQ(ReadAll("D:\\" + dosName), "e") << c.file;
  }
}

// A tar's hard link reads the data of the member it links to; links that
// lead nowhere read as empty files, as tar stores them.
TEST(ArchiveDrive, HardLinksReadTheirTarget) {
  ScratchDir dir;
  archive_test::Member link = archive_test::FileMember("BIN/LINK.COM", "");
  link.hardLinkTo = "./GAMES/GAME.COM";
  archive_test::Member dangling = archive_test::FileMember("BIN/NOWHERE.COM", "");
  dangling.hardLinkTo = "MISSING.COM";
  std::string path = dir.HostPath("links.tar");
  ASSERT_TRUE(archive_test::WriteArchive(path, "pax", "",
                                         {archive_test::FileMember("./GAMES/GAME.COM", "the game"), link, dangling}));
  StartOnArchive(path);
  EXPECT_EQ(ReadAll("D:\\BIN\\LINK.COM"), "the game");
  EXPECT_EQ(ReadAll("D:\\GAMES\\GAME.COM"), "the game");
  EXPECT_EQ(ReadAll("D:\\BIN\\NOWHERE.COM"), "");
  dos::SearchRec rec;
  ASSERT_EQ(dos::FindFirst("D:\\BIN\\LINK.COM", 0, rec), dos::err::None);
  EXPECT_EQ(rec.size, 8);
}

// A member larger than the memory bound is read through an unnamed
// temporary file under TMPDIR: the data arrives whole, and no file shows in
// TMPDIR while it is open or after.
TEST(ArchiveDrive, LargeMemberGoesThroughAnUnnamedTemporaryFile) {
  ScratchDir dir;
  dir.MakeDir("tmp");
  std::string big;
  for (std::uint32_t k = 0; big.size() < 3 * dos::MemberMemoryLimit; ++k)
    big.push_back(static_cast<char>(k * 2654435761u >> 24));
  std::string path = dir.HostPath("big.zip");
  ASSERT_TRUE(archive_test::WriteArchive(path, "zip", "", {archive_test::FileMember("BIG.BIN", big)}));
  const char* saved = std::getenv("TMPDIR");
  std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", dir.HostPath("tmp").c_str(), 1);
  auto entries = [&] {
    int n = 0;
    DIR* d = ::opendir(dir.HostPath("tmp").c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
    if (d) ::closedir(d);
    return n;
  };
  StartOnArchive(path);
  std::uint16_t h = 0;
  ASSERT_EQ(dos::Open("D:\\BIG.BIN", 0, h), dos::err::None);
  EXPECT_EQ(entries(), 0);
  std::int32_t size = 0;
  EXPECT_EQ(dos::FileSize(h, size), dos::err::None);
  EXPECT_EQ(size, static_cast<std::int32_t>(big.size()));
  std::string read;
  char buffer[60000];
  std::uint16_t done = 0;
  while (dos::Read(h, buffer, sizeof buffer, done) == dos::err::None && done > 0) read.append(buffer, done);
  EXPECT_EQ(dos::Close(h), dos::err::None);
  EXPECT_TRUE(read == big) << read.size() << " of " << big.size() << " bytes";
  EXPECT_EQ(entries(), 0);
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Without a temporary folder, a solid archive still reads (members in
// memory, none kept on the way), and only a member past the memory bound is
// a read fault, which names the folder.
TEST(ArchiveDrive, WithoutATemporaryFolder) {
  ScratchDir dir;
  std::vector<Member> members;
  for (char ch = 'A'; ch <= 'D'; ++ch)
    members.push_back(archive_test::FileMember(std::string(1, ch) + ".DAT", std::string(3000, ch)));
  members.push_back(archive_test::FileMember("BIG.DAT", std::string(2 * dos::MemberMemoryLimit, 'b')));
  std::string path = dir.HostPath("solid.7z");
  ASSERT_TRUE(archive_test::WriteArchive(path, "7zip", "", members));
  const char* saved = std::getenv("TMPDIR");
  std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", dir.HostPath("missing").c_str(), 1);
  StartOnArchive(path);
  for (const char* name : {"D.DAT", "B.DAT", "C.DAT", "A.DAT"})
    EXPECT_EQ(ReadAll(std::string("D:\\") + name), std::string(3000, name[0])) << name;
  std::uint16_t h = 0;
  ASSERT_EQ(dos::Open("D:\\BIG.DAT", 0, h), dos::err::None);
  char byte = 0;
  std::uint16_t done = 0;
  EXPECT_EQ(dos::Read(h, &byte, 1, done), dos::err::ReadFault);
  EXPECT_NE(std::string(dos::host::LastFailure().reason).find(dir.HostPath("missing")), std::string::npos)
      << dos::host::LastFailure().reason;
  dos::Close(h);
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Members opened in any order, two at a time: the reader goes back to the
// archive's start when a member lies behind it, or (a solid 7z, a
// compressed tar) takes it from the members it kept on the way.
TEST(ArchiveDrive, MembersOpenInAnyOrder) {
  struct Case {
    const char* name;
    const char* format;
    const char* filter;
  } cases[] = {{"order.7z", "7zip", ""}, {"order.tgz", "pax", "gzip"}, {"order.zip", "zip", ""}};
  for (const Case& c : cases) {
    ScratchDir dir;
    std::vector<Member> members;
    for (char ch = 'A'; ch <= 'F'; ++ch)
      members.push_back(archive_test::FileMember(std::string(1, ch) + ".DAT", std::string(5000, ch) + c.name));
    std::string path = dir.HostPath(c.name);
    ASSERT_TRUE(archive_test::WriteArchive(path, c.format, c.filter, members));
    StartOnArchive(path);
    for (const char* name : {"F.DAT", "B.DAT", "E.DAT", "A.DAT", "A.DAT", "C.DAT", "F.DAT"})
      EXPECT_EQ(ReadAll(std::string("D:\\") + name), std::string(5000, name[0]) + c.name) << c.name << " " << name;
    std::uint16_t first = 0, second = 0;
    ASSERT_EQ(dos::Open("D:\\D.DAT", 0, first), dos::err::None);
    ASSERT_EQ(dos::Open("D:\\B.DAT", 0, second), dos::err::None);
    char a = 0, b = 0;
    std::uint16_t done = 0;
    EXPECT_EQ(dos::Read(first, &a, 1, done), dos::err::None);
    EXPECT_EQ(dos::Read(second, &b, 1, done), dos::err::None);
    EXPECT_EQ(std::string() + a + b, "DB") << c.name;
    dos::Close(first);
    dos::Close(second);
  }
}

// The byte offset of a ZIP's first member data.
std::size_t ZipDataOffset(const std::string& zip) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at]) | static_cast<std::uint8_t>(zip[at + 1]) << 8);
  };
  return 30 + u16(26) + u16(28);
}

// A member that cannot be read opens, and every read of it fails with a
// read fault and a note naming the archive, the member and the reason; the
// members around it read as before. Archive bombs cost bounded time: a
// stated size past the limit is refused before anything is inflated, a
// member that inflates past its stated size is cut off there.
TEST(ArchiveDrive, MembersThatCannotBeReadAreReadFaults) {
  const std::string zeros(64u << 20, '\0');
  struct Case {
    const char* what;
    const char* reason;  // a part of the noted reason
  } cases[] = {
      {"encrypted", "encrypted"},
      {"corrupt", ""},
      {"unsupported method", "ompression"},
      {"states 3 GiB", "states 3221225472 bytes"},
      {"inflates past its size", "more than the 1000 bytes it states"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string path = dir.HostPath("bad.zip");
    std::string what = c.what;
    std::vector<Member> members = {archive_test::FileMember("BAD.COM", std::string(20000, 'x') + "tail"),
                                   archive_test::FileMember("GOOD.COM", "good")};
    if (what == "encrypted") {
      ASSERT_TRUE(archive_test::WriteArchive(path, "zip", "", members, "zip:encryption=zipcrypt", "secret"));
    } else if (what == "inflates past its size") {
      members[0].data = zeros;
    }
    if (what != "encrypted") {
      ASSERT_TRUE(archive_test::WriteArchive(path, "zip", "", members,
                                             what == "unsupported method" ? "zip:compression=store" : nullptr));
      std::string zip = archive_test::ReadHostFile(path);
      if (what == "corrupt") {
        std::size_t at = ZipDataOffset(zip);
        for (std::size_t k = 8; k < 40; ++k) zip[at + k] = static_cast<char>(zip[at + k] ^ 0x5A);
      } else if (what == "unsupported method") {
        archive_test::SetZipMethod(zip, 7);  // tokenizing: no reader decodes it
      } else if (what == "states 3 GiB") {
        archive_test::StateZipSize(zip, 0xC0000000u);
      } else if (what == "inflates past its size") {
        archive_test::StateZipSize(zip, 1000);
      }
      archive_test::WriteHostFile(path, zip);
    }
    StartOnArchive(path);
    const auto started = std::chrono::steady_clock::now();
    std::uint16_t h = 0;
    ASSERT_EQ(dos::Open("D:\\BAD.COM", 0, h), dos::err::None) << c.what;
    char buffer[100];
    std::uint16_t done = 7;
    unsigned serial = dos::host::LastFailure().serial;
    EXPECT_EQ(dos::Read(h, buffer, sizeof buffer, done), dos::err::ReadFault) << c.what;
    EXPECT_EQ(done, 0) << c.what;
    EXPECT_TRUE(dos::host::FailureNotedSince(serial)) << c.what;
    EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), path + "//BAD.COM") << c.what;
    std::string reason = dos::host::LastFailure().reason;
    EXPECT_NE(reason, "") << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    EXPECT_EQ(dos::Read(h, buffer, sizeof buffer, done), dos::err::ReadFault) << c.what;
    dos::Close(h);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    if (what != "encrypted") {
      EXPECT_EQ(ReadAll("D:\\GOOD.COM"), "good") << c.what;
    }
  }
}

void WalkInEveryOrder(const std::string& path, const std::vector<std::pair<std::string, std::string>>& expected,
                      const std::function<void(const char*)>& expectBad);

// ZIP members are inflated ahead by threads while earlier ones are read:
// a walk in listing order (hints and read-ahead), one in reverse order (no
// read-ahead helps) and one that opens every member again give the same
// bytes, and a corrupt member, whose read-ahead fails, still opens and
// reads as a read fault with its note, the members around it unharmed.
TEST(ArchiveDrive, MembersReadAheadReadAsWithout) {
  ScratchDir dir;
  std::vector<Member> members;
  std::vector<std::pair<std::string, std::string>> expected;  // DOS path, bytes
  for (int k = 0; k < 80; ++k) {
    std::string name = (k < 40 ? "ONE/M" : "TWO/M") + std::to_string(k) + ".COM";
    std::string data(static_cast<std::size_t>(2000 + 997 * k % 30000), static_cast<char>('a' + k % 26));
    for (std::size_t at = 0; at < data.size(); at += 61) data[at] = static_cast<char>(k + at);
    if (k == 33) name = "ONE/BAD.COM", data = std::string(20000, 'x') + "tail";
    if (k == 50) data = std::string(dos::MemberMemoryLimit + 5000, 'B');  // read on open only
    members.push_back(archive_test::FileMember(name, data));
    if (k != 33) expected.emplace_back("D:\\" + BackslashPath(name), data);
  }
  std::string path = dir.HostPath("many.zip");
  ASSERT_TRUE(archive_test::WriteArchive(path, "zip", "", members));
  std::string zip = archive_test::ReadHostFile(path);
  const std::size_t name = zip.find("ONE/BAD.COM");  // its local header's name
  ASSERT_NE(name, std::string::npos);
  const std::size_t header = name - 30;
  const std::size_t data = name + 11 +
                           (static_cast<std::uint8_t>(zip[header + 28]) |
                            static_cast<std::size_t>(static_cast<std::uint8_t>(zip[header + 29])) << 8);
  for (std::size_t k = 8; k < 40; ++k) zip[data + k] = static_cast<char>(zip[data + k] ^ 0x5A);
  archive_test::WriteHostFile(path, zip);

  auto expectBad = [&](const char* order) {
    std::uint16_t h = 0;
    ASSERT_EQ(dos::Open("D:\\ONE\\BAD.COM", 0, h), dos::err::None) << order;
    char buffer[100];
    std::uint16_t done = 7;
    unsigned serial = dos::host::LastFailure().serial;
    EXPECT_EQ(dos::Read(h, buffer, sizeof buffer, done), dos::err::ReadFault) << order;
    EXPECT_EQ(done, 0) << order;
    EXPECT_TRUE(dos::host::FailureNotedSince(serial)) << order;
    EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), path + "//ONE/BAD.COM") << order;
    dos::Close(h);
  };
  // With the threads the host gives, with one (the program overtakes it and
  // inflates members itself) and with none.
  for (const char* threads : {"", "1", "0"}) {
    SCOPED_TRACE(std::string("DOS_READ_AHEAD_THREADS=") + threads);
    ::setenv("DOS_READ_AHEAD_THREADS", threads, 1);
    WalkInEveryOrder(path, expected, expectBad);
  }
  ::unsetenv("DOS_READ_AHEAD_THREADS");
}

void WalkInEveryOrder(const std::string& path, const std::vector<std::pair<std::string, std::string>>& expected,
                      const std::function<void(const char*)>& expectBad) {
  // In listing order, each member read while the search goes on.
  StartOnArchive(path);
  std::size_t next = 0;
  for (const char* folder : {"ONE", "TWO"}) {
    dos::SearchRec rec;
    std::string pattern = std::string("D:\\") + folder + "\\*.*";
    for (dos::Error e = dos::FindFirst(pattern, 0x27, rec); e == dos::err::None; e = dos::FindNext(rec)) {
      std::string file = std::string("D:\\") + folder + "\\" + std::string(rec.name.View());
      if (file == "D:\\ONE\\BAD.COM") {
        expectBad("listing order");
        continue;
      }
      ASSERT_LT(next, expected.size()) << file;
      EXPECT_EQ(file, expected[next].first);
      EXPECT_TRUE(ReadAll(file) == expected[next].second) << "listing order: " << file;
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size());
  // In reverse order, then all again in listing order on the same drive.
  StartOnArchive(path);
  expectBad("reverse order");
  for (auto it = expected.rbegin(); it != expected.rend(); ++it)
    EXPECT_TRUE(ReadAll(it->first) == it->second) << "reverse order: " << it->first;
  for (const auto& [file, bytes] : expected) EXPECT_TRUE(ReadAll(file) == bytes) << "again: " << file;
  expectBad("again");
}

// An archive whose headers break off after some members is a drive of
// those members whose first listing of the root notes the rest as lost
// ("ARCHIVE//" and the reason); one that breaks off before any member is a
// drive that is not ready, with a note naming the file; a file that is no
// archive makes no archive drive, and a FAT image stays a disk with sectors.
TEST(ArchiveDrive, DamagedArchivesAndOtherFiles) {
  ScratchDir dir;
  std::vector<Member> members;
  for (int k = 0; k < 8; ++k)
    members.push_back(archive_test::FileMember("F" + std::to_string(k) + ".DAT", std::string(3000, 'f')));
  std::string tar = dir.HostPath("cut.tar");
  ASSERT_TRUE(archive_test::WriteArchive(tar, "ustar", "", members));
  std::string bytes = archive_test::ReadHostFile(tar);
  archive_test::WriteHostFile(tar, bytes.substr(0, 512 * 14 + 100));
  auto drive = dos::MakeArchiveDrive(tar);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->CheckReady(), dos::err::None);
  const unsigned before = dos::host::LastFailure().serial;
  std::vector<dos::DirEntry> listed;
  ASSERT_EQ(drive->ListDirectory("\\", listed), dos::err::None);
  EXPECT_TRUE(dos::host::FailureNotedSince(before));
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), tar + "//");
  EXPECT_NE(std::string(dos::host::LastFailure().reason).find("the listing is incomplete"), std::string::npos);
  StartOnArchive(tar);
  EXPECT_EQ(ReadAll("D:\\F0.DAT"), std::string(3000, 'f'));
  // A 7z keeps its headers at its end: damage there loses every member.
  std::string seven = dir.HostPath("damaged.7z");
  ASSERT_TRUE(archive_test::WriteArchive(seven, "7zip", "", members));
  std::string packed = archive_test::ReadHostFile(seven);
  for (std::size_t k = packed.size() - 30; k < packed.size() - 5; ++k) packed[k] = static_cast<char>(packed[k] ^ 0x55);
  archive_test::WriteHostFile(seven, packed);
  drive = dos::MakeArchiveDrive(seven);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->CheckReady(), dos::err::DriveNotReady);
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), seven);
  EXPECT_NE(std::string(dos::host::LastFailure().reason), "");

  std::string text = dir.WriteFile("notes.txt", "just some text, no archive\n");
  EXPECT_FALSE(dos::MakeArchiveDrive(text));
  EXPECT_FALSE(dos::MakeArchiveDrive(dir.WriteFile("empty.zip", "")));
  // Zeros look like the end of a tar: a wiped disk image is no archive.
  EXPECT_FALSE(dos::MakeArchiveDrive(dir.WriteFile("zeros.img", std::string(1474560, '\0'))));
  EXPECT_FALSE(dos::MakeArchiveDrive(dir.WriteFile("wiped.img", std::string(512, '\0') + std::string(9000, 'x'))));
  // An empty ZIP is an archive, with nothing in it.
  auto empty = dos::MakeArchiveDrive(dir.WriteFile("nothing.zip", std::string("PK\x05\x06") + std::string(18, '\0')));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CheckReady(), dos::err::None);

  image_test::ImageBuilder floppy(dir, "disk.img", "-f 1440");
  floppy.File("\\A.COM", "a");
  // Contents decide, not names: a ZIP called disk2.img.
  std::string zip = dir.HostPath("disk2.img");
  ASSERT_TRUE(archive_test::WriteArchive(zip, "zip", "", {archive_test::FileMember("A.COM", "a")}));
  platform::Config config;
  config.drives = "A=" + floppy.Path() + ";D=" + zip;
  StartForTest(config);
  std::vector<std::uint8_t> sector(512);
  EXPECT_EQ(dos::AbsoluteRead(0, 0, 1, sector.data()), dos::SectorStatus::Ok);
  EXPECT_EQ(dos::AbsoluteRead(3, 0, 1, sector.data()), dos::SectorStatus::NotReady);  // no sectors, as a folder drive
  EXPECT_EQ(ReadAll("A:\\A.COM"), "a");
  EXPECT_EQ(ReadAll("D:\\A.COM"), "a");
  // The scanner's delete of an identified file meets the write protection.
  std::uint16_t h = 0;
  ASSERT_EQ(dos::Open("D:\\A.COM", 0, h), dos::err::None);
  dos::FileIdentity id;
  EXPECT_EQ(dos::GetFileIdentity(h, id), dos::err::None);
  dos::Close(h);
  EXPECT_EQ(dos::DeleteIdentified("D:\\A.COM", id), dos::err::WriteProtected);
  EXPECT_EQ(ReadAll("D:\\A.COM"), "a");
}

// libarchive is loaded by name when the first archive is mounted: a name
// that cannot be opened and a library without libarchive's functions are
// refused with the reason, the installed one gives every function.
TEST(ArchiveLibrary, LoadsOnlyALibraryWithEveryFunction) {
  struct Case {
    const char* soname;
    const char* reason;  // nullptr: loads
  } cases[] = {{"libno-such-archive.so.99", "libno-such-archive.so.99 cannot be loaded: "},
               {"libc.so.6", "libc.so.6 has no archive_error_string"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    dos::archive_library::Functions functions;
    std::string error;
    EXPECT_FALSE(dos::archive_library::LoadFrom(c.soname, functions, error));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_EQ(functions.archive_read_new, nullptr);
  }
  std::string error;
  const dos::archive_library::Functions* loaded = dos::archive_library::Load(error);
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_EQ(loaded, &dos::archive_library::Loaded());
  ASSERT_NE(loaded->archive_entry_size, nullptr);
  archive* a = loaded->archive_read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(loaded->archive_read_free(a), ARCHIVE_OK);
}

}  // namespace
}  // namespace platform::testing
