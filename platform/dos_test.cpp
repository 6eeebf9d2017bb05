// DOS services over a scratch folder drive: the start-up rules, paths,
// handles and sectors. The drive-kind contract suite is in
// dos_contract_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/testing/scratch.h"

using namespace dos;
using platform::testing::ScratchDir;

namespace {

// Reads in pieces of up to 64 bytes until a read gives nothing or fails, so a read error yields a
// shortened text. A failed open returns a marker text, which makes the caller's comparison fail
// visibly.
std::string ReadAll(std::string_view name) {
  std::uint16_t h = 0;
  if (Open(name, 0, h) != err::None) return "<open failed>";
  std::string out;
  char buffer[64];
  std::uint16_t done = 0;
  while (Read(h, buffer, sizeof buffer, done) == err::None && done > 0) out.append(buffer, done);
  Close(h);
  return out;
}

// The basic round trip every other module relies on: create, write, read
// back, seek, size, delete.
TEST(DosFiles, CreateWriteReadSeekDelete) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  std::uint16_t h = 0;
  ASSERT_EQ(Create("C:\\NEW.TXT", 0, h), err::None);
  std::uint16_t done = 0;
  ASSERT_EQ(Write(h, "hello world", 11, done), err::None);
  EXPECT_EQ(done, 11);
  std::int32_t pos = 0;
  // Origin 0 counts from the start of the file: offset 6 skips "hello " and the next five bytes
  // are "world".
  ASSERT_EQ(Seek(h, 6, 0, pos), err::None);
  char buf[8] = {};
  ASSERT_EQ(Read(h, buf, 5, done), err::None);
  EXPECT_EQ(std::string(buf, done), "world");
  std::int32_t size = 0;
  EXPECT_EQ(FileSize(h, size), err::None);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(Close(h), err::None);
  EXPECT_EQ(dir.ReadFile("NEW.TXT"), "hello world");
  // Lower case and without a drive or folder, so this also checks case folding and lookup in the
  // current directory.
  EXPECT_EQ(ReadAll("new.txt"), "hello world");
  EXPECT_EQ(Delete("C:\\NEW.TXT"), err::None);
  EXPECT_FALSE(dir.Exists("NEW.TXT"));
}

TEST(DosDirs, ChangeDirAndCurrentDir) {
  ScratchDir dir;
  dir.MakeDir("util/sub");
  platform::testing::StartWithDriveC(dir);
  Text cur;
  ASSERT_EQ(GetCurrentDir(0, cur), err::None);
  EXPECT_EQ(cur.View(), "C:\\");
  EXPECT_EQ(ChangeDir("util\\SUB\\"), err::None);
  // Drive 0 is the current drive and 3 is C:. The result is in upper case without the trailing
  // backslash that ChangeDir accepted; only the root keeps its own.
  ASSERT_EQ(GetCurrentDir(3, cur), err::None);
  EXPECT_EQ(cur.View(), "C:\\UTIL\\SUB");
  EXPECT_EQ(ChangeDir(".."), err::None);
  ASSERT_EQ(GetCurrentDir(0, cur), err::None);
  EXPECT_EQ(cur.View(), "C:\\UTIL");
  EXPECT_EQ(ChangeDir("NOPE"), err::PathNotFound);
  EXPECT_EQ(ChangeDir("Q:\\"), err::InvalidDrive);
}

TEST(DosFind, ListsSortedWithDots) {
  ScratchDir dir;
  // Created out of name order, so the expected list shows sorting rather than creation order.
  dir.WriteFile("util/b.com", "b");
  dir.WriteFile("util/a.com", "aa");
  dir.WriteFile("util/c.exe", "c");
  platform::testing::StartWithDriveC(dir);
  SearchRec rec;
  std::string names;
  for (Error e = FindFirst("C:\\UTIL\\*.*", attr::AnyFile, rec); e == err::None; e = FindNext(rec))
    names += std::string(rec.name.View()) + " ";
  EXPECT_EQ(names, ". .. A.COM B.COM C.EXE ");
}

}  // namespace
