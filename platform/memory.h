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

constexpr std::uint32_t Size = 0x100000;
constexpr std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset) {
  return ((std::uint32_t{segment} << 4) + offset) & (Size - 1);
}

/// Resets the memory to its neutral contents, or loads a dump (shorter dumps
/// fill the start, the rest is zero). False with an error text on failure.
bool Start(const std::string& dumpPath, std::string& error);
void Stop();  ///< stops the timer; safe to call twice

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
/// segment and returns that address.
FarPtr RegisterHandler(Handler handler);
/// Runs what sits at address: a registered native handler, else nothing.
void CallInterrupt(FarPtr address);

/// Starts or stops the 18.2 Hz timer that calls the INT 1Ch vector.
void StartTimer();
void StopTimer();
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
