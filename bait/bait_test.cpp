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
      {0x00, 0x5A4D, "signature"},       {0x02, 0x0110, "last page bytes"}, {0x04, 0x0014, "pages"},
      {0x06, 1, "relocations"},          {0x08, 0x0020, "header paragraphs"}, {0x0A, 0, "min extra"},
      {0x0C, 0xFFFF, "max extra"},       {0x0E, 0, "SS"},                   {0x10, 0, "SP"},
      {0x12, 0, "checksum"},             {0x14, 0, "IP"},                   {0x16, 0, "CS"},
      {0x18, 0x0022, "relocation table"}, {0x1A, 0, "overlay"},             {0x22, 0x0001, "reloc offset"},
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

}  // namespace
