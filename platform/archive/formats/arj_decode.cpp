// SPDX-License-Identifier: MIT
// ARJ's compressed streams, decoded.
//
// Both families read the member's compressed bytes as one bit stream, most
// significant bit of each byte first, and rebuild the member in an LZ77
// window: a literal puts one byte, a match copies `length` bytes from
// `distance` bytes back.
//
// Methods 1, 2 and 3 (they differ only in how hard the encoder searched)
// send the stream in blocks. A block opens with its number of codes (16
// bits; 0 stands for 65,536) and three static Huffman code tables, given as
// code lengths and turned into canonical codes (shorter codes first, equal
// lengths in symbol order):
//   - the lengths table (19 symbols, 5-bit count): each length is 3 bits, 7
//     meaning 7 plus a run of 1 bits ended by a 0; after the third length a
//     2-bit count of zero lengths follows;
//   - the character/length table (510 symbols, 9-bit count) coded with the
//     lengths table: symbols 0-2 are runs of zero lengths (1; 3 + 4 bits;
//     20 + 9 bits), symbol s > 2 is the length s - 2;
//   - the distance table (17 symbols, 5-bit count), coded like the first.
// A count of 0 means a table of one symbol that takes no bits; its value
// follows in the count's width. Symbols 0-255 of the character table are
// literals, symbol s >= 256 a match of length s - 253 (3 to 256) whose
// distance is then read as a distance symbol d: d = 0 is distance 1, else
// distance (1 << (d - 1)) + the next d - 1 bits + 1 (at most 65,536).
// Codes are at most 16 bits; a table whose lengths do not make a complete
// prefix code is refused.
//
// Method 4 has no tables: a length is a unary prefix of up to 7 ones (a 0
// ends it early) and then as many bits as ones; 0 is a literal whose 8 bits
// follow, n > 0 a match of length n + 2 whose distance is a unary prefix of
// up to 4 ones and then 9 + ones bits, offset so that the widths follow on
// from each other (distance at most 15,872).
//
// Limits and checks: the window keeps the last 64 KiB, enough for both
// families' largest distance; a match reaching before the member's first
// byte, or running past its stated size, is damage. The stream may be read
// a few bits past its last byte (the tables are read ahead); more than that
// is "the data ends early", and compressed bytes left over when the stated
// size is reached are "the data runs on". Output leaves through the sink in
// blocks of up to 256 KiB, each added to the CRC as it goes; a short
// member's buffers are no larger than it. Every step writes at least one
// byte, so the work is bounded by the stated size.

#include "platform/archive/formats/arj_decode.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace archive_formats::arj {
namespace {

constexpr std::size_t ReadBlock = 256 * 1024;
constexpr std::size_t ReadPadding = 16;  // zero bytes after the data, read as the stream's end
constexpr std::size_t History = 64 * 1024;
constexpr std::size_t OutputChunk = 256 * 1024;
constexpr std::size_t MaxMatch = 256;
// The encoders end a stream on a byte boundary; a few bytes of slack allow
// for the flush and for an encoder that pads.
constexpr std::uint64_t RunOnSlack = 8;

bool ReadFully(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t count, std::string& reason) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, data, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reason = got < 0 ? std::string("the archive cannot be read: ") + std::strerror(errno)
                       : std::string("the archive ends inside the member's data");
      return false;
    }
    data += got;
    count -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The compressed bytes as a bit stream: up to 64 bits held most significant
// first in `bits`, of which the top `count` are the next ones. Bits below
// them are the stream's following bits too (a refill loads whole words), so
// or-ing in a new word at `count` never changes them.
class BitReader {
 public:
  explicit BitReader(const PackedData& packed)
      : fd_(packed.fd),
        next_(packed.offset),
        end_(packed.offset + packed.size),
        size_(packed.size),
        capacity_(static_cast<std::size_t>(std::clamp<std::uint64_t>(packed.size, 8, ReadBlock))),
        buffer_(capacity_ + ReadPadding, 0) {}

