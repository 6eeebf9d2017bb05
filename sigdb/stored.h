// SPDX-License-Identifier: MIT
#pragma once
// The stored form of the signature database, generated at build time from
// sigdb/signatures.tsv by sigdb/gen/make_sigdb.py. Only loadDatabase reads
// it. Entry i (1-based) is scrambled by its number and each position k
// (1-based): length XOR i, byte k XOR ((i + k) mod 256), name character k
// XOR ((i + k) mod 256); name lengths stay plain.

#include <cstddef>
#include <cstdint>

#include "sigdb/database.h"

namespace detect::stored {

/// A signature's memory image: the scrambled length byte, then 25 bytes.
constexpr std::size_t SignatureImageSize = 26;

/// The names block: per entry in order a plain length byte and that many
/// scrambled characters (code page 437).
extern const std::uint8_t Names[];
extern const std::size_t NamesSize;
/// Per entry (index 0 = entry 1) its stored signature image.
extern const std::uint8_t Signatures[EntryCount][SignatureImageSize];

}  // namespace detect::stored
