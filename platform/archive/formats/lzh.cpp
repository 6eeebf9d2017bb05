// SPDX-License-Identifier: MIT
// LZH archives, read through Debian's liblhasa.
//
// Layout. An LZH archive is a run of members, each a header and then its
// packed data, ended by a zero byte (or by the end of the file). Bytes 2-6
// of every header name the method ("-lh5-"), byte 20 the header level:
//   level 0/1  byte 0 the size of the fixed part, byte 1 its byte sum; then
//              packed size, size, DOS date and time, attribute, level, the
//              name (DOS archivers wrote "\" between folders) and the CRC-16
//              of the data; level 1 adds extended headers, counted in the
//              packed size.
//   level 2    a 16-bit total header size, a Unix time, then extended
//              headers (name, folder with 0xFF between parts, attribute,
//              the header's own CRC).
//   level 3    as level 2 with 32-bit sizes.
// A self-extractor is an EXE stub followed by the archive: when the file
// starts "MZ", the first header is looked for in its first 128 KiB (the
// method at offset 2 and a header that checks).
//
// Why the library reads the members. liblhasa reads every method the
// archivers of the era shipped (-lh0- and -lh1-, -lh4- to -lh7-, -lhd-,
// -lzs-, -lz4-, -lz5-, -pm0- to -pm2-) and every header level, checks the
// headers' own sums and CRCs, and keeps the CRC-16 of what it decodes: one
// reader for all of it, in process, with nothing decoded twice. It has no
// decoder for LHA 2's experimental -lh2- and -lh3-: those two members are
// decoded by the project (lzh_lh23.cpp) from the same packed bytes, with the
// same size limit and CRC check; the listing stays the library's. The listing runs the library's reader over an input
// stream made of pread calls on the file (skipping data is free); each
// member's data offset is where its header ends. Extraction runs the
// library's decoder for the method on that member's packed bytes alone,
// read in 64 KiB blocks: the decoder never sees another member's bytes,
// and it is told the stated size, so it cannot write more.
//
// Checked: the stated size against the caller's limit before decoding; the
// decoded length against the stated size ("the data ends early"); the CRC
// against the header's ("the member's CRC does not match"). Names are the
// stored bytes (code page 437): level 0 names as the header holds them,
// other levels from their name and folder extended headers, "\\" between
// folders. The dictionary is the method's (at most 64 KiB for -lh7-),
// whatever the input says.
#include <lhasa.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/archive/formats/lzh_lh23.h"
#include "platform/archive/formats/readers.h"

namespace archive_formats {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kStubScan = 128 * 1024;
constexpr std::size_t kLevel0Fixed = 22;  // size, sum, method ... name length

// Where a member's bytes are, beside what Member lists.
struct Place {
  std::uint64_t data = 0;    // offset of the packed data
  std::uint64_t packed = 0;  // its length
  std::uint16_t crc = 0;
};

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads up to count bytes at offset; the number read (short at the end).
std::size_t ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool IsMethodName(const std::uint8_t* m) {
  if (m[0] != '-' || m[4] != '-') return false;
  if (m[1] == 'l' && (m[2] == 'h' || m[2] == 'z')) return true;
  return m[1] == 'p' && m[2] == 'm';
}

// Whether a header plausibly starts at p (window holds at least 24 bytes
// from p): its method name, its level, and for levels 0 and 1 the byte sum.
bool PlausibleHeader(const std::uint8_t* p, std::size_t available) {
  if (available < 24 || !IsMethodName(p + 2)) return false;
  switch (p[20]) {
    case 0:
    case 1: {
      const std::size_t size = p[0];
      if (size < kLevel0Fixed - 2 + 3 || size + 2 > available) return false;
      std::uint8_t sum = 0;
      for (std::size_t k = 2; k < size + 2; ++k) sum = static_cast<std::uint8_t>(sum + p[k]);
      return sum == p[1];
    }
    case 2: return Get16(p) >= 26;
    case 3: return Get16(p) == 4;
    default: return false;
  }
}

// Where the archive starts: 0, or behind an EXE stub; none when neither.
// Only an EXE is read further than its first header's bytes.
bool FindStart(int fd, std::uint64_t fileSize, std::uint64_t& start) {
  std::uint8_t head[256];
  const std::size_t first = ReadAt(fd, 0, head, sizeof head);
  if (PlausibleHeader(head, first)) {
    start = 0;
    return true;
  }
  if (first < 2 || !((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) return false;
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kStubScan + 300)));
  const std::size_t got = ReadAt(fd, 0, window.data(), window.size());
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(got, kStubScan));
  for (std::size_t at = 2; at + 7 <= last; ++at) {
    const void* hit = std::memchr(window.data() + at + 2, '-', last - at - 2);
    if (!hit) return false;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - window.data()) - 2;
    if (PlausibleHeader(window.data() + at, got - at)) {
      start = at;
      return true;
    }
  }
  return false;
}

