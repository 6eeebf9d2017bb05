// SPDX-License-Identifier: MIT
// Table-driven CRCs, one table lookup per byte.
//
// A CRC is the remainder of the message, read as a polynomial over GF(2),
// divided by a fixed generator polynomial. Dividing bit by bit costs eight
// shift-and-XOR steps per byte; a 256-entry table holds the effect of those
// eight steps for every value of the byte that leaves the register, so one
// lookup and one XOR replace them.
//
// Two register orientations are used:
//
// - CCITT (polynomial 1021h, most significant bit first), augmented form: the
//   register's top byte leaves, the register moves up one byte, the data byte
//   enters at the bottom, and the table entry for the byte that left is XORed
//   in. The data reaches the division eight bits after it entered, so the
//   register holds the remainder only after two more zero bytes. Worked
//   example, the single byte 01h from register 0:
//     01h:        t = 00h, reg = (0000h << 8 | 01h) ^ Table[00h] = 0001h
//     zero byte:  t = 00h, reg = 0100h ^ 0000h                   = 0100h
//     zero byte:  t = 01h, reg = 0000h ^ Table[01h]              = 1021h
//   and 1021h is CRC-16/XMODEM of the byte 01h (the generator itself).
//   Feeding a file, then its own CRC high byte first, leaves 0000h: that is
//   the check an XModem receiver makes.
//
// - Reflected (ARC, polynomial 8005h mirrored to A001h; CRC-32, 04C11DB7h
//   mirrored to EDB88320h): bits are taken least significant first, so the
//   data byte is XORed into the low byte of the register, that byte selects
//   the entry, and the register moves down one byte. For CRC-16/ARC of 01h
//   from 0: reg = (0000h >> 8) ^ ArcTable[00h ^ 01h] = C0C1h.
//
// The check string "123456789" gives XMODEM 31C3h, ARC BB3Dh and CRC-32
// CBF43926h (register from FFFFFFFFh, inverted at the end).
//
// Each routine walks its block in one tight loop over its table, one table
// entry per byte. The speed of such a loop is the length of the chain from
// one table load to the next, so the loops are arranged to keep it short:
// the part of the next index that does not depend on the entry (data byte
// and remaining register bits) is formed while the entry is still loading,
// and the one byte of the entry that the next index needs is fetched by
// itself, so the next load can start one operation after it arrives instead
// of after the whole register is updated. The register's other bits follow
// off that chain.

#include "common/crc.h"

#include <bit>
#include <cstddef>

namespace common {

// The literals, written once by make_crc_tables.py from the polynomials.
#include "common/crc_tables.inc"

namespace {

static_assert(std::endian::native == std::endian::little,
              "the loops fetch an entry's low byte at the entry's own address");

// Hides from the optimiser that a byte view of a table aliases the table, so
// it keeps the byte fetch as its own short load instead of deriving it from
// the whole entry (which would put a second operation on the chain).
template <typename T>
const std::uint8_t* ByteView(const T* table, std::size_t byteOffset) {
  const std::uint8_t* view = reinterpret_cast<const std::uint8_t*>(table) + byteOffset;
#if defined(__GNUC__)
  asm("" : "+r"(view));
#endif
  return view;
}

// Keeps a freshly loaded byte in its own register (same reason).
template <typename T>
inline void KeepApart(T& value) {
#if defined(__GNUC__)
  asm("" : "+r"(value));
#else
  (void)value;
#endif
}

}  // namespace

std::uint16_t UpdateXmodemCrcBytewise(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  const std::uint8_t* __restrict data = static_cast<const std::uint8_t*>(buffer);
  const std::uint8_t* const end = data + count;
  const std::uint16_t* __restrict table = CcittTable;
  const std::uint8_t* __restrict entryHighBytes = ByteView(CcittTable, 1);
  // The register as its two bytes: high selects the entry, low moves up.
  std::size_t high = crc >> 8;
  std::uint32_t low = crc & 0xFF;
  while (data != end) {
    std::size_t entryHigh = entryHighBytes[high * 2];
    KeepApart(entryHigh);
    std::uint32_t entryLow = table[high] & 0xFF;
    high = entryHigh ^ low;
    low = *data++ ^ entryLow;
  }
  return static_cast<std::uint16_t>(high << 8 | low);
}

std::uint16_t FinishXmodemCrc(std::uint16_t crc) {
  static constexpr std::uint8_t TwoZeroBytes[2] = {0, 0};
  return UpdateXmodemCrcBytewise(crc, TwoZeroBytes, 2);
}

std::uint16_t XmodemReceiverCheck(std::uint16_t crc, std::uint16_t sent) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)};
  return UpdateXmodemCrcBytewise(crc, bytes, 2);
}

