// SPDX-License-Identifier: MIT
// 7z folders through liblzma.
//
// Why: a solid 7z is one LZMA2 stream of every member; libarchive decodes
// it in one thread, which is most of a scan's time. 7z writers that run
// several threads cut the stream into blocks that each reset the LZMA2
// dictionary (a chunk whose control byte is 1, or 0xE0 and above), so each
// block decodes on its own: the blocks are found by walking the chunk
// headers (each states its packed and unpacked size), decoded in threads
// into their places in the output, and the x86 branch filter, whose state
// runs across the whole stream, is then applied in one pass over the joined
// output, by feeding it to liblzma's filter chain again as stored LZMA2
// chunks. An LZMA stream, or an LZMA2 stream of one block, decodes in one
// thread.
//
// The layout: the signature header points at the archive's header, which
// is usually itself packed (an "encoded header": a folder of its own,
// decoded here first). From the header come the packed streams (PackInfo),
// the folders and their coders (UnpackInfo), how many files each folder
// holds and their sizes and CRCs (SubStreamsInfo), and which entries of
// the file list have no data (FilesInfo). Every count and size is checked
// against the bytes that hold it and against the file's size; anything
// else, or a coder other than LZMA, LZMA2 and x86, leaves the folder
// unsupported, and the caller reads it through libarchive.
#include "platform/archive/sevenzip_folders.h"

#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/archive/content_store.h"
#include "platform/archive/formats/file_io.h"
#include "platform/runtime/supervisor.h"

namespace dos::archive::sevenzip {
namespace {

constexpr std::uint64_t SignatureSize = 32;
/// Headers larger than this are left to libarchive: a DOS-era collection's
/// 7z lists a few thousand files.
constexpr std::uint64_t MaxHeaderSize = std::uint64_t{64} << 20;
constexpr std::uint64_t MaxCount = 1u << 20;
constexpr std::size_t IoBlock = 1u << 20;
/// The memory an encoded header's decoder may take (its dictionary).
constexpr std::uint64_t HeaderDecoderMemory = std::uint64_t{256} << 20;
/// LZMA2 chunks walked at most to find the blocks; a stream of more (tiny
/// chunks no writer makes) decodes in one thread.
constexpr std::uint64_t MaxChunks = std::uint64_t{1} << 20;

enum Property : std::uint8_t {
  kEnd = 0,
  kHeader = 1,
  kArchiveProperties = 2,
  kAdditionalStreamsInfo = 3,
  kMainStreamsInfo = 4,
  kFilesInfo = 5,
  kPackInfo = 6,
  kUnpackInfo = 7,
  kSubStreamsInfo = 8,
  kSize = 9,
  kCrc = 10,
  kFolder = 11,
  kCodersUnpackSize = 12,
  kNumUnpackStream = 13,
  kEmptyStream = 14,
  kEncodedHeader = 23,
};

// Bounded reading of a header's bytes; any overrun makes it bad for good.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool Ok() const { return ok_; }
  /// Bytes left: a count of records of at least a byte each is at most this.
  std::size_t Remaining() const { return bytes_.size() - std::min(at_, bytes_.size()); }

