// SPDX-License-Identifier: MIT
// ARJ archives: the listing, and extraction through arj_decode.
//
// Stream layout: a main header, then one local header per member, each
// followed by the member's compressed bytes, then an end header. Every
// header is
//   60h EAh, basic header size (2 bytes; 0 = the end header; at most 2600),
//   the basic header, the CRC-32 of the basic header (4 bytes), extended
//   headers (each: a 2-byte size, that many bytes, their CRC-32), ended by
//   a size of 0.
// The basic header opens with its fixed part, whose first byte is that
// part's own size (30 bytes or more; later versions add fields we skip):
//   [1] archiver version  [2] version needed  [3] host OS  [4] flags
//   [5] method  [6] file type  [7] reserved  [8] modification time
//   [12] compressed size  [16] original size  [20] CRC-32 of the original
//   [24] position of the file name in the path  [26] access mode
//   [28] host data (2 bytes)
// then the member's path and its comment, each ended by a zero byte. All
// numbers are little-endian. Flags: 01h garbled (encrypted), 04h the member
// (in the main header: the archive) goes on in the next volume, 08h the
// member began in the previous volume, 10h the path's separators were
// turned into '/'. File types: 0 binary, 1 text, 2 the main header, 3 a
// folder, 4 a volume label, 5 a chapter label (labels are not members).
// The time is a DOS date and time, except on Unix hosts, which store
// seconds since 1970 (we convert them to the local DOS date and time). The
// access mode holds DOS attributes where the host is DOS, OS/2 or Windows.
//
// A self-extractor is a program with the archive appended: when the file
// does not begin with a header but with an executable's signature ("MZ" or
// an ELF one), the main header is found by scanning forward for 60h EAh
// followed by a basic header whose CRC matches and whose type is 2.
//
// Checked: each header's size and CRC, the zero ends of path and comment
// inside the header, the member's data inside the file, at most MaxMembers
// members. A damaged header after the first ends the listing there (the
// members before it stay listed; Complete gives the reason); a damaged main
// header, or any sign of a multi-volume set, refuses the archive. Member
// data is checked against the stored size and CRC-32 on extraction.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/archive/formats/arj_decode.h"
#include "platform/archive/formats/readers.h"

namespace archive_formats {
namespace {

constexpr std::size_t MaxBasicHeader = 2600;
constexpr std::size_t MinFixedPart = 30;
constexpr std::size_t MaxMembers = 500000;
constexpr std::size_t ScanBlock = 64 * 1024;
constexpr std::size_t HeaderBlock = 64 * 1024;

constexpr std::uint8_t FlagGarbled = 0x01;
constexpr std::uint8_t FlagVolume = 0x04;
constexpr std::uint8_t FlagExtFile = 0x08;

constexpr std::uint8_t TypeMain = 2;
constexpr std::uint8_t TypeFolder = 3;
constexpr std::uint8_t TypeVolumeLabel = 4;
constexpr std::uint8_t TypeChapterLabel = 5;

constexpr std::uint8_t HostDos = 0, HostUnix = 2, HostOs2 = 5, HostNext = 8, HostWin95 = 10, HostWin32 = 11;

const char* const MultiVolume = "the archive is one volume of a multi-volume set";

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string At(std::uint64_t offset) { return " at offset " + std::to_string(offset); }

// Reads up to count bytes at offset; the number read (short only at the
// file's end), or -1 with the reason.
ssize_t ReadAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t count, std::string& reason) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::string("the archive cannot be read: ") + std::strerror(errno);
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The headers' bytes, read from the host file in blocks: a listing of many
// small members reads each block once instead of making a read per field.
class HeaderBytes {
 public:
  HeaderBytes(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize), buffer_(HeaderBlock) {}
  int Fd() const { return fd_; }
  /// Copies up to count bytes (at most HeaderBlock) at offset into data: the
  /// number copied (short only at the file's end), or -1 with the reason.
  ssize_t Read(std::uint64_t offset, std::uint8_t* data, std::size_t count, std::string& reason) {
    if (offset >= fileSize_) return 0;
    if (offset < start_ || offset + count > start_ + length_) {
      const ssize_t got = ReadAt(fd_, offset, buffer_.data(), buffer_.size(), reason);
      if (got < 0) return -1;
      start_ = offset;
      length_ = static_cast<std::size_t>(got);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, start_ + length_ - offset));
    std::memcpy(data, buffer_.data() + (offset - start_), n);
    return static_cast<ssize_t>(n);
  }

