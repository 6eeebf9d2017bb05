// SPDX-License-Identifier: MIT
// The table of container kinds and their content tests (see kinds.h for
// the contract). Each test is a magic and the structure that must follow
// it; the tests run in a fixed order: archives that start at the file's
// first byte, a ZIP found from the file's end (self-extractors and ZIPs
// appended to something else), archives behind a program stub, and FAT
// images last. Every read is bounded: the head once, the last 64 KiB for a
// ZIP end record, at most StubWindow bytes for an archive behind a stub.
#include "platform/kinds/kinds.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kinds {
namespace {

using namespace std::string_view_literals;

constexpr KindRow Rows[] = {
    {Kind::Unknown, "unknown", {}, false, Reader::None},
    {Kind::Folder, "folder", {}, false, Reader::None},
    {Kind::File, "file", {}, false, Reader::None},
    {Kind::Floppy, "floppy", {".img", ".ima", ".dsk", ".vfd", ".flp", ".xdf", ".dmf"}, false, Reader::FatImage},
    {Kind::HardDisk, "hard-disk", {".hdd", ".hdi", ".vhd"}, false, Reader::FatImage},
    {Kind::Zip, "zip", {".zip"}, true, Reader::Library},
    {Kind::Lzh, "lzh", {".lzh", ".lha"}, true, Reader::DosEra},
    {Kind::SevenZip, "7z", {".7z"}, true, Reader::Library},
    {Kind::Rar, "rar", {".rar"}, true, Reader::Library},
    {Kind::Cab, "cab", {".cab"}, true, Reader::Library},
    {Kind::Tar,
     "tar",
     {".tar", ".tgz", ".taz", ".tbz", ".tbz2", ".txz", ".tlz", ".tzst", ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.lzma",
      ".tar.zst", ".tar.lz4", ".tar.lz", ".tar.z"},
     true,
     Reader::Library},
    {Kind::Cpio, "cpio", {".cpio", ".cpio.gz", ".cpio.bz2", ".cpio.xz", ".cpgz"}, true, Reader::Library},
    {Kind::Iso, "iso", {".iso"}, true, Reader::Library},
    {Kind::Arj, "arj", {".arj"}, true, Reader::DosEra},
    {Kind::Arc, "arc", {".arc", ".pak"}, true, Reader::DosEra},
    {Kind::Zoo, "zoo", {".zoo"}, true, Reader::DosEra},
    {Kind::Compressed,
     "compressed",
     {".gz", ".bz2", ".xz", ".lzma", ".zst", ".lz4", ".lz", ".z"},
     true,
     Reader::Library},
};
static_assert(std::size(Rows) == static_cast<std::size_t>(Kind::Compressed) + 1);

constexpr std::string_view ProgramSuffixes[] = {".com", ".exe", ".sys", ".bin", ".ovl", ".ovr", ".ovg",
                                                ".ov1", ".ov2", ".pif", ".drv", ".dll", ".386", ".cpl"};

// A compressed stream's suffix and what is left of the name without it.
struct Unwrapped {
  std::string_view suffix;
  std::string_view replacement;
};
constexpr Unwrapped CompressionSuffixes[] = {
    {".tgz", ".tar"},  {".taz", ".tar"},   {".tbz2", ".tar"}, {".tbz", ".tar"}, {".txz", ".tar"}, {".tlz", ".tar"},
    {".tzst", ".tar"}, {".cpgz", ".cpio"}, {".gz", ""},       {".bz2", ""},     {".xz", ""},      {".lzma", ""},
    {".zst", ""},      {".lz4", ""},       {".lz", ""},       {".z", ""},
};

// An archive behind a program stub is looked for this far into the file
// (self-extractor stubs of the DOS era are a few tens of KiB).
constexpr std::size_t StubWindow = 256 * 1024;
// A ZIP end record lies within its comment's largest length of the end.
constexpr std::size_t ZipEndWindow = 65535 + 22;
constexpr std::size_t NarrowZipEndWindow = 1024 + 22;
// Every test but ISO 9660's looks at no more than this of the head; the
// volume descriptor is read on its own, the bytes between stay zero.
constexpr std::size_t StartBytes = 8192;

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() <= suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t k = 0; k < suffix.size(); ++k) {
    char c = tail[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[k]) return false;
  }
  return true;
}

