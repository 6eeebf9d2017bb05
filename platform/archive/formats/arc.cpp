// SPDX-License-Identifier: MIT
// ARC and PAK archives: a chain of member headers, each followed by its
// compressed bytes.
//
// Layout (little-endian):
//   0   0x1A, the header mark
//   1   the method: 0 ends the archive (two bytes in all); 1-11 a file
//       (arc_decode.cpp names each); 20-29 an information record (a
//       comment: skipped); 30 a folder, whose members follow as headers of
//       their own; 31 the end of the current folder
//   2   the name: 13 bytes, NUL-terminated (8.3, code page 437)
//   15  the compressed size (for a folder: the bytes of its members)
//   19  DOS date, 21 DOS time
//   23  CRC-16 (0xA001, reflected) of the original bytes
//   25  the original size; method 1 (the first archivers') ends before it:
//       its header is 25 bytes and its data stored, so both sizes are one
// What follows the end mark (PAK's comments) is not read.
//
// Checked: every header's mark, method, name and sizes, each member's data
// inside the file and inside its folder; each member's CRC when extracted.
// A header that fails ends the listing there (Complete gives the reason and
// the members before it stay). A self-extractor (an EXE, then the archive)
// is found where the EXE's header says its image ends, or by scanning the
// first 256 KiB for a mark whose chain of headers holds (its first 64, or up
// to the end mark): an EXE must hold a whole ARC archive to be taken.
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/archive/formats/arc_decode.h"
#include "platform/archive/formats/arc_zoo_stream.h"
#include "platform/archive/formats/readers.h"

namespace archive_formats {
namespace {

using arczoo::Le16;
using arczoo::Le32;

constexpr std::uint8_t kMark = 0x1A;
constexpr unsigned kEndOfArchive = 0;
constexpr unsigned kFolder = 30;
constexpr unsigned kEndOfFolder = 31;
constexpr std::size_t kHeaderSize = 29;
constexpr std::size_t kOldHeaderSize = 25;
constexpr std::uint64_t kStubScan = 256 * 1024;
constexpr std::size_t kProbeHeaders = 64;
constexpr std::size_t kMaxFolderDepth = 32;
// Output past a member's stated size is dropped, not refused, when no more
// than this many of its compressed bytes are left: ARC's encoders can end
// the data with a byte too many, or with bits that decode to more.
constexpr std::uint64_t kRunOnTail = 8;

/// One header as read.
struct Header {
  unsigned method = 0;
  std::string name;
  std::uint64_t packedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t dosTime = 0;
  std::uint16_t crc = 0;
  std::uint64_t dataOffset = 0;
};

/// A member's place in the file.
struct Stored {
  unsigned method = 0;
  std::uint64_t dataOffset = 0;
  std::uint64_t packedSize = 0;
  std::uint16_t crc = 0;
};

/// A header read: a member (or folder record), the end mark, one that
/// holds up but runs past the end of the file or folder, or one that does
/// not hold up.
enum class Parsed { Member, End, Cut, Damaged };

bool KnownMethod(unsigned method) { return method <= 11 || (method >= 20 && method <= kEndOfFolder); }

/// Whether the name bytes hold up: at least one, none below 0x20 or a
/// separator (the NUL ending them not counted).
bool PlausibleName(const std::uint8_t* name, const std::uint8_t* nul) {
  return nul != name && std::none_of(name, nul, [](std::uint8_t c) { return c < 0x20 || c == '/' || c == '\\'; });
}

/// Reads the header at offset, bounded by end (the file's, or the folder's).
Parsed ReadHeader(int fd, std::uint64_t offset, std::uint64_t end, Header& header) {
  std::array<std::uint8_t, kHeaderSize> h{};
  if (offset >= end) return Parsed::Cut;
  const auto available = static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderSize, end - offset));
  if (!arczoo::ReadAt(fd, offset, h.data(), available) || h[0] != kMark) return Parsed::Damaged;
  if (available < 2) return Parsed::Cut;
  header.method = h[1];
  if (header.method == kEndOfArchive) return Parsed::End;
  if (!KnownMethod(header.method)) return Parsed::Damaged;
  if (header.method == kEndOfFolder) {
    header.dataOffset = offset + 2;
    return Parsed::Member;
  }
  const std::size_t length = header.method == 1 ? kOldHeaderSize : kHeaderSize;
  const auto* name = h.data() + 2;
  const auto* nameEnd = h.data() + std::min<std::size_t>(available, 15);
  const auto* nul = std::find(name, nameEnd, std::uint8_t{0});
  if (nul == nameEnd) {
    // No NUL in what is there: a cut header if the name field is cut too.
    return nameEnd < name + 13 && PlausibleName(name, nameEnd) ? Parsed::Cut : Parsed::Damaged;
  }
  if (!PlausibleName(name, nul)) return Parsed::Damaged;
  if (available < length) return Parsed::Cut;
  header.name.assign(name, nul);
  header.packedSize = Le32(h.data() + 15);
  header.dosTime = static_cast<std::uint32_t>(Le16(h.data() + 19)) << 16 | Le16(h.data() + 21);
  header.crc = Le16(h.data() + 23);
  header.size = header.method == 1 ? header.packedSize : Le32(h.data() + 25);
  header.dataOffset = offset + length;
  if (header.packedSize > end - header.dataOffset) return Parsed::Cut;
  return Parsed::Member;
}

