// SPDX-License-Identifier: MIT
// The signature database: the stored form is the scrambled plain table,
// loading gives the plain table back, wiping leaves nothing readable, and no
// plain signature reaches the generated source or the built binaries.
#include "sigdb/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/cp437.h"
#include "run/state.h"
#include "sigdb/stored.h"

namespace detect {
namespace {

struct PlainEntry {
  std::string name;  // code page 437
  std::string signature;
  int mask = 0;
};

std::string ReadHostFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The plain table as the repository's signatures.tsv gives it.
std::vector<PlainEntry> ReadPlainTable() {
  std::vector<PlainEntry> table;
  std::istringstream lines(ReadHostFile(SIGDB_TSV_PATH));
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string number, name, mask, hex;
    std::getline(fields, number, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, mask, '\t');
    std::getline(fields, hex, '\t');
    PlainEntry entry;
    EXPECT_TRUE(cp437::FromUtf8(name, entry.name)) << name;
    entry.mask = std::stoi(mask);
    std::istringstream bytes(hex);
    unsigned value = 0;
    while (bytes >> std::hex >> value) entry.signature.push_back(static_cast<char>(value));
    table.push_back(entry);
  }
  return table;
}

std::string Scramble(const std::string& plain, int i) {
  std::string out = plain;
  for (std::size_t k = 1; k <= out.size(); ++k) out[k - 1] = static_cast<char>(out[k - 1] ^ ((i + k) % 256));
  return out;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadDatabase();
    plain_ = ReadPlainTable();
    ASSERT_EQ(plain_.size(), static_cast<std::size_t>(EntryCount));
  }
  std::vector<PlainEntry> plain_;
};

// Loading turns the stored form back into exactly the plain table: every
// name (in code page 437), signature and type mask, in entry order.
TEST_F(DatabaseTest, LoadGivesThePlainTable) {
  for (int i = 1; i <= EntryCount; ++i) {
    const PlainEntry& want = plain_[i - 1];
    EXPECT_EQ(SignatureDatabase[i].name.View(), want.name) << "entry " << i;
    EXPECT_EQ(SignatureDatabase[i].signature.View(), want.signature) << "entry " << i;
    EXPECT_EQ(TypeMasks[i], want.mask) << "entry " << i;
  }
}

// Scrambling the plain table by the entry-and-position rule gives exactly the
// stored form built into the program; name lengths are the same in both.
TEST_F(DatabaseTest, StoredFormIsThePlainTableScrambled) {
  std::size_t at = 0;
  for (int i = 1; i <= EntryCount; ++i) {
    const PlainEntry& entry = plain_[i - 1];
    const std::uint8_t* image = stored::Signatures[i - 1];
    EXPECT_EQ(image[0], entry.signature.size() ^ static_cast<std::size_t>(i)) << "entry " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image + 1), entry.signature.size()),
              Scramble(entry.signature, i))
        << "entry " << i;
    ASSERT_LT(at, stored::NamesSize);
    EXPECT_EQ(stored::Names[at], entry.name.size()) << "entry " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored::Names + at + 1), entry.name.size()),
              Scramble(entry.name, i))
        << "entry " << i;
    at += 1 + entry.name.size();
  }
  EXPECT_EQ(at, stored::NamesSize);
}

// After the wipe no name and no first four signature bytes can be read, the
// report memory holds the wiped entry 1, and the run's totals are untouched.
TEST_F(DatabaseTest, WipeLeavesNoNameAndNoSignatureStart) {
  scanner::ScanTotals.filesTested = 7;
  scanner::ScanTotals.virusesFound = 3;
  scanner::ScanTotals.found[5] = true;
  FindMemory.lastReported = SignatureDatabase[9];
  wipeDatabase();
  for (int i = 1; i <= EntryCount; ++i) {
    EXPECT_TRUE(SignatureDatabase[i].name.Empty()) << "entry " << i;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(SignatureDatabase[i].signature.chars[k], 0) << "entry " << i;
  }
  EXPECT_TRUE(FindMemory.current.name.Empty());
  EXPECT_EQ(FindMemory.current.signature.View(), SignatureDatabase[1].signature.View());
  EXPECT_TRUE(FindMemory.lastReported.name.Empty());
  EXPECT_EQ(FindMemory.lastReported.signature.View(), SignatureDatabase[1].signature.View());
  EXPECT_EQ(scanner::ScanTotals.filesTested, 7);
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 3);
  EXPECT_TRUE(scanner::ScanTotals.found[5]);
  scanner::ResetRunState();
}

// The bytes of a generated C++ source: every 0xNN literal in order.
std::string LiteralBytes(const std::string& source) {
  std::string bytes;
  for (std::size_t at = source.find("0x"); at != std::string::npos; at = source.find("0x", at + 2))
    bytes.push_back(static_cast<char>(std::stoi(source.substr(at + 2, 2), nullptr, 16)));
  return bytes;
}

// No plain signature lies in the generated source, the built database
// library or this test program, so a scan of the program files (or of the
// build tree) with every entry tried finds nothing.
TEST_F(DatabaseTest, NoPlainSignatureInSourceOrBinaries) {
  struct Haystack {
    const char* what;
    std::string bytes;
  };
  const Haystack haystacks[] = {
      {"generated source", LiteralBytes(ReadHostFile(SIGDB_STORED_PATH))},
      {"database library", ReadHostFile(SIGDB_LIBRARY_PATH)},
      {"test program", ReadHostFile("/proc/self/exe")},
  };
  for (const Haystack& haystack : haystacks) {
    ASSERT_GT(haystack.bytes.size(), 1000u) << haystack.what;
    for (int i = 1; i <= EntryCount; ++i) {
      const std::string& signature = plain_[i - 1].signature;
      ASSERT_GE(signature.size(), 4u);
      EXPECT_EQ(haystack.bytes.find(signature), std::string::npos) << "entry " << i << " in the " << haystack.what;
    }
  }
}

}  // namespace
}  // namespace detect
