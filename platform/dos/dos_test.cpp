// SPDX-License-Identifier: MIT
// DOS services over a scratch folder drive: the start-up rules, paths,
// handles and sectors. The drive-kind contract suite is in
// dos_contract_test.cpp.
#include "platform/dos/dos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos_host.h"
#include "platform/machine/memory.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/drive_fixture.h"
#include "platform/testing/scratch.h"

using namespace dos;
using platform::testing::ScratchDir;

namespace {

using platform::testing::ReadAll;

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
  ASSERT_EQ(Seek(h, 6, 0, pos), err::None);
  char buf[8] = {};
  ASSERT_EQ(Read(h, buf, 5, done), err::None);
  EXPECT_EQ(std::string(buf, done), "world");
  std::int32_t size = 0;
  EXPECT_EQ(FileSize(h, size), err::None);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(Close(h), err::None);
  EXPECT_EQ(dir.ReadFile("NEW.TXT"), "hello world");
  EXPECT_EQ(ReadAll("new.txt"), "hello world");
  EXPECT_EQ(Delete("C:\\NEW.TXT"), err::None);
  EXPECT_FALSE(dir.Exists("NEW.TXT"));
}

// A seek DOS refuses leaves the position where it was: an origin above 2 is
// an invalid function, a target before the start or past 2 GiB - 1 is out of
// range. A scan that seeks back by the chunk overlap relies on both.
TEST(DosFiles, SeekRefusalsKeepThePosition) {
  ScratchDir dir;
  dir.WriteFile("TEN.TXT", "0123456789");
  platform::testing::StartWithDriveC(dir);
  std::uint16_t h = 0;
  ASSERT_EQ(Open("TEN.TXT", 0, h), err::None);
  struct Case {
    std::int32_t offset;
    std::uint8_t whence;
    Error error;
  };
  const Case cases[] = {
      {0, 3, err::InvalidFunction},  {-1, 0, err::SeekOutOfRange},         {-5, 1, err::SeekOutOfRange},
      {-11, 2, err::SeekOutOfRange}, {0x7FFFFFFF, 1, err::SeekOutOfRange}, {0x7FFFFFF6, 2, err::SeekOutOfRange},
      {0x7FFFFFF5, 2, err::None},  // the last byte a DOS file can hold
  };
  for (const Case& c : cases) {
    std::int32_t pos = -1;
    ASSERT_EQ(Seek(h, 4, 0, pos), err::None);
    EXPECT_EQ(Seek(h, c.offset, c.whence, pos), c.error) << c.offset << " from " << int(c.whence);
    if (c.error != err::None) {
      char digit = 0;
      std::uint16_t done = 0;
      ASSERT_EQ(Read(h, &digit, 1, done), err::None);
      EXPECT_EQ(digit, '4') << c.offset << " from " << int(c.whence);
    }
  }
  EXPECT_EQ(Close(h), err::None);
}

TEST(DosDirs, ChangeDirAndCurrentDir) {
  ScratchDir dir;
  dir.MakeDir("util/sub");
  platform::testing::StartWithDriveC(dir);
  Text cur;
  ASSERT_EQ(GetCurrentDir(0, cur), err::None);
  EXPECT_EQ(cur.View(), "C:\\");
  EXPECT_EQ(ChangeDir("util\\SUB\\"), err::None);
  ASSERT_EQ(GetCurrentDir(3, cur), err::None);
  EXPECT_EQ(cur.View(), "C:\\UTIL\\SUB");
  EXPECT_EQ(ChangeDir(".."), err::None);
  ASSERT_EQ(GetCurrentDir(0, cur), err::None);
  EXPECT_EQ(cur.View(), "C:\\UTIL");
  EXPECT_EQ(ChangeDir("NOPE"), err::PathNotFound);
  EXPECT_EQ(ChangeDir("Q:\\"), err::InvalidDrive);
}

