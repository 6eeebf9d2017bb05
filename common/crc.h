// SPDX-License-Identifier: MIT
#pragma once
// The three CRC update routines shared by both programs and their constant
// tables (CRC-CCITT in augmented form, CRC-16/ARC, CRC-32). The routines keep
// no state: the caller holds the register, passes it in and stores the
// result, so a file may be fed in blocks of any length. None of them applies
// an initial or final value.
//
// Each routine has a byte-wise table form (one table lookup per byte), the
// reference, and fast paths with the same results for longer blocks
// (carry-less multiplication where the processor has it, sliced tables
// elsewhere); the plain names choose between them.

#include <cstddef>
#include <cstdint>

namespace common {

/// CRC-CCITT, polynomial 1021h, most significant bit first: entry i is the
/// remainder of i * x^16 divided by x^16 + x^12 + x^5 + 1.
extern const std::uint16_t CcittTable[256];
/// Reflected CRC-16, polynomial 8005h (reflected A001h), as CRC-16/ARC uses.
extern const std::uint16_t ArcTable[256];
/// Reflected CRC-32, polynomial 04C11DB7h (reflected EDB88320h), as ZIP uses.
extern const std::uint32_t Crc32Table[256];

/// Augmented CCITT update: each byte enters at the low end of the register.
/// From 0, the data then two zero bytes give CRC-16/XMODEM. A count of 0
/// returns the register unchanged.
std::uint16_t UpdateXmodemCrc(std::uint16_t crc, const void* buffer, std::uint16_t count);
/// The XMODEM value of an augmented register fed by UpdateXmodemCrc: the
/// register after two more zero bytes.
std::uint16_t FinishXmodemCrc(std::uint16_t crc);
/// The check an XModem receiver makes: the register before FinishXmodemCrc
/// fed the sent XMODEM value, high byte first. 0000h when sent is that
/// register's own value.
std::uint16_t XmodemReceiverCheck(std::uint16_t crc, std::uint16_t sent);
/// Reflected CRC-16 update; from 0 with no final step it gives CRC-16/ARC.
std::uint16_t UpdateArcCrc(std::uint16_t crc, const void* buffer, std::uint16_t count);
/// Reflected CRC-32 update; from FFFFFFFFh and inverted at the end it gives
/// the standard CRC-32.
std::uint32_t UpdateCrc32(std::uint32_t crc, const void* buffer, std::uint16_t count);

/// The byte-wise table forms of the three updates: same contracts, same
/// results; the reference the fast paths are tested against.
std::uint16_t UpdateXmodemCrcBytewise(std::uint16_t crc, const void* buffer, std::uint16_t count);
std::uint16_t UpdateArcCrcBytewise(std::uint16_t crc, const void* buffer, std::uint16_t count);
std::uint32_t UpdateCrc32Bytewise(std::uint32_t crc, const void* buffer, std::uint16_t count);

/// Which path the plain update routines take: the fastest this processor
/// runs (carry-less multiplication folding, found at run time: on x86-64
/// over 512-bit vectors with VPCLMULQDQ and AVX-512 or 128-bit ones with
/// PCLMULQDQ, on ARMv8 Linux over 128-bit ones with PMULL; sliced tables,
/// sixteen bytes a step, where it cannot fold and for blocks too short to
/// fold), the 128-bit folding only (sliced tables where the processor
/// cannot fold), the sliced tables only (plain C++, the path of every other
/// processor), or the byte-wise tables only. Blocks of a few bytes go
/// byte-wise on every path. Fastest unless a test or benchmark sets another.
enum class CrcPath { Fastest, Folding128, Sliced, Bytewise };
void SetCrcPath(CrcPath path);
/// True when this processor folds, so that Fastest and Folding128 differ
/// from Sliced (for the tests and the benchmark's figures).
bool CrcFoldingAvailable();

}  // namespace common