  /// Makes at least 56 bits available (zeros past the stream's end).
  void Refill() {
    if (count_ >= 56) return;
    if (pos_ + 8 > avail_) Load();
    std::uint64_t word = 0;
    std::memcpy(&word, buffer_.data() + pos_, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    bits_ |= word >> count_;
    const unsigned take = (63 - count_) >> 3;
    pos_ += take;
    taken_ += take;
    count_ += take * 8;
    if (pos_ > avail_) pos_ = avail_;  // past the end: the padding's zeros
  }
  /// The next n bits (1 to 16) without taking them; Refill first.
  unsigned Peek(unsigned n) const { return static_cast<unsigned>(bits_ >> (64 - n)); }
  std::uint64_t Top() const { return bits_; }
  void Drop(unsigned n) {
    bits_ <<= n;
    count_ -= n;
  }
  /// Takes n bits (0 to 16); Refill first.
  unsigned Take(unsigned n) {
    if (n == 0) return 0;
    const unsigned value = Peek(n);
    Drop(n);
    return value;
  }
  /// Takes n bits (0 to 16), refilling as needed.
  unsigned Get(unsigned n) {
    Refill();
    return Take(n);
  }
  /// True once more bits were taken than the stream holds.
  bool Overrun() const { return Consumed() > size_ * 8; }
  /// True while more than RunOnSlack bytes of the stream are unread.
  bool Leftover() const { return size_ * 8 > Consumed() + RunOnSlack * 8; }
  const std::string& Fault() const { return fault_; }

 private:
  std::uint64_t Consumed() const { return taken_ * 8 - count_; }
  // Moves the unread bytes to the front and reads the next block behind
  // them; at the stream's end the padding's zeros follow the data.
  void Load() {
    const std::size_t keep = avail_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
    pos_ = 0;
    avail_ = keep;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - keep, end_ - next_));
    if (want > 0 && fault_.empty()) {
      if (ReadFully(fd_, next_, buffer_.data() + avail_, want, fault_)) {
        avail_ += want;
        next_ += want;
      } else {
        next_ = end_;  // the stream stops here; the fault is reported
      }
    }
    std::memset(buffer_.data() + avail_, 0, ReadPadding);
  }

  int fd_;
  std::uint64_t next_, end_, size_;
  std::size_t capacity_;  // the read block: the whole stream when it is short
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, avail_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  std::string fault_;
};

// The window: the last History bytes and the chunk being built after them.
// Matches copy inside the buffer without wrapping; a full chunk goes to the
// sink and the CRC, and its last History bytes move to the front.
class Window {
 public:
  // A member shorter than a chunk gets a buffer of its own size: it is
  // flushed once, at its end.
  Window(Sink& sink, std::uint64_t size)
      : sink_(sink),
        size_(size),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(size, History + OutputChunk)) + MaxMatch + 16, 0) {}

  std::uint64_t Produced() const { return base_ + pos_; }
  std::uint64_t Left() const { return size_ - Produced(); }
  void Literal(std::uint8_t byte) { buffer_[pos_++] = byte; }
  /// False when the match reaches before the member's start.
  bool Match(std::size_t distance, std::size_t length) {
    if (distance > Produced()) return false;
    std::uint8_t* to = buffer_.data() + pos_;
    const std::uint8_t* from = to - distance;
    if (distance >= 8) {
      // Eight bytes a step; each step reads only bytes already written.
      for (std::size_t k = 0; k < length; k += 8) std::memcpy(to + k, from + k, 8);
    } else {
      for (std::size_t k = 0; k < length; ++k) to[k] = from[k];
    }
    pos_ += length;
    return true;
  }
  /// Whether the chunk is full and should be flushed before the next step.
  bool Full() const { return pos_ >= History + OutputChunk; }
  bool Flush() {
    if (pos_ > flushed_) {
      crc_ = Crc32(crc_, buffer_.data() + flushed_, pos_ - flushed_);
      if (!sink_.Write(buffer_.data() + flushed_, pos_ - flushed_)) return false;
    }
    if (pos_ > History) {
      std::memmove(buffer_.data(), buffer_.data() + pos_ - History, History);
      base_ += pos_ - History;
      pos_ = History;
    }
    flushed_ = pos_;
    return true;
  }
  std::uint32_t Crc() const { return crc_; }

 private:
  Sink& sink_;
  std::uint64_t size_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, flushed_ = 0;
  std::uint64_t base_ = 0;
  std::uint32_t crc_ = 0;
};