// Paths of up to 255 characters are taken whatever their form (absolute,
// with a drive letter, relative to the current directory) as long as the
// full path they name, from the root, fits in 255 characters too; one more
// is "Path not found". The tree: 27 levels of 8-character names, so its
// deepest directory is 243 characters long.
TEST(DosPaths, TakesPathsOfUpTo255Characters) {
  ScratchDir dir;
  std::string host, dos;
  for (int k = 0; k < 27; ++k) {
    char name[9];
    std::snprintf(name, sizeof name, "DIR%05d", k);
    host += std::string(k ? "/" : "") + name;
    dos += std::string(k ? "\\" : "") + name;
  }
  for (const char* file : {"FILENAM.TXT", "FILENAME.TXT", "FILE5.TXT"}) dir.WriteFile(host + "/" + file, "x");
  platform::testing::StartWithDriveC(dir);
  struct Case {
    std::string path;
    Error open;
  } cases[] = {
      {"\\" + dos + "\\FILENAM.TXT", err::None},           // 255, absolute
      {"C:\\" + dos + "\\FILE5.TXT", err::None},           // 255 with the drive
      {dos + "\\FILENAM.TXT", err::None},                  // 254 relative to the root
      {"\\" + dos + "\\FILENAME.TXT", err::PathNotFound},  // 256
      {dos + "\\FILENAME.TXT", err::PathNotFound},         // 255, but 256 from the root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint16_t h = 0;
    EXPECT_EQ(Open(c.path, 0, h), c.open);
    if (c.open == err::None) {
      EXPECT_EQ(Close(h), err::None);
    }
  }
  ASSERT_EQ(ChangeDir("\\" + dos), err::None);
  SearchRec rec;
  EXPECT_EQ(FindFirst("FILENAM.TXT", attr::AnyFile, rec), err::None);
  std::uint16_t h = 0;
  EXPECT_EQ(Open("FILENAM.TXT", 0, h), err::None);  // 255 once joined
  EXPECT_EQ(Close(h), err::None);
  EXPECT_EQ(Open("FILENAME.TXT", 0, h), err::PathNotFound);  // 256 once joined
}

// A name with an empty extension ("UPPER.") opens the file that a search
// for it finds; "." and ".." keep their meaning.
TEST(DosPaths, EmptyExtensionNamesTheFileWithoutOne) {
  ScratchDir dir;
  dir.WriteFile("UPPER", "data");
  dir.MakeDir("SUB");
  platform::testing::StartWithDriveC(dir);
  SearchRec rec;
  ASSERT_EQ(FindFirst("UPPER.", attr::AnyFile, rec), err::None);
  EXPECT_EQ(rec.name.View(), "UPPER");
  for (const char* name : {"UPPER.", "C:\\UPPER.", "upper.", "SUB.\\..\\UPPER."}) {
    SCOPED_TRACE(name);
    std::uint16_t h = 0;
    ASSERT_EQ(Open(name, 0, h), err::None);
    char buf[8];
    std::uint16_t done = 0;
    EXPECT_EQ(Read(h, buf, sizeof buf, done), err::None);
    EXPECT_EQ(std::string(buf, done), "data");
    EXPECT_EQ(Close(h), err::None);
  }
  EXPECT_EQ(ChangeDir("SUB."), err::None);
  EXPECT_EQ(ChangeDir(".."), err::None);
}