std::string_view BaseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool PowerOfTwo(unsigned value) { return value != 0 && (value & (value - 1)) == 0; }

std::uint32_t Crc32(const std::uint8_t* data, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t k = 0; k < count; ++k) {
    crc ^= data[k];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The bytes of the file's start, read once.
struct Head {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size = 0;
  bool At(std::size_t offset, std::string_view magic) const {
    return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
  }
  std::size_t Count() const { return bytes.size(); }
  const std::uint8_t* Data() const { return bytes.data(); }
};

// ---- archives at a given offset of a buffer ----

bool ZipAtStart(const Head& h) {
  if (h.At(0, "PK\x03\x04"sv) && h.Count() >= 30) return h.Data()[5] < 0x40;  // version-needed's high byte: an OS code
  if (h.At(0, "PK\x07\x08PK\x03\x04"sv)) return true;                         // a spanned archive's marker
  return h.At(0, "PK\x05\x06"sv) && h.size == 22u + (h.Count() >= 22 ? Le16(h.Data() + 20) : 0u);
}

// The ZIP end record, searched backwards from the end: its comment must
// reach exactly to the end, and its central directory must lie before it
// and start with a directory header (or be empty). True also for a ZIP
// behind something else (a stub, a disk image).
// wide: the whole window a comment may fill; else the last KiB (an end
// record with a short comment or none, as archivers write them).
bool ZipFromEnd(Source& source, bool wide) {
  const std::uint64_t size = source.Size();
  if (size < 22) return false;
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, wide ? ZipEndWindow : NarrowZipEndWindow));
  std::vector<std::uint8_t> tail(window);
  const std::uint64_t base = size - window;
  if (source.ReadAt(base, tail.data(), window) != window) return false;
  for (std::size_t p = window - 22 + 1; p-- > 0;) {
    const std::uint8_t* e = tail.data() + p;
    if (e[0] != 'P' || e[1] != 'K' || e[2] != 5 || e[3] != 6) continue;
    if (base + p + 22 + Le16(e + 20) != size) continue;
    const std::uint32_t cdSize = Le32(e + 12);
    const std::uint32_t cdOffset = Le32(e + 16);
    const std::uint64_t at = base + p;
    if (cdOffset == 0xFFFFFFFFu || cdSize == 0xFFFFFFFFu) {
      // ZIP64: the locator lies just before the end record.
      std::uint8_t locator[4];
      return at >= 20 && source.ReadAt(at - 20, locator, 4) == 4 && std::memcmp(locator, "PK\x06\x07", 4) == 0;
    }
    if (cdSize == 0) return Le16(e + 10) == 0 && at > 0;
    if (cdSize > at) continue;
    std::uint8_t first[4];
    if (source.ReadAt(at - cdSize, first, 4) == 4 && std::memcmp(first, "PK\x01\x02", 4) == 0) return true;
  }
  return false;
}

// An LZH header at p: "-lh?-" or "-lz?-" as its method (or PMarc's "-pm0-"
// to "-pm2-"), its level at 20; levels 0 and 1 carry a checksum of the
// header's bytes, level 3 counts its fields in 4-byte words.
bool LzhAt(const std::uint8_t* b, std::size_t count, std::size_t p) {
  if (count < p + 24) return false;
  const std::uint8_t* h = b + p;
  if (h[2] != '-' || h[6] != '-') return false;
  const std::uint8_t m = h[5];
  if (h[3] == 'p' && h[4] == 'm') {
    if (m < '0' || m > '2') return false;
  } else if (h[3] != 'l' || (h[4] != 'h' && h[4] != 'z') ||
             !((m >= '0' && m <= '9') || m == 's' || m == 'd' || m == '4')) {
    return false;
  }
  const unsigned level = h[20];
  if (level == 0 || level == 1) {
    const unsigned headerSize = h[0];
    if (headerSize < 22 || count < p + 2 + headerSize) return false;
    unsigned sum = 0;
    for (unsigned k = 0; k < headerSize; ++k) sum += h[2 + k];
    return (sum & 0xFF) == h[1];
  }
  if (level == 2) return Le16(h) >= 26;
  if (level == 3) return Le16(h) == 4;
  return false;
}

