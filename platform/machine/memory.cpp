// SPDX-License-Identifier: MIT
// The emulated first megabyte of real-mode memory.
//
// Layout of the neutral machine (mem::Start with no dump):
//
//   0000:0000  interrupt vector table, 256 far pointers (offset word first)
//   F000:E000  256 IRET bytes, one per vector: vector n points at F000:E000+n
//   FFFF:0010  (high memory area) left free: the DOS layer writes its list
//              of lists and drive parameter blocks there
//   FFFF:1000  (high memory area) one 16-byte slot per native handler, an
//              IRET (CFh) in the slot's first byte
//
// Everything else is zero. A dump replaces the whole first megabyte; the
// platform's own structures live above it, so a memory test of a dump reads
// the dump's bytes wherever its handlers lie.
//
// "Interrupts disabled" is one recursive mutex. Every accessor takes it, the
// timer tick holds it while the INT 1Ch handler runs, and mem::Lock holds it
// for a caller's block of accesses. Because it is recursive, a handler called
// from a tick (or from CallInterrupt) may use the accessors and chain to
// another handler, just as interrupt code runs with interrupts off and may
// call the previous handler.

#include "platform/machine/memory.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/runtime/runtime.h"

namespace mem {
namespace {

constexpr std::uint16_t BiosSegment = 0xF000;
constexpr std::uint16_t BiosStubOffset = 0xE000;
constexpr std::uint8_t Iret = 0xCF;
constexpr int MaxHandlers = 64;

// One tick of the PC timer: 65536 / 1193182 Hz, about 54.9 ms (18.2 Hz).
constexpr auto TickPeriod = std::chrono::nanoseconds(54'925'493);

std::uint8_t ram[AddressSpace];
std::recursive_mutex memoryMutex;

struct HandlerSlot {
  Handler handler = nullptr;
  FarPtr address;
};
std::array<HandlerSlot, MaxHandlers> handlers;
int handlerCount = 0;

// The host timer thread and its stop request; guarded by timerMutex, which
// is never taken while memoryMutex is held by the same thread.
std::mutex timerMutex;
std::condition_variable timerWake;
std::thread timerThread;
bool timerStopRequested = false;

void TimerLoop();
// A program that ends without stopping the timer still joins its thread.
struct TimerReaper {
  ~TimerReaper() { StopTimer(); }
} reaper;

// The first machine of a run needs no clearing: the memory starts out zero,
// and pages never written take no host memory (a program touches a few of
// the megabyte's pages; the scanner's memory test only reads them).
bool ramWritten = false;

void WriteNeutralMachine() {
  if (ramWritten) std::memset(ram, 0, sizeof ram);
  ramWritten = true;
  for (int n = 0; n < VectorCount; ++n) {
    auto stub = static_cast<std::uint16_t>(BiosStubOffset + n);
    ram[Linear(BiosSegment, stub)] = Iret;
    std::uint32_t entry = static_cast<std::uint32_t>(n) * 4;
    ram[entry] = static_cast<std::uint8_t>(stub);
    ram[entry + 1] = static_cast<std::uint8_t>(stub >> 8);
    ram[entry + 2] = static_cast<std::uint8_t>(BiosSegment);
    ram[entry + 3] = static_cast<std::uint8_t>(BiosSegment >> 8);
  }
}

// Loads the dump into ram (first megabyte only; a shorter dump leaves the
// rest zero). False with a one-line reason when the file cannot be read.
bool LoadDump(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "Cannot open memory dump " + path + ": " + std::strerror(errno);
    return false;
  }
  std::memset(ram, 0, sizeof ram);
  ramWritten = true;
  std::size_t got = std::fread(ram, 1, Size, file);
  bool failed = got < Size && std::ferror(file) != 0;
  int readErrno = errno;
  std::fclose(file);
  if (failed) {
    std::memset(ram, 0, sizeof ram);
    error = "Cannot read memory dump " + path + ": " + std::strerror(readErrno);
    return false;
  }
  return true;
}

void TimerLoop() {
  auto next = std::chrono::steady_clock::now() + TickPeriod;
  std::unique_lock<std::mutex> guard(timerMutex);
  while (!timerStopRequested) {
    if (timerWake.wait_until(guard, next, [] { return timerStopRequested; })) break;
    // The tick runs without timerMutex, so StopTimer can ask while it runs.
    guard.unlock();
    Tick();
    guard.lock();
    next += TickPeriod;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + TickPeriod;  // a long stall does not burst
  }
}

}  // namespace