TEST(DosFind, ListsSortedWithDots) {
  ScratchDir dir;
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

// ---- start-up --------------------------------------------------------------------

namespace startup {

bool StartWith(const std::string& drives, const std::string& cwd, std::string& error, const std::string& version = "") {
  platform::Config config;
  config.drives = drives;
  config.hostCurrentDir = cwd;
  config.dosVersion = version;
  config.face = platform::Config::Face::Memory;
  error.clear();
  return platform::Start(config, error);
}

// A malformed drive table is refused with a message naming the entry.
TEST(DosStartup, DriveTableSyntax) {
  ScratchDir dir;
  const std::string& p = dir.Path();
  struct Case {
    std::string table;
    const char* badEntry;  // nullptr: accepted
  } cases[] = {
      {"C=" + p + ";D=" + p, nullptr},
      {"c=" + p, nullptr},
      {"C=" + p + ";;D=" + p + ";", nullptr},
      {"C=", "C="},
      {"CC=" + p, "CC="},
      {"1=" + p, "1="},
      {"C" + p, "C"},
      {"C=" + p + ";C=" + p, "C="},
      {"C==x", "C==x"},
  };
  for (const Case& c : cases) {
    std::string error;
    bool ok = StartWith(c.table, p, error);
    EXPECT_EQ(ok, c.badEntry == nullptr) << c.table;
    if (c.badEntry) {
      EXPECT_NE(error.find(c.badEntry), std::string::npos) << error;
    }
  }
}

// The current drive and directory follow the deepest mapping that holds
// the host's current folder, else the lowest letter from C: on.
TEST(DosStartup, StartDirectory) {
  ScratchDir dir;
  dir.MakeDir("root/util/sub");
  dir.MakeDir("root/other");
  dir.MakeDir("floppy");
  std::string root = dir.HostPath("root"), util = dir.HostPath("root/util"), floppy = dir.HostPath("floppy");
  struct Case {
    std::string table, cwd, expected;
  } cases[] = {
      {"C=" + root + ";D=" + util, dir.HostPath("root/util/sub"), "D:\\SUB"},
      {"C=" + root + ";D=" + util, util, "D:\\"},
      {"C=" + root + ";D=" + util, dir.HostPath("root/other"), "C:\\OTHER"},
      {"E=" + root + ";A=" + floppy + ";D=" + util, dir.Path(), "D:\\"},
      {"B=" + root + ";A=" + floppy, dir.Path(), "A:\\"},
      {"", dir.HostPath("root/other"), "C:\\"},
  };
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(StartWith(c.table, c.cwd, error)) << error;
    Text cur;
    EXPECT_EQ(GetCurrentDir(0, cur), err::None);
    EXPECT_EQ(cur.View(), c.expected) << c.table << " in " << c.cwd;
  }
}

TEST(DosStartup, Version) {
  ScratchDir dir;
  struct Case {
    const char* text;
    int version;  // -1: refused
  } cases[] = {{"", 0x0500}, {"3.30", 0x031E}, {"2.11", 0x020B}, {"5.00", 0x0500}, {"6.22", 0x0616}, {"3.3", 0x031E},
               {"3", -1},    {"x.yy", -1},     {"3.300", -1},    {".30", -1},      {"3.3a", -1},     {"0.50", -1}};
  for (const Case& c : cases) {
    std::string error;
    bool ok = StartWith("C=" + dir.Path(), dir.Path(), error, c.text);
    EXPECT_EQ(ok, c.version >= 0) << c.text;
    if (ok) {
      EXPECT_EQ(Version(), c.version) << c.text;
    }
    if (!ok) {
      EXPECT_NE(error.find("DOS_VERSION"), std::string::npos) << error;
    }
  }
}

// Unmapped letters are invalid drives; a mapping to nothing is a drive
// that is not ready.
TEST(DosStartup, InvalidAndNotReadyDrives) {
  ScratchDir dir;
  std::string error;
  ASSERT_TRUE(StartWith("C=" + dir.Path() + ";D=" + dir.HostPath("missing"), dir.Path(), error));
  EXPECT_TRUE(DriveExists(3));
  EXPECT_FALSE(DriveExists(4));
  EXPECT_EQ(SelectDrive(4), err::InvalidDrive);
  Text cur;
  EXPECT_EQ(GetCurrentDir(5, cur), err::InvalidDrive);
  EXPECT_EQ(GetCurrentDir(4, cur), err::None);
  EXPECT_EQ(cur.View(), "D:\\");
  SearchRec rec;
  std::uint16_t h = 0, a = 0;
  EXPECT_EQ(FindFirst("D:\\*.*", 0, rec), err::DriveNotReady);
  EXPECT_EQ(Open("D:\\X.TXT", 0, h), err::DriveNotReady);
  EXPECT_EQ(GetAttributes("D:X.TXT", a), err::DriveNotReady);
  EXPECT_EQ(ChangeDir("D:\\"), err::DriveNotReady);
  EXPECT_EQ(FindFirst("E:\\*.*", 0, rec), err::InvalidDrive);
  EXPECT_EQ(Open("E:X", 0, h), err::InvalidDrive);
  EXPECT_EQ(Open("!:X", 0, h), err::InvalidDrive);
  EXPECT_EQ(SelectDrive(3), err::None);  // selecting works; using it does not
  EXPECT_EQ(CurrentDrive(), 3);
}

// The program's DOS path comes from where its executable lies.
TEST(DosStartup, ProgramPath) {
  ScratchDir dir;
  std::string exe = dir.WriteFile("tools/long tool name/scan.exe", "MZ");
  platform::Config config;
  config.drives = "C=" + dir.Path();
  config.programPath = exe;
  platform::testing::StartForTest(config);
  EXPECT_EQ(rt::ParamStr(0).View(), "C:\\TOOLS\\LONGTO~1\\SCAN.EXE");
  ScratchDir elsewhere;
  config.programPath = elsewhere.WriteFile("x.exe", "MZ");
  platform::testing::StartForTest(config);
  EXPECT_EQ(rt::ParamStr(0).View(), "");
}

TEST(DosStartup, Environment) {
  ScratchDir dir;
  platform::Config config;
  config.drives = "C=" + dir.Path();
  config.dosPath = "C:\\UTIL;D:\\BIN";
  ::setenv("KIT_TEST_VALUE", "caf\xC3\xA9", 1);
  platform::testing::StartForTest(config);
  EXPECT_EQ(GetEnv("PATH").View(), "C:\\UTIL;D:\\BIN");
  EXPECT_EQ(GetEnv("KIT_TEST_VALUE").View(), "caf\x82");
  EXPECT_EQ(GetEnv("KIT_TEST_UNSET_VALUE").View(), "");
  config.dosPath.clear();
  platform::testing::StartForTest(config);
  EXPECT_EQ(GetEnv("PATH").View(), "");
}

// Country settings follow the locale's time formats; C and POSIX are the
// United States.
TEST(DosStartup, CountryFromLocaleFormats) {
  struct Case {
    const char *date, *time;
    std::uint16_t order;
    char dateSep, timeSep;
    std::uint8_t clock;
  } cases[] = {
      {"%m/%d/%Y", "%r", 0, '/', ':', 0},
      {"%d.%m.%Y", "%T", 1, '.', ':', 1},
      {"%Y-%m-%d", "%H.%M.%S", 2, '-', '.', 1},
      {"%d/%m/%y", "%H:%M:%S", 1, '/', ':', 1},
      {"%F", "%I:%M:%S %p", 2, '-', ':', 0},
      {"%D", "%l:%M:%S", 0, '/', ':', 0},
      {"%e-%m-%Y", "%H:%M", 1, '-', ':', 1},
      // Separators with no code page 437 character: the United States settings.
      {"%Y\u5E74%m\u6708%d\u65E5", "%H\u6642%M\u5206%S\u79D2", 0, '/', ':', 0},
      {"%d.%m.%Y", "%H\u6642%M", 0, '/', ':', 0},
      {"%Y\xE5\xB9", "%H:%M", 0, '/', ':', 0},  // cut short
      // One that has one is taken as its code page 437 byte.
      {"%d\u00B7%m\u00B7%Y", "%H:%M", 1, '\xFA', ':', 1},
  };
  for (const Case& c : cases) {
    CountryInfo info = host::CountryFromFormats(c.date, c.time);
    EXPECT_EQ(info.dateFormat, c.order) << c.date;
    EXPECT_EQ(info.dateSeparator, c.dateSep) << c.date;
    EXPECT_EQ(info.timeSeparator, c.timeSep) << c.time;
    EXPECT_EQ(info.timeFormat, c.clock) << c.time;
  }
  for (const char* name : {"C", "POSIX", "C.UTF-8"}) {
    ::setenv("LC_ALL", name, 1);
    CountryInfo info = host::CountryFromLocale();
    EXPECT_EQ(info.dateFormat, 0);
    EXPECT_EQ(info.dateSeparator, '/');
    EXPECT_EQ(info.timeSeparator, ':');
    EXPECT_EQ(info.timeFormat, 0);
  }
  ::unsetenv("LC_ALL");
}

}  // namespace startup