namespace {

// The reflected loop of CRC-16/ARC and CRC-32, for a table of either entry
// width: index selects the entry for the current byte; rest is the register
// moved down by one byte, into which the entry is XORed.
template <typename Entry>
Entry UpdateReflected(Entry crc, const void* buffer, std::uint16_t count, const Entry (&entries)[256]) {
  const std::uint8_t* __restrict data = static_cast<const std::uint8_t*>(buffer);
  const std::uint8_t* const end = data + count;
  if (data == end) return crc;
  const Entry* __restrict table = entries;
  const std::uint8_t* __restrict entryLowBytes = ByteView(entries, 0);
  std::size_t index = (crc ^ *data++) & 0xFF;
  std::uint32_t rest = crc >> 8;
  while (data != end) {
    std::size_t entryLow = entryLowBytes[index * sizeof(Entry)];
    KeepApart(entryLow);
    std::uint32_t entry = table[index];
    std::size_t partial = (rest ^ *data++) & 0xFF;
    index = entryLow ^ partial;
    rest = (rest ^ entry) >> 8;
  }
  return static_cast<Entry>(rest ^ table[index]);
}

}  // namespace

std::uint16_t UpdateArcCrcBytewise(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  return UpdateReflected(crc, buffer, count, ArcTable);
}

std::uint32_t UpdateCrc32Bytewise(std::uint32_t crc, const void* buffer, std::uint16_t count) {
  return UpdateReflected(crc, buffer, count, Crc32Table);
}

#ifdef KIT_CRC_BYTEWISE_ONLY
// A build without the fast paths (the real-DOS program, whose code and
// data share one 64 KB segment: the sliced tables alone would fill half of
// it): the plain names are the byte-wise routines.

void SetCrcPath(CrcPath) {}
bool CrcFoldingAvailable() { return false; }

std::uint16_t UpdateXmodemCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  return UpdateXmodemCrcBytewise(crc, buffer, count);
}
std::uint16_t UpdateArcCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  return UpdateArcCrcBytewise(crc, buffer, count);
}
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint16_t count) {
  return UpdateCrc32Bytewise(crc, buffer, count);
}

#else

// ---- fast paths ------------------------------------------------------------------
//
// Both fast paths compute the table-driven (non-augmented) CRC of a block.
// The register enters as the XOR of its bytes into the block's first bytes:
// for these forms a register c fed data D gives what 0 fed D with c XORed
// into its first bytes gives (little-endian for the reflected CRCs, high
// byte first for CCITT).
//
// CCITT in augmented form: the augmented register A fed D is D's polynomial
// (after A's) modulo P, where the plain register is that times x^16. So the
// plain CRC of D without its last two bytes, started from A * x^16 mod P
// (FinishXmodemCrc(A)), XORed with those two bytes as a 16-bit value, is the
// augmented register after D.
//
// Slicing, the portable path. The byte-wise loop waits for each entry before
// it can form the next index. Slicing breaks that chain: with the register
// XORed into the first bytes of a stretch, each byte's effect on the register
// after the stretch is independent of the other bytes, its entry carried on
// over the bytes behind it. Table k holds the entry for byte value i followed
// by k zero bytes (table 0 is the stored table, each next one the one before
// run through the byte-wise step with a zero data byte, while compiling), so
// a stretch of n bytes is n independent lookups XORed together. A step takes
// 16 bytes as two 64-bit loads: only the first eight wait for the register,
// the second eight are looked up meanwhile. Sixteen tables (32 KiB for the
// three CRCs) measure about twice as fast as eight; eight bytes left over
// take one step on tables 0 to 7, fewer go byte-wise.
//
// Folding. A block is a polynomial M over GF(2), and a CRC depends only on M
// modulo the generator P. So 16 bytes of the block, X = A * x^64 + B (A, B
// of 64 bits), that stand F bytes before the end of a stretch can be
// replaced by A * (x^(64 + 8F) mod P) + B * (x^(8F) mod P): two carry-less
// multiplications of 64 by at most 32 bits, whose sum fits in 128 bits and is
// congruent to X * x^(8F). Four such 16-byte lanes fold forward over 64 bytes
// at a time, then fold into one another, and the final 16 bytes plus the
// block's last few bytes go through the byte-wise table routine from a
// register of 0: a CRC of the same polynomial, so the same value, without a
// reduction step of its own.
//
// Reflected CRCs (ARC, CRC-32) load the bytes as they are: bit i of a lane is
// the coefficient of x^(127 - i). The carry-less product of two such
// bit-reversed 64-bit values is the bit-reversed 128-bit product moved by one
// place, so their constants are x^(64 + 8F - 1) and x^(8F - 1) mod P, bit
// reversed within 64 bits. CCITT is most significant bit first: a lane's
// bytes are put in reverse order so the lane is the plain polynomial, and the
// constants are x^(64 + 8F) and x^(8F) mod P as they are.
//
// x86-64 folds with PCLMULQDQ, and four lanes to a 512-bit vector with
// VPCLMULQDQ where AVX-512 is there; ARMv8 folds 128-bit lanes with PMULL.
// scripts/check-crc-aarch64 runs the ARMv8 code under an emulator.

