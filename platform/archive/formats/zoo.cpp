// SPDX-License-Identifier: MIT
// ZOO archives: a text header, then a chain of directory entries, each
// pointing at its member's data and at the next entry.
//
// Layout (little-endian):
//   archive header: 20 bytes of text ("ZOO 2.10 Archive.\x1a", NUL
//   padded), the tag 0xFDC4A7DC at 20, the first entry's offset at 24 and
//   its negation at 28 (both are checked), the version at 32.
//   entry (51 bytes, 56 in type 2):
//     0  the tag          4  type (1 or 2)    5  method (0 stored, 1 LZW,
//     2 -lh5-: zoo_decode.cpp)   6  the next entry's offset   10 the data's
//     offset   14 DOS date   16 DOS time   18 CRC-16 (0xA001, reflected) of
//     the original bytes   20 original size   24 compressed size
//     28 version   30 deleted (1: skipped)   31 structure   32 comment
//     offset, 36 its length   38 the short name, 13 bytes NUL-terminated
//     type 2: 51 the length of the variable part, 53 time zone, 54 the
//     entry's CRC; the variable part at 56: the long name's length, the
//     folder's length, the long name, the folder (both NUL-terminated
//     within their lengths), then system data not read here.
//   The chain ends with an entry whose next offset is 0.
// A member's name is its folder, '/', and its long name (the short name
// where there is no long one).
//
// Checked: the header's tag and offset pair, each entry's tag, a next
// offset that moves forward and stays inside the file (no loops), data
// inside the file, names that are not empty; each member's CRC when
// extracted. A damaged entry ends the listing there (the members before it
// stay). A self-extractor's archive is found by scanning the first 256 KiB
// for the text header with its tag; its offsets count from the file's
// start or, where they do not fit, from the archive's.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/archive/formats/arc_zoo_stream.h"
#include "platform/archive/formats/readers.h"
#include "platform/archive/formats/zoo_decode.h"

namespace archive_formats {
namespace {

using arczoo::Le16;
using arczoo::Le32;

constexpr std::uint32_t kTag = 0xFDC4A7DCu;
constexpr std::size_t kArchiveHeader = 34;
constexpr std::size_t kEntry = 51;
constexpr std::size_t kLongEntry = 56;
constexpr std::uint64_t kStubScan = 256 * 1024;

struct Stored {
  unsigned method = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t packedSize = 0;
  std::uint16_t crc = 0;
};

/// A NUL-terminated name within its field.
std::string FieldName(const std::uint8_t* field, std::size_t length) {
  const auto* nul = std::find(field, field + length, std::uint8_t{0});
  return std::string(field, nul);
}

const char* ZooMethodName(unsigned method) {
  switch (method) {
    case 0: return "stored";
    case 1: return "LZW";
    case 2: return "-lh5-";
    default: return "";
  }
}

class ZooArchive final : public ListedArchive {
 public:
  /// Lists the entries from first; shift is added to every offset an entry
  /// states (the archive's place behind a stub that did not adjust them).
  ZooArchive(int fd, std::uint64_t fileSize, std::uint64_t first, std::uint64_t shift)
      : fd_(fd), fileSize_(fileSize), shift_(shift) {
    List(first);
  }
  ~ZooArchive() override {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Gives the file back: the archive will not close it.
  void Release() { fd_ = -1; }

  Format format() const override { return Format::Zoo; }

  bool Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) override {
    if (!HasMember(k, reason)) return false;
    const Member& member = members_[k];
    const Stored& stored = stored_[k];
    if (member.size > limit) {
      reason = "the member's stated size is above the limit";
      return false;
    }
    arczoo::ByteInput in(fd_, stored.dataOffset, stored.dataOffset + stored.packedSize);
    arczoo::Output out(sink, member.size);
    bool ok = false;
    switch (stored.method) {
      case 0: ok = Copy(in, out, reason); break;
      case 1: ok = arczoo::DecodeZooLzw(in, out, reason); break;
      case 2: ok = arczoo::DecodeZooLh5(in, out, reason); break;
      default: reason = "unsupported method " + std::to_string(stored.method); return false;
    }
    if (!ok) return false;
    if (out.crc() != stored.crc) {
      reason = "the member's CRC does not match";
      return false;
    }
    return true;
  }

 private:
  static bool Copy(arczoo::ByteInput& in, arczoo::Output& out, std::string& reason) {
    std::array<std::uint8_t, 16384> block{};
    for (;;) {
      const std::size_t got = in.Read(block.data(), block.size());
      if (got == 0 || !out.Append(block.data(), got)) break;
    }
    if (!out.Flush()) {
      reason = "the output cannot be written";
      return false;
    }
    if (out.overran() || !out.full()) {
      reason = arczoo::OutputFailure(out, in);
      return false;
    }
    return true;
  }

