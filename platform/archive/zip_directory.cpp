// SPDX-License-Identifier: MIT
#include "platform/archive/zip_directory.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/archive/formats/file_io.h"
#include "platform/archive/formats/zip_names.h"
#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace dos::zip {
namespace {

// The values are little-endian readings of the four signature bytes: 50 4b 05 06 in the file comes
// out of Get32 as 0x06054b50.
constexpr std::uint32_t EndSignature = 0x06054b50, End64Signature = 0x06064b50, Locator64Signature = 0x07064b50,
                        CentralSignature = 0x02014b50, LocalSignature = 0x04034b50;
// Only the fixed part of each record. Names, extra fields and comments follow it, with lengths
// given inside it, so a record's full length is known only after this part is read.
constexpr std::size_t EndSize = 22, Locator64Size = 20, End64Size = 56, CentralSize = 46, LocalSize = 30;
constexpr std::size_t LongestComment = 0xFFFF;
// 64 MiB. ReadEnd refuses a larger stated size before ReadDirectory allocates a table for it.
constexpr std::uint64_t LargestDirectory = std::uint64_t{64} << 20;
constexpr std::uint16_t Encrypted = 1, StrongEncryption = 1u << 6, SizesFollowData = 1u << 3;
constexpr std::uint16_t Stored = 0, Deflated = 8;
constexpr std::uint16_t UnicodePathField = 0x7075;
constexpr std::uint32_t DescriptorSignature = 0x08074b50;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 50 4b
// gives 0x4b50. The caller makes sure the bytes are there.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) { return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16; }
std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | static_cast<std::uint64_t>(Get32(p + 4)) << 32; }

bool ReadAll(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
  return archive_formats::ReadAllAt(fd, offset, buffer, count);
}

// The two offsets differ by the length of whatever precedes the archive in the host file.
// ReadEntries adds that difference to each member's header offset.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t statedOffset = 0;  // as the archive states it
  std::uint64_t offset = 0;        // where it is in the host file
};

// The end record: the last signature in the file's tail whose comment ends
// at the file's end, as archivers look for it.
bool FindEnd(int fd, std::uint64_t fileSize, std::uint64_t& at, std::vector<std::uint8_t>& tail) {
  // Besides ruling out files with no room for the record, this keeps the unsigned start index of
  // the loop below from wrapping.
  if (fileSize < EndSize) return false;
  const std::uint64_t length = std::min<std::uint64_t>(fileSize, EndSize + LongestComment);
  tail.resize(static_cast<std::size_t>(length));
  if (!ReadAll(fd, fileSize - length, tail.data(), tail.size())) return false;
  // Runs from the last place a record fits down to 0; in a 22-byte tail only k = 0 is tried. The
  // comment length must account for the rest: in a 100-byte tail with a 10-byte comment, the
  // record is accepted at k = 68, as 68 + 22 + 10 = 100.
  for (std::size_t k = tail.size() - EndSize + 1; k-- > 0;) {
    if (Get32(&tail[k]) == EndSignature && k + EndSize + Get16(&tail[k + 20]) == tail.size()) {
      at = fileSize - length + k;
      return true;
    }
  }
  return false;
}