namespace {

CrcPath chosenPath = CrcPath::Fastest;

// The plain (non-augmented) CCITT update, most significant bit first.
std::uint16_t UpdatePlainCcitt(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    crc = static_cast<std::uint16_t>((crc << 8) ^ CcittTable[((crc >> 8) ^ data[k]) & 0xFF]);
  return crc;
}

constexpr std::size_t SliceCount = 16;   ///< tables: a step takes up to 16 bytes
constexpr std::size_t SliceMinimum = 8;  ///< shorter blocks stay byte-wise

template <typename Entry>
struct SliceTables {
  Entry slices[SliceCount][256];  ///< [k][i]: the entry for i, then k zero bytes
};

// One entry carried over one more zero byte: the byte-wise step.
template <typename Entry, bool MsbFirst>
constexpr Entry CarryOneByte(Entry entry, const Entry (&table)[256]) {
  if constexpr (MsbFirst) return static_cast<Entry>(entry << 8 ^ table[entry >> (8 * sizeof(Entry) - 8)]);
  return static_cast<Entry>(entry >> 8 ^ table[entry & 0xFF]);
}

template <typename Entry, bool MsbFirst>
constexpr SliceTables<Entry> MakeSliceTables(const Entry (&table)[256]) {
  SliceTables<Entry> tables{};
  for (std::size_t i = 0; i < 256; ++i) tables.slices[0][i] = table[i];
  for (std::size_t k = 1; k < SliceCount; ++k)
    for (std::size_t i = 0; i < 256; ++i)
      tables.slices[k][i] = CarryOneByte<Entry, MsbFirst>(tables.slices[k - 1][i], table);
  return tables;
}

alignas(64) constexpr SliceTables<std::uint16_t> CcittSlices = MakeSliceTables<std::uint16_t, true>(CcittTable);
alignas(64) constexpr SliceTables<std::uint16_t> ArcSlices = MakeSliceTables<std::uint16_t, false>(ArcTable);
alignas(64) constexpr SliceTables<std::uint32_t> Crc32Slices = MakeSliceTables<std::uint32_t, false>(Crc32Table);

// Eight bytes as one number, the first lowest, whatever the host's byte
// order (compilers make a single load of it where the host is little-endian).
inline std::uint64_t LoadLittleEndian64(const std::uint8_t* at) {
  return std::uint64_t{at[0]} | std::uint64_t{at[1]} << 8 | std::uint64_t{at[2]} << 16 | std::uint64_t{at[3]} << 24 |
         std::uint64_t{at[4]} << 32 | std::uint64_t{at[5]} << 40 | std::uint64_t{at[6]} << 48 |
         std::uint64_t{at[7]} << 56;
}

// The register as bytes to XOR into the data, in the load's order.
template <typename Entry, bool MsbFirst>
inline std::uint64_t RegisterAsFirstBytes(Entry crc) {
  static_assert(!MsbFirst || sizeof(Entry) == 2, "only CCITT runs most significant bit first");
  if constexpr (MsbFirst) return static_cast<std::uint64_t>(crc >> 8 | (crc & 0xFF) << 8);
  return crc;
}

// What eight loaded bytes, followed by behind more bytes, add to the register
// at the end: table behind + 7 for the first byte down to table behind for
// the last. Written out, not looped, so that every optimisation level gives
// eight independent loads.
template <typename Entry>
inline Entry LookUpEight(const SliceTables<Entry>& tables, std::size_t behind, std::uint64_t bytes) {
  const Entry(*const t)[256] = tables.slices + behind;
  return static_cast<Entry>(
      ((t[7][bytes & 0xFF] ^ t[6][bytes >> 8 & 0xFF]) ^ (t[5][bytes >> 16 & 0xFF] ^ t[4][bytes >> 24 & 0xFF])) ^
      ((t[3][bytes >> 32 & 0xFF] ^ t[2][bytes >> 40 & 0xFF]) ^ (t[1][bytes >> 48 & 0xFF] ^ t[0][bytes >> 56])));
}

// The table-driven register after the whole eight-byte steps of count
// bytes at data: sixteen bytes a step, then eight if eight are left. The
// caller feeds the count % 8 bytes after them. The second eight bytes'
// lookups are kept apart: left to itself the optimiser threads their XORs
// through the register's chain, one after another, behind the first eight's
// loads (a quarter slower).
template <typename Entry, bool MsbFirst>
Entry SliceSteps(Entry crc, const std::uint8_t* data, std::size_t count, const SliceTables<Entry>& tables) {
  for (; count >= 16; data += 16, count -= 16) {
    Entry secondEight = LookUpEight(tables, 0, LoadLittleEndian64(data + 8));
    KeepApart(secondEight);
    crc = LookUpEight(tables, 8, LoadLittleEndian64(data) ^ RegisterAsFirstBytes<Entry, MsbFirst>(crc)) ^ secondEight;
  }
  if (count >= 8) crc = LookUpEight(tables, 0, LoadLittleEndian64(data) ^ RegisterAsFirstBytes<Entry, MsbFirst>(crc));
  return crc;
}

template <typename Entry>
Entry SliceReflected(Entry crc, const std::uint8_t* data, std::size_t count, const SliceTables<Entry>& tables,
                     Entry (*bytewise)(Entry, const void*, std::uint16_t)) {
  const std::size_t whole = count - count % 8;
  crc = SliceSteps<Entry, false>(crc, data, whole, tables);
  return bytewise(crc, data + whole, static_cast<std::uint16_t>(count - whole));
}

// count >= 2: the augmented register through the plain CRC (see above).
std::uint16_t SliceCcitt(std::uint16_t augmented, const std::uint8_t* data, std::size_t count) {
  const std::size_t body = count - 2;
  const std::size_t whole = body - body % 8;
  std::uint16_t crc = SliceSteps<std::uint16_t, true>(FinishXmodemCrc(augmented), data, whole, CcittSlices);
  crc = UpdatePlainCcitt(crc, data + whole, body - whole);
  return static_cast<std::uint16_t>(crc ^ (data[count - 2] << 8 | data[count - 1]));
}

constexpr std::size_t FoldMinimum = 128;  ///< shorter blocks are sliced (about as fast at 128)

// x^e mod P, P = x^width + low (the polynomial's lower terms, normal form).
constexpr std::uint64_t PowerModulo(unsigned e, std::uint64_t low, unsigned width) {
  std::uint64_t r = 1;  // x^0
  const std::uint64_t top = std::uint64_t{1} << width;
  for (unsigned k = 0; k < e; ++k) {
    r <<= 1;
    if (r & top) r ^= top | low;
  }
  return r;
}

constexpr std::uint64_t Reverse64(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int k = 0; k < 64; ++k) r |= ((v >> k) & 1u) << (63 - k);
  return r;
}