  std::uint8_t Byte() {
    if (at_ >= bytes_.size()) return Fail(), 0;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  // 7z's variable-length number: the first byte's leading one bits count
  // the bytes that follow (low byte first); its other bits are the top.
  std::uint64_t Number() {
    const std::uint8_t first = Byte();
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int k = 0; k < 8; ++k, mask = static_cast<std::uint8_t>(mask >> 1)) {
      if ((first & mask) == 0) return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * k));
      value |= static_cast<std::uint64_t>(Byte()) << (8 * k);
    }
    return value;
  }
  std::uint64_t Count() {
    const std::uint64_t n = Number();
    if (n > MaxCount) Fail();
    return ok_ ? n : 0;
  }
  std::uint32_t Le32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(Byte()) << (8 * k);
    return v;
  }
  std::string Bytes(std::uint64_t n) {
    if (n > bytes_.size() - std::min(at_, bytes_.size())) return Fail(), std::string{};
    std::string out = bytes_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  void Skip(std::uint64_t n) { Bytes(n); }
  std::vector<bool> Bits(std::uint64_t n) {
    std::vector<bool> bits;
    std::uint8_t byte = 0;
    for (std::uint64_t k = 0; k < n && ok_; ++k) {
      if (k % 8 == 0) byte = Byte();
      bits.push_back((byte & (0x80 >> (k % 8))) != 0);
    }
    return bits;
  }
  // Bits after an "all defined" byte, as digests and attributes store them.
  std::vector<bool> Defined(std::uint64_t n) {
    if (Byte() != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
    return Bits(n);
  }
  void Fail() { ok_ = false; }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

struct Digests {
  std::vector<bool> defined;
  std::vector<std::uint32_t> crcs;
};

Digests ReadDigests(Reader& r, std::uint64_t n) {
  Digests d;
  d.defined = r.Defined(n);
  d.crcs.assign(d.defined.size(), 0);
  for (std::size_t k = 0; k < d.defined.size() && r.Ok(); ++k)
    if (d.defined[k]) d.crcs[k] = r.Le32();
  return d;
}

// A folder as the header describes it, before its coders are judged.
struct RawFolder {
  Folder folder;
  std::uint64_t packStreams = 0;  ///< packed streams it reads
  std::uint64_t outStreams = 0;
  std::vector<std::uint64_t> unpackSizes;  ///< one a coder output
  std::uint64_t mainOut = 0;               ///< the output no bind pair takes
  bool crcDefined = false;
  std::uint32_t crc = 0;
};

struct StreamsInfo {
  std::uint64_t packPos = 0;
  std::vector<std::uint64_t> packSizes;
  std::vector<RawFolder> folders;
  std::vector<std::uint64_t> streamsPerFolder;
  std::vector<std::uint64_t> streamSizes;
  std::vector<bool> streamCrcDefined;
  std::vector<std::uint32_t> streamCrcs;
};

const char LzmaId[] = {3, 1, 1};
const char Lzma2Id[] = {0x21};
const char X86Id[] = {3, 3, 1, 3};

bool Is(const std::string& id, const char* want, std::size_t size) {
  return id.size() == size && std::memcmp(id.data(), want, size) == 0;
}

void ReadFolder(Reader& r, RawFolder& f) {
  const std::uint64_t coders = r.Count();
  if (coders == 0 || coders > 4) return r.Fail();
  struct Coder {
    std::string id, properties;
    std::uint64_t ins = 1, outs = 1;
  };
  std::vector<Coder> list;
  std::uint64_t ins = 0;
  for (std::uint64_t k = 0; k < coders && r.Ok(); ++k) {
    const std::uint8_t flags = r.Byte();
    if ((flags & 0x80) != 0) return r.Fail();  // alternative methods: never written
    Coder c;
    c.id = r.Bytes(flags & 0x0F);
    if ((flags & 0x10) != 0) {
      c.ins = r.Count();
      c.outs = r.Count();
    }
    if ((flags & 0x20) != 0) c.properties = r.Bytes(r.Count());
    if (c.ins > 4 || c.outs != 1) return r.Fail();
    ins += c.ins;
    f.outStreams += c.outs;
    list.push_back(std::move(c));
  }
  if (!r.Ok() || f.outStreams == 0 || ins < f.outStreams - 1) return r.Fail();
  const std::uint64_t pairs = f.outStreams - 1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bound;
  std::vector<bool> outBound(static_cast<std::size_t>(f.outStreams), false);
  for (std::uint64_t k = 0; k < pairs && r.Ok(); ++k) {
    const std::uint64_t in = r.Number(), out = r.Number();
    if (in >= ins || out >= f.outStreams) return r.Fail();
    bound.emplace_back(in, out);
    outBound[static_cast<std::size_t>(out)] = true;
  }
  f.packStreams = ins - pairs;
  std::vector<std::uint64_t> packed;
  if (f.packStreams > 1)
    for (std::uint64_t k = 0; k < f.packStreams && r.Ok(); ++k) packed.push_back(r.Number());
  for (std::uint64_t k = 0; k < f.outStreams; ++k)
    if (!outBound[static_cast<std::size_t>(k)]) f.mainOut = k;
  // Supported: one LZMA or LZMA2 coder; or two, x86 fed by LZMA or LZMA2
  // (coder k reads in-stream k and writes out-stream k), the LZMA coder
  // reading the one packed stream.
  const std::size_t lzmaAt = list.size() == 2 && Is(list[0].id, X86Id, sizeof X86Id) ? 1 : 0;
  const Coder& coder = list[lzmaAt];
  const bool lzma = Is(coder.id, LzmaId, sizeof LzmaId) && coder.properties.size() == 5;
  const bool lzma2 = Is(coder.id, Lzma2Id, sizeof Lzma2Id) && coder.properties.size() == 1;
  bool shape = false;
  if (list.size() == 1) shape = list[0].ins == 1;
  if (list.size() == 2) {
    const std::size_t x86At = 1 - lzmaAt;
    shape = Is(list[x86At].id, X86Id, sizeof X86Id) && list[x86At].properties.empty() && list[0].ins == 1 &&
            list[1].ins == 1 && bound.size() == 1 && bound[0].first == x86At && bound[0].second == lzmaAt;
  }
  f.folder.supported = shape && (lzma || lzma2) && f.packStreams == 1;
  f.folder.lzma2 = lzma2;
  f.folder.x86 = list.size() == 2;
  f.folder.properties = coder.properties;
}

void ReadUnpackInfo(Reader& r, StreamsInfo& s) {
  if (r.Byte() != kFolder) return r.Fail();
  const std::uint64_t n = r.Count();
  if (n > r.Remaining()) return r.Fail();
  if (r.Byte() != 0) return r.Fail();  // folders stored elsewhere: never written
  s.folders.resize(static_cast<std::size_t>(n));
  for (RawFolder& f : s.folders) {
    if (!r.Ok()) return;
    ReadFolder(r, f);
  }
  if (r.Byte() != kCodersUnpackSize) return r.Fail();
  for (RawFolder& f : s.folders) {
    for (std::uint64_t k = 0; k < f.outStreams && r.Ok(); ++k) f.unpackSizes.push_back(r.Number());
    if (r.Ok()) f.folder.unpackSize = f.unpackSizes[static_cast<std::size_t>(f.mainOut)];
  }
  for (std::uint8_t id = r.Byte(); r.Ok() && id != kEnd; id = r.Byte()) {
    if (id != kCrc) return r.Fail();
    Digests d = ReadDigests(r, n);
    for (std::size_t k = 0; k < s.folders.size() && r.Ok(); ++k) {
      s.folders[k].crcDefined = d.defined[k];
      s.folders[k].crc = d.crcs[k];
    }
  }
}

void ReadSubStreams(Reader& r, StreamsInfo& s) {
  s.streamsPerFolder.assign(s.folders.size(), 1);
  std::uint8_t id = r.Byte();
  if (id == kNumUnpackStream) {
    std::uint64_t total = 0;
    for (std::uint64_t& n : s.streamsPerFolder) total += n = r.Count();
    if (total > MaxCount) return r.Fail();
    id = r.Byte();
  }
  for (std::size_t f = 0; f < s.folders.size() && r.Ok(); ++f) {
    const std::uint64_t n = s.streamsPerFolder[f];
    if (n == 0) continue;
    std::uint64_t sum = 0;
    for (std::uint64_t k = 0; k + 1 < n && id == kSize; ++k) {
      const std::uint64_t size = r.Number();
      if (size > s.folders[f].folder.unpackSize - std::min(sum, s.folders[f].folder.unpackSize)) return r.Fail();
      s.streamSizes.push_back(size);
      sum += size;
    }
    if (n > 1 && id != kSize) return r.Fail();
    s.streamSizes.push_back(s.folders[f].folder.unpackSize - sum);
  }
  if (id == kSize) id = r.Byte();
  // CRCs: a folder of one stream whose folder CRC is known has its stream's.
  std::uint64_t unknown = 0;
  for (std::size_t f = 0; f < s.folders.size(); ++f)
    if (!(s.streamsPerFolder[f] == 1 && s.folders[f].crcDefined)) unknown += s.streamsPerFolder[f];
  Digests d;
  for (; r.Ok() && id != kEnd; id = r.Byte()) {
    if (id != kCrc) return r.Fail();
    d = ReadDigests(r, unknown);
  }
  std::size_t next = 0;
  for (std::size_t f = 0; f < s.folders.size() && r.Ok(); ++f) {
    if (s.streamsPerFolder[f] == 1 && s.folders[f].crcDefined) {
      s.streamCrcDefined.push_back(true);
      s.streamCrcs.push_back(s.folders[f].crc);
      continue;
    }
    for (std::uint64_t k = 0; k < s.streamsPerFolder[f]; ++k, ++next) {
      const bool known = next < d.defined.size() && d.defined[next];
      s.streamCrcDefined.push_back(known);
      s.streamCrcs.push_back(known ? d.crcs[next] : 0);
    }
  }
}

void ReadStreamsInfo(Reader& r, StreamsInfo& s) {
  std::uint8_t id = r.Byte();
  if (id == kPackInfo) {
    s.packPos = r.Number();
    const std::uint64_t n = r.Count();
    for (id = r.Byte(); r.Ok() && id != kEnd; id = r.Byte()) {
      if (id == kSize) {
        for (std::uint64_t k = 0; k < n && r.Ok(); ++k) s.packSizes.push_back(r.Number());
      } else if (id == kCrc) {
        ReadDigests(r, n);
      } else {
        return r.Fail();
      }
    }
    if (s.packSizes.size() != n) return r.Fail();
    id = r.Byte();
  }
  if (id == kUnpackInfo) {
    ReadUnpackInfo(r, s);
    id = r.Byte();
  }
  if (id == kSubStreamsInfo) {
    ReadSubStreams(r, s);
    id = r.Byte();
  } else {
    s.streamsPerFolder.assign(s.folders.size(), 1);
    for (const RawFolder& f : s.folders) {
      s.streamSizes.push_back(f.folder.unpackSize);
      s.streamCrcDefined.push_back(f.crcDefined);
      s.streamCrcs.push_back(f.crc);
    }
  }
  if (id != kEnd) r.Fail();
}

// Places each folder's packed bytes; false when they lie outside the file.
bool PlaceFolders(StreamsInfo& s, std::uint64_t fileSize) {
  std::uint64_t at = SignatureSize + s.packPos;
  std::size_t pack = 0;
  for (RawFolder& f : s.folders) {
    for (std::uint64_t k = 0; k < f.packStreams; ++k, ++pack) {
      if (pack >= s.packSizes.size() || at > fileSize || s.packSizes[pack] > fileSize - at) return false;
      if (k == 0) {
        f.folder.packOffset = at;
        f.folder.packSize = s.packSizes[pack];
      }
      at += s.packSizes[pack];
    }
  }
  return true;
}

using archive_formats::ReadAllAt;
using archive_formats::WriteAllAt;

// liblzma's filter chain for folder: [x86,] LZMA or LZMA2 with its
// properties; false for properties liblzma refuses.
struct Chain {
  lzma_filter filters[3] = {};
  ~Chain() {
    for (lzma_filter& f : filters)
      if (f.id == LZMA_FILTER_LZMA1 || f.id == LZMA_FILTER_LZMA2) free(f.options);
  }
};

bool MakeChain(const Folder& folder, bool x86, Chain& chain) {
  std::size_t k = 0;
  if (x86) chain.filters[k++].id = LZMA_FILTER_X86;
  lzma_filter& coder = chain.filters[k++];
  coder.id = folder.lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1;
  const auto* props = reinterpret_cast<const std::uint8_t*>(folder.properties.data());
  if (lzma_properties_decode(&coder, nullptr, props, folder.properties.size()) != LZMA_OK) {
    coder.options = nullptr;
    return false;
  }
  chain.filters[k].id = LZMA_VLI_UNKNOWN;
  return true;
}

std::string LzmaReason(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory for the LZMA decoder";
    case LZMA_MEMLIMIT_ERROR: return "the LZMA decoder needs more memory than the archive budget";
    case LZMA_OPTIONS_ERROR: return "LZMA coder properties not supported";
    case LZMA_DATA_ERROR: return "the compressed data is corrupt";
    case LZMA_BUF_ERROR: return "the compressed data is truncated";
    default: return "the LZMA decoder failed";
  }
}

// Decodes packed bytes [from, from + packSize) of fd through chain into
// out at base, exactly unpackSize bytes.
bool DecodeRange(int fd, std::uint64_t from, std::uint64_t packSize, const lzma_filter* chain, std::uint64_t memlimit,
                 int out, std::uint64_t base, std::uint64_t unpackSize, std::string& reason) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&s, chain);
  if (r != LZMA_OK) {
    reason = LzmaReason(r);
    return false;
  }
  if (memlimit > 0) lzma_memlimit_set(&s, memlimit);
  std::vector<std::uint8_t> in(IoBlock), output(IoBlock);
  std::uint64_t read = 0, written = 0;
  bool ok = true;
  while (ok && written < unpackSize) {
    if (s.avail_in == 0 && read < packSize) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(IoBlock, packSize - read));
      if (!ReadAllAt(fd, from + read, in.data(), n)) {
        reason = std::strerror(errno ? errno : EIO);
        ok = false;
        break;
      }
      read += n;
      s.next_in = in.data();
      s.avail_in = n;
      supervisor::ArchiveProgress();
    }
    s.next_out = output.data();
    s.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(IoBlock, unpackSize - written));
    r = lzma_code(&s, read < packSize ? LZMA_RUN : LZMA_FINISH);
    const std::size_t produced = static_cast<std::size_t>(s.next_out - output.data());
    if (produced > 0 && !WriteAllAt(out, base + written, output.data(), produced)) {
      reason = std::string("temporary file: ") + std::strerror(errno ? errno : EIO);
      ok = false;
    }
    written += produced;
    if (ok && r != LZMA_OK && r != LZMA_STREAM_END) {
      reason = LzmaReason(r);
      ok = false;
    }
    if (ok && (r == LZMA_STREAM_END || (produced == 0 && s.avail_in == 0 && read >= packSize)) &&
        written < unpackSize) {
      reason = "the compressed data ends before the folder's " + std::to_string(unpackSize) + " bytes";
      ok = false;
    }
  }
  lzma_end(&s);
  return ok;
}