bool ReadEnd(int fd, std::uint64_t fileSize, Directory& dir) {
  std::uint64_t at = 0;
  std::vector<std::uint8_t> tail;
  if (!FindEnd(fd, fileSize, at, tail)) return false;
  const std::uint8_t* end = &tail[static_cast<std::size_t>(at - (fileSize - tail.size()))];
  if (Get16(end + 4) != 0 || Get16(end + 6) != 0 || Get16(end + 8) != Get16(end + 10)) return false;  // several disks
  dir.entries = Get16(end + 10);
  dir.size = Get32(end + 12);
  dir.statedOffset = Get32(end + 16);
  std::uint64_t recordAt = at;
  std::uint8_t locator[Locator64Size];
  // The locator, when present, lies directly before the end record. Without one the 16-bit and
  // 32-bit values already read stand.
  if (at >= Locator64Size && ReadAll(fd, at - Locator64Size, locator, sizeof locator) &&
      Get32(locator) == Locator64Signature) {
    std::uint8_t end64[End64Size];
    const std::uint64_t end64At = Get64(locator + 8);
    // Once a locator is found, a bad ZIP64 record fails the whole read. Falling back to the
    // smaller fields could take their "too large" markers for real values.
    if (Get32(locator + 16) > 1 || end64At >= at || !ReadAll(fd, end64At, end64, sizeof end64) ||
        Get32(end64) != End64Signature || Get32(end64 + 16) != 0 || Get32(end64 + 20) != 0)
      return false;
    dir.entries = Get64(end64 + 32);
    dir.size = Get64(end64 + 40);
    dir.statedOffset = Get64(end64 + 48);
    // In a ZIP64 archive the directory is followed by this record and not by the plain end record,
    // so the directory's end is measured from here.
    recordAt = end64At;
  }
  // Data before the archive (a self-extracting program) moves every offset
  // by its length: where the directory ends tells how much.
  if (dir.size > recordAt || dir.size > LargestDirectory) return false;
  // With the record at 1700, a size of 200 and a stated offset of 1000, the directory really
  // starts at 1500 and 500 bytes come first. An offset below the stated one is refused, so the
  // shift taken in ReadEntries cannot go negative.
  dir.offset = recordAt - dir.size;
  return dir.offset >= dir.statedOffset;
}

// The sizes and offset a ZIP64 extra field gives for those the header
// marks as too large for its own fields.
bool ApplyZip64(const std::uint8_t* extra, std::size_t length, Member& m, bool sizeFull, bool packedFull,
                bool offsetFull) {
  // Walks the extra blocks, each a 2-byte id and a 2-byte length before its data. Fewer than four
  // bytes left at the end are ignored, but a block running past the end is an error.
  for (std::size_t k = 0; k + 4 <= length;) {
    const std::uint16_t id = Get16(extra + k), size = Get16(extra + k + 2);
    if (k + 4 + size > length) return false;
    if (id == 0x0001) {
      std::size_t p = k + 4;
      const std::size_t end = p + size;
      auto take = [&](std::uint64_t& field) {
        if (p + 8 > end) return false;
        field = Get64(extra + p);
        p += 8;
        return true;
      };
      // The field holds only the values marked as too large, always in this order, so an unmarked
      // one must not consume bytes. If only the offset is marked, it is the first eight bytes.
      return (!sizeFull || take(m.size)) && (!packedFull || take(m.packedSize)) &&
             (!offsetFull || take(m.headerOffset));
    }
    k += 4 + size;
  }
  // With no ZIP64 block the header is good only if nothing was marked, since a marker is not a
  // usable size or offset.
  return !sizeFull && !packedFull && !offsetFull;
}

bool ReadEntries(const std::vector<std::uint8_t>& table, const Directory& dir, std::vector<Member>& members) {
  members.clear();
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < dir.entries; ++k) {
    // Checked before the fixed fields are touched; the lengths read from them are then checked
    // before the name and extra field are used. Either failure ends the read, leaving earlier
    // entries in members for ReadDirectory to clear.
    if (at + CentralSize > table.size() || Get32(&table[at]) != CentralSignature) return false;
    const std::uint8_t* h = &table[at];
    const std::size_t nameLength = Get16(h + 28), extraLength = Get16(h + 30), commentLength = Get16(h + 32);
    if (at + CentralSize + nameLength + extraLength + commentLength > table.size()) return false;
    Member m;
    m.flags = Get16(h + 8);
    m.method = Get16(h + 10);
    m.crc = Get32(h + 16);
    m.packedSize = Get32(h + 20);
    m.size = Get32(h + 24);
    m.headerOffset = Get32(h + 42);
    m.name.assign(reinterpret_cast<const char*>(h + CentralSize), nameLength);
    m.unicodePath = archive_formats::ZipUnicodeField(
        UnicodePathField, m.name, {reinterpret_cast<const char*>(h + CentralSize + nameLength), extraLength});
    if (!ApplyZip64(h + CentralSize + nameLength, extraLength, m, m.size == 0xFFFFFFFF, m.packedSize == 0xFFFFFFFF,
                    m.headerOffset == 0xFFFFFFFF))
      return false;
    // Done after ApplyZip64, which may replace the offset. With 500 bytes before the archive, a
    // stated 40 becomes 540 in the host file.
    m.headerOffset += dir.offset - dir.statedOffset;
    members.push_back(std::move(m));
    at += CentralSize + nameLength + extraLength + commentLength;
  }
  // Puts members in the order their headers lie in the file, whatever order the directory lists
  // them in. Being stable, it keeps directory order among entries that share an offset.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.headerOffset < b.headerOffset; });
  return true;
}

}  // namespace