struct FoldPair {
  std::uint64_t high;  ///< multiplies the lane half of the higher powers
  std::uint64_t low;   ///< multiplies the other half
};

// The constants that carry a lane F bytes forward.
constexpr FoldPair FoldConstants(unsigned bytes, std::uint64_t low, unsigned width, bool reflected) {
  const unsigned bits = 8 * bytes;
  if (reflected)
    return {Reverse64(PowerModulo(64 + bits - 1, low, width)), Reverse64(PowerModulo(bits - 1, low, width))};
  return {PowerModulo(64 + bits, low, width), PowerModulo(bits, low, width)};
}

struct FoldSet {
  FoldPair by256, by192, by128, by64, by48, by32, by16;
};

constexpr FoldSet MakeFoldSet(std::uint64_t low, unsigned width, bool reflected) {
  return {FoldConstants(256, low, width, reflected), FoldConstants(192, low, width, reflected),
          FoldConstants(128, low, width, reflected), FoldConstants(64, low, width, reflected),
          FoldConstants(48, low, width, reflected),  FoldConstants(32, low, width, reflected),
          FoldConstants(16, low, width, reflected)};
}

constexpr FoldSet CcittFold = MakeFoldSet(0x1021, 16, false);
constexpr FoldSet ArcFold = MakeFoldSet(0x8005, 16, true);
constexpr FoldSet Crc32Fold = MakeFoldSet(0x04C11DB7, 32, true);

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
#define KIT_CRC_FOLDING 1
}  // namespace common
#include <immintrin.h>

