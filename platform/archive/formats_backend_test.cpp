// SPDX-License-Identifier: MIT
// The archive drive over a DOS-era archive (formats/), through a fake
// archive: names in code page 437 with either separator, 8.3 names kept,
// stored attributes and times, members decoded through the drive's limits
// (memory, temporary file, the size limit refused before decoding), read
// faults naming the archive, the member and the reader's reason, and a
// listing that stopped at damage.
#include "platform/archive/formats_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/archive/archive_drive.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/scratch.h"

namespace platform::testing {
namespace {

using archive_formats::Member;

// What the fake decodes for a member: its bytes, or a failure.
struct FakeMember {
  Member member;
  std::string bytes;    ///< what Extract writes (may differ from the stated size)
  std::string failure;  ///< non-empty: Extract fails with this reason after writing bytes
};

class FakeArchive final : public archive_formats::Archive {
 public:
  FakeArchive(std::vector<FakeMember> members, std::string damage)
      : fakes_(std::move(members)), damage_(std::move(damage)) {
    for (const FakeMember& f : fakes_) members_.push_back(f.member);
  }
  archive_formats::Format format() const override { return archive_formats::Format::Arj; }
  const std::vector<Member>& Members() const override { return members_; }
  bool Complete(std::string& reason) const override {
    reason = damage_;
    return damage_.empty();
  }
  bool Extract(std::size_t k, std::uint64_t limit, archive_formats::Sink& sink, std::string& reason) override {
    ++extracts;
    const FakeMember& f = fakes_[k];
    if (f.member.size > limit) {
      reason = "the member is larger than the limit";
      return false;
    }
    // In blocks, as a decoder writes them.
    for (std::size_t at = 0; at < f.bytes.size(); at += 40000) {
      const std::string block = f.bytes.substr(at, 40000);
      if (!sink.Write(reinterpret_cast<const std::uint8_t*>(block.data()), block.size())) {
        if (reason.empty()) reason = "the output cannot be written";
        return false;
      }
    }
    reason = f.failure;
    return f.failure.empty();
  }
  static inline int extracts = 0;