 private:
  int fd_;
  std::uint64_t fileSize_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

// One header as read: the basic header's bytes and where the next thing
// (member data or the next header) begins.
struct Header {
  std::array<std::uint8_t, MaxBasicHeader> basic{};
  std::size_t size = 0;  // 0: the end header
  std::uint64_t next = 0;
  std::string name, comment;
};

// A basic header of size bytes whose CRC-32 follows it: whether the CRC
// matches, and the fixed part, path and comment are inside it.
bool BasicHeaderValid(const std::uint8_t* basic, std::size_t size) {
  if (size < MinFixedPart || size > MaxBasicHeader) return false;
  if (arj::Crc32(0, basic, size) != Le32(basic + size)) return false;
  const std::size_t fixed = basic[0];
  if (fixed < MinFixedPart || fixed >= size) return false;
  const void* nameEnd = std::memchr(basic + fixed, 0, size - fixed);
  if (nameEnd == nullptr) return false;
  const auto commentAt = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nameEnd) - basic) + 1;
  return std::memchr(basic + commentAt, 0, size - commentAt) != nullptr;
}

enum class ReadResult { Ok, Damaged, Failed };

// Reads the header at offset: Ok (the end header too), Damaged with the
// reason, Failed when the host file cannot be read.
ReadResult ReadHeader(HeaderBytes& file, std::uint64_t fileSize, std::uint64_t offset, Header& h, std::string& reason) {
  std::uint8_t start[4];
  ssize_t got = file.Read(offset, start, 4, reason);
  if (got < 0) return ReadResult::Failed;
  if (got < 4) {
    reason = offset >= fileSize ? "the archive ends without its end header" : "the archive ends inside a header";
    return ReadResult::Damaged;
  }
  if (start[0] != 0x60 || start[1] != 0xEA) {
    reason = "no header" + At(offset);
    return ReadResult::Damaged;
  }
  h.size = Le16(start + 2);
  if (h.size == 0) {
    h.next = offset + 4;
    return ReadResult::Ok;
  }
  if (h.size > MaxBasicHeader) {
    reason = "a header of " + std::to_string(h.size) + " bytes" + At(offset);
    return ReadResult::Damaged;
  }
  std::array<std::uint8_t, MaxBasicHeader + 4> basic{};
  got = file.Read(offset + 4, basic.data(), h.size + 4, reason);
  if (got < 0) return ReadResult::Failed;
  if (static_cast<std::size_t>(got) < h.size + 4) {
    reason = "the archive ends inside a header";
    return ReadResult::Damaged;
  }
  if (!BasicHeaderValid(basic.data(), h.size)) {
    reason = "a damaged header" + At(offset);
    return ReadResult::Damaged;
  }
  std::memcpy(h.basic.data(), basic.data(), h.size);
  const char* text = reinterpret_cast<const char*>(h.basic.data());
  h.name.assign(text + h.basic[0]);
  h.comment.assign(text + h.basic[0] + h.name.size() + 1);
  // The extended headers: each is checked and passed over.
  std::uint64_t at = offset + 4 + h.size + 4;
  std::vector<std::uint8_t> extended;
  for (;;) {
    std::uint8_t sizeBytes[2];
    got = file.Read(at, sizeBytes, 2, reason);
    if (got < 0) return ReadResult::Failed;
    if (got < 2) {
      reason = "the archive ends inside a header";
      return ReadResult::Damaged;
    }
    at += 2;
    const std::size_t n = Le16(sizeBytes);
    if (n == 0) break;
    extended.resize(n + 4);
    got = ReadAt(file.Fd(), at, extended.data(), n + 4, reason);
    if (got < 0) return ReadResult::Failed;
    if (static_cast<std::size_t>(got) < n + 4 || arj::Crc32(0, extended.data(), n) != Le32(extended.data() + n)) {
      reason = "a damaged extended header" + At(at - 2);
      return ReadResult::Damaged;
    }
    at += n + 4;
  }
  h.next = at;
  return ReadResult::Ok;
}