class ArcArchive final : public ListedArchive {
 public:
  /// Lists the archive at start; a probe (maxHeaders > 0) stops after that
  /// many headers as if the chain held on.
  ArcArchive(int fd, std::uint64_t fileSize, std::uint64_t start, std::size_t maxHeaders = 0) : fd_(fd) {
    List(fileSize, start, maxHeaders);
  }
  ~ArcArchive() override { ::close(fd_); }

  Format format() const override { return Format::Arc; }

  bool Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) override {
    if (!HasMember(k, reason)) return false;
    const Member& member = members_[k];
    const Stored& stored = stored_[k];
    if (member.folder) {
      reason = "the member is a folder";
      return false;
    }
    if (member.size > limit) {
      reason = "the member's stated size is above the limit";
      return false;
    }
    arczoo::ByteInput in(fd_, stored.dataOffset, stored.dataOffset + stored.packedSize);
    arczoo::Output out(sink, member.size);
    out.AllowRunOnAtEnd(in, kRunOnTail);
    if (!arczoo::DecodeArcMethod(stored.method, in, out, reason)) return false;
    if (out.crc() != stored.crc) {
      reason = "the member's CRC does not match";
      return false;
    }
    return true;
  }

  /// Whether the listing holds at least one file and reached the end mark:
  /// what a scan for a self-extractor's archive demands.
  bool Whole() const {
    return damage_.empty() && std::any_of(members_.begin(), members_.end(), [](const Member& m) { return !m.folder; });
  }

 private:
  struct Folder {
    std::string path;
    std::uint64_t end;
  };

  void List(std::uint64_t fileSize, std::uint64_t offset, std::size_t maxHeaders) {
    std::vector<Folder> folders;
    // Folders closed at their stated ends whose end marks may follow (the
    // marks counted outside the folders' sizes): those marks close nothing.
    std::size_t closedBySize = 0;
    for (std::size_t count = 0; maxHeaders == 0 || count < maxHeaders; ++count) {
      while (!folders.empty() && offset >= folders.back().end) {
        folders.pop_back();
        ++closedBySize;
      }
      const std::uint64_t end = folders.empty() ? fileSize : folders.back().end;
      if (offset == end && folders.empty()) {
        damage_ = "the archive ends without its end mark";
        return;
      }
      Header header;
      const Parsed parsed = ReadHeader(fd_, offset, end, header);
      if (parsed == Parsed::End) return;
      if (parsed == Parsed::Cut) {
        damage_ = (folders.empty() ? "the archive ends inside the member at offset "
                                   : "a folder ends inside the member at offset ") +
                  std::to_string(offset);
        return;
      }
      if (parsed == Parsed::Damaged) {
        damage_ = "a damaged member header at offset " + std::to_string(offset);
        return;
      }
      if (header.method == kEndOfFolder) {
        if (closedBySize > 0) {
          --closedBySize;
          offset = header.dataOffset;
          continue;
        }
        if (folders.empty()) {
          damage_ = "a folder's end without its folder at offset " + std::to_string(offset);
          return;
        }
        offset = std::max(header.dataOffset, folders.back().end);
        folders.pop_back();
        continue;
      }
      closedBySize = 0;
      const std::string prefix = folders.empty() ? std::string() : folders.back().path + "\\";
      if (header.method >= 20 && header.method < kFolder) {
        offset = header.dataOffset + header.packedSize;
        continue;
      }
      Member member;
      member.name = prefix + header.name;
      member.dosTime = header.dosTime;
      member.size = header.size;
      if (header.method == kFolder) {
        if (folders.size() == kMaxFolderDepth) {
          damage_ = "folders nested too deep at offset " + std::to_string(offset);
          return;
        }
        member.folder = true;
        member.size = 0;
        member.method = "folder";
        folders.push_back({member.name, header.dataOffset + header.packedSize});
        members_.push_back(std::move(member));
        stored_.push_back({header.method, header.dataOffset, 0, 0});
        offset = header.dataOffset;
        continue;
      }
      member.method = "method " + std::to_string(header.method);
      if (const char* name = arczoo::ArcMethodName(header.method); *name != '\0')
        member.method += std::string(" (") + name + ")";
      members_.push_back(std::move(member));
      stored_.push_back({header.method, header.dataOffset, header.packedSize, header.crc});
      offset = header.dataOffset + header.packedSize;
    }
  }

  int fd_;
  std::vector<Stored> stored_;
};

