// SPDX-License-Identifier: MIT
#pragma once
// Test support for the ARC and ZOO readers: the contents members are made
// of, the independent programs that check fixtures, and small encoders for
// what no Debian program writes (ARC's first stored and hashed crunched
// methods and its folders; ZOO with all three methods). The encoders are
// plain: greedy LZW, and -lh5- with fixed code lengths and greedy matches.

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_support.h"
#include "platform/archive/formats/pak_test_encoders.h"

namespace arczoo_test {

using Bytes = std::string;

// --- contents ------------------------------------------------------------

/// Lines of text: compressible, no 0x90 bytes.
inline Bytes TextOf(std::size_t size, unsigned seed = 1) {
  Bytes out;
  std::mt19937 rng(seed);
  static const char* const words[] = {"virus", "scan", "boot", "sector", "memory", "resident", "file", "COMMAND.COM"};
  while (out.size() < size) {
    out += words[rng() % 8];
    out += rng() % 6 == 0 ? "\r\n" : " ";
  }
  out.resize(size);
  return out;
}

/// Runs of bytes, 0x90 among them: what the run-length stage is for.
inline Bytes RunsOf(std::size_t size, unsigned seed = 2) {
  Bytes out;
  std::mt19937 rng(seed);
  while (out.size() < size) {
    const char c = static_cast<char>(rng() % 3 == 0 ? 0x90 : 'A' + static_cast<int>(rng() % 4));
    out.append(1 + rng() % 300, c);
  }
  out.resize(size);
  return out;
}

/// Random stretches between long runs of a random byte: what ARC packs
/// rather than crunches.
inline Bytes PackableOf(std::size_t size, unsigned seed = 5) {
  Bytes out;
  std::mt19937 rng(seed);
  while (out.size() < size) {
    for (std::size_t n = 100 + rng() % 200; n > 0; --n) out += static_cast<char>(rng());
    out.append(100 + rng() % 150, static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

/// Random bytes: nothing to compress.
inline Bytes RandomOf(std::size_t size, unsigned seed = 3) {
  Bytes out(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

/// Random bytes of a few values: Huffman coding wins over LZW.
inline Bytes FewValuesOf(std::size_t size, unsigned seed = 4) {
  Bytes out(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : out) c = static_cast<char>((rng() & 0xFF) >> 5);
  return out;
}

using formats_test::Crc16;
using formats_test::Crc32;

// --- programs ---------------------------------------------------------------

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

/// Runs a shell command; its standard output, status in *status.
inline Bytes RunCommand(const std::string& command, int* status = nullptr) {
  Bytes out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> block{};
  for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), pipe)) > 0;) out.append(block.data(), got);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// --- little-endian fields ----------------------------------------------------

inline void Put16(Bytes& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// --- ARC ---------------------------------------------------------------------

constexpr std::uint16_t kDosDate = (11 << 9) | (3 << 5) | 1;   // 1991-03-01
constexpr std::uint16_t kDosTime = (5 << 11) | (37 << 5) | 4;  // 05:37:08

/// ARC's run-length stage: runs of four or more as "c 0x90 n", each 0x90
/// as "0x90 0x00" (a run cannot repeat it).
inline Bytes RunLengthEncode(const Bytes& data) {
  Bytes out;
  for (std::size_t k = 0; k < data.size();) {
    const char c = data[k];
    std::size_t run = 1;
    while (k + run < data.size() && data[k + run] == c && run < 255) ++run;
    if (static_cast<unsigned char>(c) == 0x90) {
      out += '\x90';
      out += '\0';
      run = 1;
    } else if (run >= 4) {
      out += c;
      out += '\x90';
      out += static_cast<char>(run);
    } else {
      run = 1;
      out += c;
    }
    k += run;
  }
  return out;
}

/// The hashed 12-bit LZW of ARC's methods 5-7 (newHash: method 7's).
inline Bytes HashedLzwEncode(const Bytes& data, bool newHash) {
  struct Slot {
    bool used = false;
    std::uint16_t next = 0;
  };
  std::vector<Slot> slots(4096);
  // The slot of each string: a prefix slot and a byte; roots apart.
  std::vector<int> strings(4096 * 256, -1);
  std::array<unsigned, 256> roots{};
  unsigned count = 0;
  auto hash = [&](unsigned prefix, unsigned byte) -> unsigned {
    const std::uint32_t key = (prefix + byte) & 0xFFFFu;
    if (newHash) return (key * 15073u) & 0xFFFu;
    return (((key | 0x800u) * (key | 0x800u)) >> 6) & 0xFFFu;
  };
  auto add = [&](unsigned prefix, unsigned byte) {
    unsigned slot = hash(prefix, byte);
    if (slots[slot].used) {
      unsigned tail = slot;
      while (slots[tail].next != 0) tail = slots[tail].next;
      slot = (tail + 101) & 0xFFFu;
      while (slots[slot].used) slot = (slot + 1) & 0xFFFu;
      slots[tail].next = static_cast<std::uint16_t>(slot);
    }
    slots[slot] = Slot{true, 0};
    if (prefix == 0xFFFF) roots[byte] = slot;
    else strings[prefix * 256 + byte] = static_cast<int>(slot);
    ++count;
  };
  for (unsigned c = 0; c < 256; ++c) add(0xFFFF, c);
  std::vector<unsigned> codes;
  if (!data.empty()) {
    unsigned current = roots[static_cast<unsigned char>(data[0])];
    for (std::size_t k = 1; k < data.size(); ++k) {
      const unsigned byte = static_cast<unsigned char>(data[k]);
      if (const int found = strings[current * 256 + byte]; found >= 0) {
        current = static_cast<unsigned>(found);
        continue;
      }
      codes.push_back(current);
      if (count < 4096) add(current, byte);
      current = roots[byte];
    }
    codes.push_back(current);
  }
  Bytes out;
  for (std::size_t k = 0; k < codes.size(); k += 2) {
    const unsigned a = codes[k];
    out += static_cast<char>(a >> 4);
    if (k + 1 < codes.size()) {
      const unsigned b = codes[k + 1];
      out += static_cast<char>((a & 0xF) << 4 | b >> 8);
      out += static_cast<char>(b & 0xFF);
    } else {
      out += static_cast<char>((a & 0xF) << 4);
    }
  }
  return out;
}

/// An ARC member record: header and data as given.
inline Bytes ArcRecord(unsigned method, const std::string& name, const Bytes& packed, const Bytes& original) {
  Bytes out;
  out += '\x1a';
  out += static_cast<char>(method);
  Bytes field = name;
  field.resize(13, '\0');
  out += field;
  Put32(out, static_cast<std::uint32_t>(packed.size()));
  Put16(out, kDosDate);
  Put16(out, kDosTime);
  Put16(out, Crc16(original));
  if (method != 1) Put32(out, static_cast<std::uint32_t>(original.size()));
  return out + packed;
}

/// A member of data in method 1, 2, 3, 5, 6, 7, 10 or 11, encoded here. An empty
/// member is stored, as the archivers did (arc and lsar read an empty
/// crunched stream each its own way).
inline Bytes ArcMember(unsigned method, const std::string& name, const Bytes& data) {
  if (data.empty()) return ArcRecord(2, name, data, data);
  switch (method) {
    case 3: return ArcRecord(method, name, RunLengthEncode(data), data);
    case 5: return ArcRecord(method, name, HashedLzwEncode(data, false), data);
    case 6: return ArcRecord(method, name, HashedLzwEncode(RunLengthEncode(data), false), data);
    case 7: return ArcRecord(method, name, HashedLzwEncode(RunLengthEncode(data), true), data);
    case 10: return ArcRecord(method, name, CrushEncode(RunLengthEncode(data)), data);
    case 11: return ArcRecord(method, name, DistillEncode(data), data);
    default: return ArcRecord(method, name, data, data);
  }
}

/// A folder record holding records (their end mark added).
inline Bytes ArcFolder(const std::string& name, const Bytes& records) {
  Bytes inner = records + "\x1a\x1f";
  Bytes out;
  out += '\x1a';
  out += '\x1e';
  Bytes field = name;
  field.resize(13, '\0');
  out += field;
  Put32(out, static_cast<std::uint32_t>(inner.size()));
  Put16(out, kDosDate);
  Put16(out, kDosTime);
  Put16(out, 0);
  Put32(out, 0);
  return out + inner;
}

inline const Bytes kArcEnd("\x1a\x00", 2);

// --- ZOO ---------------------------------------------------------------------

/// ZOO's LZW: a clear first, greedy strings, a clear when the table is
/// full, the end code last.
inline Bytes ZooLzwEncode(const Bytes& data) {
  LsbWriter out;
  std::vector<int> strings(8192 * 256, -1);
  unsigned bits = 9, limit = 512, decoderFree = 258, free = 258;
  bool first = true;
  auto emit = [&](unsigned code) {
    out.Put(code, bits);
    if (code == 256) {
      bits = 9;
      limit = 512;
      decoderFree = 258;
      free = 258;
      std::fill(strings.begin(), strings.end(), -1);
      first = true;
      return;
    }
    if (first) {
      first = false;
      return;
    }
    if (decoderFree < 8192) {
      ++decoderFree;
      if (decoderFree >= limit && bits < 13) {
        ++bits;
        limit <<= 1;
      }
    }
  };
  emit(256);
  if (!data.empty()) {
    unsigned current = static_cast<unsigned char>(data[0]);
    for (std::size_t k = 1; k < data.size(); ++k) {
      const unsigned byte = static_cast<unsigned char>(data[k]);
      if (const int found = strings[current * 256 + byte]; found >= 0) {
        current = static_cast<unsigned>(found);
        continue;
      }
      emit(current);
      if (free < 8192) strings[current * 256 + byte] = static_cast<int>(free++);
      if (free == 8192) emit(256);
      current = byte;
    }
    emit(current);
  }
  emit(257);
  return out.Finish();
}

/// Writes bits from each byte's high bit down.
class MsbWriter {
 public:
  void Put(unsigned value, unsigned bits) {
    for (unsigned k = bits; k-- > 0;) {
      byte_ = static_cast<unsigned>(byte_ << 1 | ((value >> k) & 1u));
      if (++have_ == 8) {
        out_ += static_cast<char>(byte_);
        byte_ = 0;
        have_ = 0;
      }
    }
  }
  Bytes Finish() {
    if (have_ > 0) out_ += static_cast<char>(byte_ << (8 - have_));
    have_ = 0;
    return out_;
  }

 private:
  Bytes out_;
  unsigned byte_ = 0;
  unsigned have_ = 0;
};

/// Canonical codes of lengths (shorter first, then by symbol).
inline std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths) {
  std::vector<unsigned> codes(lengths.size());
  unsigned code = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

/// -lh5- with fixed code lengths and greedy matches found by a three-byte
/// hash; literalsOnly leaves matches out. The lengths make complete codes
/// with codes of every length the format allows: literals and lengths 8 or
/// 9 bits, the longest lengths (matches of 249-256 bytes) 10 to 16 bits;
/// distance symbols 2 to 7 bits (7 takes the lengths' unary tail).
inline Bytes Lh5Encode(const Bytes& data, bool literalsOnly = false) {
  std::vector<unsigned> literalLengths(510, 9);
  for (unsigned s = 0; s < 9; ++s) literalLengths[s] = 8;
  for (unsigned s = 502, len = 10; s < 510; ++s, len = std::min(len + 1, 16u)) literalLengths[s] = len;
  const std::vector<unsigned> literalCodes = CanonicalCodes(literalLengths);
  // The code of the literal lengths (each length + 2): 10-16 three bits,
  // 17 and 18 four.
  std::vector<unsigned> lengthLengths(19, 0);
  for (unsigned s = 10; s < 19; ++s) lengthLengths[s] = s < 17 ? 3 : 4;
  const std::vector<unsigned> lengthCodes = CanonicalCodes(lengthLengths);
  const std::vector<unsigned> distanceLengths = {2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 7, 7};
  const std::vector<unsigned> distanceCodes = CanonicalCodes(distanceLengths);

  struct Token {
    unsigned symbol;
    unsigned distance;  // 0 for a literal
  };
  std::vector<Token> tokens;
  std::vector<std::int64_t> lastAt(1 << 15, -1);
  for (std::size_t k = 0; k < data.size();) {
    unsigned best = 0, bestDistance = 0;
    if (!literalsOnly && k + 3 <= data.size()) {
      const unsigned h = (static_cast<unsigned char>(data[k]) * 1031u + static_cast<unsigned char>(data[k + 1]) * 31u +
                          static_cast<unsigned char>(data[k + 2])) &
                         0x7FFF;
      const std::int64_t at = lastAt[h];
      lastAt[h] = static_cast<std::int64_t>(k);
      if (at >= 0 && k - static_cast<std::size_t>(at) <= 8192) {
        unsigned len = 0;
        while (len < 256 && k + len < data.size() && data[static_cast<std::size_t>(at) + len] == data[k + len]) ++len;
        if (len >= 3) {
          best = len;
          bestDistance = static_cast<unsigned>(k - static_cast<std::size_t>(at));
        }
      }
    }
    if (best >= 3) {
      tokens.push_back({best + 253, bestDistance});
      k += best;
    } else {
      tokens.push_back({static_cast<unsigned char>(data[k]), 0});
      ++k;
    }
  }
  MsbWriter out;
  for (std::size_t first = 0; first < tokens.size(); first += 65535) {
    const std::size_t count = std::min<std::size_t>(65535, tokens.size() - first);
    out.Put(static_cast<unsigned>(count), 16);
    auto smallLength = [&](unsigned len) {  // three bits, or 7 and a unary tail
      if (len < 7) return out.Put(len, 3);
      out.Put(7, 3);
      for (unsigned k = 7; k < len; ++k) out.Put(1, 1);
      out.Put(0, 1);
    };
    out.Put(19, 5);
    for (unsigned i = 0; i < 3; ++i) smallLength(0);
    out.Put(3, 2);  // symbols 3-5 have no code either
    for (unsigned i = 6; i < 19; ++i) smallLength(lengthLengths[i]);
    out.Put(510, 9);
    for (unsigned len : literalLengths) out.Put(lengthCodes[len + 2], lengthLengths[len + 2]);
    out.Put(14, 4);
    for (unsigned len : distanceLengths) smallLength(len);
    for (std::size_t t = first; t < first + count; ++t) {
      const Token& token = tokens[t];
      out.Put(literalCodes[token.symbol], literalLengths[token.symbol]);
      if (token.distance == 0) continue;
      const unsigned value = token.distance - 1;
      unsigned d = 0;
      while ((1u << d) <= value) ++d;  // value in [2^(d-1), 2^d)
      out.Put(distanceCodes[d], distanceLengths[d]);
      if (d > 1) out.Put(value - (1u << (d - 1)), d - 1);
    }
  }
  return out.Finish();
}

/// One ZOO member to write.
struct ZooMember {
  std::string name;    ///< the long name
  std::string folder;  ///< "" for none
  unsigned method = 0;
  Bytes data;
  bool deleted = false;
};

/// A ZOO archive of type-2 entries (type 1, the first ZOO's, with
/// firstType: short names only, no folders); base is added to every offset
/// (for an archive behind a stub whose offsets count from the file's start).
inline Bytes ZooArchive(const std::vector<ZooMember>& members, std::uint32_t base = 0, bool firstType = false) {
  Bytes out = "ZOO 2.10 Archive.\x1a";
  out.resize(20, '\0');
  Put32(out, 0xFDC4A7DCu);
  const std::uint32_t first = 42 + base;
  Put32(out, first);
  Put32(out, static_cast<std::uint32_t>(-static_cast<std::int64_t>(first)));
  out += '\x02';
  out += '\x00';
  out.resize(42, '\0');
  auto entry = [&](const ZooMember* m, const Bytes& packed) {
    Bytes variable;
    if (m != nullptr && !firstType) {
      const Bytes longName = m->name + '\0', folder = m->folder.empty() ? Bytes() : m->folder + '\0';
      variable += static_cast<char>(longName.size());
      variable += static_cast<char>(folder.size());
      variable += longName + folder;
      Put16(variable, 0);  // system
    }
    const auto at = static_cast<std::uint32_t>(out.size()) + base;
    const auto data = at + (firstType ? 51 : 56) + static_cast<std::uint32_t>(variable.size());
    const std::uint32_t next = m == nullptr ? 0 : data + static_cast<std::uint32_t>(packed.size());
    Bytes e;
    Put32(e, 0xFDC4A7DCu);
    e += firstType ? '\x01' : '\x02';
    e += static_cast<char>(m == nullptr ? 0 : m->method);
    Put32(e, next);
    Put32(e, m == nullptr ? 0 : data);
    Put16(e, kDosDate);
    Put16(e, kDosTime);
    Put16(e, m == nullptr ? 0 : Crc16(m->data));
    Put32(e, m == nullptr ? 0 : static_cast<std::uint32_t>(m->data.size()));
    Put32(e, static_cast<std::uint32_t>(packed.size()));
    e += m != nullptr && m->method == 2 ? Bytes("\x02\x01", 2) : Bytes("\x01\x00", 2);
    e += static_cast<char>(m != nullptr && m->deleted ? 1 : 0);
    e += '\0';
    Put32(e, 0);
    Put16(e, 0);
    Bytes shortName = m == nullptr ? Bytes() : m->name.substr(0, 12);
    shortName.resize(13, '\0');
    e += shortName;
    if (!firstType) {
      Put16(e, static_cast<unsigned>(variable.size()));
      e += '\0';
      Put16(e, 0);
    }
    out += e + variable + packed;
  };
  for (const ZooMember& m : members) {
    const Bytes packed = m.method == 1 ? ZooLzwEncode(m.data) : m.method == 2 ? Lh5Encode(m.data) : m.data;
    entry(&m, packed);
  }
  entry(nullptr, Bytes());
  return out;
}

/// A small EXE stub: an MZ header stating its image's size (statedImage;
/// 0: the stub's true size), then filler holding stray 0x1A and "ZOO "
/// bytes that must not be taken for an archive.
inline Bytes ExeStub(std::size_t size, std::size_t statedImage = 0) {
  Bytes stub = RandomOf(size, 7);
  for (std::size_t k = 64; k + 8 < size; k += 97) stub[k] = '\x1a';
  if (size > 300) stub.replace(200, 4, "ZOO ");
  const std::size_t image = statedImage == 0 ? size : statedImage;
  stub[0] = 'M';
  stub[1] = 'Z';
  stub[2] = static_cast<char>((image % 512) & 0xFF);
  stub[3] = static_cast<char>((image % 512) >> 8);
  const std::size_t pages = (image + 511) / 512;
  stub[4] = static_cast<char>(pages & 0xFF);
  stub[5] = static_cast<char>(pages >> 8);
  return stub;
}

// --- reading -----------------------------------------------------------------

class StringSink final : public archive_formats::Sink {
 public:
  bool Write(const std::uint8_t* data, std::size_t count) override {
    bytes.append(reinterpret_cast<const char*>(data), count);
    return true;
  }
  Bytes bytes;
};

}  // namespace arczoo_test
