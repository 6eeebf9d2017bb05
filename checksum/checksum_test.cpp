// SPDX-License-Identifier: MIT
#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checksum/hooks.h"
#include "common/errout.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/kit.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

dos::CountryInfo UnitedStates() { return dos::CountryInfo{0, '/', ':', 0}; }
// Day-month-year with dots and the 24-hour clock.
dos::CountryInfo Germany() { return dos::CountryInfo{1, '.', ':', 1}; }
// Year-month-day with dashes and the 24-hour clock.
dos::CountryInfo Sweden() { return dos::CountryInfo{2, '-', '.', 1}; }

bool consoleAnswer = false;
bool ConsoleAnswer() { return consoleAnswer; }

// 7 March 1991, 13:05:08. DOS keeps seconds in 2-second steps, so 13:05:09
// cannot be stamped on a file; the nearest stamp is used.
constexpr dos::DateTime KnownStamp{1991, 3, 7, 13, 5, 8};

// Results (handle 1) and StdErr (handle 2) are bound to files on the scratch
// drive so that every byte the program writes can be compared.
class ChecksumFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::StartWithDriveC(dir);
    std::uint16_t out = 0, err = 0;
    ASSERT_EQ(dos::Create("C:\\OUT.$$$", 0, out), dos::err::None);
    ASSERT_EQ(dos::Create("C:\\ERR.$$$", 0, err), dos::err::None);
    rt::BindHandle(checksum::Output, out, sizeof(checksum::Output.buffer));
    rt::BindHandle(common::StdErr, err, 1);
    checksum::ProgramHooksInUse().checksum.countrySource = UnitedStates;
    checksum::ProgramHooksInUse().checksum.consoleQuery = ConsoleAnswer;
    consoleAnswer = false;
  }
  void TearDown() override { checksum::ResetProgramHooks(); }
  // Makes a DOS file with the given bytes, stamp and attributes.
  void MakeFile(const char* dosName, const std::string& bytes, dos::DateTime stamp, std::uint16_t attributes) {
    std::uint16_t h = 0;
    ASSERT_EQ(dos::Create(dosName, 0, h), dos::err::None);
    std::uint16_t done = 0;
    if (!bytes.empty()) {
      ASSERT_EQ(dos::Write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size()), done), dos::err::None);
    }
    ASSERT_EQ(dos::SetFileTime(h, dos::PackTime(stamp)), dos::err::None);
    ASSERT_EQ(dos::Close(h), dos::err::None);
    ASSERT_EQ(dos::SetAttributes(dosName, attributes), dos::err::None);
  }
  std::string Out() {
    rt::Close(checksum::Output);
    return dir.ReadFile("OUT.$$$");
  }
  std::string Err() {
    rt::Close(common::StdErr);
    return dir.ReadFile("ERR.$$$");
  }
  ScratchDir dir;
};

// A drive whose one file reports 100 bytes but gives only its first 10, or
// fails its read outright: what a damaged or shrinking file looks like to
// the read loop.
class ShortFile : public dos::DriveFile {
 public:
  explicit ShortFile(bool fail) : fail_(fail) {}
  dos::Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (fail_) {
      dos::host::NoteFailure("/images/d.img:\\DATA.BIN", "FAT chain ends early");
      return 30;
    }
    if (position < 10) done = std::min<std::uint32_t>(count, 10 - position);
    std::memset(buffer, 'S', done);
    return dos::err::None;
  }
  dos::Error WriteAt(std::uint32_t, const void*, std::uint32_t, std::uint32_t& done) override {
    done = 0;
    return dos::err::WriteProtected;
  }
  dos::Error Size(std::uint32_t& size) override {
    size = 100;
    return dos::err::None;
  }
  dos::Error GetTime(std::uint32_t& packed) override {
    packed = 0;
    return dos::err::None;
  }
  dos::Error SetTime(std::uint32_t) override { return dos::err::WriteProtected; }

 private:
  bool fail_;
};

class ShortFileDrive : public dos::Drive {
 public:
  dos::Error CheckReady() override { return dos::err::None; }
  dos::Error ListDirectory(std::string_view, std::vector<dos::DirEntry>& entries) override {
    entries.clear();
    return dos::err::None;
  }
  dos::Error Stat(std::string_view path, dos::DirEntry& entry) override {
    entry = dos::DirEntry{PString<12>(path.substr(1)), dos::attr::Archive, 0, 100};
    return dos::err::None;
  }
  dos::Error OpenFile(std::string_view path, std::uint8_t, std::unique_ptr<dos::DriveFile>& file) override {
    file = std::make_unique<ShortFile>(path == "\\FAULT.BIN");
    return dos::err::None;
  }
  dos::Error CreateFile(std::string_view, std::uint8_t, std::unique_ptr<dos::DriveFile>&) override {
    return dos::err::WriteProtected;
  }
  dos::Error DeleteFile(std::string_view) override { return dos::err::WriteProtected; }
  dos::Error SetAttributes(std::string_view, std::uint8_t) override { return dos::err::WriteProtected; }
  dos::SectorStatus ReadSectors(std::uint32_t, std::uint32_t, void*) override { return dos::SectorStatus::NotReady; }
  std::uint8_t MediaByte() override { return 0xF0; }
};

