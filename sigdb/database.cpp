// SPDX-License-Identifier: MIT
// The signature database in memory: filled from the stored form, unscrambled
// in place at start-up, wiped on the way out.
//
// The stored form keeps every entry scrambled by its number i and the
// position k (1-based) of each byte: the length byte is XORed with i, byte k
// of the signature and character k of the name with (i + k) mod 256. Entry 5
// with the name "Vienna Virus" stores its "V" (56h) as 56h XOR 6 = 50h, its
// length 10 as 10 XOR 5 = 15. The rule takes no key and is its own inverse,
// so unscrambling applies it once more.
#include "sigdb/database.h"

#include <algorithm>
#include <cstring>

#include "sigdb/stored.h"

namespace detect {

static_assert(sizeof(PString<25>) == stored::SignatureImageSize,
              "a stored signature image is a length byte and 25 bytes");

VirusEntry SignatureDatabase[EntryCount + 1];
FindMemoryRecord FindMemory;
std::uint8_t ScanBuffer[ScanBufferSize];

namespace {

std::uint8_t PositionKey(int entry, int position) { return static_cast<std::uint8_t>((entry + position) % 256); }

// Step 1: copies the stored form into the table, still scrambled.
void FillFromStoredForm() {
  std::size_t at = 0;
  for (int i = 1; i <= EntryCount; ++i) {
    VirusEntry& entry = SignatureDatabase[i];
    const std::uint8_t* image = stored::Signatures[i - 1];
    entry.signature.length = image[0];
    std::memcpy(entry.signature.chars, image + 1, sizeof entry.signature.chars);

    std::uint8_t nameLength = stored::Names[at++];
    std::size_t kept = std::min<std::size_t>(nameLength, decltype(entry.name)::Capacity());
    entry.name.length = static_cast<std::uint8_t>(kept);
    std::memcpy(entry.name.chars, stored::Names + at, kept);
    at += nameLength;
  }
}

// Step 2: the scramble rule applied again gives the plain entry.
void UnscrambleInPlace() {
  for (int i = 1; i <= EntryCount; ++i) {
    VirusEntry& entry = SignatureDatabase[i];
    entry.signature.length = static_cast<std::uint8_t>(entry.signature.length ^ i);
    constexpr std::size_t SignatureCapacity = decltype(entry.signature)::Capacity();
    if (entry.signature.length > SignatureCapacity)
      entry.signature.length = static_cast<std::uint8_t>(SignatureCapacity);
    for (int k = 1; k <= entry.signature.length; ++k)
      entry.signature.chars[k - 1] = static_cast<char>(entry.signature.chars[k - 1] ^ PositionKey(i, k));
    for (int k = 1; k <= entry.name.length; ++k)
      entry.name.chars[k - 1] = static_cast<char>(entry.name.chars[k - 1] ^ PositionKey(i, k));
  }
}

constexpr int MaxWipeSteps = 4;
void (*wipeSteps[MaxWipeSteps])() = {};

}  // namespace

void AddWipeStep(void (*step)()) {
  for (auto& slot : wipeSteps) {
    if (slot == step) return;
    if (slot == nullptr) {
      slot = step;
      return;
    }
  }
}

void loadDatabase() {
  FillFromStoredForm();
  UnscrambleInPlace();
}

void wipeDatabase() {
  for (int i = 1; i <= EntryCount; ++i) {
    VirusEntry& entry = SignatureDatabase[i];
    std::memset(entry.signature.chars, 0, 4);
    entry.name.Clear();
  }
  FindMemory.current = SignatureDatabase[1];
  FindMemory.lastReported = FindMemory.current;
  for (auto step : wipeSteps)
    if (step) step();
}

}  // namespace detect
