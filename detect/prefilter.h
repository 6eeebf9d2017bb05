// SPDX-License-Identifier: MIT
#pragma once
// The chunk prefilter: one pass over a chunk that tells which database
// entries occur in it, so the file scanner runs its per-entry search only for
// those. The outcome of every per-entry search is the same as without it.

#include <cstdint>
#include <string_view>

#include "sigdb/database.h"

namespace detect {

/// A set of entry numbers 1..EntryCount.
struct EntrySet {
  std::uint64_t words[(EntryCount + 64) / 64] = {};
  bool Has(int entry) const { return (words[entry / 64] >> (entry % 64)) & 1u; }
  void Add(int entry) { words[entry / 64] |= std::uint64_t{1} << (entry % 64); }
  void Clear() {
    for (auto& word : words) word = 0;
  }
};

/// Builds the index from SignatureDatabase when the table's signatures are
/// not those it was last built from (at the first call, and after a change of
/// the table); otherwise does nothing. Call before FindCandidates.
void PreparePrefilter();

/// Fills out with every entry whose signature (4 bytes or longer) occurs
/// within the first count bytes of buffer, and every entry whose signature
/// has 1 to 3 bytes (too short to index; the caller searches those always).
/// Entries with an empty signature are never in it.
void FindCandidates(const std::uint8_t* buffer, std::uint16_t count, EntrySet& out);

/// Which sample loop FindCandidates runs: the fastest this processor has
/// (sixteen samples per step with AVX-512 byte permutes and gathers, found
/// at run time, for strides up to 8) or the portable one. Both give the same
/// sets; Fastest unless a test or benchmark sets Portable.
enum class PrefilterPath { Fastest, Portable };
void SetPrefilterPath(PrefilterPath path);
/// True when Fastest means the wide loop on this processor.
bool PrefilterWideAvailable();

/// The sampling stride of the current index (for the benchmark's figures).
int PrefilterStride();

/// Empties the index (the signatures and grams it holds); wipeDatabase runs
/// it once an index was built. FindCandidates then names no entry until the
/// next PreparePrefilter.
void WipePrefilter();

/// The index's memory, for the test that nothing of the table stays in it.
std::string_view PrefilterMemoryForTest();

}  // namespace detect