// Finds the main header behind a self-extractor's program: the first
// 60h EAh whose basic header checks out as a main header. Its offset, or
// fileSize when there is none.
std::uint64_t ScanForMainHeader(int fd, std::uint64_t fileSize, std::string& reason) {
  std::vector<std::uint8_t> buffer(ScanBlock + 4 + MaxBasicHeader + 4);
  for (std::uint64_t base = 0; base < fileSize; base += ScanBlock) {
    const ssize_t got = ReadAt(fd, base, buffer.data(), buffer.size(), reason);
    if (got < 0) return fileSize;
    const auto n = static_cast<std::size_t>(got);
    const std::size_t scanEnd = std::min(n, ScanBlock);
    for (std::size_t i = 0; i < scanEnd; ++i) {
      const void* hit = std::memchr(buffer.data() + i, 0x60, scanEnd - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer.data());
      if (i + 4 > n || buffer[i + 1] != 0xEA) continue;
      const std::size_t size = Le16(buffer.data() + i + 2);
      if (size < MinFixedPart || size > MaxBasicHeader || i + 4 + size + 4 > n) continue;
      const std::uint8_t* basic = buffer.data() + i + 4;
      if (basic[6] == TypeMain && BasicHeaderValid(basic, size)) return base + i;
    }
  }
  return fileSize;
}

// The DOS date and time of a stored time: as is from DOS hosts, converted
// from seconds since 1970 (in local time) from Unix ones; 0 outside the
// years DOS counts.
std::uint32_t DosTime(std::uint8_t host, std::uint32_t stored) {
  if (host != HostUnix && host != HostNext) return stored;
  const auto seconds = static_cast<std::time_t>(stored);
  std::tm t{};
  if (::localtime_r(&seconds, &t) == nullptr || t.tm_year < 80 || t.tm_year > 207) return 0;
  const auto date = static_cast<std::uint32_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  const auto time = static_cast<std::uint32_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return date << 16 | time;
}

bool DosAttributesStored(std::uint8_t host) {
  return host == HostDos || host == HostOs2 || host == HostWin95 || host == HostWin32;
}

struct Entry {
  std::uint64_t dataOffset = 0, packedSize = 0;
  std::uint32_t crc = 0;
  std::uint8_t method = 0, flags = 0;
};

class ArjArchive final : public ListedArchive {
 public:
  explicit ArjArchive(int fd) : fd_(fd) {}
  ~ArjArchive() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ArjArchive(const ArjArchive&) = delete;
  ArjArchive& operator=(const ArjArchive&) = delete;

  Format format() const override { return Format::Arj; }
  bool Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) override;

  /// Lists the members after the main header; false with the reason when
  /// the archive is refused (a multi-volume set, a host read error).
  bool List(std::uint64_t fileSize, std::uint64_t offset, std::string& reason);
  /// Leaves the host file open when the archive goes away.
  void Disown() { fd_ = -1; }

 private:
  int fd_;
  std::vector<Entry> entries_;
};