// A file that cannot be read whole shows no checksums: a read error ends
// the run with its code, a file that ends before its size with run-time
// error 100; either is a line on the host's error channel.
TEST_F(ChecksumFileTest, FileNotReadWholeGivesNoChecksums) {
  dos::host::InstallDrive(3, "/images/d.img", std::make_unique<ShortFileDrive>());
  struct Case {
    const char* name;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"D:\\SHORT.BIN", 100,
       "dos: file ended before its size, checksums not shown: D:\\SHORT.BIN: /images/d.img:\\SHORT.BIN"},
      {"D:\\FAULT.BIN", 30, "dos: error reading file D:\\FAULT.BIN: /images/d.img:\\DATA.BIN: FAT chain ends early"},
  };
  static std::vector<std::string> lines;
  host_errors::SetObserver([](std::string_view line) { lines.emplace_back(line); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    try {
      checksum::ChecksumFile(c.name);
      ADD_FAILURE() << "ChecksumFile returned";
    } catch (const rt::HaltSignal& halt) {
      EXPECT_EQ(halt.code, c.code);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
  host_errors::SetObserver(nullptr);
  EXPECT_EQ(Out(), "");
}

// The list form of the known file, byte for byte: right-aligned size, the
// long am/pm marker, the attribute letters and the name as handed over.
TEST_F(ChecksumFileTest, ListFormOfKnownFile) {
  MakeFile("C:\\KNOWN.BIN", std::string(512, 'K'), KnownStamp, dos::attr::Archive);
  checksum::ChecksumFile("C:\\KNOWN.BIN");
  EXPECT_EQ(Out(),
            "        512 03/07/1991 01:05:08pm ---A C:\\KNOWN.BIN\r\n"
            " XM 0000  CRC16 059F  ARCCRC 0437  CRC32 5581E283\r\n");
  EXPECT_EQ(Err(), " Open file C:\\KNOWN.BIN  512 Bytes   done in 0.0 seconds\r\n\r\n");
}

// The screen form of the same file: five lines, the short a/p marker, and
// the date line continuing the " Open file " text on the console.
TEST_F(ChecksumFileTest, ScreenFormOfKnownFile) {
  consoleAnswer = true;
  MakeFile("C:\\KNOWN.BIN", std::string(512, 'K'), KnownStamp, dos::attr::Archive);
  checksum::ChecksumFile("C:\\KNOWN.BIN");
  EXPECT_EQ(Out(),
            " 03/07/1991  01:05:08p \r\n"
            " XModem CRC = 0000\r\n"
            " CRC16      = 059F\r\n"
            " ARCCRC     = 0437\r\n"
            " CRC32      = 5581E283\r\n");
  EXPECT_EQ(Err(), " Open file C:\\KNOWN.BIN  512 Bytes   done in 0.0 seconds\r\n\r\n");
}

// Other countries: the date order and separators come from the country
// information, and the 24-hour clock shows no marker.
TEST_F(ChecksumFileTest, CountryDecidesDateAndTime) {
  struct Case {
    dos::CountryInfo (*country)();
    bool console;
    const char* firstLine;
  };
  const Case cases[] = {
      {Germany, false, "        512 07.03.1991 13:05:08 ---A KNOWN.BIN\r\n"},
      {Germany, true, " 07.03.1991  13:05:08 \r\n"},
      {Sweden, false, "        512 1991-03-07 13.05.08 ---A KNOWN.BIN\r\n"},
  };
  MakeFile("C:\\KNOWN.BIN", std::string(512, 'K'), KnownStamp, dos::attr::Archive);
  for (const Case& c : cases) {
    checksum::ProgramHooksInUse().checksum.countrySource = c.country;
    consoleAnswer = c.console;
    std::uint16_t out = 0;
    ASSERT_EQ(dos::Create("C:\\OUT.$$$", 0, out), dos::err::None);
    rt::BindHandle(checksum::Output, out, sizeof(checksum::Output.buffer));
    checksum::ChecksumFile("KNOWN.BIN");
    std::string text = Out();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.firstLine);
  }
}

// The check values of the empty file and of the usual check string, and the
// number of reads around the 32,767-byte block (the loop always reads once).
TEST_F(ChecksumFileTest, CheckValuesAndReads) {
  struct Case {
    std::string bytes;
    const char* checkLine;
    int reads;
  };
  const Case cases[] = {
      {"", " XM 0000  CRC16 0000  ARCCRC 0000  CRC32 00000000\r\n", 1},
      {"123456789", " XM 0000  CRC16 31C3  ARCCRC BB3D  CRC32 CBF43926\r\n", 1},
      {std::string(32767, '\0'), " XM 0000  CRC16 0000  ARCCRC 0000  CRC32 CBE7D067\r\n", 1},
      {std::string(32768, '\0'), " XM 0000  CRC16 0000  ARCCRC 0000  CRC32 011FFCA6\r\n", 2},
  };
  for (const Case& c : cases) {
    MakeFile("C:\\DATA.BIN", c.bytes, KnownStamp, dos::attr::Archive);
    std::uint16_t out = 0;
    ASSERT_EQ(dos::Create("C:\\OUT.$$$", 0, out), dos::err::None);
    rt::BindHandle(checksum::Output, out, sizeof(checksum::Output.buffer));
    checksum::ChecksumFile("DATA.BIN");
    std::string text = Out();
    EXPECT_EQ(text.substr(text.find('\n') + 1), c.checkLine) << c.bytes.size();
    EXPECT_EQ(checksum::state.reads, c.reads) << c.bytes.size();
    EXPECT_EQ(checksum::state.fileSize, static_cast<std::int32_t>(c.bytes.size()));
  }
}

// A refused open prints one line on StdErr and nothing else.
// A refused open prints one line and ends with the DOS error of the open:
// nothing was checked, which must not read as success.
TEST_F(ChecksumFileTest, RefusedOpenPrintsOneLine) {
  try {
    checksum::ChecksumFile("C:\\NONE.BIN");
    ADD_FAILURE() << "ChecksumFile returned";
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, dos::err::FileNotFound);
  }
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), " Unable to open file C:\\NONE.BIN\r\n");
}

