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
// shortest signature has 10 bytes). A 131072-bit map of gram hashes keeps
// the common case (no gram of any signature) to one load and one bit test
// per sample; a hit walks a short chain of the grams with that hash.
#include "detect/prefilter.h"

#include <cstring>
#include <type_traits>

namespace detect {
namespace {

constexpr int GramSize = 4;
constexpr int MaxStride = 25 - GramSize + 1;
constexpr std::uint32_t HashMultiplier = 0x9E3779B1u;
constexpr int BitmapBits = 17;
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
  EntrySet shortEntries;  ///< 1 to 3 bytes: always candidates
  std::uint64_t bitmap[(1u << BitmapBits) / 64];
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

std::uint32_t GramHash(std::uint32_t gram) { return gram * HashMultiplier; }

bool TableUnchanged() {
  if (!Index.built) return false;
  for (int i = 1; i <= EntryCount; ++i)
    if (SignatureDatabase[i].signature.View() != Index.signatures[i].View()) return false;
  return true;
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
  const std::uint32_t hash = GramHash(item.gram);
  Index.bitmap[hash >> (32 - BitmapBits + 6)] |= std::uint64_t{1} << ((hash >> (32 - BitmapBits)) & 63);
  std::uint16_t& head = Index.buckets[hash >> (32 - BucketBits)];
  item.next = head;
  head = static_cast<std::uint16_t>(Index.itemCount);
  ++Index.itemCount;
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
  Index.built = true;
  AddWipeStep(WipePrefilter);
}

// A sampled gram is in the bitmap: compare each signature indexed under it
// at the start it implies.
void CheckSample(const std::uint8_t* buffer, std::uint16_t count, std::size_t x, std::uint32_t gram,
                 std::uint32_t hash, EntrySet& out) {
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

bool InBitmap(std::uint32_t hash) {
  return (Index.bitmap[hash >> (32 - BitmapBits + 6)] >> ((hash >> (32 - BitmapBits)) & 63)) & 1u;
}

void CheckSampleIfIndexed(const std::uint8_t* buffer, std::uint16_t count, std::size_t x, EntrySet& out) {
  const std::uint32_t gram = LoadGram(buffer + x);
  const std::uint32_t hash = GramHash(gram);
  if (InBitmap(hash)) CheckSample(buffer, count, x, gram, hash, out);
}

// Four samples at a time, tested together: hits are rare, so one branch per
// four samples is taken almost never. Written for a stride known at compile
// time (the shipped table's) and for any other.
template <typename Stride>
void Sample(const std::uint8_t* buffer, std::uint16_t count, Stride stride, EntrySet& out) {
  std::size_t x = 0;
  for (; x + 3 * stride + GramSize <= count; x += 4 * stride) {
    const std::uint32_t h0 = GramHash(LoadGram(buffer + x));
    const std::uint32_t h1 = GramHash(LoadGram(buffer + x + stride));
    const std::uint32_t h2 = GramHash(LoadGram(buffer + x + 2 * stride));
    const std::uint32_t h3 = GramHash(LoadGram(buffer + x + 3 * stride));
    // All four tests, added rather than joined with ||: no branch per test.
    if (InBitmap(h0) + InBitmap(h1) + InBitmap(h2) + InBitmap(h3) != 0)
      for (std::size_t k = 0; k < 4; ++k) CheckSampleIfIndexed(buffer, count, x + k * stride, out);
  }
  for (; x + GramSize <= count; x += stride) CheckSampleIfIndexed(buffer, count, x, out);
}

}  // namespace

void FindCandidates(const std::uint8_t* buffer, std::uint16_t count, EntrySet& out) {
  out = Index.shortEntries;
  if (Index.stride == 7)
    Sample(buffer, count, std::integral_constant<std::size_t, 7>{}, out);
  else
    Sample(buffer, count, static_cast<std::size_t>(Index.stride), out);
}

}  // namespace detect
