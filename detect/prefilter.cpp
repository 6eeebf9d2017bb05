// SPDX-License-Identifier: MIT
// The chunk prefilter: sampled 4-byte grams against an index of the
// signatures.
//
// A signature of L bytes that occurs at offset p of a chunk covers the
// chunk bytes p .. p + L - 1. If the chunk is sampled every S bytes (offsets
// 0, S, 2S, ...) and S <= L - 3, then some sample x lies in any S
// consecutive offsets p + w .. p + w + S - 1 with w <= L - 3 - S, and the
// 4 bytes at x lie wholly inside the signature, at signature offset
// d = x - p. So the index holds, for every entry, the S grams at offsets
// w .. w + S - 1 of its signature (w is chosen to avoid grams that are
// common in programs, like runs of zeros); a sample whose gram is in the
// index names an entry and a candidate start p = x - d, and a comparison of
// the whole signature at p decides. Every occurrence is found this way, and
// nothing that does not occur is reported, so the set handed back is exactly
// the set of entries that a per-entry search would find.
//
// Worked example: S = 7, a 16-byte signature with w = 2 is indexed by its
// grams at offsets 2 .. 8. Placed at chunk offset 30, it covers 30 .. 45;
// the sample at 35 reads the gram at signature offset 5, which is indexed,
// so the signature is compared at 35 - 5 = 30 and found.
//
// The stride is the shortest indexed signature minus 3 (7 for a table whose
// shortest signature has 10 bytes). A 262144-bit (32 KB) map of gram hashes keeps
// the common case (no gram of any signature) to one load and one bit test
// per sample; a hit walks a short chain of the grams with that hash.
//
// Real program files are full of a few grams (zeros around a small number,
// FFh runs, padding), so a map bit that one of them shares with an indexed
// gram is hit all the time for nothing: in Windows-format binaries the gram
// 00 00 01 00 alone gave half of all map hits. The hash multiplier is chosen
// when the index is built, the first of a fixed series that leaves those
// grams' bits clear (or the one that leaves most of them clear).
#include "detect/prefilter.h"

#include <cstring>
#include <type_traits>