// ---- devices and handles ----------------------------------------------------------

namespace handles {

// "NUL" opens from any directory, swallows writes and reads as empty.
TEST(DosHandles, NulDevice) {
  ScratchDir dir;
  dir.MakeDir("util");
  platform::testing::StartWithDriveC(dir);
  for (const char* name : {"NUL", "nul", "C:\\UTIL\\NUL", "UTIL\\NUL.TXT"}) {
    std::uint16_t h = 0;
    ASSERT_EQ(Open(name, 2, h), err::None) << name;
    EXPECT_GE(h, 5);
    std::uint16_t info = 0, done = 0;
    EXPECT_EQ(DeviceInfo(h, info), err::None);
    EXPECT_EQ(info, 0x84);
    EXPECT_EQ(Write(h, "abc", 3, done), err::None);
    EXPECT_EQ(done, 3);
    char c;
    EXPECT_EQ(Read(h, &c, 1, done), err::None);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(Close(h), err::None);
  }
  EXPECT_FALSE(dir.Exists("NUL"));
}

// A Ctrl-Break waiting when a program reads or writes ends it with exit
// code 255 through the exit chain, so Ctrl-C stops a long read of one file.
TEST(DosHandles, PendingBreakEndsReadsAndWrites) {
  ScratchDir dir;
  dir.WriteFile("a.txt", "abc");
  platform::testing::StartWithDriveC(dir);
  static bool reached;
  for (bool reading : {true, false}) {
    static bool readNow;
    readNow = reading;
    reached = false;
    int code = rt::Run(
        [] {
          std::uint16_t h = 0, done = 0;
          char c[3];
          Open("A.TXT", 2, h);
          rt::RequestBreak();
          if (readNow) Read(h, c, 3, done);
          else Write(h, "x", 1, done);
          reached = true;
        },
        0, nullptr);
    EXPECT_EQ(code, 255);
    EXPECT_FALSE(reached);
  }
  EXPECT_EQ(dir.ReadFile("a.txt"), "abc");
}

TEST(DosHandles, StandardDevicesAndBadHandles) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  std::uint16_t info = 0, done = 0;
  EXPECT_EQ(DeviceInfo(StdAux, info), err::None);
  EXPECT_EQ(info, 0x80);
  EXPECT_EQ(DeviceInfo(StdPrn, info), err::None);
  EXPECT_EQ(info, 0x80);
  EXPECT_EQ(Write(StdPrn, "x", 1, done), err::None);
  EXPECT_EQ(done, 1);
  for (std::uint16_t bad : std::initializer_list<std::uint16_t>{7, 19, 20, 500}) {
    EXPECT_EQ(DeviceInfo(bad, info), err::InvalidHandle) << bad;
    EXPECT_EQ(Close(bad), err::InvalidHandle) << bad;
    EXPECT_EQ(Read(bad, &info, 1, done), err::InvalidHandle) << bad;
  }
  // Closing a standard device frees its handle for the next open.
  EXPECT_EQ(Close(StdAux), err::None);
  std::uint16_t h = 0;
  EXPECT_EQ(Open("NUL", 0, h), err::None);
  EXPECT_EQ(h, StdAux);
}

