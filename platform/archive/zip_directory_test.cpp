// SPDX-License-Identifier: MIT
// The ZIP directory reader and its inflater: archives as libarchive writes
// them (deflated, stored, with ZIP64 records, behind a self-extractor's
// program) give every member's exact bytes; anything that does not match
// (damaged data, a local header that tells otherwise, a cut or lying
// directory, encryption) is refused, so the member goes through libarchive.
#include "platform/archive/zip_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/archive_fixture.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace {

using archive_test::Bytes;
using platform::testing::ScratchDir;

constexpr std::uint64_t Limit = 1u << 20;

std::vector<archive_test::Member> SomeMembers() {
  std::string program(300000, '\0');
  for (std::size_t k = 0; k < program.size(); ++k) program[k] = static_cast<char>((k * 7919) >> (k % 5));
  return {archive_test::FileMember("GAMES/PLAY.EXE", program), archive_test::DirMember("EMPTY/"),
          archive_test::FileMember("NOTE.TXT", "three words here"), archive_test::FileMember("ZERO.DAT", ""),
          archive_test::FileMember("GAMES/SAME.COM", std::string(70000, 'S'))};
}

struct Opened {
  int fd = -1;
  std::uint64_t size = 0;
  explicit Opened(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  }
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ZipDirectory, MembersInflateToTheirBytes) {
  struct Case {
    const char* name;
    const char* options;
    std::size_t prefix;  // bytes of a program before the archive
  } cases[] = {{"deflated", nullptr, 0},
               {"stored", "zip:compression=store", 0},
               {"ZIP64 records", "zip:zip64", 0},
               {"behind a self-extractor", nullptr, 12345}};
  const std::vector<archive_test::Member> members = SomeMembers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.HostPath("a.zip");
    ASSERT_TRUE(archive_test::WriteArchive(path, "zip", "", members, c.options));
    if (c.prefix > 0)
      archive_test::WriteHostFile(path, "MZ" + std::string(c.prefix - 2, 'p') + archive_test::ReadHostFile(path));
    Opened file(path);
    std::vector<dos::zip::Member> found;
    ASSERT_TRUE(dos::zip::ReadDirectory(file.fd, file.size, found));
    ASSERT_EQ(found.size(), members.size());
    dos::zip::Inflater inflater;
    for (std::size_t k = 0; k < members.size(); ++k) {
      EXPECT_EQ(found[k].name, members[k].path);
      if (members[k].directory) continue;
      ASSERT_TRUE(dos::zip::Plain(found[k], Limit)) << members[k].path;
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(inflater.Inflate(file.fd, found[k], bytes)) << members[k].path;
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == members[k].data) << members[k].path;
    }
  }
}

// The byte offset of the first member's data in a ZIP made by ZipBuilder.
std::size_t FirstData(const Bytes& zip) { return 30 + static_cast<std::uint8_t>(zip[26]); }

