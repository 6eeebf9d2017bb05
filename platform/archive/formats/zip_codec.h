// SPDX-License-Identifier: MIT
#pragma once
// What the old ZIP methods' decoders share: the member's packed bytes read
// in 64 KiB blocks with an LSB-first bit reader over them, a window that
// holds the recent output and hands it to the sink in blocks, and a
// table-driven prefix-code decoder (deflate64's Huffman codes and
// implode's Shannon-Fano codes both read the code's first bit first).
//
// Bounds: the bit reader never reads past the member's packed size; bits
// asked for beyond it read as zeros and set Overrun(), which every decoder
// checks once per symbol, so a stream that ends early stops there. The
// window never takes more than the stated size (Room() says how much is
// left), so no input makes a decoder write past it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive/formats/archive_formats.h"

namespace archive_formats::zip {

/// The packed bytes of one member, read as bits, least significant first.
/// The bits above the count may hold the next byte early (a refill loads
/// eight bytes at once); Peek masks them off.
class BitInput {
 public:
  BitInput(int fd, std::uint64_t offset, std::uint64_t size);

  /// The next n (0..24) bits without taking them.
  std::uint32_t Peek(unsigned n) {
    if (count_ < n) Refill();
    return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  }
  /// Takes n bits (n no more than the last Peek asked for).
  void Drop(unsigned n) {
    bits_ >>= n;
    count_ -= n;
  }
  std::uint32_t Bits(unsigned n) {
    const std::uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  /// Skips to the next byte boundary.
  void Align() { Drop(count_ % 8); }
  /// Reads count whole bytes (after Align); past the end they are zeros
  /// and Overrun() turns true.
  void ReadBytes(std::uint8_t* to, std::size_t count);
  /// True once a bit past the end of the packed data has been taken.
  bool Overrun() const { return count_ < phantom_; }
  /// Packed bytes not yet taken (those in the bit buffer included).
  std::uint64_t Unread() const { return left_ + (end_ - at_) + count_ / 8 - std::min(count_, phantom_) / 8; }
  /// True when a read of the host file failed.
  bool ReadFailed() const { return readFailed_; }

 private:
  void Refill();
  bool NextBlock();

  int fd_;
  std::uint64_t offset_;  // next byte of the file to read into block_
  std::uint64_t left_;    // packed bytes not yet read into block_
  std::vector<std::uint8_t> block_;
  std::size_t at_ = 0, end_ = 0;  // the unread part of block_
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;    // bits in bits_
  unsigned phantom_ = 0;  // zero bits added past the end (the top of bits_)
  bool readFailed_ = false;
};

/// The recent output (at least 64 KiB: every method's dictionary fits),
/// passed to the sink in blocks; takes no more than the stated size.
class Window {
 public:
  Window(Sink& sink, std::uint64_t size);

  /// Bytes still to come before the stated size is reached.
  std::uint64_t Room() const { return size_ - total_; }
  std::uint64_t Total() const { return total_; }
  void Put(std::uint8_t byte) {
    buffer_[total_ & kMask] = byte;
    if ((++total_ & kMask) == 0) Flush();
  }
  /// Copies length bytes from distance back (cut at the stated size);
  /// bytes before the start read as zeros.
  void Copy(std::uint64_t distance, std::uint64_t length);
  /// Appends count bytes (cut at the stated size).
  void PutBytes(const std::uint8_t* from, std::size_t count);
  /// Passes what is left to the sink; false when it refuses.
  bool Finish() {
    Flush();
    return !sinkFailed_;
  }
  bool SinkFailed() const { return sinkFailed_; }

  static constexpr std::size_t kSize = std::size_t{1} << 17;

 private:
  static constexpr std::uint64_t kMask = kSize - 1;
  void Flush();

  Sink& sink_;
  std::uint64_t size_;
  std::uint64_t total_ = 0;
  std::uint64_t flushed_ = 0;
  bool sinkFailed_ = false;
  std::vector<std::uint8_t> buffer_;
};

/// A prefix code read first bit first from BitInput: a table over the
/// next maxLength bits.
class PrefixCode {
 public:
  /// Builds from each symbol's code (first bit in bit length-1) and length
  /// (0: unused). False when the codes overlap (no such code can be read).
  bool Build(const std::vector<std::uint16_t>& codes, const std::vector<std::uint8_t>& lengths);
  /// Builds the canonical code of lengths (deflate's rule). False when the
  /// lengths are over-subscribed, or incomplete with more than one code.
  bool BuildCanonical(const std::uint8_t* lengths, std::size_t count);
  /// The next symbol; -1 for bits that are no code.
  int Decode(BitInput& in) const {
    const std::uint32_t entry = table_[in.Peek(maxLength_)];
    if (entry == 0) return -1;
    in.Drop(entry & 0x1F);
    return static_cast<int>(entry >> 5);
  }

 private:
  unsigned maxLength_ = 1;
  std::vector<std::uint32_t> table_;  // symbol << 5 | length; 0 for no code
};

/// A decoder's result: false with reason set; the window's sink failure
/// gives "the output cannot be written" unless the sink said more.
bool Failed(std::string& reason, const char* why);

// The method families, each in its own file.
bool Unshrink(BitInput& in, Window& out, std::string& reason);
bool Unreduce(BitInput& in, Window& out, unsigned factor, std::string& reason);
bool Explode(BitInput& in, Window& out, std::uint16_t flags, std::string& reason);
bool Inflate64(BitInput& in, Window& out, std::string& reason);

}  // namespace archive_formats::zip