  void List(std::uint64_t offset) {
    for (;;) {
      const std::string where = " at offset " + std::to_string(offset);
      std::array<std::uint8_t, kLongEntry> e{};
      if (offset + kEntry > fileSize_ || !arczoo::ReadAt(fd_, offset, e.data(), kEntry)) {
        damage_ = "the archive ends inside an entry" + where;
        return;
      }
      if (Le32(e.data()) != kTag) {
        damage_ = "a damaged entry" + where;
        return;
      }
      if (Le32(e.data() + 6) == 0) return;
      const std::uint64_t next = Le32(e.data() + 6) + shift_;
      const unsigned type = e[4];
      if (type != 1 && type != 2) {
        damage_ = "a damaged entry" + where;
        return;
      }
      std::uint64_t end = offset + kEntry;
      std::string longName, folder;
      if (type == 2) {
        if (offset + kLongEntry > fileSize_ || !arczoo::ReadAt(fd_, offset, e.data(), kLongEntry)) {
          damage_ = "the archive ends inside an entry" + where;
          return;
        }
        const std::size_t variable = Le16(e.data() + 51);
        end = offset + kLongEntry + variable;
        std::vector<std::uint8_t> v(variable);
        if (end > fileSize_ || !arczoo::ReadAt(fd_, offset + kLongEntry, v.data(), variable)) {
          damage_ = "the archive ends inside an entry" + where;
          return;
        }
        if (variable >= 2) {
          const std::size_t nameLength = v[0], folderLength = v[1];
          if (2 + nameLength + folderLength > variable) {
            damage_ = "a damaged entry" + where;
            return;
          }
          longName = FieldName(v.data() + 2, nameLength);
          folder = FieldName(v.data() + 2 + nameLength, folderLength);
        }
      }
      if (next <= offset) {
        damage_ = "an entry's next offset goes back" + where;
        return;
      }
      if (next < end || next > fileSize_) {
        damage_ = "an entry's next offset leaves the archive" + where;
        return;
      }
      const std::uint64_t data = Le32(e.data() + 10) + shift_, packed = Le32(e.data() + 24);
      if (data > fileSize_ || packed > fileSize_ - data) {
        damage_ = "a member's data lies outside the archive" + where;
        return;
      }
      std::string name = longName.empty() ? FieldName(e.data() + 38, 13) : longName;
      if (name.empty()) {
        damage_ = "a member without a name" + where;
        return;
      }
      if (e[30] == 0) {
        Member member;
        member.name = folder;
        if (!folder.empty()) member.name += '/';
        member.name += name;
        member.size = Le32(e.data() + 20);
        member.dosTime = static_cast<std::uint32_t>(Le16(e.data() + 14)) << 16 | Le16(e.data() + 16);
        const unsigned method = e[5];
        member.method = "method " + std::to_string(method);
        if (const char* label = ZooMethodName(method); *label != '\0') member.method += std::string(" (") + label + ")";
        members_.push_back(std::move(member));
        stored_.push_back({method, data, packed, Le16(e.data() + 18)});
      }
      offset = next;
    }
  }

  int fd_;
  std::uint64_t fileSize_;
  std::uint64_t shift_;
  std::vector<Stored> stored_;
};

/// Whether a ZOO header is at offset; first is its first entry's offset
/// from the file's start, shift what its offsets need added.
bool HeaderAt(int fd, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t& first, std::uint64_t& shift) {
  std::array<std::uint8_t, kArchiveHeader> h{};
  if (offset + kArchiveHeader > fileSize || !arczoo::ReadAt(fd, offset, h.data(), h.size())) return false;
  if (std::memcmp(h.data(), "ZOO ", 4) != 0 || Le32(h.data() + 20) != kTag) return false;
  const std::uint32_t start = Le32(h.data() + 24), minus = Le32(h.data() + 28);
  if (static_cast<std::uint32_t>(start + minus) != 0) return false;
  // Offsets count from the file's start; behind a stub that did not adjust
  // them, from the archive's.
  for (const std::uint64_t candidate : {std::uint64_t{start}, offset + start}) {
    std::array<std::uint8_t, 4> tag{};
    if (candidate >= offset + kArchiveHeader && candidate + 4 <= fileSize &&
        arczoo::ReadAt(fd, candidate, tag.data(), 4) && Le32(tag.data()) == kTag) {
      first = candidate;
      shift = candidate - start;
      return true;
    }
    if (offset == 0) break;
  }
  first = start;
  shift = 0;
  return true;
}

}  // namespace

std::unique_ptr<Archive> OpenZoo(int fd, std::uint64_t fileSize, std::string& reason) {
  reason.clear();
  std::array<std::uint8_t, 4> magic{};
  if (fileSize < 4 || !arczoo::ReadAt(fd, 0, magic.data(), 4)) return nullptr;
  std::uint64_t base = fileSize, first = 0, shift = 0;
  if (HeaderAt(fd, fileSize, 0, first, shift)) {
    base = 0;
  } else if (magic[0] == 'M' && magic[1] == 'Z') {
    const std::uint64_t scanEnd = std::min(fileSize, kStubScan);
    std::vector<std::uint8_t> block(arczoo::ByteInput::kBlock + 3);
    for (std::uint64_t at = 2; at < scanEnd && base == fileSize; at += arczoo::ByteInput::kBlock) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), fileSize - at));
      if (!arczoo::ReadAt(fd, at, block.data(), want)) break;
      for (std::size_t k = 0; k + 4 <= want && k < arczoo::ByteInput::kBlock; ++k)
        if (std::memcmp(block.data() + k, "ZOO ", 4) == 0 && HeaderAt(fd, fileSize, at + k, first, shift)) {
          base = at + k;
          break;
        }
    }
  }
  if (base == fileSize) return nullptr;
  auto archive = std::make_unique<ZooArchive>(fd, fileSize, first, shift);
  std::string damage;
  if (archive->Members().empty() && !archive->Complete(damage)) {
    // Nothing listed: the archive cannot be read at all.
    reason = damage;
    archive->Release();
    return nullptr;
  }
  return archive;
}

}  // namespace archive_formats
