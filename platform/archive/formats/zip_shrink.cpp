// SPDX-License-Identifier: MIT
// ZIP method 1, shrink: LZW with codes of 9 to 13 bits, least significant
// bit first, and partial clearing.
//
// Codes 0-255 are bytes; 256 is an escape: 256 then 1 widens the codes by
// one bit (the compressor decides when, never the table), 256 then 2 frees
// every leaf of the code tree (each code no other code extends), whose
// numbers are then reused lowest first. Every other code is a string
// already in the table, its prefix a code and its last byte. After each
// code but the first, the table gains the previous code extended by the
// first byte of this one, at the lowest free number (none once all 8,192
// are used). A code that is not yet in the table is only valid as the one
// about to be added (the string is then the previous one plus its own first
// byte).
//
// Limits: 8,192 codes, strings at most 8,192 bytes (walks of the table are
// bounded by that, so a table the input tangles into a loop stops with a
// reason), 13-bit codes. The entry made right after a clear may extend a
// code the clear freed: its string is whatever that code means when it is
// used (a string through a code still free is an error). Not checked here: the data's CRC (the caller's).
#include <array>
#include <memory>

#include "platform/archive/formats/zip_codec.h"

namespace archive_formats::zip {
namespace {

constexpr unsigned kCodes = 8192;
constexpr unsigned kEscape = 256;
constexpr unsigned kFirstFree = 257;
constexpr std::int16_t kFree = -1;

struct ShrinkTable {
  std::array<std::int16_t, kCodes> parent;  // kFree when the code is unused
  std::array<std::uint8_t, kCodes> last;    // the string's last byte
  unsigned lowestFree = kFirstFree;

  ShrinkTable() {
    parent.fill(kFree);
    for (unsigned c = 0; c < 256; ++c) last[c] = static_cast<std::uint8_t>(c);
  }
  bool Defined(unsigned code) const { return code < kEscape || (code >= kFirstFree && parent[code] != kFree); }
  void FindFree() {
    while (lowestFree < kCodes && parent[lowestFree] != kFree) ++lowestFree;
  }
  void Add(unsigned prefix, std::uint8_t byte) {
    if (lowestFree >= kCodes) return;
    parent[lowestFree] = static_cast<std::int16_t>(prefix);
    last[lowestFree] = byte;
    ++lowestFree;
    FindFree();
  }
  // Frees every code that no other code extends.
  void PartialClear() {
    std::array<bool, kCodes> extended{};
    for (unsigned c = kFirstFree; c < kCodes; ++c)
      if (parent[c] != kFree) extended[static_cast<unsigned>(parent[c])] = true;
    for (unsigned c = kFirstFree; c < kCodes; ++c)
      if (!extended[c]) parent[c] = kFree;
    lowestFree = kFirstFree;
    FindFree();
  }
};

// A code's string, last byte first, as the table holds it now.
struct String {
  std::array<std::uint8_t, kCodes> reversed;
  std::size_t length = 0;
  unsigned freeCode = 0;  // the free code the walk met (0: none)
};

// Walks code's chain of prefixes; false when it meets a free code (noted
// in freeCode) or the table loops.
bool Walk(const ShrinkTable& table, unsigned code, String& s) {
  s.length = 0, s.freeCode = 0;
  while (code >= kFirstFree) {
    if (s.length == kCodes - 1) return false;
    if (table.parent[code] == kFree) {
      s.freeCode = code;
      return false;
    }
    s.reversed[s.length++] = table.last[code];
    code = static_cast<unsigned>(table.parent[code]);
  }
  if (code == kEscape) return false;
  s.reversed[s.length++] = static_cast<std::uint8_t>(code);
  return true;
}

void Write(const String& s, Window& out) {
  for (std::size_t k = s.length; k > 0 && out.Room() != 0; --k) out.Put(s.reversed[k - 1]);
}

}  // namespace

bool Unshrink(BitInput& in, Window& out, std::string& reason) {
  ShrinkTable table;
  unsigned width = 9;
  int previous = -1;
  std::uint8_t firstByte = 0;                     // of the previous string, then of this one
  auto stringSpace = std::make_unique<String>();  // 8 KiB: not on the stack
  String& string = *stringSpace;
  while (out.Room() != 0 && !out.SinkFailed()) {
    const unsigned code = in.Bits(width);
    if (in.Overrun()) return Failed(reason, "the data ends early");
    if (code == kEscape) {
      const unsigned control = in.Bits(width);
      if (in.Overrun()) return Failed(reason, "the data ends early");
      if (control == 1 && width < 13) {
        ++width;
      } else if (control == 2) {
        table.PartialClear();
      } else {
        return Failed(reason, "the shrunk data has a bad control code");
      }
      continue;
    }
    if (previous < 0) {
      if (code >= kEscape) return Failed(reason, "the shrunk data does not start with a byte");
      out.Put(static_cast<std::uint8_t>(code));
      previous = static_cast<int>(code);
      firstByte = static_cast<std::uint8_t>(code);
      continue;
    }
    // The table gains the previous string plus this one's first byte. A
    // code not yet defined is only valid as that very entry (then its first
    // byte is the previous string's); so is a chain through it (an entry
    // made after a clear can extend a freed code that is reused now).
    const auto prior = static_cast<unsigned>(previous);
    if (!table.Defined(code) && code != table.lowestFree)
      return Failed(reason, "the shrunk data uses a code not yet defined");
    bool added = false;
    if (!table.Defined(code)) table.Add(prior, firstByte), added = true;
    if (!Walk(table, code, string)) {
      if (added || string.freeCode == 0 || string.freeCode != table.lowestFree || !table.Defined(prior))
        return Failed(reason, "the shrunk data uses a freed code");
      table.Add(prior, firstByte), added = true;
      if (!Walk(table, code, string)) return Failed(reason, "the shrunk data uses a freed code");
    }
    firstByte = string.reversed[string.length - 1];
    if (!added) table.Add(prior, firstByte);
    Write(string, out);
    previous = static_cast<int>(code);
  }
  return true;
}

}  // namespace archive_formats::zip