#include "common/cpu_features.h"
namespace common {
namespace {

#define KIT_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

KIT_FOLD_TARGET inline __m128i Constants(const FoldPair& pair, bool reflected) {
  // Reflected lanes keep the higher powers in their low half, plain ones in
  // their high half.
  return reflected ? _mm_set_epi64x(static_cast<long long>(pair.low), static_cast<long long>(pair.high))
                   : _mm_set_epi64x(static_cast<long long>(pair.high), static_cast<long long>(pair.low));
}

KIT_FOLD_TARGET inline __m128i Fold(__m128i lane, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11));
}

// A lane from 16 bytes as they lie in memory: as they are for the reflected
// CRCs, in reverse order for CCITT (and back again).
template <bool Reflected>
KIT_FOLD_TARGET inline __m128i Reorder(__m128i bytes) {
  if constexpr (Reflected) return bytes;
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(bytes, reverse);
}

template <bool Reflected>
KIT_FOLD_TARGET inline __m128i LoadLane(const std::uint8_t* at) {
  return Reorder<Reflected>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// The last steps of every fold: the 16-byte lanes from at on fold into x,
// which goes to folded; returns how many bytes before end are left over
// (0 to 15).
template <bool Reflected>
KIT_FOLD_TARGET inline std::size_t FoldTail(__m128i x, const std::uint8_t* at, const std::uint8_t* end,
                                            const FoldSet& set, std::uint8_t* folded) {
  const __m128i by16 = Constants(set.by16, Reflected);
  while (end - at >= 16) {
    x = _mm_xor_si128(Fold(x, by16), LoadLane<Reflected>(at));
    at += 16;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), Reorder<Reflected>(x));
  return static_cast<std::size_t>(end - at);
}

// Folds count (>= 64) bytes from a register of 0, with first (the
// register's bytes as they would lie in memory) XORed into the first 16,
// down to 16 bytes at folded; returns how many bytes after the folded
// stretch are left over (0 to 15).
template <bool Reflected>
KIT_FOLD_TARGET std::size_t FoldBlock(const std::uint8_t* data, std::size_t count, __m128i first, const FoldSet& set,
                                      std::uint8_t* folded) {
  __m128i x0 = _mm_xor_si128(LoadLane<Reflected>(data), Reorder<Reflected>(first));
  __m128i x1 = LoadLane<Reflected>(data + 16);
  __m128i x2 = LoadLane<Reflected>(data + 32);
  __m128i x3 = LoadLane<Reflected>(data + 48);
  const std::uint8_t* at = data + 64;
  const std::uint8_t* const end = data + count;
  const __m128i by64 = Constants(set.by64, Reflected);
  while (end - at >= 64) {
    x0 = _mm_xor_si128(Fold(x0, by64), LoadLane<Reflected>(at));
    x1 = _mm_xor_si128(Fold(x1, by64), LoadLane<Reflected>(at + 16));
    x2 = _mm_xor_si128(Fold(x2, by64), LoadLane<Reflected>(at + 32));
    x3 = _mm_xor_si128(Fold(x3, by64), LoadLane<Reflected>(at + 48));
    at += 64;
  }
  __m128i x =
      _mm_xor_si128(_mm_xor_si128(Fold(x0, Constants(set.by48, Reflected)), Fold(x1, Constants(set.by32, Reflected))),
                    _mm_xor_si128(Fold(x2, Constants(set.by16, Reflected)), x3));
  return FoldTail<Reflected>(x, at, end, set, folded);
}