/// An LZMA2 block: packed bytes from a dictionary reset to the next.
struct Block {
  std::uint64_t packOffset = 0, packSize = 0, unpackOffset = 0, unpackSize = 0;
};

// The blocks of an LZMA2 stream, from its chunk headers; one block (the
// whole stream) when they cannot be walked to the stream's end marker.
std::vector<Block> Lzma2Blocks(int fd, const Folder& folder) {
  std::vector<Block> whole{{folder.packOffset, folder.packSize, 0, folder.unpackSize}};
  std::vector<Block> blocks;
  std::uint64_t at = 0, unpacked = 0;
  std::uint8_t head[6];
  for (std::uint64_t chunks = 0; at < folder.packSize; ++chunks) {
    if (chunks >= MaxChunks) return whole;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(6, folder.packSize - at));
    if (!ReadAllAt(fd, folder.packOffset + at, head, n)) return whole;
    const std::uint8_t control = head[0];
    if (control == 0) {
      if (blocks.empty() || unpacked != folder.unpackSize) return whole;
      blocks.back().packSize = at + 1 - (blocks.back().packOffset - folder.packOffset);
      return blocks;
    }
    std::uint64_t packed = 0, size = 0, header = 0;
    bool reset = false;
    if (control == 1 || control == 2) {
      if (n < 3) return whole;
      size = (static_cast<std::uint64_t>(head[1]) << 8 | head[2]) + 1;
      packed = size;
      header = 3;
      reset = control == 1;
    } else if (control >= 0x80) {
      if (n < 5) return whole;
      size =
          ((static_cast<std::uint64_t>(control & 0x1F) << 16) | (static_cast<std::uint64_t>(head[1]) << 8) | head[2]) +
          1;
      packed = (static_cast<std::uint64_t>(head[3]) << 8 | head[4]) + 1;
      header = ((control >> 5) & 3) >= 2 ? 6 : 5;
      reset = ((control >> 5) & 3) == 3;
    } else {
      return whole;
    }
    if (blocks.empty() && !reset) return whole;
    if (reset) {
      if (!blocks.empty()) blocks.back().packSize = at - (blocks.back().packOffset - folder.packOffset);
      blocks.push_back({folder.packOffset + at, 0, unpacked, 0});
    }
    blocks.back().unpackSize += size;
    unpacked += size;
    at += header + packed;
  }
  return whole;  // no end marker within the packed size
}