// The library's input stream over pread of the file from a start offset.
struct StreamState {
  int fd = -1;
  std::uint64_t position = 0;
  std::uint64_t fileSize = 0;
};

int StreamRead(void* handle, void* buffer, std::size_t count) {
  auto* s = static_cast<StreamState*>(handle);
  if (s->position >= s->fileSize) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>({count, s->fileSize - s->position, 1u << 30}));
  const std::size_t got = ReadAt(s->fd, s->position, buffer, count);
  s->position += got;
  return static_cast<int>(got);
}

int StreamSkip(void* handle, std::size_t count) {
  auto* s = static_cast<StreamState*>(handle);
  if (count > s->fileSize - std::min(s->position, s->fileSize)) return 0;
  s->position += count;
  return 1;
}

void StreamClose(void*) {}

const LHAInputStreamType kStreamType = {StreamRead, StreamSkip, StreamClose};

// DOS date << 16 | time of a Unix time, in local time as DOS kept it.
std::uint32_t DosTimeOf(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80 || tm.tm_year > 207) return 0;
  const auto date = static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const auto time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

// Calls visit(type, data, length) for each extended header of a level
// 1-3 header (its raw bytes as the library kept them), stopping at one that
// does not fit.
template <typename Visit>
void ForEachExtension(const LHAFileHeader& h, Visit visit) {
  const std::uint8_t* raw = h.raw_data;
  const std::size_t length = h.raw_data_len;
  std::size_t at = 0, next = 0, width = 2;
  switch (h.header_level) {
    case 1:
      if (length < 2 || raw[0] + 2u > length) return;
      at = raw[0] + 2u;
      next = Get16(raw + at - 2);
      break;
    case 2:
      if (length < 26) return;
      at = 26, next = Get16(raw + 24);
      break;
    case 3:
      if (length < 32) return;
      at = 32, next = Get32(raw + 28), width = 4;
      break;
    default: return;
  }
  while (next >= 1 + width && next <= length - at) {
    visit(raw[at], raw + at + 1, next - 1 - width);
    const std::size_t size = next;
    next = width == 2 ? Get16(raw + at + size - 2) : Get32(raw + at + size - 4);
    at += size;
  }
}

// The member's name from the header's own bytes: the library would fold
// an upper-case DOS name to lower case. Folders are joined with "\\" (0xFF
// in the stored folder names of levels 1-3, either in level 0 names).
std::string NameOf(const LHAFileHeader& h) {
  std::string file, folder;
  if (h.header_level <= 1 && h.raw_data_len > kLevel0Fixed) {
    const std::size_t length = std::min<std::size_t>(h.raw_data[21], h.raw_data_len - kLevel0Fixed);
    file.assign(reinterpret_cast<const char*>(h.raw_data + kLevel0Fixed), length);
  }
  ForEachExtension(h, [&](std::uint8_t type, const std::uint8_t* data, std::size_t length) {
    if (type == 0x01) file.assign(reinterpret_cast<const char*>(data), length);
    if (type == 0x02) folder.assign(reinterpret_cast<const char*>(data), length);
  });
  while (!folder.empty() && (folder.back() == '\xFF' || folder.back() == '\\')) folder.pop_back();
  std::string name = folder.empty() || file.empty() ? folder + file : folder + "\\" + file;
  std::replace(name.begin(), name.end(), '\xFF', '\\');
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (name.empty() || h.symlink_target) {  // none stored where this code looks, or "name|target": the library's
    name.clear();
    if (h.path) name = h.path;
    if (h.filename) name += h.filename;
    while (!name.empty() && name.back() == '/') name.pop_back();
  }
  return name;
}