// Locates the directory, loads it whole, then parses it. On false members is empty, never a
// partial list.
bool ReadDirectory(int fd, std::uint64_t fileSize, std::vector<Member>& members) {
  members.clear();
  Directory dir;
  if (!ReadEnd(fd, fileSize, dir)) return false;
  // Each entry takes CentralSize bytes at least: a count the table cannot
  // hold is damage, and is not believed.
  if (dir.entries > dir.size / CentralSize) return false;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(dir.size));
  if (!ReadAll(fd, dir.offset, table.data(), table.size())) return false;
  if (!ReadEntries(table, dir, members)) {
    members.clear();
    return false;
  }
  return true;
}

// A window of the host file for the walk of local headers: members of a
// DOS collection are small, so one read of 64 KiB holds many headers.
class Window {
 public:
  Window(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}
  /// The count bytes at offset (fewer only at the file's end), or nullptr.
  const std::uint8_t* At(std::uint64_t offset, std::size_t count, std::size_t& available) {
    if (offset >= fileSize_) return nullptr;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, fileSize_ - offset));
    // Refills only when the wanted range is not wholly inside the buffer. The new window starts at
    // offset itself, which suits a walk that moves forward.
    if (offset < base_ || offset + wanted > base_ + length_) {
      // The larger of the two lengths is needed because a local header with its name and extra
      // field can reach 30 + 65535 + 65535 bytes, more than Span.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(wanted, Span), fileSize_ - offset));
      bytes_.resize(n);
      if (!ReadAll(fd_, offset, bytes_.data(), n)) return nullptr;
      base_ = offset;
      length_ = n;
    }
    available = wanted;
    // The pointer is good only until the next call, which may refill or reallocate the buffer.
    return bytes_.data() + (offset - base_);
  }

 private:
  static constexpr std::size_t Span = 64 * 1024;
  int fd_;
  std::uint64_t fileSize_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t base_ = 0;
  std::size_t length_ = 0;
};