TEST(ZipDirectory, WhatDoesNotMatchIsRefused) {
  struct Case {
    const char* name;
    void (*damage)(Bytes& zip);
    bool directoryRead;  // false: ReadDirectory refuses; true: Inflate or Plain does
  } cases[] = {
      {"a flipped data byte", [](Bytes& z) { z[FirstData(z) + 3] = static_cast<char>(z[FirstData(z) + 3] ^ 1); }, true},
      {"the local header's method differs", [](Bytes& z) { z[8] = 8; }, true},
      {"the local header's size differs", [](Bytes& z) { archive_test::Set32(z, 22, 4); }, true},
      {"the directory cut off", [](Bytes& z) { z.resize(z.size() - 30); }, false},
      {"more entries than the directory holds", [](Bytes& z) { z[z.size() - 12] = 9, z[z.size() - 14] = 9; }, false},
      {"a directory larger than the file",
       [](Bytes& z) { archive_test::Set32(z, z.size() - 10, static_cast<std::uint32_t>(z.size())); }, false},
      {"on a second disk", [](Bytes& z) { z[z.size() - 18] = 1; }, false},
      {"encrypted", [](Bytes& z) { z[6] = 1, z[z.find("PK\x01\x02") + 8] = 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes zip = archive_test::ZipBuilder().Add("A.COM", "stored data, ten and more").Add("B.COM", "b").Build();
    c.damage(zip);
    ScratchDir dir;
    const std::string path = dir.HostPath("bad.zip");
    archive_test::WriteHostFile(path, zip);
    Opened file(path);
    std::vector<dos::zip::Member> found;
    const bool read = dos::zip::ReadDirectory(file.fd, file.size, found);
    ASSERT_EQ(read, c.directoryRead);
    if (!read) continue;
    dos::zip::Inflater inflater;
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(dos::zip::Plain(found[0], Limit) && inflater.Inflate(file.fd, found[0], bytes));
    EXPECT_TRUE(dos::zip::Plain(found[1], Limit) && inflater.Inflate(file.fd, found[1], bytes));
  }
}

// The walk of local headers follows the chain of headers and data to its
// end, over data descriptors with and without their signature and from a
// program's end, and stops where no header follows (the central directory,
// garbage) or where only the directory could tell the data's size.
TEST(ZipDirectory, WalkOfLocalHeadersFollowsTheChain) {
  struct Case {
    const char* what;
    const char* command;  // writes ../a.zip from the members below src/
    std::size_t prefix;   // bytes of a program before the archive
    std::vector<std::string> names;
  } cases[] = {
      {"plain", "zip -q -r ../a.zip .", 0, {"A.COM", "SUB/", "SUB/B.COM"}},
      {"data descriptors after each member (signed)",
       "bsdtar --format zip -cf ../a.zip A.COM SUB",
       0,
       {"A.COM", "SUB/", "SUB/B.COM"}},
      {"behind a program", "zip -q -r ../a.zip .", 5000, {"A.COM", "SUB/", "SUB/B.COM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.WriteFile("src/A.COM", std::string(3000, 'a'));
    dir.WriteFile("src/SUB/B.COM", std::string(5000, 'b'));
    image_test::Shell("cd " + image_test::Quote(dir.HostPath("src")) + " && " + c.command);
    Bytes zip = archive_test::ReadHostFile(dir.HostPath("a.zip"));
    if (c.prefix > 0) zip.insert(0, "MZ" + std::string(c.prefix - 2, 'p'));
    archive_test::WriteHostFile(dir.HostPath("b.zip"), zip);
    Opened file(dir.HostPath("b.zip"));
    std::vector<dos::zip::Member> directory, walked;
    ASSERT_TRUE(dos::zip::ReadDirectory(file.fd, file.size, directory));
    dos::zip::WalkLocalHeaders(file.fd, file.size, directory.front().headerOffset, directory, 100, walked);
    std::vector<std::string> names;
    for (const dos::zip::Member& m : walked) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    // Without the directory, members whose sizes follow their data end the walk.
    dos::zip::WalkLocalHeaders(file.fd, file.size, directory.front().headerOffset, {}, 100, walked);
    const bool descriptors = std::string(c.command).find("bsdtar") != std::string::npos;
    EXPECT_EQ(walked.size(), descriptors ? 0u : c.names.size());
    // At most limit headers.
    dos::zip::WalkLocalHeaders(file.fd, file.size, directory.front().headerOffset, directory, 1, walked);
    EXPECT_EQ(walked.size(), 1u);
  }
  // Garbage where the next header should be ends the walk there.
  ScratchDir dir;
  Bytes zip = archive_test::ZipBuilder().Add("A.COM", "aaaa").Add("B.COM", "bbbb").Build();
  zip[30 + 5 + 4] = 'X';  // the second local header's signature
  archive_test::WriteHostFile(dir.HostPath("g.zip"), zip);
  Opened file(dir.HostPath("g.zip"));
  std::vector<dos::zip::Member> walked;
  dos::zip::WalkLocalHeaders(file.fd, file.size, 0, {}, 100, walked);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].name, "A.COM");
}

// The directory's entries and the local headers name each member alike, by
// its Unicode Path field (when the CRC matches), its flag, else code page
// 437; a name libarchive read one of those ways is that member's.
TEST(ZipDirectory, NamesAreReadFromTheDirectoryAndTheLocalHeadersAlike) {
  const std::string cp437 = "DELUX\x82.COM", real = "Delux\xC3\xA9 \xE2\x98\x85.com";
  ScratchDir dir;
  const Bytes zip = archive_test::ZipBuilder()
                        .Add(cp437, "a", false, archive_test::UnicodePathField(archive_test::Crc32(cp437), real))
                        .Add(cp437, "b", false, archive_test::UnicodePathField(archive_test::Crc32("other"), real))
                        .Add("Delux\xC3\xA9.com", "c", true)
                        .Build();
  archive_test::WriteHostFile(dir.HostPath("n.zip"), zip);
  Opened file(dir.HostPath("n.zip"));
  std::vector<dos::zip::Member> directory, walked;
  ASSERT_TRUE(dos::zip::ReadDirectory(file.fd, file.size, directory));
  dos::zip::WalkLocalHeaders(file.fd, file.size, 0, {}, 100, walked);
  const std::vector<std::string> expected{real, "DELUX\xC3\xA9.COM", "Delux\xC3\xA9.com"};
  for (const auto* members : {&directory, &walked}) {
    ASSERT_EQ(members->size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(dos::zip::NameUtf8((*members)[k]), expected[k]) << k;
  }
  EXPECT_TRUE(dos::zip::ReadAlike(directory[0], cp437.c_str()));        // the name as stored
  EXPECT_TRUE(dos::zip::ReadAlike(directory[0], "DELUX\xC3\xA9.COM"));  // code page 437
  EXPECT_TRUE(dos::zip::ReadAlike(directory[0], real.c_str()));         // the field
  EXPECT_FALSE(dos::zip::ReadAlike(directory[0], "DELUXE.COM"));        // another member's
  EXPECT_FALSE(dos::zip::ReadAlike(directory[0], nullptr));             // no name: only for bad UTF-8
  EXPECT_TRUE(dos::zip::ReadAlike(dos::zip::Member{0, 0, 0, 0, 0, 0x800, cp437, {}}, nullptr));
}

}  // namespace
