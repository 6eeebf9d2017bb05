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
// Each routine walks its block in one tight loop: the register stays in a
// local, the tables and the data are restrict-qualified so the compiler keeps
// both pointers in registers and loads nothing twice.

#include "common/crc.h"

namespace common {

// The literals, written once by make_crc_tables.py from the polynomials.
#include "common/crc_tables.inc"

std::uint16_t UpdateXmodemCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  const std::uint8_t* __restrict data = static_cast<const std::uint8_t*>(buffer);
  const std::uint8_t* const end = data + count;
  const std::uint16_t* __restrict table = CcittTable;
  std::uint32_t reg = crc;
  while (data != end) {
    reg = (((reg << 8) | *data++) ^ table[(reg >> 8) & 0xFF]) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(reg);
}

std::uint16_t UpdateArcCrc(std::uint16_t crc, const void* buffer, std::uint16_t count) {
  const std::uint8_t* __restrict data = static_cast<const std::uint8_t*>(buffer);
  const std::uint8_t* const end = data + count;
  const std::uint16_t* __restrict table = ArcTable;
  std::uint32_t reg = crc;
  while (data != end) {
    reg = (reg >> 8) ^ table[(reg ^ *data++) & 0xFF];
  }
  return static_cast<std::uint16_t>(reg);
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint16_t count) {
  const std::uint8_t* __restrict data = static_cast<const std::uint8_t*>(buffer);
  const std::uint8_t* const end = data + count;
  const std::uint32_t* __restrict table = Crc32Table;
  std::uint32_t reg = crc;
  while (data != end) {
    reg = (reg >> 8) ^ table[(reg ^ *data++) & 0xFF];
  }
  return reg;
}

}  // namespace common