bool Start(const std::string& dumpPath, std::string& error) {
  StopTimer();
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  handlers = {};
  handlerCount = 0;
  error.clear();
  if (dumpPath.empty()) {
    WriteNeutralMachine();
    return true;
  }
  if (LoadDump(dumpPath, error)) return true;
  WriteNeutralMachine();
  return false;
}

void Stop() { StopTimer(); }

std::uint8_t ReadByte(std::uint16_t segment, std::uint16_t offset) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  return ram[Linear(segment, offset)];
}

std::uint16_t ReadWord(std::uint16_t segment, std::uint16_t offset) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  auto high = static_cast<std::uint16_t>(offset + 1);  // a word at FFFFh wraps in its segment
  return static_cast<std::uint16_t>(ram[Linear(segment, offset)] | ram[Linear(segment, high)] << 8);
}

void ReadBlock(std::uint16_t segment, std::uint16_t offset, void* out, std::uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::uint32_t start = Linear(segment, offset);
  for (std::uint32_t k = 0; k < count; ++k) bytes[k] = ram[(start + k) % AddressSpace];
}

void WriteByte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  ram[Linear(segment, offset)] = value;
}

void WriteWord(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  ram[Linear(segment, offset)] = static_cast<std::uint8_t>(value);
  ram[Linear(segment, static_cast<std::uint16_t>(offset + 1))] = static_cast<std::uint8_t>(value >> 8);
}

void WriteBlock(std::uint16_t segment, std::uint16_t offset, const void* data, std::uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t start = Linear(segment, offset);
  for (std::uint32_t k = 0; k < count; ++k) ram[(start + k) % AddressSpace] = bytes[k];
}

FarPtr GetVector(std::uint8_t number) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  auto entry = static_cast<std::uint16_t>(number * 4);
  return {ReadWord(0, entry), ReadWord(0, static_cast<std::uint16_t>(entry + 2))};
}

void SetVector(std::uint8_t number, FarPtr handler) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  auto entry = static_cast<std::uint16_t>(number * 4);
  WriteWord(0, entry, handler.offset);
  WriteWord(0, static_cast<std::uint16_t>(entry + 2), handler.segment);
}

FarPtr RegisterHandler(Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  for (int k = 0; k < handlerCount; ++k)
    if (handlers[k].handler == handler) return handlers[k].address;
  if (handlerCount == MaxHandlers) rt::RunError(rt::RunErrorCode::HeapOverflow);  // the handler segment is full
  FarPtr address{static_cast<std::uint16_t>(HandlerOffset + handlerCount * HandlerSlotSize), HandlerSegment};
  handlers[handlerCount++] = {handler, address};
  ram[Linear(address.segment, address.offset)] = Iret;
  return address;
}

void CallInterrupt(FarPtr address) {
  // An INT clears the interrupt flag: the handler runs with the memory held.
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  std::uint32_t target = Linear(address.segment, address.offset);
  for (int k = 0; k < handlerCount; ++k) {
    if (Linear(handlers[k].address.segment, handlers[k].address.offset) != target) continue;
    handlers[k].handler();
    return;
  }
}

void StartTimer() {
  std::lock_guard<std::mutex> guard(timerMutex);
  if (timerThread.joinable()) return;
  timerStopRequested = false;
  timerThread = std::thread(TimerLoop);
}

void StopTimer() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> guard(timerMutex);
    if (!timerThread.joinable()) return;
    timerStopRequested = true;
    finished = std::move(timerThread);
  }
  timerWake.notify_all();
  finished.join();
}

bool TimerRunning() {
  std::lock_guard<std::mutex> guard(timerMutex);
  return timerThread.joinable();
}

void Tick() {
  std::lock_guard<std::recursive_mutex> lock(memoryMutex);
  CallInterrupt(GetVector(0x1C));
}

Lock::Lock() { memoryMutex.lock(); }
Lock::~Lock() { memoryMutex.unlock(); }

}  // namespace mem