bool SevenZipAt(const Head& h) { return h.At(0, "7z\xBC\xAF\x27\x1C"sv) && h.Count() >= 32 && h.Data()[6] == 0; }

// RAR 4: the marker block, then the archive header (type 0x73). RAR 5: the
// signature, a CRC, a header size and the main header's type 1.
bool RarAt(const std::uint8_t* b, std::size_t count, std::size_t p) {
  if (count < p + 16 || std::memcmp(b + p, "Rar!\x1A\x07", 6) != 0) return false;
  if (b[p + 6] == 0x00) return b[p + 9] == 0x73;
  if (b[p + 6] != 0x01 || b[p + 7] != 0x00) return false;
  std::size_t q = p + 12;
  while (q < count && (b[q] & 0x80) != 0 && q < p + 16) ++q;  // the header size, a variable-length number
  return q + 1 < count && b[q + 1] == 1;
}

bool CabAt(const Head& h) {
  if (!h.At(0, "MSCF\0\0\0\0"sv) || h.Count() < 36) return false;
  const std::uint32_t cabinetSize = Le32(h.Data() + 8);
  return cabinetSize >= 36 && cabinetSize <= h.size && h.Data()[24] == 3 && h.Data()[25] == 1;
}

bool IsoAt(const Head& h) {
  if (!h.At(32769, "CD001"sv) || h.Count() < 32775) return false;
  const std::uint8_t type = h.Data()[32768];
  return (type <= 3 || type == 255) && h.Data()[32774] == 1;
}

bool OctalField(const std::uint8_t* f, std::size_t length, bool required) {
  std::size_t k = 0;
  while (k < length && f[k] == ' ') ++k;
  std::size_t digits = 0;
  for (; k < length && f[k] >= '0' && f[k] <= '7'; ++k) ++digits;
  for (; k < length; ++k)
    if (f[k] != ' ' && f[k] != 0) return false;
  return digits > 0 || !required;
}

unsigned long OctalValue(const std::uint8_t* f, std::size_t length) {
  unsigned long value = 0;
  for (std::size_t k = 0; k < length; ++k)
    if (f[k] >= '0' && f[k] <= '7') value = value * 8 + (f[k] - '0');
  return value;
}

// A tar header: its checksum (the header's bytes with the checksum field
// as blanks, summed unsigned or signed) matches; ustar, GNU and pax carry
// their magic, a V7 header a name and octal mode and size fields.
bool TarAt(const std::uint8_t* b, std::size_t count) {
  if (count < 512) return false;
  if (!OctalField(b + 148, 8, true)) return false;
  const unsigned long stored = OctalValue(b + 148, 8);
  unsigned long sumUnsigned = 0;
  long sumSigned = 0;
  for (std::size_t k = 0; k < 512; ++k) {
    const std::uint8_t c = (k >= 148 && k < 156) ? static_cast<std::uint8_t>(' ') : b[k];
    sumUnsigned += c;
    sumSigned += static_cast<signed char>(c);
  }
  if (stored != sumUnsigned && static_cast<long>(stored) != sumSigned) return false;
  if (std::memcmp(b + 257, "ustar", 5) == 0) return true;
  return b[0] != 0 && OctalField(b + 100, 8, true) && OctalField(b + 124, 12, true);
}