constexpr unsigned MaxCodeLength = 16;

// A canonical Huffman code: a table of the first TableBits bits for codes
// up to that length, and per-length ranges for the longer ones.
template <unsigned Symbols, unsigned TableBits>
class Huffman {
 public:
  /// A one-symbol table: the symbol takes no bits.
  void SetSingle(unsigned symbol) {
    single_ = true;
    singleSymbol_ = static_cast<std::uint16_t>(symbol);
  }
  /// Builds the code from lengths (0 = unused); false unless they make a
  /// complete prefix code.
  bool Build(const std::uint8_t* lengths) {
    single_ = false;
    std::array<unsigned, MaxCodeLength + 1> counts{};
    for (unsigned s = 0; s < Symbols; ++s) ++counts[lengths[s]];
    counts[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= MaxCodeLength; ++len) {
      left = left * 2 - static_cast<int>(counts[len]);
      if (left < 0) return false;
    }
    if (left != 0) return false;
    std::array<unsigned, MaxCodeLength + 2> next{};
    unsigned code = 0, offset = 0;
    for (unsigned len = 1; len <= MaxCodeLength; ++len) {
      first_[len] = code;
      count_[len] = counts[len];
      offset_[len] = offset;
      next[len] = code;
      offset += counts[len];
      code = (code + counts[len]) << 1;
    }
    std::array<unsigned, MaxCodeLength + 1> slot = offset_;
    table_.fill(0);
    for (unsigned s = 0; s < Symbols; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      sorted_[slot[len]++] = static_cast<std::uint16_t>(s);
      const unsigned c = next[len]++;
      if (len > TableBits) continue;
      const unsigned from = c << (TableBits - len), span = 1u << (TableBits - len);
      const auto entry = static_cast<std::uint16_t>(s | (len << 10));
      std::fill_n(table_.begin() + from, span, entry);
    }
    return true;
  }
  /// Decodes one symbol; at least 16 bits must be available.
  unsigned Decode(BitReader& in) const {
    if (single_) return singleSymbol_;
    const unsigned entry = table_[in.Peek(TableBits)];
    if (entry != 0) {
      in.Drop(entry >> 10);
      return entry & 0x3FF;
    }
    const std::uint64_t top = in.Top();
    for (unsigned len = TableBits + 1; len <= MaxCodeLength; ++len) {
      const auto c = static_cast<unsigned>(top >> (64 - len));
      if (c - first_[len] < count_[len]) {
        in.Drop(len);
        return sorted_[offset_[len] + c - first_[len]];
      }
    }
    return 0;  // not reached: a complete code matches every bit string
  }

 private:
  bool single_ = true;
  std::uint16_t singleSymbol_ = 0;
  std::array<std::uint16_t, 1u << TableBits> table_{};
  std::array<unsigned, MaxCodeLength + 1> first_{}, count_{}, offset_{};
  std::array<std::uint16_t, Symbols> sorted_{};
};

constexpr unsigned CharSymbols = 510;  // 256 literals, lengths 3 to 256
constexpr unsigned LengthSymbols = 19;
constexpr unsigned DistanceSymbols = 17;
constexpr unsigned MatchBase = 253;  // symbol 256 is a match of length 3

