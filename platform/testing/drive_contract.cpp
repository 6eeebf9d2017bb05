// SPDX-License-Identifier: MIT
// The DOS contract suite (see drive_contract.h): compiled once, run over
// the drive kinds each test binary instantiates it with.
#include "platform/testing/drive_contract.h"

#include <initializer_list>

namespace platform::testing {

// A binary that links the suite without instantiating it runs none of it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DriveContract);

// Attribute masks and wildcards decide what find first/next returns: the
// walk and the file scan depend on both.
TEST_P(DriveContract, FindMatchesMaskAndAttributes) {
  struct Case {
    const char* pattern;
    std::uint8_t attr;
    const char* names;
  } cases[] = {
      {"*.*", 0x00, "A.COM AB.COM MAKEFILE README.TXT RO.TXT"},
      {"*.*", 0x27, "A.COM AB.COM HIDDEN.SYS MAKEFILE README.TXT RO.TXT"},
      {"*.*", 0x02, "A.COM AB.COM MAKEFILE README.TXT RO.TXT"},  // system bit missing
      {"*.*", 0x06, "A.COM AB.COM HIDDEN.SYS MAKEFILE README.TXT RO.TXT"},
      {"*.*", 0x10, "A.COM AB.COM MAKEFILE README.TXT RO.TXT UTIL"},
      {"*.*", 0x16, "A.COM AB.COM HIDDEN.SYS HIDDIR MAKEFILE README.TXT RO.TXT UTIL"},
      {"*", 0x00, "MAKEFILE"},  // "*" is "????????   ": no extension
      {"*.COM", 0x00, "A.COM AB.COM"},
      {"A?.COM", 0x00, "A.COM AB.COM"},  // "?" matches the padding blank
      {"?.COM", 0x00, "A.COM"},
      {"*.C*", 0x00, "A.COM AB.COM"},
      {"R*.TXT", 0x00, "README.TXT RO.TXT"},
      {"READ*XX.TXT", 0x00, "README.TXT"},  // text after "*" is ignored
      {"readme.txt", 0x00, "README.TXT"},
      {"c:\\util\\*.*", 0x10, ". .. SUB X.EXE"},
      {"UTIL/SUB/*.DAT", 0x00, "DEEP.DAT"},
      {"UTIL\\SUB\\..\\*.EXE", 0x00, "X.EXE"},
      {"UTIL", 0x10, "UTIL"},
      {"UTIL", 0x00, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.pattern, c.attr), c.names) << c.pattern << " attr " << int(c.attr);
}

// A mask of exactly the volume bit gives the label and nothing else; the
// label never shows in other searches.
TEST_P(DriveContract, VolumeLabelOnlyForExactMask) {
  dos::SearchRec rec;
  ASSERT_EQ(dos::FindFirst("C:\\*.*", dos::attr::VolumeId, rec), dos::err::None);
  EXPECT_EQ(rec.attr & dos::attr::VolumeId, dos::attr::VolumeId);
  EXPECT_EQ(dos::FindNext(rec), dos::err::NoMoreFiles);
  EXPECT_EQ(Found("*.*", 0x3F).find(rec.name.View()), std::string::npos);
}

TEST_P(DriveContract, FindErrors) {
  struct Case {
    const char* pattern;
    dos::Error error;
  } cases[] = {
      {"NOPE.TXT", dos::err::FileNotFound},        {"*.XYZ", dos::err::NoMoreFiles},
      {"NODIR\\*.*", dos::err::PathNotFound},      {"Q:\\*.*", dos::err::InvalidDrive},
      {"UTIL\\*\\*.*", dos::err::PathNotFound},    {"TOOLONGNAME.TXT", dos::err::FileNotFound},
      {"README.TXT\\*.*", dos::err::PathNotFound}, {"UTIL\\", dos::err::PathNotFound},
  };
  for (const Case& c : cases) {
    dos::Error e = 0;
    Found(c.pattern, 0x16, &e);
    EXPECT_EQ(e, c.error) << c.pattern;
  }
}

// The entry found carries the size, the packed time and the attributes.
TEST_P(DriveContract, FoundEntryCarriesSizeTimeAttributes) {
  dos::SearchRec rec;
  ASSERT_EQ(dos::FindFirst("README.TXT", 0, rec), dos::err::None);
  EXPECT_EQ(rec.size, 11);
  EXPECT_EQ(rec.attr, dos::attr::Archive);
  EXPECT_EQ((std::uint32_t{rec.date} << 16) | rec.time, 0x16672CA4u);
}

TEST_P(DriveContract, Attributes) {
  struct Case {
    const char* name;
    std::uint16_t attr;
  } cases[] = {
      {"README.TXT", 0x20}, {"RO.TXT", 0x21},      {"HIDDEN.SYS", 0x26},           {"UTIL", 0x10},
      {"HIDDIR", 0x12},     {"util\\x.exe", 0x20}, {"C:/UTIL/SUB/DEEP.DAT", 0x20},
  };
  for (const Case& c : cases) {
    std::uint16_t a = 0xFFFF;
    EXPECT_EQ(dos::GetAttributes(c.name, a), dos::err::None) << c.name;
    EXPECT_EQ(a, c.attr) << c.name;
  }
}

// Bad names get DOS's error codes, whichever call meets them.
TEST_P(DriveContract, NameErrors) {
  std::string longPath = "UTIL\\" + std::string(300, 'A');
  struct Case {
    std::string name;
    dos::Error error;
  } cases[] = {
      {"MISSING.TXT", dos::err::FileNotFound},    {"NODIR\\X.EXE", dos::err::PathNotFound},
      {"Q:X.EXE", dos::err::InvalidDrive},        {"*.COM", dos::err::FileNotFound},
      {"UTIL\\?\\X.EXE", dos::err::PathNotFound}, {"TOOLONGNAME.TXT", dos::err::FileNotFound},
      {"README.TEXT", dos::err::FileNotFound},    {"UTIL\\TOOLONGDIR\\X.EXE", dos::err::PathNotFound},
      {"UTIL\\\\X.EXE", dos::err::PathNotFound},  {"..\\README.TXT", dos::err::PathNotFound},
      {longPath, dos::err::PathNotFound},         {"", dos::err::FileNotFound},
      {"README.TXT\\X", dos::err::PathNotFound},
  };
  for (const Case& c : cases) {
    std::uint16_t a = 0, h = 0;
    EXPECT_EQ(dos::GetAttributes(c.name, a), c.error) << "attributes of " << c.name;
    EXPECT_EQ(dos::Open(c.name, 0, h), c.error) << "open of " << c.name;
  }
}

TEST_P(DriveContract, OpenReadSeek) {
  std::uint16_t h = 0;
  ASSERT_EQ(dos::Open("readme.txt", 0, h), dos::err::None);
  char buffer[32] = {};
  std::uint16_t done = 0;
  ASSERT_EQ(dos::Read(h, buffer, sizeof buffer, done), dos::err::None);
  EXPECT_EQ(std::string(buffer, done), "readme text");
  std::int32_t pos = 0;
  EXPECT_EQ(dos::Seek(h, -4, 2, pos), dos::err::None);
  EXPECT_EQ(pos, 7);
  EXPECT_EQ(dos::Read(h, buffer, 2, done), dos::err::None);
  EXPECT_EQ(std::string(buffer, done), "te");
  EXPECT_EQ(dos::Seek(h, 1, 1, pos), dos::err::None);
  EXPECT_EQ(pos, 10);
  std::int32_t size = 0;
  EXPECT_EQ(dos::FileSize(h, size), dos::err::None);
  EXPECT_EQ(size, 11);
  std::uint32_t packed = 0;
  EXPECT_EQ(dos::GetFileTime(h, packed), dos::err::None);
  EXPECT_EQ(packed, 0x16672CA4u);
  std::uint16_t info = 0xFFFF;
  EXPECT_EQ(dos::DeviceInfo(h, info), dos::err::None);
  EXPECT_EQ(info, 2);                                              // a file on drive C:
  EXPECT_EQ(dos::Write(h, "x", 1, done), dos::err::AccessDenied);  // opened for reading
  EXPECT_EQ(dos::Close(h), dos::err::None);
  EXPECT_EQ(dos::Close(h), dos::err::InvalidHandle);
}

TEST_P(DriveContract, OpenRefusals) {
  std::uint16_t h = 0;
  EXPECT_EQ(dos::Open("UTIL", 0, h), dos::err::AccessDenied);  // a directory is no file
  EXPECT_EQ(dos::Open("README.TXT", 3, h), dos::err::InvalidAccessCode);
  dos::Error writeOpen = dos::Open("RO.TXT", 2, h);
  EXPECT_TRUE(writeOpen == dos::err::AccessDenied || writeOpen == dos::err::WriteProtected) << writeOpen;
}

// Twenty handles, five of them the standard devices: the sixteenth open
// fails with "too many open files", and closing one frees it again.
TEST_P(DriveContract, HandleTableFull) {
  std::uint16_t handles[16];
  for (int k = 0; k < 15; ++k) ASSERT_EQ(dos::Open("A.COM", 0, handles[k]), dos::err::None) << k;
  EXPECT_EQ(dos::Open("A.COM", 0, handles[15]), dos::err::TooManyOpenFiles);
  EXPECT_EQ(dos::Open("NUL", 0, handles[15]), dos::err::TooManyOpenFiles);
  EXPECT_EQ(dos::Close(handles[3]), dos::err::None);
  EXPECT_EQ(dos::Open("A.COM", 0, handles[3]), dos::err::None);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(dos::Close(handles[k]), dos::err::None);
}

// Writes on a writable kind; a read-only kind refuses each as a
// write-protected disk does.
TEST_P(DriveContract, WritesAndAttributeRoundTrip) {
  std::uint16_t h = 0;
  std::uint16_t a = 0;
  if (!GetParam()->writable) {
    EXPECT_EQ(dos::Create("NEW.TXT", 0, h), dos::err::WriteProtected);
    EXPECT_EQ(dos::Delete("A.COM"), dos::err::WriteProtected);
    EXPECT_EQ(dos::SetAttributes("A.COM", 0), dos::err::WriteProtected);
    return;
  }
  for (std::uint16_t value : std::initializer_list<std::uint16_t>{0x00, 0x01, 0x02, 0x04, 0x20, 0x27, 0x00}) {
    EXPECT_EQ(dos::SetAttributes("A.COM", value), dos::err::None) << value;
    EXPECT_EQ(dos::GetAttributes("A.COM", a), dos::err::None);
    EXPECT_EQ(a, value);
  }
  // Writing to a file sets its archive bit again, as DOS does.
  ASSERT_EQ(dos::Open("A.COM", 1, h), dos::err::None);
  std::uint16_t written = 0;
  EXPECT_EQ(dos::Write(h, "z", 1, written), dos::err::None);
  EXPECT_EQ(dos::Close(h), dos::err::None);
  EXPECT_EQ(dos::GetAttributes("A.COM", a), dos::err::None);
  EXPECT_EQ(a, dos::attr::Archive);
  EXPECT_EQ(dos::SetAttributes("UTIL", 0x02), dos::err::None);
  EXPECT_EQ(dos::GetAttributes("UTIL", a), dos::err::None);
  EXPECT_EQ(a, 0x12);
  EXPECT_EQ(dos::SetAttributes("A.COM", 0x10), dos::err::AccessDenied);
  EXPECT_EQ(dos::SetAttributes("A.COM", 0x08), dos::err::AccessDenied);
  EXPECT_EQ(dos::Delete("RO.TXT"), dos::err::AccessDenied);
  EXPECT_EQ(dos::Delete("UTIL"), dos::err::AccessDenied);
  EXPECT_EQ(dos::Delete("MISSING.TXT"), dos::err::FileNotFound);
  EXPECT_EQ(dos::Create("RO.TXT", 0, h), dos::err::AccessDenied);
  EXPECT_EQ(dos::Create("UTIL", 0, h), dos::err::AccessDenied);
  EXPECT_EQ(dos::Create("NODIR\\NEW.TXT", 0, h), dos::err::PathNotFound);
  ASSERT_EQ(dos::Create("UTIL\\NEW.TXT", 0x02, h), dos::err::None);
  std::uint16_t done = 0;
  EXPECT_EQ(dos::Write(h, "abc", 3, done), dos::err::None);
  EXPECT_EQ(dos::SetFileTime(h, 0x16672CA4u), dos::err::None);
  EXPECT_EQ(dos::Close(h), dos::err::None);
  EXPECT_EQ(dos::GetAttributes("UTIL\\NEW.TXT", a), dos::err::None);
  EXPECT_EQ(a, 0x22);
  dos::SearchRec rec;
  ASSERT_EQ(dos::FindFirst("UTIL\\NEW.TXT", 0x02, rec), dos::err::None);
  EXPECT_EQ(rec.size, 3);
  EXPECT_EQ((std::uint32_t{rec.date} << 16) | rec.time, 0x16672CA4u);
  EXPECT_EQ(dos::Delete("UTIL\\NEW.TXT"), dos::err::None);
  EXPECT_EQ(dos::GetAttributes("UTIL\\NEW.TXT", a), dos::err::FileNotFound);
}

// Deleting files while a search walks the directory does not disturb it.
TEST_P(DriveContract, SearchSurvivesDeletionMidWalk) {
  if (!GetParam()->writable) GTEST_SKIP() << "read-only kind";
  dos::SearchRec rec;
  std::string names;
  for (dos::Error e = dos::FindFirst("*.*", 0, rec); e == dos::err::None; e = dos::FindNext(rec)) {
    names += std::string(rec.name.View()) + " ";
    if (rec.name == "A.COM") {
      EXPECT_EQ(dos::Delete("AB.COM"), dos::err::None);
    }
  }
  EXPECT_EQ(names, "A.COM AB.COM MAKEFILE README.TXT RO.TXT ");
}

TEST_P(DriveContract, DirectoriesPerDrive) {
  EXPECT_EQ(dos::ChangeDir("UTIL\\SUB"), dos::err::None);
  std::uint16_t h = 0;
  EXPECT_EQ(dos::Open("DEEP.DAT", 0, h), dos::err::None);
  EXPECT_EQ(dos::Close(h), dos::err::None);
  EXPECT_EQ(dos::Open("..\\X.EXE", 0, h), dos::err::None);
  EXPECT_EQ(dos::Close(h), dos::err::None);
  EXPECT_EQ(dos::Open("\\README.TXT", 0, h), dos::err::None);
  EXPECT_EQ(dos::Close(h), dos::err::None);
  Text cur;
  EXPECT_EQ(dos::GetCurrentDir(0, cur), dos::err::None);
  EXPECT_EQ(cur.View(), "C:\\UTIL\\SUB");
  EXPECT_EQ(dos::ChangeDir("\\"), dos::err::None);
  EXPECT_EQ(dos::ChangeDir("README.TXT"), dos::err::PathNotFound);
  EXPECT_EQ(dos::ChangeDir("UTIL\\*"), dos::err::PathNotFound);
  EXPECT_EQ(dos::ChangeDir(".."), dos::err::PathNotFound);
  EXPECT_EQ(dos::GetCurrentDir(0, cur), dos::err::None);
  EXPECT_EQ(cur.View(), "C:\\");
}

}  // namespace platform::testing