bool HexDigits(const std::uint8_t* b, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t c = b[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool OctalDigits(const std::uint8_t* b, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    if (b[k] < '0' || b[k] > '7') return false;
  return true;
}

// cpio: newc and crc (hexadecimal fields), odc (octal fields), binary in
// either byte order (its name must end with the NUL its size counts).
bool CpioAt(const std::uint8_t* b, std::size_t count) {
  if (count >= 110 && (std::memcmp(b, "070701", 6) == 0 || std::memcmp(b, "070702", 6) == 0))
    return HexDigits(b + 6, 104);
  if (count >= 76 && std::memcmp(b, "070707", 6) == 0) return OctalDigits(b + 6, 70);
  if (count < 26) return false;
  const bool little = b[0] == 0xC7 && b[1] == 0x71;
  const bool big = b[0] == 0x71 && b[1] == 0xC7;
  if (!little && !big) return false;
  const unsigned nameSize = little ? Le16(b + 20) : Be16(b + 20);
  if (nameSize < 2 || nameSize > 4096 || count < 26 + nameSize) return false;
  if (b[26 + nameSize - 1] != 0) return false;
  for (unsigned k = 0; k + 1 < nameSize; ++k)
    if (b[26 + k] == 0) return false;
  return true;
}

// An ARJ main header at p: 0x60 0xEA, its size, its bytes and their CRC-32.
bool ArjAt(const std::uint8_t* b, std::size_t count, std::size_t p) {
  if (count < p + 8 || b[p] != 0x60 || b[p + 1] != 0xEA) return false;
  const unsigned size = Le16(b + p + 2);
  if (size < 30 || size > 2600 || count < p + 4 + size + 4) return false;
  return Crc32(b + p + 4, size) == Le32(b + p + 4 + size);
}

// An ARC or PAK header in its 29 bytes at b: 0x1A, a method (1-11, or 20
// and above for PAK's comments and folders), a NUL-ended printable name;
// the bytes from it to the next header go to *span.
bool ArcHeader(const std::uint8_t* b, std::uint64_t& span) {
  if (b[0] != 0x1A) return false;
  const unsigned method = b[1];
  if (!((method >= 1 && method <= 11) || method >= 20)) return false;
  const std::uint8_t* name = b + 2;
  std::size_t length = 0;
  while (length < 13 && name[length] != 0) {
    if (name[length] < 0x20 || name[length] >= 0x7F) return false;
    ++length;
  }
  if (length == 0 || length == 13) return false;
  span = (method == 1 ? 25 : 29) + std::uint64_t{Le32(b + 15)};
  return true;
}

// An ARC or PAK archive at the file's start: a header whose stored size
// leads to the next header's 0x1A (or to the file's end, an archive without
// its end marker).
bool ArcAt(const Head& h, Source& source) {
  std::uint64_t next = 0;
  if (h.Count() < 29 || !ArcHeader(h.Data(), next)) return false;
  if (next > h.size) return false;
  if (next == h.size) return true;
  std::uint8_t marker = 0;
  return source.ReadAt(next, &marker, 1) == 1 && marker == 0x1A;
}

// An ARC or PAK archive at offset at, behind a program: a chain of sound
// headers that reaches the end mark (0x1A 0), or holds for 64 headers. A
// stub's stray 0x1A bytes do not.
bool ArcChainAt(Source& source, std::uint64_t at) {
  for (int k = 0; k < 64; ++k) {
    std::uint8_t b[29] = {};
    const std::size_t got = source.ReadAt(at, b, sizeof b);
    if (k > 0 && got >= 2 && b[0] == 0x1A && b[1] == 0) return true;
    std::uint64_t span = 0;
    if (got < sizeof b || !ArcHeader(b, span) || at + span > source.Size()) return false;
    at += span;
  }
  return true;
}

constexpr std::uint32_t ZooTag = 0xFDC4A7DCu;
bool ZooIn(const std::uint8_t* b, std::size_t count, std::size_t p) {
  return count >= p + 24 && std::memcmp(b + p, "ZOO ", 4) == 0 && Le32(b + p + 20) == ZooTag;
}

bool ZooAt(const Head& h) { return ZooIn(h.Data(), h.Count(), 0); }

// ---- FAT images ----

// A DOS boot sector's parameter block that a FAT reader can use: sector and
// cluster sizes, reserved sectors, FAT count and size, root entries, a
// sector count and a media byte that all make sense.
bool SoundBpb(const std::uint8_t* boot) {
  const unsigned bytesPerSector = Le16(boot + 11);
  const unsigned media = boot[21];
  const unsigned total16 = Le16(boot + 19);
  const std::uint32_t total32 = Le32(boot + 32);
  return (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
         PowerOfTwo(boot[13]) && Le16(boot + 14) >= 1 && (boot[16] == 1 || boot[16] == 2) && Le16(boot + 17) != 0 &&
         Le16(boot + 22) != 0 && (total16 != 0 || total32 != 0) && (media == 0xF0 || media >= 0xF8) &&
         (boot[0] == 0xEB || boot[0] == 0xE9 || (boot[510] == 0x55 && boot[511] == 0xAA));
}

// A master boot sector with a primary FAT12/FAT16 partition that starts
// past sector 0 (a floppy's boot code can look like a table entry at 0).
bool FatPartitionTable(const std::uint8_t* sector) {
  if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
  bool fat = false;
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t* entry = sector + 446 + 16 * k;
    if (entry[0] != 0x00 && entry[0] != 0x80) return false;
    const std::uint8_t type = entry[4];
    const std::uint32_t start = Le32(entry + 8);
    if (type != 0 && start == 0) return false;
    if ((type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E) && start != 0) fat = true;
  }
  return fat;
}

// The DOS 1 floppies without a parameter block: known by size and the
// media byte that starts the FAT in sector 1.
bool OldFloppy(const Head& h) {
  if (h.Count() < 515 || h.Data()[513] != 0xFF || h.Data()[514] != 0xFF) return false;
  const std::uint8_t media = h.Data()[512];
  const std::uint64_t size = h.size;
  return (size == 163840 && media == 0xFE) || (size == 184320 && media == 0xFC) || (size == 327680 && media == 0xFF) ||
         (size == 368640 && media == 0xFD);
}

Kind DiskBySize(std::uint64_t size) { return size > LargestFloppy ? Kind::HardDisk : Kind::Floppy; }

Kind FatView(const Head& h, Kind claimed) {
  if (h.Count() >= 512) {
    if (SoundBpb(h.Data())) {
      // The volume's own size, not the file's: an image may have more behind it.
      const std::uint32_t sectors = Le16(h.Data() + 19) != 0 ? Le16(h.Data() + 19) : Le32(h.Data() + 32);
      const std::uint64_t volume = std::uint64_t{sectors} * Le16(h.Data() + 11);
      return h.Data()[21] == 0xF8 || volume > LargestFloppy ? Kind::HardDisk : Kind::Floppy;
    }
    if (FatPartitionTable(h.Data())) return Kind::HardDisk;
    if (OldFloppy(h)) return Kind::Floppy;
  }
  // A name that claims an image makes it one the image drive will report
  // on; without such a name a damaged boot-sector lookalike is a file.
  if (IsDiskImage(claimed)) return DiskBySize(h.size);
  return Kind::Unknown;
}

// ---- compression filters ----

bool LzmaAlone(const std::uint8_t* b, std::size_t count) {
  if (count < 13 || b[0] > 224) return false;
  const std::uint32_t dictionary = Le32(b + 1);
  if (dictionary < 4096) return false;
  // A dictionary of 2^n or 2^n + 2^(n-1) bytes, as encoders write it.
  std::uint32_t top = dictionary;
  while ((top & (top - 1)) != 0) top &= top - 1;
  if (dictionary != top && dictionary != top + top / 2) return false;
  bool unknownSize = true;
  for (int k = 5; k < 13; ++k) unknownSize = unknownSize && b[k] == 0xFF;
  return unknownSize || b[12] == 0;  // a stated size below 2^56
}

void AddView(Identity& id, Kind kind) {
  if (kind == Kind::Unknown || id.Has(kind) || id.viewCount == Identity::MaxViews) return;
  id.views[id.viewCount++] = kind;
}

// The archive that starts at the file's first byte, if any.
Kind ArchiveAtStart(const Head& h, Source& source, Unpacker* unpacker, Filter& filter) {
  if (ZipAtStart(h)) return Kind::Zip;
  if (SevenZipAt(h)) return Kind::SevenZip;
  if (RarAt(h.Data(), h.Count(), 0)) return Kind::Rar;
  if (CabAt(h)) return Kind::Cab;
  if (ZooAt(h)) return Kind::Zoo;
  if (ArjAt(h.Data(), h.Count(), 0)) return Kind::Arj;
  if (LzhAt(h.Data(), h.Count(), 0)) return Kind::Lzh;
  if (IsoAt(h)) return Kind::Iso;
  if (TarAt(h.Data(), h.Count())) return Kind::Tar;
  if (CpioAt(h.Data(), h.Count())) return Kind::Cpio;
  filter = FilterOf(h.Data(), h.Count());
  if (filter != Filter::None) {
    if (unpacker) {
      std::vector<std::uint8_t> inner(1024);
      const std::size_t got = unpacker->UnpackedHead(source, inner.data(), inner.size());
      if (TarAt(inner.data(), got)) return Kind::Tar;
      if (CpioAt(inner.data(), got)) return Kind::Cpio;
    }
    return Kind::Compressed;
  }
  if (ArcAt(h, source)) return Kind::Arc;
  return Kind::Unknown;
}

// An LZH, RAR, ARJ, ZOO or ARC archive behind a program stub, searched from where
// the stub's image ends (its header says; from the start when the header
// claims more than the file) to StubWindow bytes past it. A program that
// ends with its image has nothing behind it.
Kind ArchiveBehindStub(const Head& h, Source& source) {
  const std::uint64_t size = source.Size();
  std::uint64_t from = ProgramImageEnd(h.Data(), h.Count());
  if (from > size) from = 0;
  if (from + 8 >= size) return Kind::Unknown;
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(size - from, StubWindow));
  std::vector<std::uint8_t> b(window);
  const std::size_t count = source.ReadAt(from, b.data(), window);
  for (std::size_t p = from == 0 ? 2 : 0; p + 8 < count; ++p) {
    if (b[p] == 'R' && RarAt(b.data(), count, p)) return Kind::Rar;
    if (b[p] == 0x60 && ArjAt(b.data(), count, p)) return Kind::Arj;
    if (b[p + 2] == '-' && LzhAt(b.data(), count, p)) return Kind::Lzh;
    if (b[p] == 'Z' && ZooIn(b.data(), count, p)) return Kind::Zoo;
    std::uint64_t span = 0;  // the first header from the window, the rest read only behind a sound one
    if (b[p] == 0x1A && p + 29 <= count && ArcHeader(b.data() + p, span) && ArcChainAt(source, from + p))
      return Kind::Arc;
  }
  return Kind::Unknown;
}

}  // namespace

