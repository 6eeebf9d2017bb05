// SPDX-License-Identifier: MIT
#include "sysarea/memscan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/scratch.h"
#include "sysarea/testing/fake_ports.h"

namespace sysarea {
namespace {

using testing::machine;

class MemoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mem::Start("", error)) << error;
  }
};

// Points a vector at a handler whose entry bytes are given.
void PlantHandler(std::uint8_t vector, mem::FarPtr at, const std::vector<std::uint8_t>& bytes) {
  mem::WriteBlock(at.segment, at.offset, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  mem::SetVector(vector, at);
}

constexpr mem::FarPtr Int21At{0x0123, 0x2000};
constexpr mem::FarPtr Int16At{0x0456, 0x3000};
constexpr mem::FarPtr Int09At{0x0789, 0x4000};
constexpr std::uint16_t HalloechenBody = 0x7000;

// The far jump of a Hallöchen handler: EA, offset 03B5h, segment of the body.
const std::vector<std::uint8_t> HalloechenJump = {0xEA, 0xB5, 0x03, 0x00, 0x70};

// The scan's answers for the handlers a machine may hold, including the two
// confirmations that keep harmless look-alikes from being reported.
TEST_F(MemoryScanTest, HandlersGiveTheExpectedFind) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> int21, int16, int09;
    bool halloechenMark, mix1Mark;
    bool found;
    std::string name;
  };
  const Case cases[] = {
      {"clean vectors", {}, {}, {}, false, false, false, ""},
      {"Black Jack", {0x80, 0xFC, 0x4B, 0x74, 0x10, 0x2E, 0xFF}, {}, {}, false, false, true, "Black Jack"},
      {"six of seven bytes", {0x80, 0xFC, 0x4B, 0x74, 0x10, 0x2E, 0x00}, {}, {}, false, false, false, ""},
      {"Mix1: five bytes compared",
       {0x80, 0xFC, 0x4B, 0x74, 0x05, 0x12, 0x34},
       {},
       {},
       false,
       false,
       true,
       "Mix1/Icelandic Virus"},
      {"Mix1 with the strains' mark as well",
       {0x80, 0xFC, 0x4B, 0x74, 0x05, 0x00, 0x00},
       {},
       {},
       false,
       true,
       true,
       "Mix1/Icelandic Virus"},
      {"Hallöchen with its mark",
       HalloechenJump,
       {},
       {},
       true,
       false,
       true,
       "Hall\x94"
       "chen Virus"},
      {"Hallöchen jump without the mark", HalloechenJump, {}, {}, false, false, false, ""},
      {"Ping Pong on INT 16h",
       {},
       {0xFB, 0x80, 0xFC, 0xDD, 0x75, 0x03, 0x8A},
       {},
       false,
       false,
       true,
       "Ping Pong Virus"},
      {"both groups: the INT 16h name wins",
       {0x55, 0x8B, 0xEC, 0xFF, 0x76, 0x06, 0x9D},
       {0xFB, 0x80, 0xFC, 0xDD, 0x75, 0x03, 0x8A},
       {},
       false,
       false,
       true,
       "Ping Pong Virus"},
      {"Typo COM on INT 09h", {}, {}, {0x06, 0x1E, 0x50, 0x53, 0x51, 0x52, 0x0E}, false, false, true, "Typo COM Virus"},
      {"Typo COM code on INT 21h is not its place",
       {0x06, 0x1E, 0x50, 0x53, 0x51, 0x52, 0x0E},
       {},
       {},
       false,
       false,
       false,
       ""},
      {"INT 16h signature on INT 21h", {0xFB, 0x80, 0xFC, 0xDD, 0x75, 0x03, 0x8A}, {}, {}, false, false, false, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(mem::Start("", error));
    if (!c.int21.empty()) PlantHandler(0x21, Int21At, c.int21);
    if (!c.int16.empty()) PlantHandler(0x16, Int16At, c.int16);
    if (!c.int09.empty()) PlantHandler(0x09, Int09At, c.int09);
    if (c.halloechenMark) mem::WriteWord(HalloechenBody, 0x0167, 0x5555);
    if (c.mix1Mark) mem::WriteByte(0, 0x037F, 0xFF);
    MemoryScanResult result = ScanMemory();
    EXPECT_EQ(result.found, c.found) << c.what;
    EXPECT_EQ(std::string(result.name.View()), c.name) << c.what;
  }
}