// The x86 filter over out's bytes [base, base + size), in place: the bytes
// go through liblzma's chain again as stored LZMA2 chunks.
bool ApplyX86(int out, std::uint64_t base, std::uint64_t size, std::string& reason) {
  Folder stored;
  stored.lzma2 = true;
  stored.properties = std::string(1, '\0');  // the smallest dictionary: stored chunks need none
  Chain chain;
  if (!MakeChain(stored, true, chain)) return reason = "x86 filter not available", false;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, chain.filters) != LZMA_OK) return reason = "x86 filter not available", false;
  constexpr std::size_t Chunk = 65536;
  std::vector<std::uint8_t> in(3 + Chunk + 1), output(Chunk + 64);
  std::uint64_t done = 0, written = 0;
  bool ok = true, first = true;
  std::vector<std::uint8_t> pending;
  while (ok && written < size) {
    if (s.avail_in == 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, size - done));
      std::size_t length = 0;
      if (n > 0) {
        in[0] = first ? 1 : 2;
        in[1] = static_cast<std::uint8_t>((n - 1) >> 8);
        in[2] = static_cast<std::uint8_t>((n - 1) & 0xFF);
        if (!ReadAllAt(out, base + done, in.data() + 3, n)) {
          reason = std::string("temporary file: ") + std::strerror(errno ? errno : EIO);
          ok = false;
          break;
        }
        length = 3 + n;
        done += n;
        first = false;
      }
      if (done >= size) in[length++] = 0;  // the end marker
      s.next_in = in.data();
      s.avail_in = length;
    }
    s.next_out = output.data();
    s.avail_out = output.size();
    const lzma_ret r = lzma_code(&s, done >= size ? LZMA_FINISH : LZMA_RUN);
    const std::size_t produced = static_cast<std::size_t>(s.next_out - output.data());
    // Output never passes the input read: the filter lags, never leads.
    if (produced > 0 && !WriteAllAt(out, base + written, output.data(), produced)) {
      reason = std::string("temporary file: ") + std::strerror(errno ? errno : EIO);
      ok = false;
    }
    written += produced;
    if (ok && r != LZMA_OK && r != LZMA_STREAM_END) {
      reason = LzmaReason(r);
      ok = false;
    }
    if (ok && r == LZMA_STREAM_END && written != size) {
      reason = "the x86 filter's output differs in size";
      ok = false;
    }
  }
  lzma_end(&s);
  return ok;
}

}  // namespace