// Finds members by stepping from one local header to the next, beginning at start. It reports no
// error: the walk ends at the first thing it cannot follow or at limit, and found keeps what came
// before.
void WalkLocalHeaders(int fd, std::uint64_t fileSize, std::uint64_t start, const std::vector<Member>& directory,
                      std::size_t limit, std::vector<Member>& found) {
  found.clear();
  std::unordered_map<std::uint64_t, const Member*> listed;
  // The map points into directory, which must stay unchanged during the walk. For entries with the
  // same offset the first one is kept.
  for (const Member& m : directory) listed.emplace(m.headerOffset, &m);
  Window window(fd, fileSize);
  std::uint64_t at = start;
  while (found.size() < limit) {
    std::size_t got = 0;
    const std::uint8_t* local = window.At(at, LocalSize, got);
    if (!local || got < LocalSize || Get32(local) != LocalSignature) return;
    Member m;
    m.headerOffset = at;
    m.flags = Get16(local + 6);
    m.method = Get16(local + 8);
    m.crc = Get32(local + 14);
    m.packedSize = Get32(local + 18);
    m.size = Get32(local + 22);
    const std::size_t nameLength = Get16(local + 26), extraLength = Get16(local + 28);
    const std::size_t headerLength = LocalSize + nameLength + extraLength;
    // A second request now that the lengths are known. It may move the window, so the earlier
    // pointer is replaced.
    local = window.At(at, headerLength, got);
    if (!local || got < headerLength) return;
    m.name.assign(reinterpret_cast<const char*>(local + LocalSize), nameLength);
    m.unicodePath = archive_formats::ZipUnicodeField(
        UnicodePathField, m.name, {reinterpret_cast<const char*>(local + LocalSize + nameLength), extraLength});
    const bool zip64 = m.size == 0xFFFFFFFF || m.packedSize == 0xFFFFFFFF;
    // A local header has no offset field, hence the false for the last marker.
    if (zip64 && !ApplyZip64(local + LocalSize + nameLength, extraLength, m, m.size == 0xFFFFFFFF,
                             m.packedSize == 0xFFFFFFFF, false))
      return;
    if ((m.flags & SizesFollowData) != 0) {
      // The sizes follow the data: only the directory tells where it ends.
      auto it = listed.find(at);
      if (it == listed.end()) return;
      m.packedSize = it->second->packedSize;
      m.size = it->second->size;
      m.crc = it->second->crc;
    }
    const std::uint64_t dataAt = at + headerLength;
    // Comparing the size alone first keeps the sum on the right from wrapping for a huge ZIP64
    // value.
    if (m.packedSize > fileSize || dataAt + m.packedSize > fileSize) return;
    const std::uint64_t next = dataAt + m.packedSize;
    // Recorded before the next header is looked for, so the last member is kept even though no
    // local header follows it.
    found.push_back(std::move(m));
    // The next header, after a data descriptor when one is there (12 bytes,
    // 16 with its signature, 20 or 24 with 64-bit sizes).
    const std::uint8_t* after = window.At(next, 24 + LocalSize, got);
    if (!after) return;
    bool seen = false;
    // Tried from the shortest gap up. If data ends at 5000 and a signed descriptor with 32-bit
    // sizes follows, the next header is found at 5016.
    for (std::size_t skip : {std::size_t{0}, std::size_t{12}, std::size_t{16}, std::size_t{20}, std::size_t{24}}) {
      // Near the file's end the window may hold fewer than the 54 bytes asked for, so each
      // candidate must first have its four bytes.
      if (skip + 4 > got || Get32(after + skip) != LocalSignature) continue;
      if (skip != 0 && skip != 12 && Get32(after) != DescriptorSignature) continue;
      at = next + skip;
      seen = true;
      break;
    }
    if (!seen) return;
  }
}

// Uses the local header's own name and extra lengths, which may differ from the directory's. A
// header at 100 with an 8-byte name and no extra field gives 138. Whether the data fits in the
// file is not checked here.
bool DataOffset(int fd, const Member& member, std::uint64_t& at) {
  std::uint8_t local[LocalSize];
  if (!ReadAll(fd, member.headerOffset, local, sizeof local) || Get32(local) != LocalSignature) return false;
  at = member.headerOffset + LocalSize + Get16(local + 26) + Get16(local + 28);
  return true;
}

std::string NameUtf8(const Member& member) {
  return archive_formats::ZipNameUtf8Of(member.name, member.flags, member.unicodePath);
}

namespace {
std::string Slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}
}  // namespace

// The raw bytes, the bytes read as code page 437, the reading by the member's flags and Unicode
// path, and that path itself if there is one. Backslashes become slashes in each; a plain ASCII
// name simply repeats.
std::vector<std::string> NameReadings(const Member& member) {
  std::vector<std::string> readings{Slashes(member.name), Slashes(cp437::ToUtf8(member.name)),
                                    Slashes(NameUtf8(member))};
  if (!member.unicodePath.empty()) readings.push_back(Slashes(member.unicodePath));
  return readings;
}

bool ReadAlike(const Member& member, const char* name) {
  // With no name to compare, only a member that is flagged as UTF-8 but whose name bytes are not
  // valid UTF-8 counts as a match.
  if (name == nullptr) return (member.flags & archive_formats::ZipUtf8Flag) != 0 && !text::IsValidUtf8(member.name);
  const std::vector<std::string> readings = NameReadings(member);
  return std::find(readings.begin(), readings.end(), Slashes(name)) != readings.end();
}

