// SPDX-License-Identifier: MIT
// The ZIP methods the archive library does not read, decoded here: 1
// (shrink), 2-5 (reduce with factor 1-4), 6 (implode) and 9 (deflate64).
// The ZIP path hands a member to DecodeZipMember when the library refuses
// it; the caller has already parsed the headers and checks the CRC-32.
//
// This file holds the dispatcher and what the method families share
// (zip_codec.h): the bit input over the member's packed bytes, read with
// pread in 64 KiB blocks and never past the packed size; the 128 KiB
// output window, passed to the sink in blocks and never past the stated
// size; the prefix-code tables. Each family's essay is at the top of its
// own file (zip_shrink.cpp, zip_reduce.cpp, zip_implode.cpp,
// zip_deflate64.cpp). Memory per member is the window and the method's
// fixed tables, whatever the input says.
//
// Checked here for every method: the stated size is reached ("the data
// ends early" otherwise) and never passed; a stream that holds more than
// the stated size is an error ("the data runs on past the stated size"):
// deflate64 by its final block, the methods without an end mark by more
// than 16 packed bytes left unread.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/archive/formats/zip_codec.h"

namespace archive_formats {
namespace zip {

constexpr std::size_t kInputBlock = 64 * 1024;
// The packed bytes a stream without an end mark may leave after its last
// code (an encoder's padding) before it counts as running on.
constexpr std::uint64_t kRunOnSlack = 16;

BitInput::BitInput(int fd, std::uint64_t offset, std::uint64_t size)
    : fd_(fd), offset_(offset), left_(size), block_(kInputBlock) {}

bool BitInput::NextBlock() {
  if (left_ == 0 || readFailed_) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block_.size()));
  const ssize_t got = ::pread(fd_, block_.data(), want, static_cast<off_t>(offset_));
  if (got <= 0) {  // the file ends before the packed size: the data ends early
    if (got < 0) readFailed_ = true;
    left_ = 0;
    return false;
  }
  at_ = 0, end_ = static_cast<std::size_t>(got);
  offset_ += end_, left_ -= end_;
  return true;
}

void BitInput::Refill() {
  if (end_ - at_ >= 8) {  // eight bytes at once: as many whole ones as fit are taken
    std::uint64_t next;
    std::memcpy(&next, block_.data() + at_, 8);
    bits_ |= next << count_;
    at_ += (63 - count_) >> 3;
    count_ |= 56;
    return;
  }
  bits_ &= (std::uint64_t{1} << count_) - 1;
  while (count_ <= 56) {
    if (at_ == end_ && !NextBlock()) {
      count_ += 8;  // a zero byte past the end
      phantom_ += 8;
      continue;
    }
    bits_ |= static_cast<std::uint64_t>(block_[at_++]) << count_;
    count_ += 8;
  }
}

void BitInput::ReadBytes(std::uint8_t* to, std::size_t count) {
  // First the whole bytes already in the bit buffer, then the block.
  while (count > 0 && count_ >= 8) {
    *to++ = static_cast<std::uint8_t>(Bits(8));
    --count;
  }
  if (count == 0) return;
  // The buffer is empty now (its count; the bits above it are the block's
  // next byte again).
  bits_ = 0;
  while (count > 0) {
    if (at_ == end_ && !NextBlock()) {
      std::memset(to, 0, count);
      phantom_ += 8;  // taken past the end
      count_ = 0;
      return;
    }
    const std::size_t step = std::min(count, end_ - at_);
    std::memcpy(to, block_.data() + at_, step);
    to += step, at_ += step, count -= step;
  }
}

Window::Window(Sink& sink, std::uint64_t size) : sink_(sink), size_(size), buffer_(kSize) {}

void Window::Copy(std::uint64_t distance, std::uint64_t length) {
  length = std::min(length, Room());
  if (distance == 0) return;
  // Before the start: zeros there. (No method reaches back more than half
  // the buffer, 64 KiB, which keeps the two ends of a run apart below.)
  if (distance > total_ || distance > kSize / 2) {
    for (std::uint64_t k = 0; k < length; ++k) Put(distance > total_ ? 0 : buffer_[(total_ - distance) & kMask]);
    return;
  }
  // Runs where neither end wraps around the buffer: a plain copy when the
  // two do not overlap, else byte by byte forwards (a repeat of the last
  // distance bytes).
  while (length > 0) {
    const std::size_t to = static_cast<std::size_t>(total_ & kMask);
    const std::size_t from = static_cast<std::size_t>((total_ - distance) & kMask);
    const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(length, kSize - std::max(to, from)));
    std::uint8_t* out = buffer_.data() + to;
    const std::uint8_t* in = buffer_.data() + from;
    if (distance >= run) {
      std::memcpy(out, in, run);
    } else {
      for (std::size_t k = 0; k < run; ++k) out[k] = in[k];
    }
    total_ += run, length -= run;
    if ((total_ & kMask) == 0) Flush();
  }
}

