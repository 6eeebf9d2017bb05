// SPDX-License-Identifier: MIT
#pragma once
// A ZIP archive's central directory and its local headers, read for three
// purposes: inflating the plain members (stored or deflated, not encrypted)
// of an archive straight from the host file, several at once, with a
// whole-buffer inflater that is faster than libarchive's stream; checking
// the archive reader's listing (entries sharing one local header, which it
// lists once); and finding members the central directory does not list (a
// second end record hidden in a comment, a directory that ends early) by
// walking the chain of local headers. Anything unusual about the archive or
// a member (several disks, sizes or methods the local header tells
// otherwise, a checksum that does not match) is a refusal, and the caller
// reads the member through libarchive, which reports what is wrong with it.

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
  std::string name;         ///< as stored
  std::string unicodePath;  ///< the UTF-8 name of a Unicode Path field that matches name, else empty
};

/// Reads the central directory of the ZIP archive open on fd (fileSize
/// bytes); the members in the order of their local headers, which is the
/// order a reader of the archive meets them in. False when the archive has
/// no readable central directory of its own (several disks, damage).
bool ReadDirectory(int fd, std::uint64_t fileSize, std::vector<Member>& members);

/// The local headers met walking from the one at offset start: each
/// header, its data (the sizes its header gives, or the directory's entry of
/// the same offset when they follow the data), an optional data descriptor,
/// then the next header; the walk stops at anything else, or after limit
/// headers. The members as their local headers give them, in file order.
void WalkLocalHeaders(int fd, std::uint64_t fileSize, std::uint64_t start, const std::vector<Member>& directory,
                      std::size_t limit, std::vector<Member>& found);

/// Where member's data begins (after its local header's name and extra
/// field); false when no local header is at its offset.
bool DataOffset(int fd, const Member& member, std::uint64_t& at);

/// Where member's data begins when its local header agrees with the
/// directory (its method, no encryption, and the sizes and CRC where the
/// local header gives them) and the data lies wholly within the fileSize
/// bytes of the file; false otherwise.
bool CheckedDataOffset(int fd, std::uint64_t fileSize, const Member& member, std::uint64_t& at);

/// Whether member's data follows its local header as it is (stored, not
/// encrypted, its sizes in its local header): it can be read in place.
bool StoredPlainly(const Member& member);

/// The member's name as UTF-8 (formats/zip_names.h): flagged UTF-8 as
/// stored, else its Unicode Path field's, else code page 437.
std::string NameUtf8(const Member& member);

/// What another reader may have read member's name as, "/" for "\\": code
/// page 437, the bytes as stored (flagged UTF-8, valid or not), its Unicode
/// Path field, and NameUtf8.
std::vector<std::string> NameReadings(const Member& member);

/// Whether name, another reader's name for a header (nullptr: it gave none),
/// is member's: one of its readings, or none for a name flagged UTF-8 that
/// is no UTF-8 (which such a reader cannot convert).
bool ReadAlike(const Member& member, const char* name);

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