struct Tables {
  Huffman<LengthSymbols, 8> lengths;
  Huffman<CharSymbols, 12> chars;
  Huffman<DistanceSymbols, 8> distances;
};

// The lengths and distance tables: 3-bit lengths, 7 extended by 1 bits.
template <unsigned Symbols>
bool ReadSmallTable(BitReader& in, Huffman<Symbols, 8>& table, unsigned countBits, int zerosAfter,
                    std::string& reason) {
  const unsigned n = in.Get(countBits);
  if (n == 0) {
    const unsigned symbol = in.Get(countBits);
    if (symbol >= Symbols) {
      reason = "a code table names symbol " + std::to_string(symbol);
      return false;
    }
    table.SetSingle(symbol);
    return true;
  }
  if (n > Symbols) {
    reason = "a code table of " + std::to_string(n) + " symbols";
    return false;
  }
  std::array<std::uint8_t, Symbols> lengths{};
  unsigned i = 0;
  while (i < n) {
    in.Refill();
    unsigned len = in.Peek(3);
    if (len == 7) {
      const unsigned ones = static_cast<unsigned>(std::countl_one(in.Top() << 3));
      len += ones;
      if (len > MaxCodeLength) {
        reason = "a code longer than 16 bits";
        return false;
      }
      in.Drop(3 + ones + 1);
    } else {
      in.Drop(3);
    }
    lengths[i++] = static_cast<std::uint8_t>(len);
    if (static_cast<int>(i) == zerosAfter) {
      i += in.Get(2);
      if (i > Symbols) {
        reason = "a code table runs past its symbols";
        return false;
      }
    }
  }
  if (!table.Build(lengths.data())) {
    reason = "a code table is not a prefix code";
    return false;
  }
  return true;
}

bool ReadCharTable(BitReader& in, Tables& t, std::string& reason) {
  const unsigned n = in.Get(9);
  if (n == 0) {
    const unsigned symbol = in.Get(9);
    if (symbol >= CharSymbols) {
      reason = "a code table names symbol " + std::to_string(symbol);
      return false;
    }
    t.chars.SetSingle(symbol);
    return true;
  }
  if (n > CharSymbols) {
    reason = "a code table of " + std::to_string(n) + " symbols";
    return false;
  }
  std::array<std::uint8_t, CharSymbols> lengths{};
  unsigned i = 0;
  while (i < n) {
    in.Refill();
    const unsigned c = t.lengths.Decode(in);
    if (c > 2) {
      lengths[i++] = static_cast<std::uint8_t>(c - 2);
      continue;
    }
    const unsigned run = c == 0 ? 1 : c == 1 ? in.Take(4) + 3 : in.Take(9) + 20;
    i += run;
    if (i > CharSymbols) {
      reason = "a code table runs past its symbols";
      return false;
    }
  }
  if (!t.chars.Build(lengths.data())) {
    reason = "a code table is not a prefix code";
    return false;
  }
  return true;
}

bool ReadBlockTables(BitReader& in, Tables& t, std::string& reason) {
  return ReadSmallTable(in, t.lengths, 5, 3, reason) && ReadCharTable(in, t, reason) &&
         ReadSmallTable(in, t.distances, 5, -1, reason);
}

const char* const EndsEarly = "the data ends early";
const char* const RunsOn = "the data runs on past the member's size";
const char* const BeforeStart = "a match reaches before the member's start";

// A match of both methods: never past the member's size, never before its
// first byte.
bool CopyMatch(Window& out, std::size_t distance, std::size_t length, std::string& reason) {
  if (length > out.Left()) {
    reason = RunsOn;
    return false;
  }
  if (out.Match(distance, length)) return true;
  reason = BeforeStart;
  return false;
}

// A full window is written out, unless the packed data already ran out.
bool FlushFullWindow(const BitReader& in, Window& out, std::string& reason) {
  if (in.Overrun()) {
    reason = EndsEarly;
    return false;
  }
  return out.Flush();
}