/// Whether the bytes 2-6 after offset name an LZH method ("-lh5-",
/// "-pm0-"): an LZH header whose length byte happens to be ARC's mark.
bool LzhHeaderAt(int fd, std::uint64_t offset) {
  std::array<std::uint8_t, 7> h{};
  if (!arczoo::ReadAt(fd, offset, h.data(), h.size())) return false;
  return h[2] == '-' && h[6] == '-' && (h[3] == 'l' || h[3] == 'p');
}

/// Whether a whole archive (as far as a probe's headers go) starts at offset.
bool ArchiveAt(int fd, std::uint64_t fileSize, std::uint64_t offset) {
  Header header;
  if (ReadHeader(fd, offset, fileSize, header) != Parsed::Member || LzhHeaderAt(fd, offset)) return false;
  const ArcArchive probe(::dup(fd), fileSize, offset, kProbeHeaders);
  return probe.Whole();
}

/// The offset of a whole archive behind an EXE stub, or fileSize: first
/// where the EXE's header says its image ends, then anywhere in the first
/// bytes of the file.
std::uint64_t FindBehindStub(int fd, std::uint64_t fileSize) {
  std::array<std::uint8_t, 6> exe{};
  if (arczoo::ReadAt(fd, 0, exe.data(), exe.size())) {
    const std::uint64_t pages = Le16(exe.data() + 4), last = Le16(exe.data() + 2);
    const std::uint64_t image = pages * 512 - (last != 0 && pages > 0 ? 512 - (last & 511) : 0);
    if (image > 0 && image < fileSize && ArchiveAt(fd, fileSize, image)) return image;
  }
  const std::uint64_t scanEnd = std::min(fileSize, kStubScan);
  std::vector<std::uint8_t> block(arczoo::ByteInput::kBlock);
  for (std::uint64_t base = 2; base < scanEnd; base += block.size()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), scanEnd - base));
    if (!arczoo::ReadAt(fd, base, block.data(), want)) break;
    for (std::size_t at = 0; at < want; ++at) {
      if (block[at] != kMark) continue;
      // A stray 0x1A before a byte no member header has: no read.
      if (at + 1 < want && (!KnownMethod(block[at + 1]) || block[at + 1] == kEndOfArchive)) continue;
      if (ArchiveAt(fd, fileSize, base + at)) return base + at;
    }
  }
  return fileSize;
}

}  // namespace

std::unique_ptr<Archive> OpenArc(int fd, std::uint64_t fileSize, std::string& reason) {
  reason.clear();
  std::array<std::uint8_t, 2> magic{};
  if (fileSize < 2 || !arczoo::ReadAt(fd, 0, magic.data(), 2)) return nullptr;
  std::uint64_t start = 0;
  if (magic[0] == kMark) {
    if (LzhHeaderAt(fd, 0)) return nullptr;
    Header header;
    const Parsed first = ReadHeader(fd, 0, fileSize, header);
    if (first == Parsed::Damaged) return nullptr;
    // A first header cut by the file's end: ARC's, but nothing to list.
    if (first == Parsed::Cut) {
      reason = "the archive ends inside its first member";
      return nullptr;
    }
  } else if (magic[0] == 'M' && magic[1] == 'Z') {
    start = FindBehindStub(fd, fileSize);
    if (start == fileSize) return nullptr;
  } else {
    return nullptr;
  }
  return std::make_unique<ArcArchive>(fd, fileSize, start);
}

}  // namespace archive_formats
