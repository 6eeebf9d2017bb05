// SPDX-License-Identifier: MIT
// The memory test.
//
// A resident virus hooks an interrupt and its handler's first instructions
// are its fingerprint: "CMP AH,4Bh / JE" (80 FC 4B 74 ..) is a handler that
// catches EXEC to infect each program started. The test reads the first
// seven bytes where the INT 21h, INT 16h and INT 09h vectors point and
// compares each group's signatures, only as many bytes as a signature has.
//
// A find can need the virus's own mark in memory as well:
// - Hallöchen's handler is a far jump (EA B5 03 ssss) into the virus body; the
//   body's segment ssss holds 5555h at offset 0167h.
// - Strains named "Mix1 Virus" or "Icelandic Virus..." stand only with FFh at
//   0000:037Fh. The table's combined entry "Mix1/Icelandic Virus" is not one
//   of them: its five bytes (CMP AH,4Bh / JE +5) are the EXEC hook the whole
//   family installs in INT 21h, and the entry is reported on those bytes
//   alone, so a resident strain that has not set the mark is still found.

#include "sysarea/memscan.h"

#include <iterator>
#include <string_view>

#include "platform/console/colors.h"
#include "platform/machine/memory.h"
#include "sysarea/ports.h"

namespace sysarea {
namespace {

using namespace std::string_view_literals;

constexpr ResidentSignature Int21Signatures[] = {
    {7, {0x80, 0xFC, 0x4B, 0x74, 0x10, 0x2E, 0xFF}}, {7, {0x80, 0xFC, 0x11, 0x74, 0xBC, 0x80, 0xFC}},
    {5, {0x80, 0xFC, 0x4B, 0x74, 0x05, 0x00, 0x00}}, {7, {0x80, 0xFC, 0x2C, 0x74, 0x3C, 0x80, 0xFC}},
    {3, {0xEA, 0xB5, 0x03, 0x00, 0x00, 0x00, 0x00}}, {7, {0x55, 0x8B, 0xEC, 0xFF, 0x76, 0x06, 0x9D}},
    {7, {0x3D, 0x56, 0x0B, 0x74, 0x0A, 0x80, 0xFC}}, {7, {0x3D, 0x0F, 0xE0, 0x75, 0x04, 0xB8, 0x31}},
    {7, {0x9C, 0x80, 0xFC, 0xE0, 0x75, 0x05, 0xB8}}, {7, {0x9C, 0x80, 0xFC, 0xEE, 0x75, 0x05, 0xB8}},
    {7, {0x9C, 0x80, 0xFC, 0xFF, 0x75, 0x05, 0xB8}}, {7, {0x9C, 0x80, 0xFC, 0x4B, 0x74, 0x23, 0x80}},
    {7, {0x9C, 0x3D, 0x00, 0x4B, 0x74, 0x06, 0x9D}}, {7, {0x9C, 0x3D, 0xE0, 0x33, 0x75, 0x04, 0xB0}},
    {7, {0x9C, 0x80, 0xFC, 0xDD, 0x74, 0x0B, 0x3D}}, {7, {0x9C, 0x3D, 0x0A, 0xFB, 0x75, 0x0A, 0x86}},
    {7, {0x9C, 0x80, 0xFC, 0xE1, 0x75, 0x05, 0xB8}}, {7, {0x80, 0xFC, 0x4C, 0x74, 0xDE, 0x80, 0xFC}},
    {7, {0x50, 0x53, 0x80, 0xFC, 0x4B, 0x74, 0x08}}, {7, {0x9C, 0x80, 0xFC, 0x89, 0x75, 0x05, 0xB8}},
    {7, {0x9C, 0x3D, 0x00, 0x4B, 0x74, 0x1A, 0x80}},
};

constexpr PString<20> Int21Names[] = {
    "Black Jack"sv,
    "Zero Bug"sv,
    "Mix1/Icelandic Virus"sv,
    "Alabama Virus"sv,
    "Hall\x94"
    "chen Virus"sv,
    "Dark Avenger"sv,
    "Perfume Virus"sv,
    "8 Tunes Virus"sv,
    "Israel Virus"sv,
    "Israel Virus"sv,
    "Sunday Virus"sv,
    "Yankee Doodle Virus"sv,
    "Vacsina Virus"sv,
    "Oropax Virus"sv,
    "April Virus"sv,
    "DBASE Virus"sv,
    "Fu Manchu Virus"sv,
    "Traceback Virus"sv,
    "Lehigh Virus"sv,
    "Vriest Virus"sv,
    "FSPKiller Virus"sv,
};
static_assert(std::size(Int21Signatures) == 21 && std::size(Int21Names) == 21);

constexpr ResidentSignature Int16Signatures[] = {{7, {0xFB, 0x80, 0xFC, 0xDD, 0x75, 0x03, 0x8A}}};
constexpr PString<20> Int16Names[] = {"Ping Pong Virus"sv};

// Typo COM's payload garbles keystrokes, which it does in the keyboard
// hardware interrupt; its entry code (PUSH ES, DS, AX, BX, CX, DX, CS) saves
// every register first, as a hardware interrupt handler must, where the INT
// 21h and INT 16h entries of this table all begin by testing the function.
constexpr ResidentSignature TypoSignatures[] = {{7, {0x06, 0x1E, 0x50, 0x53, 0x51, 0x52, 0x0E}}};
constexpr PString<20> TypoNames[] = {"Typo COM Virus"sv};

constexpr std::string_view HalloechenName =
    "Hall\x94"
    "chen Virus";

bool EntryMatches(const ResidentSignature& signature, const std::uint8_t* entryBytes) {
  for (int k = 0; k < signature.length; ++k)
    if (entryBytes[k] != signature.bytes[k]) return false;
  return true;
}

// The far jump's target segment holds the virus body and its mark.
bool HalloechenMarkPresent(mem::FarPtr handler) {
  std::uint16_t body = mem::ReadWord(handler.segment, static_cast<std::uint16_t>(handler.offset + 3));
  return mem::ReadWord(body, 0x0167) == 0x5555;
}

bool NeedsMix1Mark(std::string_view name) { return name == "Mix1 Virus" || name.substr(0, 15) == "Icelandic Virus"; }

bool Mix1MarkPresent() { return mem::ReadByte(0x0000, 0x037F) == 0xFF; }

// A find that needs its mark and lacks it is no find.
bool Confirmed(std::string_view name, mem::FarPtr handler) {
  if (name == HalloechenName) return HalloechenMarkPresent(handler);
  if (NeedsMix1Mark(name)) return Mix1MarkPresent();
  return true;
}

void CompareGroup(const ResidentGroup& group, MemoryScanResult& result) {
  mem::FarPtr handler = mem::GetVector(group.vector);
  std::uint8_t entryBytes[7];
  mem::ReadBlock(handler.segment, handler.offset, entryBytes, sizeof entryBytes);
  for (int k = 0; k < group.count; ++k) {
    if (!EntryMatches(group.signatures[k], entryBytes)) continue;
    result.found = true;
    result.name = group.names[k];
    if (!Confirmed(result.name, handler)) {
      result.found = false;
      result.name.Clear();
    }
  }
}

}  // namespace

const ResidentGroup ResidentSignatureTable[ResidentGroupCount] = {
    {0x21, static_cast<int>(std::size(Int21Signatures)), Int21Signatures, Int21Names},
    {0x16, 1, Int16Signatures, Int16Names},
    {0x09, 1, TypoSignatures, TypoNames},
};

MemoryScanResult ScanMemory() {
  MemoryScanResult result;
  for (const ResidentGroup& group : ResidentSignatureTable) CompareGroup(group, result);
  return result;
}

void ShowMemoryResult(const MemoryScanResult& result) {
  if (!result.found) return;
  Ports().setColor(con::color::LightRed);
  constexpr std::string_view Lead = "Memory infected with ";
  PString<Lead.size() + 20> line{Lead};
  line.Append(result.name.View());
  Ports().writeLine(line);
  Ports().setColor(con::color::White);
}

}  // namespace sysarea