bool DecodeHuffman(BitReader& in, Window& out, std::string& reason) {
  auto tables = std::make_unique<Tables>();
  std::uint32_t blockLeft = 0;
  while (out.Left() > 0) {
    if (blockLeft == 0) {
      if (in.Overrun()) {
        reason = EndsEarly;
        return false;
      }
      blockLeft = in.Get(16);
      if (blockLeft == 0) blockLeft = 65536;
      if (!ReadBlockTables(in, *tables, reason)) return false;
    }
    --blockLeft;
    in.Refill();  // a character code, a distance code and its 15 bits: 47 bits
    const unsigned c = tables->chars.Decode(in);
    if (c < 256) {
      out.Literal(static_cast<std::uint8_t>(c));
    } else {
      const std::size_t length = c - MatchBase;
      unsigned d = tables->distances.Decode(in);
      if (d != 0) d = (1u << (d - 1)) + in.Take(d - 1);
      if (!CopyMatch(out, std::size_t{d} + 1, length, reason)) return false;
    }
    if (out.Full() && !FlushFullWindow(in, out, reason)) return false;
  }
  return true;
}

// Method 4's unary prefix: up to `most` ones, ended early by a 0.
unsigned TakeUnary(BitReader& in, unsigned most) {
  const unsigned ones = std::min(static_cast<unsigned>(std::countl_one(in.Top())), most);
  in.Drop(ones < most ? ones + 1 : most);
  return ones;
}

bool DecodeFast(BitReader& in, Window& out, std::string& reason) {
  while (out.Left() > 0) {
    in.Refill();  // the longest step takes 7 + 7 + 4 + 13 bits
    const unsigned lengthWidth = TakeUnary(in, 7);
    const unsigned n = ((1u << lengthWidth) - 1) + in.Take(lengthWidth);
    if (n == 0) {
      out.Literal(static_cast<std::uint8_t>(in.Take(8)));
    } else {
      const std::size_t length = n + 2;
      const unsigned distanceWidth = TakeUnary(in, 4);
      const unsigned d = ((1u << distanceWidth) - 1) * 512 + in.Take(9 + distanceWidth);
      if (!CopyMatch(out, std::size_t{d} + 1, length, reason)) return false;
    }
    if (out.Full() && !FlushFullWindow(in, out, reason)) return false;
  }
  return true;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t count) {
  return libdeflate_crc32(crc, data, count);
}

bool DecodeMethod(unsigned method, const PackedData& packed, std::uint64_t size, Sink& sink, std::uint32_t& crc,
                  std::string& reason) {
  if (method < 1 || method > 4) {
    reason = "unsupported method " + std::to_string(method);
    return false;
  }
  BitReader in(packed);
  Window out(sink, size);
  std::string fault;
  const bool decoded = method == 4 ? DecodeFast(in, out, fault) : DecodeHuffman(in, out, fault);
  if (!in.Fault().empty()) {
    reason = in.Fault();
    return false;
  }
  if (!decoded) {
    if (reason.empty()) reason = fault.empty() ? "the output cannot be written" : fault;
    return false;
  }
  if (in.Overrun()) {
    reason = EndsEarly;
    return false;
  }
  if (in.Leftover()) {
    reason = RunsOn;
    return false;
  }
  if (!out.Flush()) {
    if (reason.empty()) reason = "the output cannot be written";
    return false;
  }
  crc = out.Crc();
  return true;
}

bool CopyStored(const PackedData& packed, std::uint64_t size, Sink& sink, std::uint32_t& crc, std::string& reason) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, ReadBlock)));
  crc = 0;
  std::uint64_t done = 0;
  while (done < size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    if (!ReadFully(packed.fd, packed.offset + done, buffer.data(), n, reason)) return false;
    crc = Crc32(crc, buffer.data(), n);
    if (!sink.Write(buffer.data(), n)) {
      if (reason.empty()) reason = "the output cannot be written";
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace archive_formats::arj
