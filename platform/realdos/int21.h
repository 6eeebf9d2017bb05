// SPDX-License-Identifier: MIT
#pragma once
// The real-DOS backend's way into DOS and the BIOS: one register record per
// call, the software interrupts INT 21h, 10h and 16h, and byte reads from
// another segment (the environment block). The program is a .COM (tiny
// model): CS = DS = ES = SS, so a near pointer is an offset in DS.

#include <cstdint>

namespace realdos {

/// The registers a call passes and gets back; carry is set when DOS reports
/// an error (its code then in ax).
struct Regs {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
  bool carry = false;
};

/// The offset of an object of the program in DS (the tiny model's near
/// pointer; every object lies below 64 KB).
inline std::uint16_t Near(const void* p) { return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p)); }

/// INT 21h with the registers of r; the results go back into r.
inline void Int21(Regs& r) {
  bool carry = false;
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di), "=@ccc"(carry)
               :
               : "memory");
  r.carry = carry;
}

/// INT 10h (video BIOS), registers as for Int21.
inline void Int10(Regs& r) {
  asm volatile("push %%bp\n\tint $0x10\n\tpop %%bp" : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx) : : "memory");
}

/// INT 16h (keyboard BIOS), registers as for Int21.
inline void Int16(Regs& r) { asm volatile("int $0x16" : "+a"(r.ax) : : "memory"); }

/// One byte at segment:offset.
inline std::uint8_t FarByte(std::uint16_t segment, std::uint16_t offset) {
  std::uint8_t value = 0;
  asm volatile("push %%es\n\tmov %w1, %%es\n\tmovb %%es:(%%bx), %0\n\tpop %%es"
               : "=q"(value)
               : "r"(segment), "b"(offset)
               : "memory");
  return value;
}

/// The program segment prefix's word at offset (DS is the PSP's segment).
inline std::uint16_t PspWord(std::uint16_t offset) {
  return *reinterpret_cast<const volatile std::uint16_t*>(static_cast<std::uintptr_t>(offset));
}

/// Ends the program with the exit code (INT 21h function 4Ch).
[[noreturn]] inline void Terminate(std::uint8_t code) {
  Regs r;
  r.ax = static_cast<std::uint16_t>(0x4C00 | code);
  Int21(r);
  __builtin_unreachable();
}

}  // namespace realdos