// The same folding four lanes to a 512-bit vector (VPCLMULQDQ with
// AVX-512): four vectors fold forward over 256 bytes at a time, then into
// one another, then the vector's four lanes into one; FoldBlock's last
// steps follow. count >= 256.
#define KIT_WIDE_FOLD_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

template <bool Reflected>
KIT_WIDE_FOLD_TARGET inline __m512i ReorderWide(__m512i bytes) {
  if constexpr (Reflected) return bytes;
  const __m512i reverse =
      _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm512_shuffle_epi8(bytes, reverse);
}

template <bool Reflected>
KIT_WIDE_FOLD_TARGET inline __m512i LoadWide(const std::uint8_t* at) {
  return ReorderWide<Reflected>(_mm512_loadu_si512(at));
}

KIT_WIDE_FOLD_TARGET inline __m512i BroadcastConstants(const FoldPair& pair, bool reflected) {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, Constants(pair, reflected));
}

// lane * x^(8F) for the constants' F, XORed with more.
KIT_WIDE_FOLD_TARGET inline __m512i FoldWide(__m512i lanes, __m512i constants, __m512i more) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, constants, 0x11), more, 0x96);
}

template <bool Reflected>
KIT_WIDE_FOLD_TARGET std::size_t FoldBlockWide(const std::uint8_t* data, std::size_t count, __m128i first,
                                               const FoldSet& set, std::uint8_t* folded) {
  const __m512i firstLanes = _mm512_inserti32x4(_mm512_setzero_si512(), Reorder<Reflected>(first), 0);
  __m512i z0 = _mm512_xor_si512(LoadWide<Reflected>(data), firstLanes);
  __m512i z1 = LoadWide<Reflected>(data + 64);
  __m512i z2 = LoadWide<Reflected>(data + 128);
  __m512i z3 = LoadWide<Reflected>(data + 192);
  const std::uint8_t* at = data + 256;
  const std::uint8_t* const end = data + count;
  const __m512i by256 = BroadcastConstants(set.by256, Reflected);
  while (end - at >= 256) {
    z0 = FoldWide(z0, by256, LoadWide<Reflected>(at));
    z1 = FoldWide(z1, by256, LoadWide<Reflected>(at + 64));
    z2 = FoldWide(z2, by256, LoadWide<Reflected>(at + 128));
    z3 = FoldWide(z3, by256, LoadWide<Reflected>(at + 192));
    at += 256;
  }
  __m512i z = FoldWide(z0, BroadcastConstants(set.by192, Reflected), z3);
  z = FoldWide(z1, BroadcastConstants(set.by128, Reflected), z);
  z = FoldWide(z2, BroadcastConstants(set.by64, Reflected), z);
  const __m512i by64 = BroadcastConstants(set.by64, Reflected);
  while (end - at >= 64) {
    z = FoldWide(z, by64, LoadWide<Reflected>(at));
    at += 64;
  }
  // Lanes 0, 1, 2 stand 48, 32 and 16 bytes before lane 3.
  const __m128i lane3 = _mm512_maskz_extracti32x4_epi32(0xF, z, 3);
  __m128i x = _mm_xor_si128(Fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 0), Constants(set.by48, Reflected)),
                            Fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 1), Constants(set.by32, Reflected)));
  x = _mm_xor_si128(
      x, _mm_xor_si128(Fold(_mm512_maskz_extracti32x4_epi32(0xF, z, 2), Constants(set.by16, Reflected)), lane3));
  return FoldTail<Reflected>(x, at, end, set, folded);
}

bool ProcessorFolds() {
  const common::cpu::Features& cpu = common::cpu::Processor();
  return cpu.pclmul && cpu.ssse3;
}

bool ProcessorFoldsWide() {
  const common::cpu::Features& cpu = common::cpu::Processor();
  return ProcessorFolds() && cpu.avx512f && cpu.avx512bw && cpu.vpclmulqdq;
}

constexpr std::size_t WideFoldMinimum = 512;