// Redirects a host descriptor into a pipe for the duration of a test.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(fd);
    ::dup2(pipe_[1], fd);
  }
  std::string Finish() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(pipe_[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipe_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_[0]);
    return out;
  }

 private:
  int fd_, saved_ = -1, pipe_[2] = {-1, -1};
};

// Standard output and error are the host's text streams: UTF-8, LF line
// ends, even when CR and LF arrive in separate writes.
TEST(DosHandles, StandardOutputIsHostText) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  for (std::uint16_t handle : {StdOut, StdErr}) {
    Capture capture(handle == StdOut ? STDOUT_FILENO : STDERR_FILENO);
    std::uint16_t done = 0, info = 0;
    EXPECT_EQ(DeviceInfo(handle, info), err::None);
    EXPECT_EQ(info & 0x80, 0);  // a pipe: a plain file word, no device bit
    EXPECT_EQ(Write(handle, "A\r\nB\x81\r", 6, done), err::None);
    EXPECT_EQ(done, 6);
    EXPECT_EQ(Write(handle, "\nC\rD\x1A", 5, done), err::None);
    EXPECT_EQ(capture.Finish(), "A\nB\xC3\xBC\nC\rD\x1A");
  }
}

}  // namespace handles

// ---- searches ------------------------------------------------------------------------