// A run-time error while the file is open (here the error channel refuses
// the " Open file " text) still gives the file's handle back: the program
// may run again in the same process and must find its handles free.
TEST_F(ChecksumFileTest, RunTimeErrorClosesTheFile) {
  MakeFile("C:\\DATA.BIN", "123456789", KnownStamp, dos::attr::Archive);
  std::uint16_t readOnly = 0;
  ASSERT_EQ(dos::Open("C:\\DATA.BIN", 0, readOnly), dos::err::None);
  rt::BindHandle(common::StdErr, readOnly, 1);
  const int freeBefore = kit::FreeHandles();
  try {
    checksum::ChecksumFile("C:\\DATA.BIN");
    ADD_FAILURE() << "ChecksumFile returned";
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, dos::err::AccessDenied);
  }
  EXPECT_EQ(kit::FreeHandles(), freeBefore);
}

// The attribute letters, the size field's alignment and a long name, set in
// the state directly (a 10-digit size needs no gigabyte file).
TEST_F(ChecksumFileTest, ListFormFields) {
  struct Case {
    std::int32_t size;
    std::uint16_t attributes;
    const char* expected;
  };
  const Case cases[] = {
      {1234, dos::attr::ReadOnly | dos::attr::Hidden | dos::attr::System | dos::attr::Archive,
       "       1234 03/07/1991 01:05:08pm RHSA F\r\n"},
      {1234567890, 0, " 1234567890 03/07/1991 01:05:08pm ---- F\r\n"},
      {0, dos::attr::Hidden, "          0 03/07/1991 01:05:08pm -H-- F\r\n"},
  };
  for (const Case& c : cases) {
    checksum::ChecksumState s;
    s.fileName.Assign("F");
    s.fileSize = c.size;
    s.attributes = c.attributes;
    s.stamp = dos::PackTime(KnownStamp);
    std::uint16_t out = 0;
    ASSERT_EQ(dos::Create("C:\\OUT.$$$", 0, out), dos::err::None);
    rt::BindHandle(checksum::Output, out, sizeof(checksum::Output.buffer));
    checksum::WriteListForm(s, UnitedStates());
    std::string text = Out();
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.expected);
  }
}

// A name of the full 255 characters still reaches the list line whole.
TEST_F(ChecksumFileTest, ListFormKeepsLongName) {
  checksum::ChecksumState s;
  s.fileName.Assign(std::string(255, 'N'));
  checksum::WriteListForm(s, UnitedStates());
  std::string text = Out();
  EXPECT_EQ(text.substr(0, text.find("\r\n")).size(), 1u + 10 + 1 + 10 + 1 + 10 + 1 + 4 + 1 + 255);
}

// Hex digits are upper case, high nibble first, with no separators.
TEST(HexText, Digits) {
  EXPECT_EQ(checksum::HexByte(0x00).View(), "00");
  EXPECT_EQ(checksum::HexByte(0xA5).View(), "A5");
  EXPECT_EQ(checksum::HexWord(0x0F1E).View(), "0F1E");
  EXPECT_EQ(checksum::HexWord(0xFFFF).View(), "FFFF");
  EXPECT_EQ(checksum::HexLong(0xCBF43926u).View(), "CBF43926");
  EXPECT_EQ(checksum::HexLong(0x00000001u).View(), "00000001");
}

// Seconds with one decimal, further digits cut off (not rounded).
TEST(FormatSecondsText, CutsToTenths) {
  struct Case {
    std::int32_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "0.0"},    {55, "0.0"},     {99, "0.0"},           {100, "0.1"},    {999, "0.9"},
      {1000, "1.0"}, {12345, "12.3"}, {86399990, "86399.9"}, {-1500, "-1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(checksum::FormatSeconds(c.ms).View(), c.text) << c.ms;
}

}  // namespace