std::span<const KindRow> Table() { return Rows; }

const KindRow& RowOf(Kind kind) { return Rows[static_cast<std::size_t>(kind)]; }

std::string_view KindName(Kind kind) { return RowOf(kind).name; }

std::optional<Kind> KindNamed(std::string_view name) {
  for (const KindRow& row : Rows)
    if (row.name == name) return row.kind;
  return std::nullopt;
}

bool HoldsMembers(Kind kind) { return RowOf(kind).holdsMembers; }

bool IsDiskImage(Kind kind) { return kind == Kind::Floppy || kind == Kind::HardDisk; }

Kind KindClaimedByName(std::string_view name) {
  const std::string_view base = BaseName(name);
  Kind best = Kind::Unknown;
  std::size_t bestLength = 0;
  for (const KindRow& row : Rows)
    for (std::string_view suffix : row.suffixes)
      if (!suffix.empty() && suffix.size() > bestLength && EndsWithNoCase(base, suffix)) {
        best = row.kind;
        bestLength = suffix.size();
      }
  return best;
}

bool NamedLikeProgram(std::string_view name) {
  const std::string_view base = BaseName(name);
  return std::any_of(std::begin(ProgramSuffixes), std::end(ProgramSuffixes),
                     [&](std::string_view suffix) { return EndsWithNoCase(base, suffix); });
}

