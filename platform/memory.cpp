// placeholder until the emulated memory lands: plain zeroed memory
#include "platform/memory.h"

#include <cstring>

namespace mem {
namespace {
std::uint8_t ram[Size];
}
bool Start(const std::string&, std::string&) { std::memset(ram, 0, sizeof ram); return true; }
void Stop() {}
std::uint8_t ReadByte(std::uint16_t s, std::uint16_t o) { return ram[Linear(s, o)]; }
std::uint16_t ReadWord(std::uint16_t s, std::uint16_t o) { return static_cast<std::uint16_t>(ReadByte(s, o) | ReadByte(s, static_cast<std::uint16_t>(o + 1)) << 8); }
void ReadBlock(std::uint16_t s, std::uint16_t o, void* out, std::uint32_t n) { for (std::uint32_t k = 0; k < n; ++k) static_cast<std::uint8_t*>(out)[k] = ram[(Linear(s, o) + k) & (Size - 1)]; }
void WriteByte(std::uint16_t s, std::uint16_t o, std::uint8_t v) { ram[Linear(s, o)] = v; }
void WriteWord(std::uint16_t s, std::uint16_t o, std::uint16_t v) { WriteByte(s, o, static_cast<std::uint8_t>(v)); WriteByte(s, static_cast<std::uint16_t>(o + 1), static_cast<std::uint8_t>(v >> 8)); }
void WriteBlock(std::uint16_t s, std::uint16_t o, const void* d, std::uint32_t n) { for (std::uint32_t k = 0; k < n; ++k) ram[(Linear(s, o) + k) & (Size - 1)] = static_cast<const std::uint8_t*>(d)[k]; }
FarPtr GetVector(std::uint8_t n) { return {ReadWord(0, static_cast<std::uint16_t>(n * 4)), ReadWord(0, static_cast<std::uint16_t>(n * 4 + 2))}; }
void SetVector(std::uint8_t n, FarPtr p) { WriteWord(0, static_cast<std::uint16_t>(n * 4), p.offset); WriteWord(0, static_cast<std::uint16_t>(n * 4 + 2), p.segment); }
FarPtr RegisterHandler(Handler) { return {}; }
void CallInterrupt(FarPtr) {}
void StartTimer() {}
void StopTimer() {}
void Tick() {}
Lock::Lock() {}
Lock::~Lock() {}
}  // namespace mem
