#pragma once
// A ZIP archive's central directory, read for one purpose: inflating the
// plain members (stored or deflated, not encrypted) of an archive straight
// from the host file, several at once, with a whole-buffer inflater that is
// faster than libarchive's stream. Anything unusual about the archive or a
// member (several disks, sizes or methods the local header tells otherwise,
// a checksum that does not match) is a refusal, and the caller reads the
// member through libarchive, which reports what is wrong with it.

#include <cstdint>
#include <string>
#include <vector>

struct libdeflate_decompressor;

namespace dos::zip {

struct Member {
  std::uint64_t headerOffset = 0;  ///< the local header, as a host file offset
  std::uint64_t packedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::string name;  ///< as stored
};

/// Reads the central directory of the ZIP archive open on fd (fileSize
/// bytes); the members in the order of their local headers, which is the
/// order a reader of the archive meets them in. False when the archive has
/// no readable central directory of its own (several disks, damage).
bool ReadDirectory(int fd, std::uint64_t fileSize, std::vector<Member>& members);

/// Whether member can be inflated here at all: stored or deflated, not
/// encrypted, of a size that fits memory.
bool Plain(const Member& member, std::uint64_t sizeLimit);

class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// The member's bytes into bytes (exactly member.size of them), read from
  /// fd; false when anything does not match (the local header, the packed
  /// data, the checksum).
  bool Inflate(int fd, const Member& member, std::vector<std::uint8_t>& bytes);

 private:
  libdeflate_decompressor* decompressor_;
  std::vector<std::uint8_t> packed_;
};

}  // namespace dos::zip