std::string_view WithoutCompressionSuffix(std::string_view name, std::array<char, 256>& storage) {
  const std::string_view base = BaseName(name);
  for (const Unwrapped& u : CompressionSuffixes) {
    if (!EndsWithNoCase(base, u.suffix)) continue;
    const std::size_t keep = base.size() - u.suffix.size();
    if (keep + u.replacement.size() > storage.size()) return {};
    std::copy(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(keep), storage.begin());
    std::copy(u.replacement.begin(), u.replacement.end(), storage.begin() + static_cast<std::ptrdiff_t>(keep));
    return std::string_view(storage.data(), keep + u.replacement.size());
  }
  return {};
}

MemorySource::MemorySource(const std::uint8_t* data, std::size_t count, std::uint64_t size)
    : data_(data), count_(count), size_(std::max<std::uint64_t>(size, count)) {}

std::size_t MemorySource::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  if (offset >= count_) return 0;
  const std::size_t n = std::min<std::size_t>(count, count_ - static_cast<std::size_t>(offset));
  std::memcpy(out, data_ + offset, n);
  return n;
}

std::size_t FileSource::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Filter FilterOf(const std::uint8_t* head, std::size_t count) {
  const std::uint8_t* b = head;
  if (count >= 10 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 8 && (b[3] & 0xE0) == 0) return Filter::Gzip;
  if (count >= 3 && b[0] == 0x1F && b[1] == 0x9D && (b[2] & 0x60) == 0 && (b[2] & 0x1F) >= 9 && (b[2] & 0x1F) <= 16)
    return Filter::Compress;
  if (count >= 10 && std::memcmp(b, "BZh", 3) == 0 && b[3] >= '1' && b[3] <= '9' &&
      (std::memcmp(b + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
       std::memcmp(b + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0))
    return Filter::Bzip2;
  if (count >= 8 &&
      std::memcmp(b,
                  "\xFD"
                  "7zXZ\0",
                  6) == 0 &&
      b[6] == 0)
    return Filter::Xz;
  if (count >= 5 && std::memcmp(b, "\x28\xB5\x2F\xFD", 4) == 0) return Filter::Zstd;
  if (count >= 5 && (std::memcmp(b, "\x04\x22\x4D\x18", 4) == 0 || std::memcmp(b, "\x02\x21\x4C\x18", 4) == 0))
    return Filter::Lz4;
  if (count >= 6 && std::memcmp(b, "LZIP", 4) == 0 && (b[4] == 0 || b[4] == 1)) return Filter::Lzip;
  if (LzmaAlone(b, count)) return Filter::Lzma;
  return Filter::None;
}

std::uint64_t ProgramImageEnd(const std::uint8_t* head, std::size_t count) {
  if (count < 6 || !((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'))) return 0;
  const unsigned lastPage = Le16(head + 2) % 512;
  const std::uint64_t pages = Le16(head + 4);
  if (pages == 0) return 0;
  return pages * 512 - (lastPage == 0 ? 0 : 512 - lastPage);
}

bool Identity::Has(Kind kind) const {
  for (std::size_t k = 0; k < viewCount; ++k)
    if (views[k] == kind) return true;
  return false;
}

Identity Identify(Source& source, std::string_view name, Unpacker* unpacker) {
  Identity id;
  Head h;
  h.size = source.Size();
  h.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(h.size, StartBytes)));
  h.bytes.resize(source.ReadAt(0, h.bytes.data(), h.bytes.size()));
  if (h.bytes.size() == StartBytes && h.size >= HeadBytes) {
    h.bytes.resize(HeadBytes, 0);
    if (source.ReadAt(32768, h.bytes.data() + 32768, HeadBytes - 32768) != HeadBytes - 32768)
      h.bytes.resize(StartBytes);
  }
  id.claimed = KindClaimedByName(name);
  if (IsDiskImage(id.claimed)) id.claimed = DiskBySize(h.size);
  id.program = NamedLikeProgram(name) || h.At(0, "MZ"sv) || h.At(0, "ZM"sv);

  AddView(id, ArchiveAtStart(h, source, unpacker, id.filter));
  // The end record is looked for behind all a comment may hold only where a
  // ZIP is likely: behind a program, after a disk image, under a ZIP's name.
  const bool diskLike = h.Count() >= 512 && (SoundBpb(h.Data()) || FatPartitionTable(h.Data()));
  const bool wide = id.program || diskLike || IsDiskImage(id.claimed) || id.claimed == Kind::Zip;
  if (!id.Has(Kind::Zip) && id.filter == Filter::None && ZipFromEnd(source, wide)) AddView(id, Kind::Zip);
  // Self-extractors: a DOS program, or an ELF one (ARJ's for Linux).
  if (id.viewCount == 0 && (h.At(0, "MZ"sv) || h.At(0, "ZM"sv) || h.At(0, "\177ELF"sv)))
    AddView(id, ArchiveBehindStub(h, source));
  if (id.filter == Filter::None) AddView(id, FatView(h, id.viewCount == 0 ? id.claimed : Kind::Unknown));
  return id;
}

}  // namespace kinds