void Window::PutBytes(const std::uint8_t* from, std::size_t count) {
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, Room()));
  while (count > 0) {
    const std::size_t to = static_cast<std::size_t>(total_ & kMask);
    const std::size_t run = std::min(count, kSize - to);
    std::memcpy(buffer_.data() + to, from, run);
    from += run, count -= run, total_ += run;
    if ((total_ & kMask) == 0) Flush();
  }
}

void Window::Flush() {
  while (flushed_ < total_ && !sinkFailed_) {
    const std::size_t from = static_cast<std::size_t>(flushed_ & kMask);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(total_ - flushed_, kSize - from));
    if (!sink_.Write(buffer_.data() + from, count)) sinkFailed_ = true;
    flushed_ += count;
  }
}

bool PrefixCode::Build(const std::vector<std::uint16_t>& codes, const std::vector<std::uint8_t>& lengths) {
  unsigned longest = 1;
  for (std::uint8_t length : lengths) longest = std::max<unsigned>(longest, length);
  if (longest > 16) return false;
  maxLength_ = longest;
  table_.assign(std::size_t{1} << longest, 0);
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned length = lengths[symbol];
    if (length == 0) continue;
    // The first bit read is the code's top bit: the table index holds the
    // code reversed, then every value of the bits after it.
    std::uint32_t reversed = 0;
    for (unsigned k = 0; k < length; ++k) reversed |= ((codes[symbol] >> k) & 1u) << (length - 1 - k);
    for (std::uint32_t index = reversed; index < table_.size(); index += 1u << length) {
      if (table_[index] != 0) return false;
      table_[index] = static_cast<std::uint32_t>(symbol) << 5 | length;
    }
  }
  return true;
}

bool PrefixCode::BuildCanonical(const std::uint8_t* lengths, std::size_t count) {
  unsigned perLength[17] = {};
  for (std::size_t k = 0; k < count; ++k) ++perLength[lengths[k]];
  perLength[0] = 0;
  int left = 1;  // codes left at each length (Kraft)
  unsigned used = 0;
  for (unsigned length = 1; length <= 16; ++length) {
    left = left * 2 - static_cast<int>(perLength[length]);
    if (left < 0) return false;
    used += perLength[length];
  }
  if (left > 0 && used > 1) return false;
  std::uint16_t next[17] = {};
  std::uint32_t code = 0;
  for (unsigned length = 1; length <= 16; ++length) {
    code = (code + perLength[length - 1]) << 1;
    next[length] = static_cast<std::uint16_t>(code);
  }
  std::vector<std::uint16_t> codes(count);
  std::vector<std::uint8_t> lens(lengths, lengths + count);
  for (std::size_t k = 0; k < count; ++k)
    if (lengths[k] != 0) codes[k] = next[lengths[k]]++;
  return Build(codes, lens);
}

bool Failed(std::string& reason, const char* why) {
  if (reason.empty()) reason = why;
  return false;
}

}  // namespace zip

bool ZipMethodDecoded(unsigned method) { return method >= 1 && method <= 6 ? true : method == 9; }

bool DecodeZipMember(int fd, std::uint64_t offset, std::uint64_t packedSize, unsigned method, std::uint16_t flags,
                     std::uint64_t size, Sink& sink, std::string& reason) {
  reason.clear();
  if (!ZipMethodDecoded(method)) {
    reason = "unsupported compression method " + std::to_string(method);
    return false;
  }
  if (flags & 0x0001) {
    reason = "the member is encrypted";
    return false;
  }
  zip::BitInput in(fd, offset, packedSize);
  zip::Window out(sink, size);
  bool ok = false;
  switch (method) {
    case 1: ok = zip::Unshrink(in, out, reason); break;
    case 6: ok = zip::Explode(in, out, flags, reason); break;
    case 9: ok = zip::Inflate64(in, out, reason); break;
    default: ok = zip::Unreduce(in, out, method - 1, reason); break;
  }
  if (!out.Finish()) return zip::Failed(reason, "the output cannot be written");  // or the sink's own
  if (in.ReadFailed()) {
    reason = "the archive cannot be read";
    return false;
  }
  if (!ok) return false;
  if (out.Room() != 0) return zip::Failed(reason, "the data ends early");
  // Shrink, reduce and implode mark no end: packed bytes well past the last
  // code say the stream goes on beyond the stated size.
  if (method != 9 && in.Unread() > zip::kRunOnSlack)
    return zip::Failed(reason, "the data runs on past the stated size");
  return true;
}

}  // namespace archive_formats
