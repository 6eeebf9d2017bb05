// SPDX-License-Identifier: MIT
#pragma once
// The emulated first megabyte of real-mode memory with its interrupt vector
// table. By default it holds small neutral handlers (IRET stubs in a BIOS-like
// segment); DOS_MEMORY loads a raw dump of a real machine's first megabyte.
//
// Native handlers: a program installs C++ code at an address of the emulated
// memory (RegisterHandler) and points a vector there; CallInterrupt runs the
// handler found at a far address (a native one, or nothing for an emulated
// IRET stub). The timer thread calls INT 1Ch about 18.2 times a second while
// the program runs. "Interrupts disabled": the tick and every other access to
// the memory exclude each other (Lock).

#include <cstdint>
#include <string>

namespace mem {

struct FarPtr {
  std::uint16_t offset = 0;
  std::uint16_t segment = 0;
  friend bool operator==(const FarPtr&, const FarPtr&) = default;
};

/// The first megabyte: what a dump fills.
constexpr std::uint32_t Size = 0x100000;
/// Every address a segment:offset pair can name, with the A20 line on as
/// under DOS=HIGH: the first megabyte and the high memory area above it
/// (FFFF:0010 to FFFF:FFFF). The platform keeps its own structures in the
/// high memory area, which no dump of the first megabyte reaches, so they
/// never cover a byte of a loaded dump.
constexpr std::uint32_t AddressSpace = 0x10FFF0;
constexpr int VectorCount = 256;
/// Where RegisterHandler places native handlers: HandlerSegment:HandlerOffset
/// on, in the high memory area. Each handler owns a slot of HandlerSlotSize
/// bytes from its address on: the first byte is an IRET (CFh), the rest is
/// the handler's own data in its code segment.
constexpr std::uint16_t HandlerSegment = 0xFFFF;
constexpr std::uint16_t HandlerOffset = 0x1000;
constexpr std::uint16_t HandlerSlotSize = 16;
/// Where the DOS layer keeps its list of lists and drive parameter blocks
/// (LayerSegment:LayerOffset, LayerBytes long), in the high memory area.
constexpr std::uint16_t LayerSegment = 0xFFFF;
constexpr std::uint16_t LayerOffset = 0x0010;
constexpr std::uint16_t LayerBytes = 0x0FF0;

/// segment * 16 + offset: below AddressSpace, no wrap at one megabyte.
constexpr std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset) {
  return (std::uint32_t{segment} << 4) + offset;
}

/// Resets the memory to its neutral contents, or loads a dump (shorter dumps
/// fill the start, the rest is zero; beyond the first megabyte is ignored,
/// and the high memory area is zero).
/// False with a one-line error text when the dump cannot be read; the memory
/// is neutral then. Stops the timer and forgets the native handlers.
bool Start(const std::string& dumpPath, std::string& error);
void Stop();  ///< stops the timer; safe to call twice

// Accessors: segment:offset is Linear(); a word at offset FFFFh takes its high
// byte from offset 0 of the same segment; blocks run on in linear order and
// wrap at the end of the address space. Each access holds the memory (Lock).
std::uint8_t ReadByte(std::uint16_t segment, std::uint16_t offset);
std::uint16_t ReadWord(std::uint16_t segment, std::uint16_t offset);
void ReadBlock(std::uint16_t segment, std::uint16_t offset, void* out, std::uint32_t count);
void WriteByte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);
void WriteWord(std::uint16_t segment, std::uint16_t offset, std::uint16_t value);
void WriteBlock(std::uint16_t segment, std::uint16_t offset, const void* data, std::uint32_t count);

/// INT 21h functions 35h and 25h.
FarPtr GetVector(std::uint8_t number);
void SetVector(std::uint8_t number, FarPtr handler);

using Handler = void (*)();
/// Places a native handler at a free address of the platform's handler
/// segment and returns that address (the same address again for a handler
/// already placed). A full segment (64 handlers) is run-time error 203.
FarPtr RegisterHandler(Handler handler);
/// Runs what sits at address: a registered native handler, else nothing.
/// The handler runs with the memory held, as code after INT runs with
/// interrupts disabled; it may use the accessors and call further handlers.
void CallInterrupt(FarPtr address);

/// Starts or stops the 18.2 Hz host timer thread that calls the INT 1Ch
/// vector (CallInterrupt(GetVector(0x1C))). StartTimer on a running timer
/// does nothing. StopTimer joins the thread (after it no tick runs); it must
/// not be called while holding Lock or from a handler.
void StartTimer();
void StopTimer();
/// True while the host timer thread runs.
bool TimerRunning();
/// Runs one timer tick now (tests).
void Tick();

/// Holds the memory for the calling thread (interrupts disabled); nests.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

}  // namespace mem