bool ArjArchive::List(std::uint64_t fileSize, std::uint64_t offset, std::string& reason) {
  Header h;
  HeaderBytes file(fd_, fileSize);
  while (true) {
    if (members_.size() >= MaxMembers) {
      damage_ = "more than " + std::to_string(MaxMembers) + " members";
      return true;
    }
    const ReadResult r = ReadHeader(file, fileSize, offset, h, damage_);
    if (r == ReadResult::Failed) {
      reason = damage_;
      return false;
    }
    if (r == ReadResult::Damaged) return true;
    if (h.size == 0) return true;
    const std::uint8_t* b = h.basic.data();
    const std::uint8_t flags = b[4], type = b[6], host = b[3];
    if ((flags & (FlagVolume | FlagExtFile)) != 0) {
      reason = MultiVolume;
      return false;
    }
    const std::uint64_t packed = Le32(b + 12);
    if (packed > fileSize - h.next) {
      damage_ = "the data of " + h.name + " runs past the end of the archive";
      return true;
    }
    offset = h.next + packed;
    if (type == TypeVolumeLabel || type == TypeChapterLabel || type == TypeMain) continue;
    Member m;
    m.name = h.name;
    m.folder = type == TypeFolder;
    m.size = m.folder ? 0 : Le32(b + 16);
    m.dosTime = DosTime(host, Le32(b + 8));
    if (DosAttributesStored(host)) {
      m.hasAttributes = true;
      // A folder entry is a folder whatever its stored bits say.
      m.attributes = static_cast<std::uint8_t>((Le16(b + 26) & 0x37) | (m.folder ? 0x10 : 0));
    }
    m.method = "method " + std::to_string(b[5]);
    members_.push_back(std::move(m));
    entries_.push_back(Entry{h.next, packed, Le32(b + 20), b[5], flags});
  }
}

bool ArjArchive::Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) {
  if (!HasMember(k, reason)) return false;
  const Member& m = members_[k];
  const Entry& e = entries_[k];
  if (m.folder) return true;
  if ((e.flags & FlagGarbled) != 0) {
    reason = "the member is encrypted";
    return false;
  }
  if (m.size > limit) {
    reason = "the member states " + std::to_string(m.size) + " bytes, more than the limit of " + std::to_string(limit);
    return false;
  }
  const arj::PackedData packed{fd_, e.dataOffset, e.packedSize};
  std::uint32_t crc = 0;
  if (e.method == 0) {
    if (e.packedSize != m.size) {
      reason = "the stored member's sizes differ";
      return false;
    }
    if (!arj::CopyStored(packed, m.size, sink, crc, reason)) return false;
  } else if (!arj::DecodeMethod(e.method, packed, m.size, sink, crc, reason)) {
    return false;
  }
  if (crc != e.crc) {
    reason = "the member's CRC does not match";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Archive> OpenArj(int fd, std::uint64_t fileSize, std::string& reason) {
  reason.clear();
  std::uint8_t start[4] = {};
  const ssize_t got = ReadAt(fd, 0, start, sizeof start, reason);
  if (got < 0) return nullptr;
  std::uint64_t first = 0;
  if (got < 2 || start[0] != 0x60 || start[1] != 0xEA) {
    const bool program = (start[0] == 'M' && start[1] == 'Z') ||
                         (got == 4 && start[0] == 0x7F && start[1] == 'E' && start[2] == 'L' && start[3] == 'F');
    if (!program) return nullptr;
    first = ScanForMainHeader(fd, fileSize, reason);
    if (first >= fileSize) return nullptr;  // a program, no archive behind it (or a read error's reason)
  }
  Header main;
  HeaderBytes file(fd, fileSize);
  const ReadResult r = ReadHeader(file, fileSize, first, main, reason);
  if (r == ReadResult::Failed) return nullptr;
  if (r == ReadResult::Damaged || main.size == 0 || main.basic[6] != TypeMain) {
    reason = "the archive's main header is damaged" + (reason.empty() ? std::string() : ": " + reason);
    return nullptr;
  }
  if ((main.basic[4] & FlagVolume) != 0) {
    reason = MultiVolume;
    return nullptr;
  }
  auto archive = std::make_unique<ArjArchive>(fd);
  if (!archive->List(fileSize, main.next, reason)) {
    archive->Disown();  // fd stays the caller's
    return nullptr;
  }
  return archive;
}

}  // namespace archive_formats
