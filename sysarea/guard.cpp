// SPDX-License-Identifier: MIT
// The resident-virus guard.
//
// One resident program sets INT 21h to offset 750 (02EEh) of its own segment
// S and keeps the vectors it replaced inside its body. While the guard is in
// place, every timer tick copies those saved vectors back into the table:
//
//   INT 21h <- S:074Fh (offset) S:0751h (segment)
//   INT 13h <- S:06F4h          S:06F6h
//   INT 27h <- S:074Bh          S:074Dh
//   INT 40h <- S:06EFh          S:06F1h
//
// Once INT 21h is restored its offset is no longer 750 and later ticks only
// chain. GuardChain (the INT 1Ch handler found at install) and GuardBusy live
// in the handler's own slot of the handler segment, where interrupt code
// reaches them without a data segment: GuardChain at +1, GuardBusy at +5.

#include "sysarea/guard.h"

#include "platform/runtime/runtime.h"

namespace sysarea {
namespace {

constexpr std::uint16_t TriggerOffset = 750;
constexpr std::uint16_t Int21OffsetWord = 0x0084;
constexpr std::uint16_t Int21SegmentWord = 0x0086;
constexpr std::uint8_t TimerTick = 0x1C;

constexpr std::uint16_t ChainField = 1;  // far pointer, offset word first
constexpr std::uint16_t BusyField = 5;   // one byte

struct SavedVector {
  std::uint8_t vector;
  std::uint16_t offsetWordAt;
  std::uint16_t segmentWordAt;
};
// In the order they are written back.
constexpr SavedVector SavedVectors[] = {
    {0x21, 0x074F, 0x0751},
    {0x13, 0x06F4, 0x06F6},
    {0x27, 0x074B, 0x074D},
    {0x40, 0x06EF, 0x06F1},
};

mem::FarPtr guardAddress;
mem::FarPtr savedTimerVector;  // the program's copy, for the exit procedure

std::uint16_t Field(std::uint16_t field) { return static_cast<std::uint16_t>(guardAddress.offset + field); }

bool TriggerHolds() { return mem::ReadWord(0, Int21OffsetWord) == TriggerOffset; }

void RestoreSavedVectors() {
  std::uint16_t body = mem::ReadWord(0, Int21SegmentWord);
  for (const SavedVector& saved : SavedVectors) {
    auto entry = static_cast<std::uint16_t>(saved.vector * 4);
    mem::WriteWord(0, entry, mem::ReadWord(body, saved.offsetWordAt));
    mem::WriteWord(0, static_cast<std::uint16_t>(entry + 2), mem::ReadWord(body, saved.segmentWordAt));
  }
}

mem::FarPtr GuardChain() {
  return {mem::ReadWord(guardAddress.segment, Field(ChainField)),
          mem::ReadWord(guardAddress.segment, Field(ChainField + 2))};
}

}  // namespace

void GuardTick() {
  {
    mem::Lock interruptsDisabled;
    if (mem::ReadByte(guardAddress.segment, Field(BusyField)) != 1) {
      mem::WriteByte(guardAddress.segment, Field(BusyField), 1);
      if (TriggerHolds()) RestoreSavedVectors();
      mem::WriteByte(guardAddress.segment, Field(BusyField), 0);
    }
  }
  mem::CallInterrupt(GuardChain());
}

void InstallResidentGuard() {
  if (!TriggerHolds()) return;
  mem::FarPtr handler = mem::RegisterHandler(GuardTick);
  mem::FarPtr current = mem::GetVector(TimerTick);
  // Installed already: chaining to itself would never end.
  if (current == handler) return;
  guardAddress = handler;
  savedTimerVector = current;
  mem::WriteWord(handler.segment, Field(ChainField), current.offset);
  mem::WriteWord(handler.segment, Field(ChainField + 2), current.segment);
  mem::WriteByte(handler.segment, Field(BusyField), 0);
  mem::SetVector(TimerTick, handler);
  rt::InstallExitProc(RemoveResidentGuard);
  mem::StartTimer();
}

void RemoveResidentGuard() {
  rt::RemoveExitProc(RemoveResidentGuard);  // runs once, also when called directly
  mem::SetVector(TimerTick, savedTimerVector);
  mem::StopTimer();
}

mem::FarPtr GuardAddress() { return guardAddress; }

}  // namespace sysarea