namespace detect {
namespace {

constexpr int GramSize = 4;
constexpr int MaxStride = 25 - GramSize + 1;
constexpr std::uint32_t FirstMultiplier = 0x9E3779B1u;
constexpr int MultiplierTries = 64;
constexpr int BitmapBits = 18;
constexpr int BucketBits = 12;
constexpr std::uint16_t NoItem = 0xFFFF;

struct GramItem {
  std::uint32_t gram;
  std::uint8_t entry;
  std::uint8_t offset;  ///< where the gram starts in the signature
  std::uint16_t next;   ///< next item of the same bucket, or NoItem
};

struct PrefilterIndex {
  bool built = false;
  PString<25> signatures[EntryCount + 1];  ///< the table the index was built from
  int stride = 1;
  std::uint32_t multiplier = FirstMultiplier;  ///< of the gram hash
  EntrySet shortEntries;                       ///< 1 to 3 bytes: always candidates
  alignas(64) std::uint8_t bitmap[(1u << BitmapBits) / 8];
  /// For the wide path: byte 4k + j picks gram k's byte j, k * stride + j,
  /// out of 128 bytes; ready when the stride is 8 or less.
  alignas(64) std::uint8_t wideOrder[64];
  bool wideOrderReady = false;
  std::uint16_t buckets[1u << BucketBits];
  GramItem items[EntryCount * MaxStride];
  int itemCount = 0;
};

PrefilterIndex Index;

std::uint32_t LoadGram(const std::uint8_t* at) {
  std::uint32_t gram;
  std::memcpy(&gram, at, sizeof gram);
  return gram;
}

std::uint32_t GramHash(std::uint32_t gram, std::uint32_t multiplier) { return gram * multiplier; }

// The map is a byte array; a bit's mask comes from a table rather than a
// shift by a variable count, which would tie the sample loop to one register.
constexpr std::uint8_t MaskOfBit[8] = {1, 2, 4, 8, 16, 32, 64, 128};
std::size_t BitmapByte(std::uint32_t hash) { return hash >> (32 - BitmapBits + 3); }
std::uint8_t BitmapBit(std::uint32_t hash) { return MaskOfBit[(hash >> (32 - BitmapBits)) & 7]; }

// Asked once per chunk, so it compares the whole fixed-size records (no call
// per entry); a difference in the unused bytes after a signature only costs
// a rebuild that gives the same index.
bool TableUnchanged() {
  if (!Index.built) return false;
  static_assert(std::is_trivially_copyable_v<PString<25>>);
  bool same = true;
  for (int i = 1; i <= EntryCount; ++i)
    same &= std::memcmp(&SignatureDatabase[i].signature, &Index.signatures[i], sizeof(PString<25>)) == 0;
  return same;
}

// How often a gram turns up in ordinary program code: zero and FFh bytes
// (padding, fresh words) and runs of one byte are everywhere.
int Commonness(const std::uint8_t* gram) {
  int score = 0;
  for (int k = 0; k < GramSize; ++k) score += (gram[k] == 0x00 || gram[k] == 0xFF) ? 2 : 0;
  if (gram[0] == gram[1] && gram[1] == gram[2] && gram[2] == gram[3]) score += 4;
  return score;
}

// The window of stride grams with the least common grams.
int BestWindowStart(const std::uint8_t* signature, int length, int stride) {
  int best = 0, bestScore = 1 << 30;
  for (int start = 0; start + stride - 1 + GramSize <= length; ++start) {
    int score = 0;
    for (int d = start; d < start + stride; ++d) score += Commonness(signature + d);
    if (score < bestScore) {
      bestScore = score;
      best = start;
    }
  }
  return best;
}

void AddGram(int entry, const std::uint8_t* signature, int offset) {
  GramItem& item = Index.items[Index.itemCount];
  item.gram = LoadGram(signature + offset);
  item.entry = static_cast<std::uint8_t>(entry);
  item.offset = static_cast<std::uint8_t>(offset);
  item.next = NoItem;
  ++Index.itemCount;
}

// Enters every gram into the map and the chains, under Index.multiplier.
void HashGrams() {
  for (int k = 0; k < Index.itemCount; ++k) {
    GramItem& item = Index.items[k];
    const std::uint32_t hash = GramHash(item.gram, Index.multiplier);
    Index.bitmap[BitmapByte(hash)] |= BitmapBit(hash);
    std::uint16_t& head = Index.buckets[hash >> (32 - BucketBits)];
    item.next = head;
    head = static_cast<std::uint16_t>(k);
  }
}

// Grams that fill program files: zeros, FFh bytes, spaces, INT 3 and NOP
// padding, and a small number among zeros at each of the four places.
struct CommonGrams {
  std::uint32_t grams[6 + 4 * 12];
  int count = 0;
};

CommonGrams MakeCommonGrams() {
  CommonGrams common;
  for (std::uint32_t gram : {0x00000000u, 0xFFFFFFFFu, 0x20202020u, 0xCCCCCCCCu, 0x90909090u, 0xFFFF0000u})
    common.grams[common.count++] = gram;
  for (std::uint32_t value : {0x01u, 0x02u, 0x03u, 0x04u, 0x08u, 0x10u, 0x20u, 0x30u, 0x40u, 0x80u, 0xFFu, 0x0Cu})
    for (int place = 0; place < 4; ++place) common.grams[common.count++] = value << (8 * place);
  return common;
}

// How many common grams share a map bit with an indexed gram under multiplier.
int CommonHits(std::uint32_t multiplier, const CommonGrams& common, std::uint8_t (&bitmap)[(1u << BitmapBits) / 8]) {
  std::memset(bitmap, 0, sizeof bitmap);
  for (int k = 0; k < Index.itemCount; ++k) {
    const std::uint32_t hash = GramHash(Index.items[k].gram, multiplier);
    bitmap[BitmapByte(hash)] |= BitmapBit(hash);
  }
  int hits = 0;
  for (int k = 0; k < common.count; ++k) {
    const std::uint32_t hash = GramHash(common.grams[k], multiplier);
    if (bitmap[BitmapByte(hash)] & BitmapBit(hash)) ++hits;
  }
  return hits;
}

// The grams are in Index.items; picks the multiplier (see the top).
void ChooseMultiplier() {
  static std::uint8_t trial[(1u << BitmapBits) / 8];
  const CommonGrams common = MakeCommonGrams();
  std::uint32_t candidate = FirstMultiplier, best = FirstMultiplier;
  int bestHits = common.count + 1;
  for (int k = 0; k < MultiplierTries && bestHits > 0; ++k) {
    const int hits = CommonHits(candidate, common, trial);
    if (hits < bestHits) {
      bestHits = hits;
      best = candidate;
    }
    candidate = (candidate * 1664525u + 1013904223u) | 1u;  // the next odd multiplier of the series
  }
  Index.multiplier = best;
  std::memset(trial, 0, sizeof trial);
}

void BuildIndex() {
  Index.stride = MaxStride;
  Index.shortEntries.Clear();
  for (int i = 1; i <= EntryCount; ++i) {
    Index.signatures[i] = SignatureDatabase[i].signature;
    const int length = Index.signatures[i].length;
    if (length >= GramSize && length - GramSize + 1 < Index.stride) Index.stride = length - GramSize + 1;
    if (length > 0 && length < GramSize) Index.shortEntries.Add(i);
  }
  std::memset(Index.bitmap, 0, sizeof Index.bitmap);
  std::memset(Index.buckets, 0xFF, sizeof Index.buckets);
  Index.itemCount = 0;
  for (int i = 1; i <= EntryCount; ++i) {
    const auto* signature = reinterpret_cast<const std::uint8_t*>(Index.signatures[i].chars);
    const int length = Index.signatures[i].length;
    if (length < GramSize) continue;
    const int start = BestWindowStart(signature, length, Index.stride);
    for (int d = start; d < start + Index.stride; ++d) AddGram(i, signature, d);
  }
  ChooseMultiplier();
  HashGrams();
  Index.wideOrderReady = Index.stride <= 8;
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < GramSize; ++j)
      Index.wideOrder[GramSize * k + j] = static_cast<std::uint8_t>(Index.wideOrderReady ? k * Index.stride + j : 0);
  Index.built = true;
  AddWipeStep(WipePrefilter);
}

// A sampled gram is in the bitmap: compare each signature indexed under it
// at the start it implies.
void CheckSample(const std::uint8_t* buffer, std::uint16_t count, std::size_t x, std::uint32_t gram, std::uint32_t hash,
                 EntrySet& out) {
  for (std::uint16_t at = Index.buckets[hash >> (32 - BucketBits)]; at != NoItem; at = Index.items[at].next) {
    const GramItem& item = Index.items[at];
    if (item.gram != gram || x < item.offset) continue;
    const std::size_t start = x - item.offset;
    const PString<25>& signature = Index.signatures[item.entry];
    if (start + signature.length > count || out.Has(item.entry)) continue;
    if (std::memcmp(buffer + start, signature.chars, signature.length) == 0) out.Add(item.entry);
  }
}

}  // namespace