bool ReadLayout(int fd, std::uint64_t fileSize, Layout& layout, std::string& reason) {
  layout = {};
  std::uint8_t start[SignatureSize];
  if (fileSize < SignatureSize || !ReadAllAt(fd, 0, start, sizeof start) ||
      std::memcmp(start, "7z\xBC\xAF\x27\x1C", 6) != 0) {
    reason = "no 7z signature";
    return false;
  }
  std::uint64_t nextOffset = 0, nextSize = 0;
  for (int k = 7; k >= 0; --k) nextOffset = nextOffset << 8 | start[12 + k];
  for (int k = 7; k >= 0; --k) nextSize = nextSize << 8 | start[20 + k];
  if (nextSize == 0 || nextSize > MaxHeaderSize || nextOffset > fileSize - SignatureSize ||
      nextSize > fileSize - SignatureSize - nextOffset) {
    reason = "the 7z header lies outside the file";
    return false;
  }
  std::string header(static_cast<std::size_t>(nextSize), '\0');
  if (!ReadAllAt(fd, SignatureSize + nextOffset, header.data(), header.size())) {
    reason = "the 7z header cannot be read";
    return false;
  }
  // An encoded header: a folder whose bytes are the header (a few rounds).
  for (int round = 0; round < 4 && !header.empty() && header[0] == kEncodedHeader; ++round) {
    Reader r(header);
    r.Byte();
    StreamsInfo s;
    ReadStreamsInfo(r, s);
    if (!r.Ok() || s.folders.size() != 1 || !s.folders[0].folder.supported || !PlaceFolders(s, fileSize) ||
        s.folders[0].folder.unpackSize > MaxHeaderSize) {
      reason = "an encoded 7z header this reader does not take";
      return false;
    }
    const Folder& f = s.folders[0].folder;
    const int tmp = OpenTemporary(reason);
    if (tmp < 0) return false;
    const bool decoded = DecodeFolder(fd, f, tmp, 0, 1, HeaderDecoderMemory, reason);
    std::string plain(static_cast<std::size_t>(f.unpackSize), '\0');
    const bool read = decoded && ReadAllAt(tmp, 0, plain.data(), plain.size());
    ::close(tmp);
    if (!read) {
      if (decoded) reason = "the decoded 7z header cannot be read back";
      return false;
    }
    header = std::move(plain);
  }
  Reader r(header);
  if (r.Byte() != kHeader) {
    reason = "a 7z header this reader does not take";
    return false;
  }
  std::uint8_t id = r.Byte();
  if (id == kArchiveProperties) {
    for (std::uint8_t type = r.Byte(); r.Ok() && type != kEnd; type = r.Byte()) r.Skip(r.Number());
    id = r.Byte();
  }
  if (id == kAdditionalStreamsInfo) {
    reason = "a 7z header with additional streams";
    return false;
  }
  StreamsInfo s;
  if (id == kMainStreamsInfo) {
    ReadStreamsInfo(r, s);
    id = r.Byte();
  }
  std::vector<bool> empty;
  std::uint64_t files = 0;
  if (id == kFilesInfo) {
    files = r.Count();
    for (std::uint8_t type = r.Byte(); r.Ok() && type != kEnd; type = r.Byte()) {
      const std::uint64_t size = r.Number();
      if (type == kEmptyStream) {
        const std::string bits = r.Bytes(size);
        Reader b(bits);
        empty = b.Bits(files);
        if (!b.Ok()) r.Fail();
      } else {
        r.Skip(size);
      }
    }
    id = r.Byte();
  }
  if (!r.Ok() || id != kEnd || !PlaceFolders(s, fileSize)) {
    reason = "a 7z header this reader does not take";
    return false;
  }
  for (const RawFolder& f : s.folders) layout.folders.push_back(f.folder);
  std::size_t stream = 0, folder = 0;
  std::uint64_t inFolder = 0, offset = 0;
  for (std::uint64_t k = 0; k < files; ++k) {
    File file;
    file.hasData = empty.empty() || !empty[static_cast<std::size_t>(k)];
    if (file.hasData) {
      while (folder < s.folders.size() && inFolder >= s.streamsPerFolder[folder]) {
        ++folder;
        inFolder = 0;
        offset = 0;
      }
      if (folder >= s.folders.size() || stream >= s.streamSizes.size()) {
        reason = "the 7z header lists more files than its streams";
        return false;
      }
      file.folder = static_cast<std::uint32_t>(folder);
      file.offset = offset;
      file.size = s.streamSizes[stream];
      file.crcDefined = s.streamCrcDefined[stream];
      file.crc = s.streamCrcs[stream];
      offset += file.size;
      ++inFolder;
      ++stream;
    }
    layout.files.push_back(file);
  }
  if (stream != s.streamSizes.size()) {
    reason = "the 7z header lists fewer files than its streams";
    return false;
  }
  return true;
}

