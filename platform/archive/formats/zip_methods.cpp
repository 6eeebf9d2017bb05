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
#include <unistd.h>

#include <algorithm>

#include "platform/archive/formats/zip_codec.h"

namespace archive_formats {
namespace zip {

constexpr std::size_t kInputBlock = 64 * 1024;

BitInput::BitInput(int fd, std::uint64_t offset, std::uint64_t size)
    : fd_(fd), offset_(offset), left_(size), block_(kInputBlock) {}

void BitInput::Refill() {
  while (count_ <= 56) {
    if (at_ == end_) {
      if (left_ == 0 || readFailed_) {
        count_ += 8;  // a zero byte past the end
        phantom_ += 8;
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block_.size()));
      const ssize_t got = ::pread(fd_, block_.data(), want, static_cast<off_t>(offset_));
      if (got <= 0) {
        readFailed_ = true;
        continue;
      }
      at_ = 0, end_ = static_cast<std::size_t>(got);
      offset_ += end_, left_ -= end_;
    }
    bits_ |= static_cast<std::uint64_t>(block_[at_++]) << count_;
    count_ += 8;
  }
}

Window::Window(Sink& sink, std::uint64_t size) : sink_(sink), size_(size), buffer_(kSize) {}

void Window::Copy(std::uint64_t distance, std::uint64_t length) {
  length = std::min(length, Room());
  if (distance == 0) return;
  for (std::uint64_t k = 0; k < length; ++k) {
    const std::uint8_t byte = distance > total_ ? 0 : buffer_[(total_ - distance) & kMask];
    Put(byte);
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
  return true;
}

}  // namespace archive_formats
