// SPDX-License-Identifier: MIT
#pragma once
// Test support for the system-area scans: a recording fake of the platform
// services (sectors, keys, output) and helpers that build drive parameter
// blocks and handlers in the emulated memory.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/machine/memory.h"
#include "sysarea/ports.h"

namespace sysarea::testing {

/// What the fake machine holds and what was done to it.
struct FakeMachine {
  std::uint8_t currentDrive = 2;
  std::uint16_t dosVersion = 0x0500;
  std::uint16_t listSegment = 0x1000, listOffset = 0x0000;
  std::uint8_t bootSector[512] = {};
  dos::SectorStatus bootError = dos::SectorStatus::Ok;
  std::uint8_t masterBoot[512] = {};
  bool masterBootReadable = true;
  std::string keys;

  struct BiosRead {
    std::uint8_t drive;
    std::uint16_t cylinder;
    std::uint8_t head, sector;
  };
  struct Line {
    std::string text;
    std::uint8_t attr;
  };
  int absoluteReads = 0;
  std::vector<BiosRead> biosReads;
  std::vector<Line> lines;
  std::vector<std::string> logLines;
};

inline FakeMachine machine;

/// Resets the fake machine and puts it in place of the real services.
inline void UseFakeMachine() {
  machine = FakeMachine{};
  SystemPorts& p = Ports();
  p.currentDrive = [] { return machine.currentDrive; };
  p.dosVersion = [] { return machine.dosVersion; };
  p.listOfLists = [](std::uint16_t& segment, std::uint16_t& offset) {
    segment = machine.listSegment;
    offset = machine.listOffset;
  };
  p.absoluteRead = [](std::uint8_t, std::uint16_t first, std::uint16_t count, void* buffer) -> dos::SectorStatus {
    ++machine.absoluteReads;
    if (machine.bootError != dos::SectorStatus::Ok) return machine.bootError;
    if (first == 0 && count == 1) std::copy_n(machine.bootSector, 512, static_cast<std::uint8_t*>(buffer));
    return dos::SectorStatus::Ok;
  };
  p.biosReadSector = [](std::uint8_t drive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                        void* buffer) {
    machine.biosReads.push_back({drive, cylinder, head, sector});
    if (!machine.masterBootReadable) return false;
    std::copy_n(machine.masterBoot, 512, static_cast<std::uint8_t*>(buffer));
    return true;
  };
  p.keyPressed = [] { return !machine.keys.empty(); };
  p.readKey = [] {
    char key = machine.keys.front();
    machine.keys.erase(0, 1);
    return key;
  };
  // setColor stays the real one: the colour reaches the console, so each
  // recorded line carries the attribute it was written in.
  p.writeLine = [](std::string_view line) { machine.lines.push_back({std::string(line), con::TextAttr()}); };
  p.writeLogLine = [](std::string_view line) { machine.logLines.emplace_back(line); };
}

/// The texts of the lines written so far.
inline std::vector<std::string> LineTexts() {
  std::vector<std::string> texts;
  for (const auto& line : machine.lines) texts.push_back(line.text);
  return texts;
}

/// One drive parameter block: the DOS drive number and the media byte.
struct Dpb {
  std::uint8_t drive;
  std::uint8_t media;
};

/// Writes DOS's list of lists at the fake machine's address and a chain of
/// drive parameter blocks after it, in the layout of DOS 2-3 (media at 22,
/// next at 24) or DOS 4 and later (23, 25). The last block ends the chain.
inline void WriteDpbChain(std::initializer_list<Dpb> blocks, bool dos4Layout) {
  std::uint16_t media = dos4Layout ? 23 : 22, next = dos4Layout ? 25 : 24;
  std::uint16_t segment = machine.listSegment;
  auto at = [&](int k) { return static_cast<std::uint16_t>(0x0100 + 0x40 * k); };
  mem::WriteWord(segment, machine.listOffset, at(0));
  mem::WriteWord(segment, static_cast<std::uint16_t>(machine.listOffset + 2), segment);
  int k = 0;
  for (const Dpb& block : blocks) {
    std::uint16_t base = at(k);
    mem::WriteByte(segment, base, block.drive);
    mem::WriteByte(segment, static_cast<std::uint16_t>(base + media), block.media);
    bool last = k + 1 == static_cast<int>(blocks.size());
    mem::WriteWord(segment, static_cast<std::uint16_t>(base + next), last ? 0xFFFF : at(k + 1));
    mem::WriteWord(segment, static_cast<std::uint16_t>(base + next + 2), last ? 0xFFFF : segment);
    ++k;
  }
}

}  // namespace sysarea::testing