Member MemberOf(const LHAFileHeader& h) {
  Member m;
  m.name = NameOf(h);
  m.method.assign(h.compress_method, strnlen(h.compress_method, sizeof h.compress_method));
  m.folder = m.method == LHA_COMPRESS_TYPE_DIR && !h.symlink_target;
  m.size = m.method == LHA_COMPRESS_TYPE_DIR ? 0 : h.length;
  if (h.header_level <= 1 && h.raw_data_len > 20) {
    m.dosTime = Get32(h.raw_data + 15);
    m.attributes = h.raw_data[19];
    m.hasAttributes = true;
  } else {
    m.dosTime = DosTimeOf(static_cast<std::time_t>(h.timestamp));
  }
  ForEachExtension(h, [&](std::uint8_t type, const std::uint8_t* data, std::size_t length) {
    if (type != 0x40 || length < 1) return;
    m.attributes = data[0];
    m.hasAttributes = true;
  });
  return m;
}

class LzhArchive final : public ListedArchive {
 public:
  LzhArchive(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}
  ~LzhArchive() override {
    if (fd_ >= 0) ::close(fd_);
  }
  /// Gives the file back to the caller (the file is not an archive after all).
  void Disown() { fd_ = -1; }
  LzhArchive(const LzhArchive&) = delete;
  LzhArchive& operator=(const LzhArchive&) = delete;

  Format format() const override { return Format::Lzh; }

  // Lists the members from start; false when not even the first header reads.
  bool List(std::uint64_t start, std::string& reason);
  bool Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) override;

 private:
  void Ended(std::uint64_t next);
  // A member of a method liblhasa lacks, decoded by lzh_lh23.cpp.
  bool ExtractOwn(std::size_t k, Sink& sink, std::string& reason);

  int fd_;
  std::uint64_t fileSize_;
  std::vector<Place> places_;
};

bool LzhArchive::List(std::uint64_t start, std::string& reason) {
  StreamState state{fd_, start, fileSize_};
  LHAInputStream* stream = lha_input_stream_new(&kStreamType, &state);
  LHAReader* reader = stream ? lha_reader_new(stream) : nullptr;
  if (!reader) {
    if (stream) lha_input_stream_free(stream);
    reason = "out of memory";
    return false;
  }
  lha_reader_set_dir_policy(reader, LHA_READER_DIR_PLAIN);
  std::uint64_t next = start;  // where the next header should start
  while (LHAFileHeader* h = lha_reader_next_file(reader)) {
    const std::uint64_t data = next + h->raw_data_len;
    if (state.position != data) {  // the library found its header elsewhere
      damage_ = "a damaged header at offset " + std::to_string(next);
      break;
    }
    members_.push_back(MemberOf(*h));
    places_.push_back(Place{data, h->compressed_length, h->crc});
    next = data + h->compressed_length;
  }
  lha_reader_free(reader);
  lha_input_stream_free(stream);
  if (members_.empty()) {
    reason = "the first header is damaged";
    return false;
  }
  if (damage_.empty()) Ended(next);
  return true;
}

// Whether the listing stopped at the archive's end: the end of the file or
// the zero byte that ends the headers.
void LzhArchive::Ended(std::uint64_t next) {
  if (next > fileSize_) {
    damage_ = "the data of \"" + members_.back().name + "\" ends early";
    return;
  }
  std::uint8_t byte = 0;
  if (next == fileSize_ || (ReadAt(fd_, next, &byte, 1) == 1 && byte == 0)) return;
  damage_ = "a damaged header at offset " + std::to_string(next);
}