namespace searches {

// More searches than snapshot slots: each evicted one is rebuilt on its
// next call and goes on where it stood (a deep walk keeps one per level).
TEST(DosSearch, EvictedSearchesResume) {
  ScratchDir dir;
  constexpr int Searches = 100;
  for (int k = 0; k < Searches; ++k)
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) dir.WriteFile("d" + std::to_string(k) + "/" + f, "");
  platform::testing::StartWithDriveC(dir);
  std::vector<SearchRec> recs(Searches);
  for (int k = 0; k < Searches; ++k) {
    ASSERT_EQ(FindFirst("D" + std::to_string(k) + "\\*.TXT", 0, recs[k]), err::None);
    EXPECT_EQ(recs[k].name.View(), "A.TXT");
  }
  for (const char* expected : {"B.TXT", "C.TXT"}) {
    for (int k = 0; k < Searches; ++k) {
      ASSERT_EQ(FindNext(recs[k]), err::None) << k;
      EXPECT_EQ(recs[k].name.View(), expected) << k;
    }
  }
  for (int k = 0; k < Searches; ++k) EXPECT_EQ(FindNext(recs[k]), err::NoMoreFiles);
  EXPECT_EQ(FindNext(recs[0]), err::NoMoreFiles);
}

// A rebuilt search whose last name was deleted goes on with the next name.
TEST(DosSearch, RebuildAfterLastNameDeleted) {
  ScratchDir dir;
  for (const char* f : {"a1", "a2", "a3", "a4"}) dir.WriteFile(std::string("s/") + f, "");
  dir.WriteFile("other/x", "");
  platform::testing::StartWithDriveC(dir);
  SearchRec walk;
  ASSERT_EQ(FindFirst("S\\*.*", 0, walk), err::None);
  ASSERT_EQ(FindNext(walk), err::None);
  EXPECT_EQ(walk.name.View(), "A2");
  std::vector<SearchRec> crowd(80);
  for (auto& r : crowd) ASSERT_EQ(FindFirst("OTHER\\*.*", 0, r), err::None);
  ASSERT_EQ(Delete("S\\A2"), err::None);
  ASSERT_EQ(Delete("S\\A3"), err::None);
  ASSERT_EQ(FindNext(walk), err::None);
  EXPECT_EQ(walk.name.View(), "A4");
  EXPECT_EQ(FindNext(walk), err::NoMoreFiles);
}

// A record that never found anything, or that ran out, stays at the end.
TEST(DosSearch, ExhaustedRecords) {
  ScratchDir dir;
  dir.WriteFile("one.txt", "");
  platform::testing::StartWithDriveC(dir);
  SearchRec fresh;
  EXPECT_EQ(FindNext(fresh), err::NoMoreFiles);
  SearchRec rec;
  ASSERT_EQ(FindFirst("*.TXT", 0, rec), err::None);
  EXPECT_EQ(FindNext(rec), err::NoMoreFiles);
  EXPECT_EQ(FindNext(rec), err::NoMoreFiles);
  EXPECT_EQ(FindFirst("*.BAK", 0, rec), err::NoMoreFiles);
  EXPECT_EQ(FindNext(rec), err::NoMoreFiles);
}

}  // namespace searches

// ---- sectors ---------------------------------------------------------------------------

