// SPDX-License-Identifier: MIT
#include "sysarea/bootscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "run/state.h"
#include "sysarea/testing/fake_ports.h"

namespace sysarea {
namespace {

using testing::Dpb;
using testing::LineTexts;
using testing::machine;
using testing::UseFakeMachine;
using testing::WriteDpbChain;

const std::string FirstLine = "Scanning partition & boot sector ...";

// The boot scan runs against the shipped type masks with entries whose
// signatures and names the test sets; every other entry is emptied so that
// only the planted bytes can match.
class BootScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mem::Start("", error)) << error;
    std::copy(std::begin(detect::SignatureDatabase), std::end(detect::SignatureDatabase), saved_);
    for (auto& entry : detect::SignatureDatabase) entry = detect::VirusEntry{};
    scanner::ResetRunState();
    scanner::abortRequested = false;
    detect::FindMemory = detect::FindMemoryRecord{};
    UseFakeMachine();
    WriteDpbChain({{0, 0xF0}, {2, 0xF8}, {3, 0xF8}}, true);
    for (int i = 1; i <= detect::EntryCount; ++i) {
      if ((detect::TypeMasks[i] & detect::TypeBoot) == 0) continue;
      boot_.push_back(i);
      ((detect::TypeMasks[i] & detect::ListForRemoval) ? listed_ : unlisted_).push_back(i);
    }
    ASSERT_GE(listed_.size(), 2u) << "the database has too few boot entries";
    ASSERT_GE(unlisted_.size(), 1u);
  }
  void TearDown() override {
    RestorePorts();
    std::copy(std::begin(saved_), std::end(saved_), detect::SignatureDatabase);
    scanner::ResetRunState();
    scanner::abortRequested = false;
  }

  static void SetEntry(int entry, std::string_view signature, std::string_view name) {
    detect::SignatureDatabase[entry].signature.Assign(signature);
    detect::SignatureDatabase[entry].name.Assign(name);
  }
  static void Plant(std::uint8_t* sector, int at, int entry) {
    const auto& signature = detect::SignatureDatabase[entry].signature;
    std::memcpy(sector + at, signature.chars, signature.length);
  }

  std::vector<int> boot_, listed_, unlisted_;
  detect::VirusEntry saved_[detect::EntryCount + 1];
};

// Which physical disk's master boot sector is read follows from the first
// fixed disk in DOS's chain: none for drives below it or without one, and
// the same BIOS number on every read of the scan.
TEST_F(BootScanTest, BiosDriveFollowsTheFirstFixedDisk) {
  struct Case {
    const char* what;
    std::uint8_t currentDrive;
    std::vector<Dpb> chain;
    int biosDrive;  // -1: no BIOS read at all
  };
  const Case cases[] = {
      {"floppy A: below the first fixed disk", 0, {{0, 0xF0}, {2, 0xF8}}, -1},
      {"C: is the first fixed disk", 2, {{0, 0xF0}, {2, 0xF8}, {3, 0xF8}}, 0x80},
      {"D: after the first fixed disk C:", 3, {{0, 0xF0}, {2, 0xF8}, {3, 0xF8}}, 0x81},
      {"no fixed disk at all", 2, {{0, 0xF0}, {1, 0xF9}, {2, 0xF0}}, -1},
  };
  for (const Case& c : cases) {
    UseFakeMachine();
    machine.currentDrive = c.currentDrive;
    mem::WriteBlock(machine.listSegment, 0, std::vector<std::uint8_t>(0x400).data(), 0x400);
    if (c.chain.size() == 2) WriteDpbChain({c.chain[0], c.chain[1]}, true);
    if (c.chain.size() == 3) WriteDpbChain({c.chain[0], c.chain[1], c.chain[2]}, true);
    ScanBootSectors();
    if (c.biosDrive < 0) {
      EXPECT_TRUE(machine.biosReads.empty()) << c.what;
      continue;
    }
    // One read per boot entry not found in the boot sector, each standing alone.
    EXPECT_EQ(machine.biosReads.size(), boot_.size()) << c.what;
    for (const auto& read : machine.biosReads) {
      EXPECT_EQ(read.drive, c.biosDrive) << c.what;
      EXPECT_EQ(read.cylinder, 0) << c.what;
      EXPECT_EQ(read.head, 0) << c.what;
      EXPECT_EQ(read.sector, 1) << c.what;
    }
  }
}