void PreparePrefilter() {
  if (!TableUnchanged()) BuildIndex();
}

int PrefilterStride() { return Index.stride; }

void WipePrefilter() {
  std::memset(static_cast<void*>(&Index), 0, sizeof Index);
  std::memset(Index.buckets, 0xFF, sizeof Index.buckets);
  Index.stride = MaxStride;
}

std::string_view PrefilterMemoryForTest() { return {reinterpret_cast<const char*>(&Index), sizeof Index}; }

namespace {

bool InBitmap(std::uint32_t hash) { return (Index.bitmap[BitmapByte(hash)] & BitmapBit(hash)) != 0; }

void CheckSampleIfIndexed(const std::uint8_t* buffer, std::uint16_t count, std::size_t x, EntrySet& out) {
  const std::uint32_t gram = LoadGram(buffer + x);
  const std::uint32_t hash = GramHash(gram, Index.multiplier);
  if (InBitmap(hash)) CheckSample(buffer, count, x, gram, hash, out);
}

// Four samples at a time, tested together: hits are rare, so one branch per
// four samples is taken almost never. Written for a stride known at compile
// time (the shipped table's) and for any other. Starts at sample offset x.
template <typename Stride>
void Sample(const std::uint8_t* buffer, std::uint16_t count, Stride stride, std::size_t x, EntrySet& out) {
  const std::uint32_t m = Index.multiplier;
  for (; x + 3 * stride + GramSize <= count; x += 4 * stride) {
    const std::uint32_t h0 = GramHash(LoadGram(buffer + x), m);
    const std::uint32_t h1 = GramHash(LoadGram(buffer + x + stride), m);
    const std::uint32_t h2 = GramHash(LoadGram(buffer + x + 2 * stride), m);
    const std::uint32_t h3 = GramHash(LoadGram(buffer + x + 3 * stride), m);
    // All four tests, added rather than joined with ||: no branch per test.
    if (InBitmap(h0) + InBitmap(h1) + InBitmap(h2) + InBitmap(h3) != 0)
      for (std::size_t k = 0; k < 4; ++k) CheckSampleIfIndexed(buffer, count, x + k * stride, out);
  }
  for (; x + GramSize <= count; x += stride) CheckSampleIfIndexed(buffer, count, x, out);
}

PrefilterPath chosenPath = PrefilterPath::Fastest;

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
#define KIT_PREFILTER_WIDE 1
}  // namespace detect
#include <immintrin.h>