unsigned DecodeThreads(unsigned most) {
  unsigned wanted = std::thread::hardware_concurrency();
  if (const char* set = std::getenv("DOS_DECODE_THREADS"); set != nullptr && *set != '\0') {
    char* end = nullptr;
    const long value = std::strtol(set, &end, 10);
    if (*end == '\0' && value >= 0) wanted = static_cast<unsigned>(std::min<long>(value, most));
  }
  return std::clamp(wanted, 1u, std::max(most, 1u));
}

bool DecodeFolder(int fd, const Folder& folder, int out, std::uint64_t base, unsigned threads,
                  std::uint64_t memoryLimit, std::string& reason) {
  if (!folder.supported) {
    reason = "a coder this reader does not decode";
    return false;
  }
  std::vector<Block> blocks = folder.lzma2
                                  ? Lzma2Blocks(fd, folder)
                                  : std::vector<Block>{{folder.packOffset, folder.packSize, 0, folder.unpackSize}};
  Chain chain;
  // Several blocks: each decodes alone, and the x86 filter comes after.
  const bool split = blocks.size() > 1 && threads > 1;
  if (!split) blocks = {{folder.packOffset, folder.packSize, 0, folder.unpackSize}};
  if (!MakeChain(folder, folder.x86 && !split, chain)) {
    reason = LzmaReason(LZMA_OPTIONS_ERROR);
    return false;
  }
  // As many decoders as the memory allows (each holds a dictionary).
  unsigned workers = static_cast<unsigned>(std::min<std::size_t>(blocks.size(), std::max(threads, 1u)));
  const std::uint64_t usage = lzma_raw_decoder_memusage(chain.filters);
  if (memoryLimit > 0 && usage != UINT64_MAX && usage > 0)
    workers = static_cast<unsigned>(std::clamp<std::uint64_t>(memoryLimit / usage, 1, workers));
  const std::uint64_t each = memoryLimit / workers;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> reasons(workers);
  auto work = [&](unsigned w) {
    for (std::size_t b; !failed.load() && (b = next.fetch_add(1)) < blocks.size();) {
      const Block& k = blocks[b];
      if (!DecodeRange(fd, k.packOffset, k.packSize, chain.filters, each, out, base + k.unpackOffset, k.unpackSize,
                       reasons[w]))
        failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work, w);
  work(0);
  for (std::thread& t : pool) t.join();
  for (const std::string& why : reasons)
    if (!why.empty()) {
      reason = why;
      return false;
    }
  if (failed) return reason = "the LZMA decoder failed", false;
  return !(split && folder.x86) || ApplyX86(out, base, folder.unpackSize, reason);
}

}  // namespace dos::archive::sevenzip