// DOS 4 widened a field before the media byte, so the fixed disk is found
// only when the chain is read in the layout of the running DOS version; a
// chain that loops (a broken memory dump) ends as "no fixed disk".
TEST_F(BootScanTest, FirstFixedDiskReadsTheDpbLayoutOfTheDosVersion) {
  struct Case {
    std::uint16_t version;
    bool dos4Layout;
    char expected;
  };
  const Case cases[] = {
      {0x031E, false, 'C'}, {0x0400, true, 'C'}, {0x0500, true, 'C'}, {0x0616, true, 'C'}, {0x0500, false, ' '},
  };
  for (const Case& c : cases) {
    machine.dosVersion = c.version;
    mem::WriteBlock(machine.listSegment, 0, std::vector<std::uint8_t>(0x400).data(), 0x400);
    WriteDpbChain({{0, 0xF0}, {1, 0xF0}, {2, 0xF8}, {3, 0xF8}}, c.dos4Layout);
    EXPECT_EQ(FirstFixedDisk(), c.expected) << std::hex << c.version << " layout4=" << c.dos4Layout;
  }
  // The last block points back at the first: no fixed disk, and no hang.
  WriteDpbChain({{0, 0xF0}, {1, 0xF0}}, true);
  mem::WriteWord(machine.listSegment, 0x0140 + 25, 0x0100);
  mem::WriteWord(machine.listSegment, 0x0140 + 27, machine.listSegment);
  EXPECT_EQ(FirstFixedDisk(), ' ');
}

// The wording tells a signature match (/E) from a find; /E counts the find
// but never flags an entry for the repair offer, and only ListForRemoval
// entries are flagged otherwise.
TEST_F(BootScanTest, FindWordingCountAndFlagFollowOptionAndMask) {
  struct Case {
    bool extensive;
    bool listed;
    bool inMasterBoot;
    std::string text;
    bool flagged;
  };
  const Case cases[] = {
      {false, true, false, "The boot sector contains virulent code of Test Boot", true},
      {false, false, false, "The boot sector contains virulent code of Test Boot", false},
      {true, true, false, "The boot sector contains the signature of Test Boot", false},
      {false, true, true, "The master boot sector contains virulent code of Test Boot", true},
      {true, true, true, "The master boot sector contains the signature of Test Boot", false},
  };
  for (const Case& c : cases) {
    UseFakeMachine();
    scanner::ResetRunState();
    scanner::ScanOptions.extensiveSearch = c.extensive;
    int entry = c.listed ? listed_[0] : unlisted_[0];
    SetEntry(entry, "\x11\x22\x33\x44\x55", "Test Boot");
    Plant(c.inMasterBoot ? machine.masterBoot : machine.bootSector, 200, entry);
    ScanBootSectors();
    EXPECT_EQ(LineTexts(), (std::vector<std::string>{FirstLine, c.text}));
    EXPECT_EQ(scanner::ScanTotals.virusesFound, 1) << c.text;
    EXPECT_EQ(scanner::ScanTotals.found[entry], c.flagged) << c.text;
    SetEntry(entry, "", "");
  }
}

// A find is shown in light red and the colour is white afterwards; with /P
// the same line goes to the log, without /P nothing is logged.
TEST_F(BootScanTest, FindLineIsRedAndLoggedOnlyWithLogOption) {
  for (bool log : {false, true}) {
    UseFakeMachine();
    scanner::ScanOptions.writeLog = log;
    con::SetTextAttr(0x1F);
    SetEntry(listed_[0], "\xAA\xBB\xCC", "Red Boot");
    Plant(machine.bootSector, 0, listed_[0]);
    ScanBootSectors();
    ASSERT_EQ(machine.lines.size(), 2u);
    EXPECT_EQ(machine.lines[1].attr, 0x1C);
    EXPECT_EQ(con::TextAttr(), 0x1F);
    std::vector<std::string> expectedLog;
    if (log) expectedLog.push_back(machine.lines[1].text);
    EXPECT_EQ(machine.logLines, expectedLog);
  }
}

// One virus is reported once in a row: two entries of the same name, found
// in the same sector or one in each, give one report and one count.
TEST_F(BootScanTest, SameNameTwiceInARowIsReportedOnce) {
  for (bool secondInMasterBoot : {false, true}) {
    UseFakeMachine();
    scanner::ResetRunState();
    int first = boot_[0], second = boot_[1];
    SetEntry(first, "\x01\x02\x03\x04", "Twin Virus");
    SetEntry(second, "\x05\x06\x07\x08", "Twin Virus");
    Plant(machine.bootSector, 10, first);
    Plant(secondInMasterBoot ? machine.masterBoot : machine.bootSector, 100, second);
    ScanBootSectors();
    EXPECT_EQ(LineTexts(),
              (std::vector<std::string>{FirstLine, "The boot sector contains virulent code of Twin Virus"}));
    EXPECT_EQ(scanner::ScanTotals.virusesFound, 1);
    // The memory of the last report is emptied when the scan ends.
    EXPECT_TRUE(detect::FindMemory.lastReported.name.Empty());
  }
}

// An entry found in the boot sector is not looked for in the master boot
// sector: the master boot sector is read only for the other boot entries.
TEST_F(BootScanTest, BootSectorFindIsNotLookedForInMasterBoot) {
  SetEntry(boot_[0], "\x61\x62\x63\x64", "Both Places");
  Plant(machine.bootSector, 50, boot_[0]);
  Plant(machine.masterBoot, 50, boot_[0]);
  ScanBootSectors();
  EXPECT_EQ(LineTexts(),
            (std::vector<std::string>{FirstLine, "The boot sector contains virulent code of Both Places"}));
  EXPECT_EQ(machine.biosReads.size(), boot_.size() - 1);
}