#include "common/cpu_features.h"
namespace detect {
namespace {

// Sixteen samples per step with 512-bit vectors (AVX-512 with byte
// permutes): the sixteen grams at x, x + S, ..., x + 15S (S <= 8, so they
// lie in 128 bytes) are picked out of two loads by one byte permute, hashed
// by one multiplication, and their map bits fetched by one gather; a step
// whose sixteen bits are clear (nearly all of them) costs no branch taken,
// and a set bit sends just its own sample to the exact check.
constexpr int WideSamples = 16;
constexpr std::size_t WideWindow = 128;
constexpr __mmask16 AllLanes = 0xFFFF;

#define KIT_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

KIT_WIDE_TARGET std::size_t SampleWide(const std::uint8_t* buffer, std::uint16_t count, EntrySet& out) {
  const auto stride = static_cast<std::size_t>(Index.stride);
  const __m512i order = _mm512_loadu_si512(Index.wideOrder);
  const __m512i multiplier = _mm512_set1_epi32(static_cast<int>(Index.multiplier));
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i bitInWord = _mm512_set1_epi32(31);
  std::size_t x = 0;
  for (; x + WideWindow <= count; x += WideSamples * stride) {
    const __m512i low = _mm512_loadu_si512(buffer + x);
    const __m512i high = _mm512_loadu_si512(buffer + x + 64);
    const __m512i hash = _mm512_mullo_epi32(_mm512_permutex2var_epi8(low, order, high), multiplier);
    // The map read as 32-bit words: the top BitmapBits bits of the hash
    // name the bit, their upper part the word and the low five the bit in it.
    // (The zero-masked forms: the plain ones start from an undefined vector,
    // which the compiler takes for an uninitialised read.)
    const __m512i wordIndex = _mm512_maskz_srli_epi32(AllLanes, hash, 32 - BitmapBits + 5);
    const __m512i words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), AllLanes, wordIndex, Index.bitmap, 4);
    const __m512i bitIndex = _mm512_and_si512(_mm512_maskz_srli_epi32(AllLanes, hash, 32 - BitmapBits), bitInWord);
    const __m512i bits = _mm512_maskz_srlv_epi32(AllLanes, words, bitIndex);
    for (std::uint32_t hits = _mm512_test_epi32_mask(bits, one); hits != 0; hits &= hits - 1)
      CheckSampleIfIndexed(buffer, count, x + static_cast<std::size_t>(__builtin_ctz(hits)) * stride, out);
  }
  return x;
}

bool ProcessorHasWideVectors() {
  const common::cpu::Features& cpu = common::cpu::Processor();
  return cpu.avx512f && cpu.avx512bw && cpu.avx512vbmi;
}

}  // namespace
#else
namespace {
bool ProcessorHasWideVectors() { return false; }
}  // namespace
#endif

void SetPrefilterPath(PrefilterPath path) { chosenPath = path; }

bool PrefilterWideAvailable() { return ProcessorHasWideVectors(); }

void FindCandidates(const std::uint8_t* buffer, std::uint16_t count, EntrySet& out) {
  out = Index.shortEntries;
  std::size_t x = 0;
#ifdef KIT_PREFILTER_WIDE
  if (chosenPath == PrefilterPath::Fastest && Index.wideOrderReady && ProcessorHasWideVectors())
    x = SampleWide(buffer, count, out);
#endif
  if (Index.stride == 7) Sample(buffer, count, std::integral_constant<std::size_t, 7>{}, x, out);
  else Sample(buffer, count, static_cast<std::size_t>(Index.stride), x, out);
}

}  // namespace detect
