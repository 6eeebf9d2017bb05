// SPDX-License-Identifier: MIT
// The chunk prefilter names exactly the entries that occur in a buffer, with
// the real table and with tables a test rewrites (short and near-identical
// signatures), so the file scanner's reports do not depend on it.
#include "detect/prefilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sigdb/database.h"

namespace detect {
namespace {

// The entries a search of every signature would find, plus the short ones
// the prefilter always hands on.
EntrySet PlainCandidates(const std::string& buffer) {
  EntrySet set;
  for (int i = 1; i <= EntryCount; ++i) {
    std::string_view signature = SignatureDatabase[i].signature;
    if (signature.empty()) continue;
    if (signature.size() < 4 || buffer.find(signature) != std::string::npos) set.Add(i);
  }
  return set;
}

void ExpectSameSets(const EntrySet& got, const EntrySet& want, const std::string& what) {
  for (int i = 1; i <= EntryCount; ++i) ASSERT_EQ(got.Has(i), want.Has(i)) << "entry " << i << ", " << what;
}

// Program-like filler: mostly few byte values and zero runs, so that grams
// and partial signatures turn up often.
std::string Filler(std::mt19937& random, std::size_t size) {
  static const char common[] = {'\0', '\0', '\0', '\xFF', '\x8B', '\xCD', '\x21', '\xB4', '\xE8', '\x00'};
  std::string bytes(size, '\0');
  for (char& c : bytes) c = random() % 4 ? common[random() % sizeof common] : static_cast<char>(random());
  return bytes;
}

class PrefilterTest : public ::testing::Test {
 protected:
  void SetUp() override { loadDatabase(); }
  void TearDown() override {
    loadDatabase();
    SetPrefilterPath(PrefilterPath::Fastest);
  }

  // Random buffers with signatures planted at random places, at offset 0
  // and ending on the last byte; cut copies of signatures too. Every fourth
  // buffer is chunk-sized, with more plants, so the wide loop's steps and
  // its hand-over to the plain loop at the end are crossed.
  void CheckRandomBuffers(std::uint32_t seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < 400; ++round) {
      const bool large = round % 4 == 3;
      std::string buffer = Filler(random, large ? 20000 + random() % 11744 : 1 + random() % 3000);
      int plants = static_cast<int>(random() % (large ? 40 : 4));
      for (int n = 0; n < plants; ++n) {
        std::string_view signature = SignatureDatabase[1 + random() % EntryCount].signature;
        if (signature.size() > buffer.size()) continue;
        std::size_t at = random() % (buffer.size() - signature.size() + 1);
        if (n == 0 && round % 3 == 0) at = 0;
        if (n == 0 && round % 3 == 1) at = buffer.size() - signature.size();
        std::size_t kept = random() % 5 == 0 ? signature.size() - 1 : signature.size();  // near miss
        buffer.replace(at, kept, signature.substr(0, kept));
      }
      PreparePrefilter();
      EntrySet got;
      FindCandidates(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::uint16_t>(buffer.size()),
                     got);
      ExpectSameSets(got, PlainCandidates(buffer), "round " + std::to_string(round));
    }
  }
};

// With the shipped table: exactly the entries that occur.
TEST_F(PrefilterTest, ExactWithTheShippedTable) {
  CheckRandomBuffers(1);
  EXPECT_EQ(PrefilterStride(), 7);  // the shortest shipped signature has 10 bytes
}

// The portable sample loop gives the same sets (on a processor without the
// wide loop, the test above already ran it).
TEST_F(PrefilterTest, ExactOnThePortablePath) {
  SetPrefilterPath(PrefilterPath::Portable);
  CheckRandomBuffers(3);
}

// Every start of a signature within two wide steps of a chunk's start and
// its end, in buffers of every length around a step: each is found once
// planted, by whichever loop takes its sample.
TEST_F(PrefilterTest, PlantsAroundTheWideStepsAreFound) {
  std::mt19937 random(4);
  const std::string_view signature = SignatureDatabase[5].signature;  // the shortest, 10 bytes
  for (std::size_t size :
       {std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{240}, std::size_t{241}, std::size_t{31743}}) {
    const std::string filler = Filler(random, size);
    for (std::size_t at = 0; at + signature.size() <= size; ++at) {
      if (at > 260 && at + signature.size() + 260 < size) continue;
      std::string buffer = filler;
      buffer.replace(at, signature.size(), signature);
      PreparePrefilter();
      EntrySet got;
      FindCandidates(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::uint16_t>(buffer.size()),
                     got);
      ASSERT_TRUE(got.Has(5)) << "size " << size << " at " << at;
      ExpectSameSets(got, PlainCandidates(buffer), "size " + std::to_string(size) + " at " + std::to_string(at));
    }
  }
}

// With a rewritten table (signatures of 0 to 5 bytes, two entries that differ
// in their last byte only) the index is rebuilt and still exact.
TEST_F(PrefilterTest, ExactAfterTheTableChanges) {
  SignatureDatabase[3].signature = std::string_view("\x8B");
  SignatureDatabase[4].signature = std::string_view("\xCD\x21\xB4");
  SignatureDatabase[5].signature = std::string_view("\x00\x00\x00\x00", 4);
  SignatureDatabase[6].signature = std::string_view("\xE8\x00\x00\xFF\x8B", 5);
  SignatureDatabase[7].signature = std::string_view("\xE8\x00\x00\xFF\x8C", 5);
  SignatureDatabase[8].signature = std::string_view();
  CheckRandomBuffers(2);
  EXPECT_EQ(PrefilterStride(), 1);
}

// An empty buffer yields only the always-searched short entries.
TEST_F(PrefilterTest, EmptyBuffer) {
  SignatureDatabase[9].signature = std::string_view("\x01\x02");
  PreparePrefilter();
  EntrySet got;
  FindCandidates(ScanBuffer, 0, got);
  for (int i = 1; i <= EntryCount; ++i) EXPECT_EQ(got.Has(i), i == 9) << i;
}

}  // namespace
}  // namespace detect

namespace detect {
namespace {

// The index keeps copies of the signatures; the wipe at the program's end
// must leave none of them in memory, and an index wiped names nothing.
TEST_F(PrefilterTest, WipeLeavesNoSignatureInTheIndex) {
  std::vector<std::string> signatures;
  for (int i = 1; i <= EntryCount; ++i) signatures.emplace_back(SignatureDatabase[i].signature.View());
  PreparePrefilter();
  ASSERT_NE(std::string(PrefilterMemoryForTest()).find(signatures[41]), std::string::npos);

  wipeDatabase();
  const std::string memory(PrefilterMemoryForTest());
  for (int i = 1; i <= EntryCount; ++i) {
    EXPECT_EQ(memory.find(signatures[i - 1]), std::string::npos) << "entry " << i;
    EXPECT_EQ(memory.find(signatures[i - 1].substr(0, 4)), std::string::npos) << "entry " << i;
  }
  const std::string buffer = signatures[0] + signatures[41];
  EntrySet got;
  FindCandidates(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::uint16_t>(buffer.size()), got);
  for (int i = 1; i <= EntryCount; ++i) EXPECT_FALSE(got.Has(i)) << i;
}

}  // namespace
}  // namespace detect