// The fold of the widest kind this processor and the chosen path allow;
// first holds the register's bytes as they would lie in memory.
template <bool Reflected>
std::size_t FoldAny(const std::uint8_t* data, std::size_t count, std::uint32_t first, const FoldSet& set,
                    std::uint8_t* folded) {
  const __m128i firstLane = _mm_cvtsi32_si128(static_cast<int>(first));
  if (chosenPath == CrcPath::Fastest && count >= WideFoldMinimum && ProcessorFoldsWide())
    return FoldBlockWide<Reflected>(data, count, firstLane, set, folded);
  return FoldBlock<Reflected>(data, count, firstLane, set, folded);
}

}  // namespace
#elif defined(__aarch64__) && defined(__linux__) && defined(__GNUC__)
#define KIT_CRC_FOLDING 1
}  // namespace common
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
namespace common {
namespace {

// The same 128-bit folding with ARMv8's 64 by 64-bit polynomial
// multiplication (PMULL, part of the cryptography extension, which not every
// ARMv8 processor has: found at run time). Lanes, constants and steps are
// those of the x86-64 FoldBlock; only the operations differ.
#if defined(__clang__)
#define KIT_FOLD_TARGET __attribute__((target("crypto")))
#else
#define KIT_FOLD_TARGET __attribute__((target("+crypto")))
#endif

KIT_FOLD_TARGET inline uint64x2_t Constants(const FoldPair& pair, bool reflected) {
  // Reflected lanes keep the higher powers in their low half, plain ones in
  // their high half.
  return reflected ? vcombine_u64(vcreate_u64(pair.high), vcreate_u64(pair.low))
                   : vcombine_u64(vcreate_u64(pair.low), vcreate_u64(pair.high));
}

KIT_FOLD_TARGET inline uint64x2_t Fold(uint64x2_t lane, uint64x2_t constants) {
  const poly128_t low = vmull_p64(vgetq_lane_u64(lane, 0), vgetq_lane_u64(constants, 0));
  const poly128_t high = vmull_high_p64(vreinterpretq_p64_u64(lane), vreinterpretq_p64_u64(constants));
  return veorq_u64(vreinterpretq_u64_p128(low), vreinterpretq_u64_p128(high));
}

// A lane from 16 bytes as they lie in memory: as they are for the reflected
// CRCs, in reverse order for CCITT (and back again).
template <bool Reflected>
KIT_FOLD_TARGET inline uint64x2_t Reorder(uint64x2_t lane) {
  if constexpr (Reflected) return lane;
  const uint8x16_t eachHalfReversed = vrev64q_u8(vreinterpretq_u8_u64(lane));
  return vreinterpretq_u64_u8(vextq_u8(eachHalfReversed, eachHalfReversed, 8));
}

template <bool Reflected>
KIT_FOLD_TARGET inline uint64x2_t LoadLane(const std::uint8_t* at) {
  return Reorder<Reflected>(vreinterpretq_u64_u8(vld1q_u8(at)));
}

// See the x86-64 FoldTail and FoldBlock.
template <bool Reflected>
KIT_FOLD_TARGET inline std::size_t FoldTail(uint64x2_t x, const std::uint8_t* at, const std::uint8_t* end,
                                            const FoldSet& set, std::uint8_t* folded) {
  const uint64x2_t by16 = Constants(set.by16, Reflected);
  while (end - at >= 16) {
    x = veorq_u64(Fold(x, by16), LoadLane<Reflected>(at));
    at += 16;
  }
  vst1q_u8(folded, vreinterpretq_u8_u64(Reorder<Reflected>(x)));
  return static_cast<std::size_t>(end - at);
}

template <bool Reflected>
KIT_FOLD_TARGET std::size_t FoldBlock(const std::uint8_t* data, std::size_t count, uint64x2_t first, const FoldSet& set,
                                      std::uint8_t* folded) {
  uint64x2_t x0 = veorq_u64(LoadLane<Reflected>(data), Reorder<Reflected>(first));
  uint64x2_t x1 = LoadLane<Reflected>(data + 16);
  uint64x2_t x2 = LoadLane<Reflected>(data + 32);
  uint64x2_t x3 = LoadLane<Reflected>(data + 48);
  const std::uint8_t* at = data + 64;
  const std::uint8_t* const end = data + count;
  const uint64x2_t by64 = Constants(set.by64, Reflected);
  while (end - at >= 64) {
    x0 = veorq_u64(Fold(x0, by64), LoadLane<Reflected>(at));
    x1 = veorq_u64(Fold(x1, by64), LoadLane<Reflected>(at + 16));
    x2 = veorq_u64(Fold(x2, by64), LoadLane<Reflected>(at + 32));
    x3 = veorq_u64(Fold(x3, by64), LoadLane<Reflected>(at + 48));
    at += 64;
  }
  const uint64x2_t x =
      veorq_u64(veorq_u64(Fold(x0, Constants(set.by48, Reflected)), Fold(x1, Constants(set.by32, Reflected))),
                veorq_u64(Fold(x2, Constants(set.by16, Reflected)), x3));
  return FoldTail<Reflected>(x, at, end, set, folded);
}

bool ProcessorFolds() {
  static const bool folds = (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
  return folds;
}

// The one fold this processor has; first as on x86-64.
template <bool Reflected>
std::size_t FoldAny(const std::uint8_t* data, std::size_t count, std::uint32_t first, const FoldSet& set,
                    std::uint8_t* folded) {
  return FoldBlock<Reflected>(data, count, vcombine_u64(vcreate_u64(first), vcreate_u64(0)), set, folded);
}

}  // namespace
#else
namespace {
bool ProcessorFolds() { return false; }
}  // namespace
#endif

#ifdef KIT_CRC_FOLDING
namespace {

template <typename Entry>
Entry FoldReflected(Entry crc, const std::uint8_t* data, std::size_t count, const FoldSet& set,
                    Entry (*bytewise)(Entry, const void*, std::uint16_t)) {
  alignas(16) std::uint8_t folded[16];
  const std::size_t left = FoldAny<true>(data, count, crc, set, folded);
  const Entry fromFolded = bytewise(0, folded, sizeof folded);
  return bytewise(fromFolded, data + count - left, static_cast<std::uint16_t>(left));
}

std::uint16_t FoldCcitt(std::uint16_t augmented, const std::uint8_t* data, std::size_t count) {
  // The plain CRC of all but the last two bytes, from augmented * x^16.
  const std::uint16_t plain = FinishXmodemCrc(augmented);
  const std::size_t body = count - 2;
  const std::uint16_t firstBytes = static_cast<std::uint16_t>((plain >> 8) | (plain << 8));  // high byte first
  alignas(16) std::uint8_t folded[16];
  const std::size_t left = FoldAny<false>(data, body, firstBytes, CcittFold, folded);
  std::uint16_t crc = UpdatePlainCcitt(0, folded, sizeof folded);
  crc = UpdatePlainCcitt(crc, data + body - left, left);
  return static_cast<std::uint16_t>(crc ^ (data[count - 2] << 8 | data[count - 1]));
}

bool Folding(std::uint16_t count) {
  return count >= FoldMinimum && (chosenPath == CrcPath::Fastest || chosenPath == CrcPath::Folding128) &&
         ProcessorFolds();
}

}  // namespace
#endif

void SetCrcPath(CrcPath path) { chosenPath = path; }

bool CrcFoldingAvailable() { return ProcessorFolds(); }

namespace {
bool Slicing(std::uint16_t count) { return count >= SliceMinimum && chosenPath != CrcPath::Bytewise; }
}  // namespace

std::uint16_t UpdateXmodemCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  const auto* data = static_cast<const std::uint8_t*>(buffer);
#ifdef KIT_CRC_FOLDING
  if (Folding(count)) return FoldCcitt(crc, data, count);
#endif
  if (Slicing(count)) return SliceCcitt(crc, data, count);
  return UpdateXmodemCrcBytewise(crc, buffer, count);
}

std::uint16_t UpdateArcCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  const auto* data = static_cast<const std::uint8_t*>(buffer);
#ifdef KIT_CRC_FOLDING
  if (Folding(count)) return FoldReflected<std::uint16_t>(crc, data, count, ArcFold, UpdateArcCrcBytewise);
#endif
  if (Slicing(count)) return SliceReflected<std::uint16_t>(crc, data, count, ArcSlices, UpdateArcCrcBytewise);
  return UpdateArcCrcBytewise(crc, buffer, count);
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint16_t count) {
  const auto* data = static_cast<const std::uint8_t*>(buffer);
#ifdef KIT_CRC_FOLDING
  if (Folding(count)) return FoldReflected<std::uint32_t>(crc, data, count, Crc32Fold, UpdateCrc32Bytewise);
#endif
  if (Slicing(count)) return SliceReflected<std::uint32_t>(crc, data, count, Crc32Slices, UpdateCrc32Bytewise);
  return UpdateCrc32Bytewise(crc, buffer, count);
}

#endif  // KIT_CRC_BYTEWISE_ONLY

}  // namespace common