// Judges by the member's fields alone, without reading the file. Packed data may exceed the limit
// somewhat, as Deflate can enlarge data that does not compress: a limit of 8000 allows 8000 + 1000
// + 1024 = 10024 packed bytes.
bool Plain(const Member& member, std::uint64_t sizeLimit) {
  if ((member.flags & (Encrypted | StrongEncryption)) != 0 || member.size > sizeLimit) return false;
  if (member.method == Stored) return member.packedSize == member.size;
  return member.method == Deflated && member.packedSize <= sizeLimit + sizeLimit / 8 + 1024;
}

bool CheckedDataOffset(int fd, std::uint64_t fileSize, const Member& member, std::uint64_t& at) {
  std::uint8_t local[LocalSize];
  if (!ReadAll(fd, member.headerOffset, local, sizeof local) || Get32(local) != LocalSignature) return false;
  const std::uint16_t flags = Get16(local + 6);
  // The local header's own flags are tested, as they need not equal those in the directory.
  if (Get16(local + 8) != member.method || (flags & (Encrypted | StrongEncryption)) != 0) return false;
  // Sizes in the local header, where it gives them, agree with the directory.
  const std::uint32_t packed32 = Get32(local + 18), size32 = Get32(local + 22);
  // A marker in either size means the real values are in a ZIP64 field, and with sizes after the
  // data these fields are not final. In both cases the comparison, CRC included, is skipped.
  if ((flags & SizesFollowData) == 0 && packed32 != 0xFFFFFFFF && size32 != 0xFFFFFFFF &&
      (packed32 != member.packedSize || size32 != member.size || Get32(local + 14) != member.crc))
    return false;
  at = member.headerOffset + LocalSize + Get16(local + 26) + Get16(local + 28);
  // The first test must come first: it keeps the subtraction from wrapping.
  return at <= fileSize && member.packedSize <= fileSize - at;
}

// Stricter than Plain for stored members: it also turns down those whose sizes follow the data,
// and it sets no size limit.
bool StoredPlainly(const Member& member) {
  return member.method == Stored && (member.flags & (Encrypted | StrongEncryption | SizesFollowData)) == 0 &&
         member.packedSize == member.size;
}

// One decompressor serves all calls on this object. Allocation can fail, which shows only when
// Inflate returns false.
Inflater::Inflater() : decompressor_(libdeflate_alloc_decompressor()) {}
Inflater::~Inflater() { libdeflate_free_decompressor(decompressor_); }

// Any method but Stored is treated as Deflate, and the buffers take the sizes the member states,
// so member should have passed Plain with a suitable limit.
bool Inflater::Inflate(int fd, const Member& member, std::vector<std::uint8_t>& bytes) {
  if (decompressor_ == nullptr) return false;
  std::uint64_t dataAt = 0;
  // With UINT64_MAX as the file size the headers are still compared, but the end test only rules
  // out a sum that would overflow.
  if (!CheckedDataOffset(fd, UINT64_MAX, member, dataAt)) return false;
  bytes.resize(static_cast<std::size_t>(member.size));
  if (member.method == Stored) {
    if (!ReadAll(fd, dataAt, bytes.data(), bytes.size())) return false;
  } else {
    packed_.resize(static_cast<std::size_t>(member.packedSize));
    if (!ReadAll(fd, dataAt, packed_.data(), packed_.size())) return false;
    std::size_t out = 0;
    // Because out is passed, libdeflate reports success for output shorter than the buffer too, so
    // the length must be compared as well.
    if (libdeflate_deflate_decompress(decompressor_, packed_.data(), packed_.size(), bytes.data(), bytes.size(),
                                      &out) != LIBDEFLATE_SUCCESS ||
        out != bytes.size())
      return false;
  }
  // Covers the stored and the inflated path alike. On a mismatch bytes still holds the data, so
  // the result must be checked before using it.
  return libdeflate_crc32(0, bytes.data(), bytes.size()) == member.crc;
}

}  // namespace dos::zip