namespace sectors {

// A folder drive has no sectors: INT 25h reports "not ready" as on a
// network drive, and its BIOS number reads nothing.
TEST(DosSectors, FolderDrivesHaveNoSectors) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  std::uint8_t buffer[512];
  EXPECT_EQ(AbsoluteRead(2, 0, 1, buffer), SectorStatus::NotReady);
  EXPECT_EQ(AbsoluteRead(3, 0, 1, buffer), SectorStatus::UnknownUnit);
  EXPECT_FALSE(BiosReadSector(0x80, 0, 0, 1, buffer));
  EXPECT_FALSE(BiosReadSector(0x81, 0, 0, 1, buffer));
  EXPECT_FALSE(BiosReadSector(0x00, 0, 0, 1, buffer));
}

// The drive parameter blocks chain the mapped drives in letter order; the
// media byte and the link sit one byte later from DOS 4 on.
TEST(DosSectors, DriveParameterBlockChain) {
  ScratchDir dir;
  dir.MakeDir("c");
  dir.MakeDir("e");
  struct Case {
    const char* version;
    int mediaAt, nextAt;
  } cases[] = {{"3.30", 22, 24}, {"5.00", 23, 25}, {"4.00", 23, 25}};
  for (const Case& c : cases) {
    platform::Config config;
    config.drives = "E=" + dir.HostPath("e") + ";C=" + dir.HostPath("c");
    config.dosVersion = c.version;
    platform::testing::StartForTest(config);
    std::uint16_t seg = 0, off = 0;
    ListOfLists(seg, off);
    std::uint16_t dpbOff = mem::ReadWord(seg, off), dpbSeg = mem::ReadWord(seg, static_cast<std::uint16_t>(off + 2));
    std::string drives;
    for (int guard = 0; guard < 30 && !(dpbSeg == 0xFFFF && dpbOff == 0xFFFF); ++guard) {
      drives += static_cast<char>('A' + mem::ReadByte(dpbSeg, dpbOff));
      EXPECT_EQ(mem::ReadByte(dpbSeg, static_cast<std::uint16_t>(dpbOff + c.mediaAt)), 0xF8);
      std::uint16_t at = static_cast<std::uint16_t>(dpbOff + c.nextAt);
      std::uint16_t nextOff = mem::ReadWord(dpbSeg, at);
      dpbSeg = mem::ReadWord(dpbSeg, static_cast<std::uint16_t>(at + 2));
      dpbOff = nextOff;
    }
    EXPECT_EQ(drives, "CE") << c.version;
  }
}

// The drive parameter blocks and the native handlers live above the first
// megabyte: a loaded dump keeps every byte of it, also where the layer's
// blocks once were (a handler at F700:0040 is found by the memory test).
TEST(DosDrives, LayerStructuresLeaveALoadedDumpWhole) {
  ScratchDir dir;
  dir.MakeDir("c");
  std::string dump(mem::Size, '\0');
  for (std::size_t k = 0; k < dump.size(); ++k) dump[k] = static_cast<char>(k * 13 + 7);
  std::string path = dir.WriteFile("dump.bin", dump);
  platform::Config config;
  config.drives = "C=" + dir.HostPath("c") + ";D=" + dir.HostPath("c");
  config.memoryDump = path;
  platform::testing::StartForTest(config);
  mem::RegisterHandler([] {});
  std::string after(mem::Size, '\0');
  mem::ReadBlock(0, 0, after.data(), mem::Size);
  EXPECT_TRUE(after == dump) << "the first megabyte differs from the dump";
  std::uint16_t seg = 0, off = 0;
  ListOfLists(seg, off);
  EXPECT_GE(mem::Linear(seg, off), mem::Size);
  std::uint16_t dpbOff = mem::ReadWord(seg, off), dpbSeg = mem::ReadWord(seg, static_cast<std::uint16_t>(off + 2));
  EXPECT_GE(mem::Linear(dpbSeg, dpbOff), mem::Size);
  EXPECT_EQ(mem::ReadByte(dpbSeg, dpbOff), 2);  // C:
}

}  // namespace sectors

}  // namespace
