// SPDX-License-Identifier: MIT
#pragma once
// The archives of the DOS era that the project decodes itself: ARJ, ARC and
// PAK, ZOO, and LZH (every method, through liblhasa), and the ZIP methods
// before deflate (shrink, reduce, implode) and deflate64, which the ZIP path
// hands to DecodeZipMember when the archive library cannot read a member.
//
// A reader lists an archive's members once, in archive order, and decodes
// one member on request into a Sink. Every decoder is bounded: it never
// writes more than the member's stated size, a stream that ends early or
// runs on is a failure with its reason, and no input makes it loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kinds/kinds.h"

namespace archive_formats {

enum class Format { Arj, Arc, Zoo, Lzh };

/// The name of a format as reports write it ("arj", "arc", "zoo", "lzh").
const char* FormatName(Format format);

/// One member as the archive lists it.
struct Member {
  std::string name;             ///< path as stored: '/' or '\\' between folders
  bool utf8 = false;            ///< name is UTF-8; otherwise code page 437 bytes
  bool folder = false;          ///< a folder entry (no data)
  std::uint64_t size = 0;       ///< the uncompressed size the header states
  std::uint32_t dosTime = 0;    ///< DOS date in the high half, time in the low half; 0 when unknown
  std::uint8_t attributes = 0;  ///< DOS attribute bits, where the format stores them
  bool hasAttributes = false;
  std::string method;  ///< the method as the format names it ("-lh5-", "method 1"), for reasons
};

/// Receives a member's bytes in order.
class Sink {
 public:
  virtual ~Sink() = default;
  /// False stops the decoding; Extract then fails with the reason "the output
  /// cannot be written" unless the sink set one of its own.
  virtual bool Write(const std::uint8_t* data, std::size_t count) = 0;
};

/// One open archive of the formats above.
class Archive {
 public:
  virtual ~Archive() = default;
  virtual Format format() const = 0;
  /// The members in archive order.
  virtual const std::vector<Member>& Members() const = 0;
  /// True when the listing reached the archive's end; false with the reason
  /// when it stopped at damage (the members before it are listed).
  virtual bool Complete(std::string& reason) const = 0;
  /// Decodes member k into sink: exactly its stated size, checked against
  /// the CRC the format stores ("the member's CRC does not match"). A stated
  /// size above limit is refused before anything is decoded. False with the
  /// reason ("unsupported method 7", "the data ends early", ...).
  virtual bool Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) = 0;
};

/// What the readers here share: the members listed once, in archive order,
/// and the damage that stopped the listing (empty: it reached the end).
class ListedArchive : public Archive {
 public:
  const std::vector<Member>& Members() const override { return members_; }
  bool Complete(std::string& reason) const override {
    reason = damage_;
    return damage_.empty();
  }

 protected:
  /// Clears reason; false with "no such member" when k is past the listing.
  bool HasMember(std::size_t k, std::string& reason) const {
    reason.clear();
    if (k < members_.size()) return true;
    reason = "no such member";
    return false;
  }

  std::vector<Member> members_;
  std::string damage_;
};

/// Opens a host file whose contents are one of the formats above (also
/// behind an EXE stub: a self-extractor), each reader bidding in turn.
/// nullptr with an empty reason: the file is none of them; nullptr with a
/// reason: it is one, but cannot be read at all (a damaged first header, a
/// multi-volume set).
std::unique_ptr<Archive> Open(const std::string& hostPath, std::string& reason);

/// Opens a host file as the kind the kinds table told (a row whose reader is
/// kinds::Reader::DosEra): that kind's reader alone, with Open's outcomes.
/// nullptr with an empty reason also for a kind no reader here reads.
std::unique_ptr<Archive> OpenAs(kinds::Kind kind, const std::string& hostPath, std::string& reason);

/// Whether a reader here reads kind (every DosEra row of the kinds table
/// has one).
bool ReadsKind(kinds::Kind kind);

/// Decodes one ZIP member stored with method 1 (shrink), 2-5 (reduce),
/// 6 (implode) or 9 (deflate64): packedSize compressed bytes at offset of
/// the host file open on fd, general-purpose flags as stored, size
/// uncompressed bytes into sink. The CRC is the caller's to check. False
/// with the reason (an unsupported method, data that ends early or runs on).
bool DecodeZipMember(int fd, std::uint64_t offset, std::uint64_t packedSize, unsigned method, std::uint16_t flags,
                     std::uint64_t size, Sink& sink, std::string& reason);

/// Whether DecodeZipMember reads a method.
bool ZipMethodDecoded(unsigned method);

}  // namespace archive_formats