// A name remembered from an earlier scan does not hide a find: the memory of
// the last report is emptied when the scan starts.
TEST_F(BootScanTest, EarlierReportDoesNotHideAFind) {
  detect::FindMemory.lastReported.name.Assign("Old News");
  SetEntry(boot_[0], "\x71\x72\x73", "Old News");
  Plant(machine.bootSector, 7, boot_[0]);
  ScanBootSectors();
  EXPECT_EQ(machine.lines.size(), 2u);
}

// Esc stops the scan between entries and asks the run to end; other keys
// are thrown away and the scan goes on. One key is read per entry, so with
// "ab" before Esc the first boot entry (entry 1) is still reported.
TEST_F(BootScanTest, EscEndsTheScanOtherKeysAreDiscarded) {
  ASSERT_EQ(boot_[0], 1);
  SetEntry(boot_[0], "\x31\x32\x33", "Key Test");
  Plant(machine.bootSector, 0, boot_[0]);
  struct Case {
    std::string keys;
    std::size_t lines;
    bool abort;
  };
  for (const Case& c : {Case{"\x1B", 1, true}, Case{"x", 2, false}, Case{"ab\x1B", 2, true}}) {
    std::uint8_t boot[512];
    std::memcpy(boot, machine.bootSector, 512);
    UseFakeMachine();
    std::memcpy(machine.bootSector, boot, 512);
    scanner::abortRequested = false;
    machine.keys = c.keys;
    ScanBootSectors();
    EXPECT_EQ(machine.lines.size(), c.lines) << c.keys;
    EXPECT_EQ(scanner::abortRequested, c.abort) << c.keys;
    if (c.abort) {
      EXPECT_TRUE(machine.biosReads.empty()) << c.keys;
    }
  }
}

// A drive whose boot sector cannot be read (a folder drive) gets the first
// line only: no search and no master boot sector read.
TEST_F(BootScanTest, UnreadableBootSectorEndsTheScanSilently) {
  machine.bootError = static_cast<dos::SectorStatus>(0x0102);  // BIOS status 1, not ready
  SetEntry(boot_[0], "\x41\x42\x43", "Unseen");
  Plant(machine.masterBoot, 0, boot_[0]);
  ScanBootSectors();
  EXPECT_EQ(LineTexts(), std::vector<std::string>{FirstLine});
  EXPECT_EQ(AbsoluteReadError, 0x0002);
  EXPECT_TRUE(machine.biosReads.empty());
}

// A master boot sector that cannot be read is skipped for that entry only.
TEST_F(BootScanTest, UnreadableMasterBootIsSkipped) {
  machine.masterBootReadable = false;
  SetEntry(boot_[0], "\x41\x42\x43", "Hidden");
  Plant(machine.masterBoot, 0, boot_[0]);
  ScanBootSectors();
  EXPECT_EQ(LineTexts(), std::vector<std::string>{FirstLine});
  EXPECT_EQ(machine.biosReads.size(), boot_.size());
}

// Every shipped boot entry, planted in a boot sector, reports exactly its
// own name (no entry's signature hides in another's sector).
TEST_F(BootScanTest, EachShippedBootEntryReportsItself) {
  std::copy(std::begin(saved_), std::end(saved_), detect::SignatureDatabase);
  if (detect::SignatureDatabase[boot_[0]].signature.Empty()) detect::loadDatabase();
  for (int entry : boot_) {
    UseFakeMachine();
    const auto& e = detect::SignatureDatabase[entry];
    ASSERT_FALSE(e.signature.Empty()) << entry;
    Plant(machine.bootSector, 62, entry);
    ScanBootSectors();
    std::string expected = "The boot sector contains virulent code of " + std::string(e.name.View());
    EXPECT_EQ(LineTexts(), (std::vector<std::string>{FirstLine, expected})) << entry;
  }
}

// The byte search: exact bytes at any offset, nothing for an empty pattern
// or one longer than the buffer.
TEST(FindBytesTest, FindsExactBytesAnywhere) {
  const std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 3, 4, 9};
  struct Case {
    std::vector<std::uint8_t> pattern;
    std::uint16_t bufferLength;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {{1, 2}, 8, 0},
      {{3, 4}, 8, 2},
      {{4, 9}, 8, 6},
      {{9}, 8, 7},
      {{4, 9}, 7, NoMatch},
      {{2, 4}, 8, NoMatch},
      {{}, 8, NoMatch},
      {{1, 2, 3, 4, 5, 3, 4, 9, 0}, 8, NoMatch},
      {{1, 2, 3, 4, 5, 3, 4, 9}, 8, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindBytes(buffer, c.bufferLength, c.pattern.data(), static_cast<std::uint16_t>(c.pattern.size())),
              c.expected)
        << c.pattern.size() << " bytes, buffer " << c.bufferLength;
  }
}

}  // namespace
}  // namespace sysarea
