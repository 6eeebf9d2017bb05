// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<std::uint8_t> ReadBait() {
  std::ifstream in(BAIT_EXE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned Word(const std::vector<std::uint8_t>& f, std::size_t at) { return f[at] | f[at + 1] << 8; }

class BaitFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file = ReadBait();
    ASSERT_EQ(file.size(), 10000u) << "the bait's size is its first tamper check";
  }
  std::vector<std::uint8_t> file;
};

// Every header word as DOS's loader reads it: a wrong value would load the
// image differently or not at all.
TEST_F(BaitFile, HeaderFields) {
  struct Field {
    std::size_t offset;
    unsigned value;
    const char* name;
  };
  const Field fields[] = {
      {0x00, 0x5A4D, "signature"},
      {0x02, 0x0110, "last page bytes"},
      {0x04, 0x0014, "pages"},
      {0x06, 1, "relocations"},
      {0x08, 0x0020, "header paragraphs"},
      {0x0A, 0, "min extra"},
      {0x0C, 0xFFFF, "max extra"},
      {0x0E, 0, "SS"},
      {0x10, 0, "SP"},
      {0x12, 0, "checksum"},
      {0x14, 0, "IP"},
      {0x16, 0, "CS"},
      {0x18, 0x0022, "relocation table"},
      {0x1A, 0, "overlay"},
      {0x22, 0x0001, "reloc offset"},
      {0x24, 0x0000, "reloc segment"},
  };
  for (const auto& f : fields) EXPECT_EQ(Word(file, f.offset), f.value) << f.name;
  const std::uint8_t further[6] = {0x01, 0x00, 0xFB, 0x20, 0x72, 0x6A};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(file[0x1C + k], further[k]) << "further header byte " << k;
  for (std::size_t k = 0x26; k < 0x200; ++k) ASSERT_EQ(file[k], 0) << "padding at " << k;
}

// The code: load segment into DS, jump over the filler, exit with the byte
// the image holds. The jump must land exactly on the exit code.
TEST_F(BaitFile, CodeBytes) {
  const std::uint8_t entry[] = {0xB8, 0x00, 0x00, 0x8E, 0xD8, 0xE9, 0xFE, 0x24};
  const std::uint8_t exit[] = {0xB4, 0x4C, 0xA0, 0x0E, 0x25, 0xCD, 0x21, 0x00, 0x00, 0x00};
  for (std::size_t k = 0; k < sizeof entry; ++k) EXPECT_EQ(file[0x200 + k], entry[k]) << k;
  for (std::size_t k = 0x0008; k < 0x2506; ++k) ASSERT_EQ(file[0x200 + k], 0x90) << "filler at " << k;
  for (std::size_t k = 0; k < sizeof exit; ++k) EXPECT_EQ(file[0x200 + 0x2506 + k], exit[k]) << k;
  EXPECT_EQ(0x0008 + Word(file, 0x200 + 6), 0x2506u) << "jump target";
}

// The exit code comes from file offset 270Eh (image offset 250Eh), which
// the MOV AL reads; it is 0.
TEST_F(BaitFile, ExitCodeByte) {
  EXPECT_EQ(Word(file, 0x200 + 0x2509), 0x250Eu) << "MOV AL operand";
  EXPECT_EQ(file[0x270E], 0);
}

// Loads the file as DOS does (image at segment L, the relocation entries
// adding L to their words, CS:IP = L+CS:IP from the header) and runs the few
// instruction forms the bait uses until INT 21h function 4Ch. Returns the
// exit code in AL, or -1 for an instruction outside that set or a run that
// does not end. Memory outside the image holds EEh, so a DS that does not
// address the image reads a different exit code.
int RunBait(const std::vector<std::uint8_t>& file, unsigned loadSegment) {
  std::vector<std::uint8_t> memory(0x100000 + 0x10000, 0xEE);
  const unsigned headerBytes = Word(file, 0x08) * 16;
  for (std::size_t k = headerBytes; k < file.size(); ++k) memory[loadSegment * 16 + k - headerBytes] = file[k];
  for (unsigned r = 0; r < Word(file, 0x06); ++r) {
    const unsigned entry = Word(file, 0x18) + 4 * r;
    const unsigned at = (loadSegment + Word(file, entry + 2)) * 16 + Word(file, entry);
    const unsigned patched = (memory[at] | memory[at + 1] << 8) + loadSegment;
    memory[at] = static_cast<std::uint8_t>(patched), memory[at + 1] = static_cast<std::uint8_t>(patched >> 8);
  }
  unsigned cs = loadSegment + Word(file, 0x16), ip = Word(file, 0x14), ax = 0, ds = 0;
  auto fetch = [&] { return memory[cs * 16 + (ip++ & 0xFFFF)]; };
  auto fetchWord = [&] {
    unsigned lo = fetch();
    return lo | fetch() << 8;
  };
  for (int step = 0; step < 100; ++step) {
    switch (fetch()) {
      case 0xB8:  // MOV AX, imm16
        ax = fetchWord();
        break;
      case 0x8E:  // MOV DS, AX
        if (fetch() != 0xD8) return -1;
        ds = ax;
        break;
      case 0xE9: {  // JMP near, relative to the next instruction
        unsigned rel = fetchWord();
        ip = (ip + rel) & 0xFFFF;
        break;
      }
      case 0xB4:  // MOV AH, imm8
        ax = (ax & 0x00FF) | fetch() << 8;
        break;
      case 0xA0:  // MOV AL, [moffs16] through DS
        ax = (ax & 0xFF00) | memory[ds * 16 + fetchWord()];
        break;
      case 0xCD:  // INT 21h, function 4Ch: terminate with AL
        if (fetch() != 0x21 || ax >> 8 != 0x4C) return -1;
        return static_cast<int>(ax & 0xFF);
      default: return -1;
    }
  }
  return -1;
}

// Run as DOS runs it, the bait ends with the exit code byte at file offset
// 270Eh, wherever it is loaded: the code reads that byte through DS, which
// the relocation makes the image's own segment, so patching the byte
// changes the exit code.
TEST_F(BaitFile, ExitCodeFollowsTheByteItReads) {
  struct Case {
    std::uint8_t exitByte;
    unsigned loadSegment;
    int exitCode;
  };
  const Case cases[] = {{0x00, 0x0800, 0}, {0x00, 0x1234, 0}, {0x2A, 0x0800, 42}, {0xFF, 0x9000, 255}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> patched = file;
    patched[0x270E] = c.exitByte;
    EXPECT_EQ(RunBait(patched, c.loadSegment), c.exitCode) << "byte " << int(c.exitByte) << " at " << c.loadSegment;
  }
}

}  // namespace
