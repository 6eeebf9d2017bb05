// SPDX-License-Identifier: MIT
// The list of lists and its chain of drive parameter blocks in emulated
// memory, where a program of the time looks for each drive's media byte.
// Start-up writes the chain once: the drive table and version are fixed for
// the run after that.
#include <cstdint>

#include "platform/dos/dos.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_state.h"
#include "platform/machine/memory.h"

namespace dos {

using namespace detail;

namespace {
// In the platform's part of the high memory area, beyond any memory dump.
constexpr std::uint16_t ListSegment = mem::LayerSegment;
constexpr std::uint16_t ListOffset = mem::LayerOffset;
constexpr std::uint16_t FirstDpbOffset = ListOffset + 0x0040;
constexpr std::uint16_t DpbSize = 0x0040;
static_assert(0x0040 + DriveCount * DpbSize <= mem::LayerBytes, "every drive's block fits the layer's area");
}  // namespace

void ListOfLists(std::uint16_t& segment, std::uint16_t& offset) {
  segment = ListSegment;
  offset = ListOffset;
}

namespace host {

void BuildDriveParameterBlocks() {
  bool dos4 = (S().version >> 8) >= 4;
  std::uint16_t mediaAt = dos4 ? 23 : 22, nextAt = dos4 ? 25 : 24;
  std::uint8_t blank[DpbSize] = {};
  mem::Lock lock;
  std::uint16_t offset = FirstDpbOffset;
  std::uint16_t previousNext = 0;  // offset of the pointer to patch
  bool first = true;
  for (std::uint8_t d = 0; d < DriveCount; ++d) {
    auto& slot = S().drives[d];
    if (!slot.mapped) continue;
    mem::WriteBlock(ListSegment, offset, blank, DpbSize);
    mem::WriteByte(ListSegment, offset, d);
    mem::WriteByte(ListSegment, static_cast<std::uint16_t>(offset + 1), d);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(offset + 2), 512);
    std::uint8_t media = slot.impl ? slot.impl->MediaByte() : 0xF8;
    mem::WriteByte(ListSegment, static_cast<std::uint16_t>(offset + mediaAt), media);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(offset + nextAt), 0xFFFF);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(offset + nextAt + 2), 0xFFFF);
    std::uint16_t pointerAt = first ? ListOffset : previousNext;
    mem::WriteWord(ListSegment, pointerAt, offset);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(pointerAt + 2), ListSegment);
    previousNext = static_cast<std::uint16_t>(offset + nextAt);
    first = false;
    offset = static_cast<std::uint16_t>(offset + DpbSize);
  }
  if (first) {
    mem::WriteWord(ListSegment, ListOffset, 0xFFFF);
    mem::WriteWord(ListSegment, ListOffset + 2, 0xFFFF);
  }
}

}  // namespace host
}  // namespace dos
