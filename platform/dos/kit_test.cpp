// SPDX-License-Identifier: MIT
// The utility kit's services over a scratch drive.
#include "platform/dos/kit.h"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"

using platform::testing::ScratchDir;

namespace {

std::uint32_t Packed(int y, int mo, int d, int h, int mi, int s) {
  return dos::PackTime(dos::DateTime{static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(mo),
                                     static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(h),
                                     static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s)});
}

// Date and time pictures in the country's order, separators and clock.
TEST(Kit, DateAndTimePictures) {
  dos::CountryInfo us;
  dos::CountryInfo europe{1, '.', ':', 1};
  dos::CountryInfo iso{2, '-', '.', 1};
  dos::CountryInfo odd{7, '/', ':', 0};
  struct Case {
    std::uint32_t packed;
    dos::CountryInfo country;
    const char *date, *shortTime, *longTime;
  } cases[] = {
      {Packed(1991, 3, 7, 13, 5, 8), us, "03/07/1991", "01:05:08p", "01:05:08pm"},
      {Packed(1991, 3, 7, 0, 0, 0), us, "03/07/1991", "12:00:00a", "12:00:00am"},
      {Packed(2000, 12, 31, 12, 59, 58), us, "12/31/2000", "12:59:58p", "12:59:58pm"},
      {Packed(1980, 1, 1, 11, 59, 58), us, "01/01/1980", "11:59:58a", "11:59:58am"},
      {Packed(1991, 3, 7, 13, 5, 8), europe, "07.03.1991", "13:05:08", "13:05:08"},
      {Packed(2107, 12, 31, 23, 59, 58), iso, "2107-12-31", "23.59.58", "23.59.58"},
      {Packed(1991, 3, 7, 23, 5, 8), odd, "03/07/1991", "11:05:08p", "11:05:08pm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::DatePicture(c.packed, c.country).View(), c.date);
    EXPECT_EQ(kit::TimePicture(c.packed, c.country, false).View(), c.shortTime);
    EXPECT_EQ(kit::TimePicture(c.packed, c.country, true).View(), c.longTime);
  }
}

class KitOnDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("README.TXT", "r");
    dir_.WriteFile("UTIL/X.EXE", "x");
    dir_.WriteFile("BIN/TOOL.EXE", "t");
    dir_.WriteFile("BIN/README.TXT", "r");
    dir_.WriteFile("PROG/HELPER.DAT", "h");
    dir_.WriteFile("PROG/ME.EXE", "MZ");
    platform::Config config;
    config.drives = "C=" + dir_.Path();
    config.dosPath = ";C:\\NOPE;C:\\BIN\\";
    config.programPath = dir_.HostPath("PROG/ME.EXE");
    platform::testing::StartForTest(config);
  }
  ScratchDir dir_;
};

// The file-specification check: what it accepts, with which mask, and what it
// refuses.
TEST_F(KitOnDrive, ParseFileSpec) {
  struct Case {
    const char* spec;
    const char* mask;  // nullptr: refused
  } cases[] = {
      {"  readme.txt  ", "README.TXT"},
      {"util\\x.exe", "UTIL\\X.EXE"},
      {"util", "UTIL\\*.*"},
      {"c:\\util\\", "C:\\UTIL\\*.*"},
      {"C:", "C:*.*"},
      {"\\", "\\*.*"},
      {"c:\\nodir\\", "C:\\NODIR\\*.*"},
      {"nodir\\x.exe", "NODIR\\X.EXE"},
      {"*.com", "*.COM"},
      {"util\\*.e?e", "UTIL\\*.E?E"},
      {"missing.txt", nullptr},
      {"util\\missing.txt", nullptr},
      {"ut*\\x.exe", nullptr},
      {"q:x.exe", nullptr},
      {"a|b", nullptr},
      {"a<b", nullptr},
      {"x+y", nullptr},
      {"c:d:x", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    Text mask("untouched");
    bool ok = kit::ParseFileSpec(c.spec, mask);
    EXPECT_EQ(ok, c.mask != nullptr) << c.spec;
    if (ok && c.mask) {
      EXPECT_EQ(mask.View(), c.mask) << c.spec;
    }
  }
}

TEST_F(KitOnDrive, ExistFile) {
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {{"README.TXT", true}, {"util\\x.exe", true}, {"UTIL", false}, {"MISSING", false},
               {"", false},          {"*.TXT", false},      {"Q:X", false}};
  for (const Case& c : cases) EXPECT_EQ(kit::ExistFile(c.name), c.exists) << c.name;
}

// The search order: as typed, the program's own directory, then PATH.
TEST_F(KitOnDrive, ExistOnPath) {
  struct Case {
    const char* name;
    bool found;
    const char* fullName;
  } cases[] = {
      {"README.TXT", true, "README.TXT"},  // here and on PATH: as typed wins
      {"TOOL.EXE", true, "C:\\BIN\\TOOL.EXE"}, {"HELPER.DAT", true, "C:\\PROG\\HELPER.DAT"},
      {"NOWHERE.EXE", false, "NOWHERE.EXE"},   {"BIN", false, "BIN"},
  };
  for (const Case& c : cases) {
    Text full;
    EXPECT_EQ(kit::ExistOnPath(c.name, full), c.found) << c.name;
    EXPECT_EQ(full.View(), c.fullName) << c.name;
  }
}

// Fifteen handles are free once the five standard devices hold theirs.
TEST_F(KitOnDrive, FreeHandlesAndConsole) {
  EXPECT_EQ(kit::FreeHandles(), 15);
  std::uint16_t a = 0, b = 0;
  ASSERT_EQ(dos::Open("README.TXT", 0, a), dos::err::None);
  ASSERT_EQ(dos::Open("NUL", 0, b), dos::err::None);
  EXPECT_EQ(kit::FreeHandles(), 13);
  EXPECT_FALSE(kit::HandleIsConsole(a));
  EXPECT_FALSE(kit::HandleIsConsole(b));
  EXPECT_FALSE(kit::HandleIsConsole(19));
  EXPECT_EQ(kit::FreeHandles(), 13);
  EXPECT_EQ(kit::DosVersion(), 0x0500);
}

TEST_F(KitOnDrive, TimeMsIsTimeOfDay) {
  std::int32_t ms = kit::TimeMs();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 24 * 3600 * 1000);
  EXPECT_EQ(ms % 10, 0);
}

}  // namespace
