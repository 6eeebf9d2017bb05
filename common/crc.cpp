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

std::uint16_t UpdateXmodemCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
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
  return UpdateXmodemCrc(crc, TwoZeroBytes, 2);
}

std::uint16_t XmodemReceiverCheck(std::uint16_t crc, std::uint16_t sent) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)};
  return UpdateXmodemCrc(crc, bytes, 2);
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

std::uint16_t UpdateArcCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  return UpdateReflected(crc, buffer, count, ArcTable);
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint16_t count) {
  return UpdateReflected(crc, buffer, count, Crc32Table);
}

}  // namespace common
