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

// Writes code's string to out and gives its first byte; false when the
// string runs through a freed code or the table loops.
bool WriteString(const ShrinkTable& table, unsigned code, Window& out, std::uint8_t& first) {
  std::array<std::uint8_t, kCodes> stack;
  std::size_t depth = 0;
  while (code >= kFirstFree) {
    if (depth == kCodes - 1 || table.parent[code] == kFree) return false;
    stack[depth++] = table.last[code];
    code = static_cast<unsigned>(table.parent[code]);
  }
  if (code == kEscape) return false;
  stack[depth++] = static_cast<std::uint8_t>(code);
  first = static_cast<std::uint8_t>(code);
  while (depth > 0 && out.Room() != 0) out.Put(stack[--depth]);
  return true;
}

}  // namespace

bool Unshrink(BitInput& in, Window& out, std::string& reason) {
  ShrinkTable table;
  unsigned width = 9;
  int previous = -1;
  std::uint8_t firstByte = 0;  // of the previous string, then of this one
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
    // The table gains the previous string plus this one's first byte; a
    // code not yet defined is only valid as that very entry.
    const auto prior = static_cast<unsigned>(previous);
    if (table.Defined(code)) {
      if (!WriteString(table, code, out, firstByte)) return Failed(reason, "the shrunk data uses a freed code");
      table.Add(prior, firstByte);
    } else if (code == table.lowestFree) {
      table.Add(prior, firstByte);
      if (!WriteString(table, code, out, firstByte)) return Failed(reason, "the shrunk data uses a freed code");
    } else {
      return Failed(reason, "the shrunk data uses a code not yet defined");
    }
    previous = static_cast<int>(code);
  }
  return true;
}

}  // namespace archive_formats::zip
