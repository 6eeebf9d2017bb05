// SPDX-License-Identifier: MIT
#include "common/fileopen.h"

#include <gtest/gtest.h>

#include "platform/dos/dos.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

class FileOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("PLAIN.TXT", "plain");
    dir.WriteFile("LOCKED.TXT", "locked");
    dir.MakeDir("SUB");
    platform::testing::StartWithDriveC(dir);
    ASSERT_EQ(dos::SetAttributes("C:\\LOCKED.TXT", dos::attr::ReadOnly | dos::attr::Archive), dos::err::None);
    common::dosError = 0xFFFF;
  }
  void TearDown() override { rt::SetFileMode(2); }
  ScratchDir dir;
};

// The scanner and the checksum utility must read files that are write
// protected, whatever default mode the program runs with: the open asks DOS
// for read access only.
TEST_F(FileOpen, ReadOnlyFileOpensWhateverTheDefaultMode) {
  // Control: asking DOS for read and write access is refused for this file.
  std::uint16_t handle = 0;
  ASSERT_EQ(dos::Open("C:\\LOCKED.TXT", 2, handle), dos::err::AccessDenied);
  for (std::uint8_t mode : std::initializer_list<std::uint8_t>{0, 1, 2}) {
    rt::SetFileMode(mode);
    common::UntypedFile file;
    common::Assign(file, "C:\\LOCKED.TXT");
    common::OpenReadOnly(file, 1);
    ASSERT_EQ(common::dosError, 0) << "mode " << int(mode);
    EXPECT_EQ(file.mode, common::ModeInOut);
    EXPECT_EQ(file.recordSize, 1);
    char bytes[6] = {};
    std::uint16_t done = 0;
    EXPECT_EQ(dos::Read(file.handle, bytes, 6, done), dos::err::None);
    EXPECT_EQ(std::string_view(bytes, done), "locked");
    EXPECT_EQ(common::CloseFile(file), dos::err::None);
    EXPECT_EQ(file.mode, common::ModeClosed);
    EXPECT_EQ(rt::FileMode(), mode) << "the open leaves the default mode alone";
  }
}

// A refused open reports only through the DOS error variable; the record
// stays closed and untouched, so a caller that tests the variable never
// reads through a stale handle.
TEST_F(FileOpen, RefusedOpenLeavesErrorAndClosedRecord) {
  struct Case {
    const char* name;
    std::uint16_t error;
  };
  const Case cases[] = {
      {"C:\\MISSING.TXT", dos::err::FileNotFound},
      {"C:\\NODIR\\PLAIN.TXT", dos::err::PathNotFound},
  };
  for (const Case& c : cases) {
    common::UntypedFile file;
    file.handle = 77;
    file.recordSize = 128;
    common::Assign(file, c.name);
    common::OpenReadOnly(file, 1);
    EXPECT_EQ(common::dosError, c.error) << c.name;
    EXPECT_EQ(file.mode, common::ModeClosed) << c.name;
    EXPECT_EQ(file.handle, 77) << c.name;
    EXPECT_EQ(file.recordSize, 128) << c.name;
  }
}

// A success clears an error left by an earlier failure.
TEST_F(FileOpen, SuccessClearsTheErrorVariable) {
  common::UntypedFile file;
  common::Assign(file, "C:\\MISSING.TXT");
  common::OpenReadOnly(file, 1);
  ASSERT_EQ(common::dosError, dos::err::FileNotFound);
  common::Assign(file, "C:\\PLAIN.TXT");
  common::OpenReadOnly(file, 512);
  EXPECT_EQ(common::dosError, 0);
  EXPECT_EQ(file.recordSize, 512);
  common::CloseFile(file);
}

// Only plain files exist for the look-ups: a directory or an empty name
// would otherwise be handed on to an open that cannot read it.
TEST_F(FileOpen, TestFileExistsSeesOnlyPlainFiles) {
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {
      {"C:\\PLAIN.TXT", true},    {"plain.txt", true}, {"C:\\LOCKED.TXT", true}, {"C:\\SUB", false},
      {"C:\\MISSING.TXT", false}, {"", false},         {"C:\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(common::TestFileExists(c.name), c.exists) << "\"" << c.name << "\"";
}

// The look-ups hold the default mode at read-only only while they run; the
// program's own setting is back afterwards.
TEST_F(FileOpen, LookupsRestoreTheDefaultMode) {
  for (std::uint8_t mode : std::initializer_list<std::uint8_t>{1, 2}) {
    rt::SetFileMode(mode);
    common::TestFileExists("C:\\PLAIN.TXT");
    EXPECT_EQ(rt::FileMode(), mode);
    Text full;
    common::LocateOnPath("NOWHERE.TXT", full);
    EXPECT_EQ(rt::FileMode(), mode);
  }
}

// The mode is put back even when a halt unwinds through the hold.
TEST_F(FileOpen, ModeHoldRestoresOnUnwind) {
  rt::SetFileMode(2);
  try {
    common::FileModeHold hold(0);
    EXPECT_EQ(rt::FileMode(), 0);
    throw rt::HaltSignal{255};
  } catch (const rt::HaltSignal&) {
  }
  EXPECT_EQ(rt::FileMode(), 2);
}

// The search order: the name as typed, then the program's own directory,
// then PATH in order; the first hit wins. A miss gives the name back.
class LocateOnPathOrder : public ::testing::Test {
 protected:
  void Start() {
    platform::Config config;
    config.drives = "C=" + dir.Path();
    config.hostCurrentDir = dir.HostPath("WORK");
    config.programPath = dir.HostPath("PROG/TORVEK");
    config.dosPath = "C:\\BIN1;C:\\BIN2\\";
    platform::testing::StartForTest(config);
  }
  ScratchDir dir;
};

TEST_F(LocateOnPathOrder, FirstPlaceThatHoldsTheNameWins) {
  struct Case {
    const char* name;
    bool found;
    const char* fullName;
  };
  dir.MakeDir("WORK");
  dir.WriteFile("PROG/TORVEK", "");
  dir.WriteFile("WORK/EVERY.TXT", "");
  dir.WriteFile("PROG/EVERY.TXT", "");
  dir.WriteFile("BIN1/EVERY.TXT", "");
  dir.WriteFile("PROG/PROGBIN.TXT", "");
  dir.WriteFile("BIN1/PROGBIN.TXT", "");
  dir.WriteFile("BIN1/BOTHBIN.TXT", "");
  dir.WriteFile("BIN2/BOTHBIN.TXT", "");
  dir.WriteFile("BIN2/LAST.TXT", "");
  dir.MakeDir("BIN1/ADIR.TXT");
  dir.WriteFile("BIN2/ADIR.TXT", "");
  Start();
  const Case cases[] = {
      {"EVERY.TXT", true, "EVERY.TXT"},  // as typed, unchanged
      {"PROGBIN.TXT", true, "C:\\PROG\\PROGBIN.TXT"},
      {"BOTHBIN.TXT", true, "C:\\BIN1\\BOTHBIN.TXT"},
      {"LAST.TXT", true, "C:\\BIN2\\LAST.TXT"},
      {"ADIR.TXT", true, "C:\\BIN2\\ADIR.TXT"},  // a directory on the way is passed over
      {"NOWHERE.TXT", false, "NOWHERE.TXT"},
  };
  for (const Case& c : cases) {
    Text full;
    EXPECT_EQ(common::LocateOnPath(c.name, full), c.found) << c.name;
    EXPECT_EQ(full.View(), c.fullName) << c.name;
  }
}

}  // namespace
