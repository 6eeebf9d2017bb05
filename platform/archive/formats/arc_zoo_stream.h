// SPDX-License-Identifier: MIT
#pragma once
// The byte plumbing the ARC and ZOO decoders share: a bounded reader over a
// stretch of the host file (pread in 64 KiB blocks, one inline call a byte),
// and the member's output (the stated size as a hard ceiling, the CRC-16 the
// two formats store, the Sink written in 64 KiB blocks).
//
// Both formats check the same CRC: CRC-16 with the reflected polynomial
// 0xA001, initial value 0, over the member's original bytes.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/file_io.h"

namespace archive_formats::arczoo {

/// The CRC-16 table of the reflected polynomial 0xA001.
constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned n = 0; n < 256; ++n) {
    unsigned c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    table[n] = static_cast<std::uint16_t>(c);
  }
  return table;
}
inline constexpr std::array<std::uint16_t, 256> kCrc16Table = MakeCrc16Table();

/// Continues the CRC-16 crc over count bytes.
inline std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t count) {
  unsigned c = crc;
  for (std::size_t k = 0; k < count; ++k) c = (c >> 8) ^ kCrc16Table[(c ^ data[k]) & 0xFFu];
  return static_cast<std::uint16_t>(c);
}

/// Reads bytes [begin, end) of the host file on fd in order.
class ByteInput {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  ByteInput(int fd, std::uint64_t begin, std::uint64_t end) : fd_(fd), next_(begin), end_(end), buffer_(kBlock) {}

  /// The next byte, or -1 at the end of the stretch (or on a read error:
  /// failed() tells them apart).
  int Get() {
    if (at_ == count_ && !Refill()) return -1;
    return buffer_[at_++];
  }
  /// Up to count bytes into out; the number read.
  std::size_t Read(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      if (at_ == count_ && !Refill()) break;
      const std::size_t take = std::min(count - done, count_ - at_);
      std::memcpy(out + done, buffer_.data() + at_, take);
      at_ += take;
      done += take;
    }
    return done;
  }
  /// Whether a read of the host file failed (the stretch is not at its end).
  bool failed() const { return failed_; }
  /// The bytes of the stretch not yet read.
  std::uint64_t Remaining() const { return (end_ - next_) + (count_ - at_); }
  /// Whether every byte of the stretch was read.
  bool AtEnd() {
    if (at_ < count_) return false;
    return !Refill();
  }

 private:
  bool Refill() {
    if (next_ >= end_ || failed_) return false;
    const std::uint64_t want = std::min<std::uint64_t>(kBlock, end_ - next_);
    ssize_t got;
    do {
      got = ::pread(fd_, buffer_.data(), static_cast<std::size_t>(want), static_cast<off_t>(next_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      failed_ = true;
      return false;
    }
    next_ += static_cast<std::uint64_t>(got);
    at_ = 0;
    count_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t count_ = 0;
  bool failed_ = false;
};

/// The member's output: at most size bytes, CRC-16 on the way, the Sink
/// written in blocks.
class Output {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  Output(Sink& sink, std::uint64_t size) : sink_(sink), size_(size), buffer_(kBlock) {}

  /// Appends one byte; false when the member would exceed its stated size or
  /// the sink refused a block (overran() and sinkFailed() tell which).
  bool Put(std::uint8_t byte) {
    if (written_ == size_) return RunOn(1);
    buffer_[fill_++] = byte;
    ++written_;
    if (fill_ == kBlock) return Flush();
    return true;
  }
  /// Appends count bytes (the same ceiling as Put).
  bool Append(const std::uint8_t* data, std::size_t count) {
    for (std::size_t k = 0; k < count;) {
      if (written_ == size_) return RunOn(count - k);
      const std::uint64_t room = std::min<std::uint64_t>(kBlock - fill_, size_ - written_);
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count - k, room));
      std::memcpy(buffer_.data() + fill_, data + k, take);
      fill_ += take;
      written_ += take;
      k += take;
      if (fill_ == kBlock && !Flush()) return false;
    }
    return true;
  }
  /// Writes what is buffered to the sink.
  bool Flush() {
    if (fill_ == 0) return true;
    crc_ = Crc16(crc_, buffer_.data(), fill_);
    const bool ok = sink_.Write(buffer_.data(), fill_);
    fill_ = 0;
    if (!ok) sinkFailed_ = true;
    return ok;
  }
  /// Lets output past the stated size be dropped instead of failing when at
  /// most tailBytes of in are left unread as it begins: ARC's encoders can
  /// end a member's data with a few bytes that decode to more than its size
  /// (readers of the format stop at the size and check the CRC). More data left
  /// than that is a stream that runs on.
  void AllowRunOnAtEnd(const ByteInput& in, std::uint64_t tailBytes) {
    tailOf_ = &in;
    tailBytes_ = tailBytes;
  }
  bool full() const { return written_ == size_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t size() const { return size_; }
  bool overran() const { return overran_; }
  bool sinkFailed() const { return sinkFailed_; }
  /// The CRC-16 of what was flushed.
  std::uint16_t crc() const { return crc_; }

 private:
  bool RunOn(std::uint64_t) {
    if (!dropping_ && tailOf_ != nullptr && tailOf_->Remaining() <= tailBytes_) dropping_ = true;
    if (dropping_) return true;
    overran_ = true;
    return false;
  }

  Sink& sink_;
  std::uint64_t size_;
  const ByteInput* tailOf_ = nullptr;
  std::uint64_t tailBytes_ = 0;
  bool dropping_ = false;
  std::vector<std::uint8_t> buffer_;
  std::size_t fill_ = 0;
  std::uint64_t written_ = 0;
  std::uint16_t crc_ = 0;
  bool overran_ = false;
  bool sinkFailed_ = false;
};

/// The reason for a decoder's false, in the words every reader uses.
inline std::string OutputFailure(const Output& out, const ByteInput& in) {
  if (out.sinkFailed()) return "the output cannot be written";
  if (out.overran()) return "the data runs on past the member's stated size";
  if (in.failed()) return std::string("the archive cannot be read");
  return "the data ends early";
}

/// Little-endian fields of a header in memory.
inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

/// Reads count bytes at offset of the host file; false when fewer are there.
inline bool ReadAt(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  return ReadAllAt(fd, offset, out, count);
}

}  // namespace archive_formats::arczoo