// The decoder's source: the member's packed bytes, read from the file in
// 64 KiB blocks (the decoder asks for a few bytes at a time).
struct PackedSource {
  int fd = -1;
  std::uint64_t offset = 0;  // the next byte of the file to read
  std::uint64_t left = 0;    // packed bytes not yet read from the file
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kBlock);
  std::size_t at = 0, end = 0;  // the unread part of block
};

std::size_t ReadPacked(void* buffer, std::size_t count, void* handle) {
  auto* s = static_cast<PackedSource*>(handle);
  std::size_t done = 0;
  while (done < count) {
    if (s->at == s->end) {
      if (s->left == 0) break;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s->left, s->block.size()));
      const std::size_t got = ReadAt(s->fd, s->offset, s->block.data(), want);
      if (got == 0) break;
      s->offset += got, s->left -= got;
      s->at = 0, s->end = got;
    }
    const std::size_t step = std::min(count - done, s->end - s->at);
    std::memcpy(static_cast<std::uint8_t*>(buffer) + done, s->block.data() + s->at, step);
    s->at += step, done += step;
  }
  return done;
}

bool LzhArchive::Extract(std::size_t k, std::uint64_t limit, Sink& sink, std::string& reason) {
  if (!HasMember(k, reason)) return false;
  const Member& m = members_[k];
  const Place& place = places_[k];
  if (m.method == LHA_COMPRESS_TYPE_DIR) return true;
  if (m.size > limit) {
    reason = "the member states " + std::to_string(m.size) + " bytes, above the limit of " + std::to_string(limit);
    return false;
  }
  if (lzh::DecodesMethod(m.method)) return ExtractOwn(k, sink, reason);
  char name[6] = {};
  m.method.copy(name, 5);  // the rest stays zero
  LHADecoderType* type = lha_decoder_for_name(name);
  if (!type) {
    reason = "unsupported method " + m.method;
    return false;
  }
  if (place.data + place.packed > fileSize_) {
    reason = "the data ends early";
    return false;
  }
  PackedSource source;
  source.fd = fd_, source.offset = place.data, source.left = place.packed;
  LHADecoder* decoder = lha_decoder_new(type, ReadPacked, &source, static_cast<std::size_t>(m.size));
  if (!decoder) {
    reason = "out of memory";
    return false;
  }
  std::vector<std::uint8_t> block(kBlock);
  std::uint64_t done = 0;
  bool ok = true;
  while (done < m.size) {
    const std::size_t got = lha_decoder_read(decoder, block.data(), block.size());
    if (got == 0) {
      reason = "the data ends early";
      ok = false;
      break;
    }
    done += got;
    if (!sink.Write(block.data(), got)) {
      if (reason.empty()) reason = "the output cannot be written";
      ok = false;
      break;
    }
  }
  if (ok && lha_decoder_get_crc(decoder) != place.crc) {
    reason = "the member's CRC does not match";
    ok = false;
  }
  lha_decoder_free(decoder);
  return ok;
}

bool LzhArchive::ExtractOwn(std::size_t k, Sink& sink, std::string& reason) {
  const Place& place = places_[k];
  if (place.data + place.packed > fileSize_) {
    reason = "the data ends early";
    return false;
  }
  std::uint16_t crc = 0;
  if (!lzh::Decode(members_[k].method, lzh::PackedData{fd_, place.data, place.packed}, members_[k].size, sink, crc,
                   reason))
    return false;
  if (crc != place.crc) {
    reason = "the member's CRC does not match";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Archive> OpenLzh(int fd, std::uint64_t fileSize, std::string& reason) {
  reason.clear();
  std::uint64_t start = 0;
  if (!FindStart(fd, fileSize, start)) return nullptr;
  auto archive = std::make_unique<LzhArchive>(fd, fileSize);
  if (archive->List(start, reason)) return archive;
  archive->Disown();
  return nullptr;
}

}  // namespace archive_formats