// Every entry of the table, alone on its vector with its mark in memory,
// reports exactly its own name: no entry shadows another.
TEST_F(MemoryScanTest, EachTableEntryReportsItself) {
  for (const ResidentGroup& group : ResidentSignatureTable) {
    for (int k = 0; k < group.count; ++k) {
      std::string error;
      ASSERT_TRUE(mem::Start("", error));
      const ResidentSignature& signature = group.signatures[k];
      std::vector<std::uint8_t> bytes(signature.bytes, signature.bytes + signature.length);
      if (bytes.size() == 3 && bytes[0] == 0xEA) bytes = HalloechenJump;
      PlantHandler(group.vector, Int21At, bytes);
      mem::WriteWord(HalloechenBody, 0x0167, 0x5555);
      mem::WriteByte(0, 0x037F, 0xFF);
      MemoryScanResult result = ScanMemory();
      EXPECT_TRUE(result.found) << group.names[k].View();
      EXPECT_EQ(result.name, group.names[k]);
    }
  }
}

// The table holds the names byte for byte, ö as code page 437 byte 94h.
TEST_F(MemoryScanTest, TableNamesAreCodePage437) {
  const ResidentGroup& int21 = ResidentSignatureTable[0];
  EXPECT_EQ(int21.vector, 0x21);
  EXPECT_EQ(int21.count, 21);
  EXPECT_EQ(int21.names[4].View(), std::string_view("Hall\x94"
                                                    "chen Virus"));
  EXPECT_EQ(int21.names[4].Size(), 15u);
  EXPECT_EQ(int21.signatures[2].length, 5);
}

// A dump of a real session is what the test examines; the scan only reads.
TEST_F(MemoryScanTest, FindsAHandlerInALoadedDumpAndChangesNothing) {
  platform::testing::ScratchDir dir;
  std::string image(mem::Size, '\0');
  auto put = [&](std::uint32_t at, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) image[at++] = static_cast<char>(b);
  };
  for (int n = 0; n < 256; ++n) put(static_cast<std::uint32_t>(n * 4), {0x53, 0xFF, 0x00, 0xF0});  // F000:FF53
  put(0xFFF53, {0xCF});
  put(0x21 * 4, {0xA0, 0x02, 0x70, 0x00});  // INT 21h -> 0070:02A0
  put(0x009A0, {0x9C, 0x3D, 0x00, 0x4B, 0x74, 0x06, 0x9D});
  std::string error;
  ASSERT_TRUE(mem::Start(dir.WriteFile("session.bin", image), error)) << error;
  std::vector<std::uint8_t> before(mem::Size), after(mem::Size);
  mem::ReadBlock(0, 0, before.data(), mem::Size);
  MemoryScanResult result = ScanMemory();
  mem::ReadBlock(0, 0, after.data(), mem::Size);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.name, std::string_view("Vacsina Virus"));
  EXPECT_TRUE(before == after);
}

// A find is shown as one red line; nothing is shown for a clean memory.
TEST_F(MemoryScanTest, ShowMemoryResultWritesOneRedLineForAFind) {
  testing::UseFakeMachine();
  con::SetTextAttr(0x07);
  ShowMemoryResult(MemoryScanResult{});
  EXPECT_TRUE(machine.lines.empty());
  ShowMemoryResult(MemoryScanResult{true, std::string_view("Dark Avenger")});
  ASSERT_EQ(machine.lines.size(), 1u);
  EXPECT_EQ(machine.lines[0].text, "Memory infected with Dark Avenger");
  EXPECT_EQ(machine.lines[0].attr & 0x0F, 12);
  EXPECT_EQ(con::TextAttr() & 0x0F, 15);
  RestorePorts();
}

// Every name of the table is shown whole, the longest (20 characters) too.
TEST_F(MemoryScanTest, ShowMemoryResultShowsEveryNameWhole) {
  for (const ResidentGroup& group : ResidentSignatureTable) {
    for (int k = 0; k < group.count; ++k) {
      testing::UseFakeMachine();
      ShowMemoryResult(MemoryScanResult{true, group.names[k]});
      ASSERT_EQ(machine.lines.size(), 1u);
      EXPECT_EQ(machine.lines[0].text, "Memory infected with " + std::string(group.names[k].View()));
    }
  }
  RestorePorts();
}

}  // namespace
}  // namespace sysarea