 private:
  std::vector<FakeMember> fakes_;
  std::vector<Member> members_;
  std::string damage_;
};

FakeMember File(std::string name, std::string bytes, std::uint64_t stated, std::string failure = {}) {
  FakeMember f;
  f.member.name = std::move(name);
  f.member.size = stated;
  f.member.dosTime = 0x16612CA4;
  f.bytes = std::move(bytes);
  f.failure = std::move(failure);
  return f;
}

std::string Read(dos::Drive& drive, const std::string& path, std::string& failure) {
  failure.clear();
  std::unique_ptr<dos::DriveFile> file;
  if (drive.OpenFile(path, 0, file) != dos::err::None) return "(no such member)";
  std::string out;
  std::vector<char> buffer(70000);
  std::uint32_t done = 0;
  for (;;) {
    if (file->ReadAt(static_cast<std::uint32_t>(out.size()), buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                     done) != dos::err::None) {
      failure = std::string(dos::host::LastFailure().hostPath) + ": " + dos::host::LastFailure().reason;
      return out;
    }
    if (done == 0) return out;
    out.append(buffer.data(), done);
  }
}

TEST(FormatsBackend, MembersBecomeTheDriveAndReadThroughItsLimits) {
  ScratchDir dir;
  const std::string host = dir.WriteFile("old.arj", "not read: the fake stands for it");
  const std::string big(3 * dos::MemberMemoryLimit + 5, 'B');
  FakeMember folder;
  folder.member.name = "UTILS\\";
  folder.member.folder = true;
  FakeMember hidden = File("GAMES/HIDDEN.COM", "hidden", 6);
  hidden.member.hasAttributes = true;
  hidden.member.attributes = dos::attr::Hidden | dos::attr::ReadOnly | dos::attr::Archive;
  std::vector<FakeMember> members = {
      folder,
      File("GAMES\\CHESS.COM", "chess", 5),
      File("\x82T\x82.COM", "cp437", 5),  // "éTé.COM" in code page 437
      File("UTILS\\A long name.txt", "long", 4),
      hidden,
      File("BIG.DAT", big, big.size()),
      File("METHOD.COM", "", 10, "unsupported method 7"),
      File("RUNSON.COM", "twelve bytes", 6),
      File("SHORT.COM", "four", 9),
      File("HUGE.DAT", "", std::uint64_t{5} << 30),
  };
  FakeArchive::extracts = 0;
  auto drive = dos::archive::MakeFormatsDrive(host, std::make_unique<FakeArchive>(members, ""));
  ASSERT_TRUE(drive);
  ASSERT_EQ(drive->CheckReady(), dos::err::None);

  std::vector<dos::DirEntry> root, games, utils;
  ASSERT_EQ(drive->ListDirectory("\\", root), dos::err::None);
  ASSERT_EQ(drive->ListDirectory("\\GAMES", games), dos::err::None);
  ASSERT_EQ(drive->ListDirectory("\\UTILS", utils), dos::err::None);
  std::string names;
  for (const dos::DirEntry& e : root) names += std::string(e.name.View()) + " ";
  EXPECT_EQ(names, "OLD UTILS GAMES \x90T\x90.COM BIG.DAT METHOD.COM RUNSON.COM SHORT.COM HUGE.DAT ");
  ASSERT_EQ(utils.size(), 3u);
  EXPECT_EQ(std::string(utils[2].name.View()), "ALONGN~1.TXT");
  ASSERT_EQ(games.size(), 4u);
  EXPECT_EQ(games[3].attr, dos::attr::Hidden | dos::attr::ReadOnly | dos::attr::Archive);
  EXPECT_EQ(games[2].packedTime, 0x16612CA4u);
  EXPECT_EQ(games[2].size, 5u);

  std::string failure;
  EXPECT_EQ(Read(*drive, "\\GAMES\\CHESS.COM", failure), "chess");
  EXPECT_EQ(Read(*drive, "\\\x90T\x90.COM", failure), "cp437");
  EXPECT_EQ(Read(*drive, "\\UTILS\\ALONGN~1.TXT", failure), "long");
  EXPECT_TRUE(Read(*drive, "\\BIG.DAT", failure) == big) << failure;
  struct Fault {
    const char* path;
    const char* failure;
  } faults[] = {
      {"\\METHOD.COM", "old.arj//METHOD.COM: unsupported method 7"},
      {"\\RUNSON.COM", "old.arj//RUNSON.COM: the member holds more than the 6 bytes it states"},
      {"\\SHORT.COM", "old.arj//SHORT.COM: the member ends after 4 of its 9 bytes"},
      {"\\HUGE.DAT", "old.arj//HUGE.DAT: the member states 5368709120 bytes, more than the limit"},
  };
  for (const Fault& f : faults) {
    Read(*drive, f.path, failure);
    EXPECT_NE(failure.find(f.failure), std::string::npos) << f.path << ": " << failure;
  }
  // The stated size past the limit is refused before anything is decoded.
  EXPECT_EQ(FakeArchive::extracts, 7);
  std::string member;
  EXPECT_TRUE(dos::host::ArchiveMemberPath(*drive, "\\UTILS\\ALONGN~1.TXT", member));
  EXPECT_EQ(member, "UTILS/A long name.txt");
}

// A listing the reader broke off at damage: the members before it read,
// and the root's first listing notes the rest; damage before any member is
// a drive that is not ready.
TEST(FormatsBackend, ListingStoppedAtDamage) {
  ScratchDir dir;
  const std::string host = dir.WriteFile("cut.arj", "");
  auto drive = dos::archive::MakeFormatsDrive(
      host,
      std::make_unique<FakeArchive>(std::vector<FakeMember>{File("A.COM", "a", 1)}, "a header's CRC does not match"));
  ASSERT_TRUE(drive);
  ASSERT_EQ(drive->CheckReady(), dos::err::None);
  const unsigned before = dos::host::LastFailure().serial;
  std::vector<dos::DirEntry> root;
  ASSERT_EQ(drive->ListDirectory("\\", root), dos::err::None);
  ASSERT_TRUE(dos::host::FailureNotedSince(before));
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), host + "//");
  EXPECT_NE(std::string(dos::host::LastFailure().reason).find("a header's CRC does not match"), std::string::npos);
  std::string failure;
  EXPECT_EQ(Read(*drive, "\\A.COM", failure), "a");

  auto empty = dos::archive::MakeFormatsDrive(
      host, std::make_unique<FakeArchive>(std::vector<FakeMember>{}, "the first header is damaged"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CheckReady(), dos::err::DriveNotReady);
  EXPECT_EQ(std::string(dos::host::LastFailure().reason), "the first header is damaged");
}

}  // namespace
}  // namespace platform::testing
