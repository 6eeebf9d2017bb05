// SPDX-License-Identifier: MIT
// The kinds table's content tests: one row per format (and its variants:
// stubs, byte orders, V7 tar) and one per near miss (the magic without the
// structure behind it), built byte by byte; the names that claim a kind;
// the views of a file that is two things at once.
#include "platform/kinds/kinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kinds {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& b, std::size_t at, std::string_view text) {
  if (b.size() < at + text.size()) b.resize(at + text.size());
  std::memcpy(b.data() + at, text.data(), text.size());
}
void Put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t k = 0; k < count; ++k) {
    crc ^= data[k];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

// A tar header with a right checksum; ustar magic unless v7.
Bytes TarHeader(bool v7, bool breakChecksum = false) {
  Bytes b(1024, 0);
  Put(b, 0, "GAMES/PAC.COM");
  Put(b, 100, "0000644");
  Put(b, 108, "0000000");
  Put(b, 116, "0000000");
  Put(b, 124, "00000000012");
  Put(b, 136, "00000000000");
  b[156] = '0';
  if (!v7)
    Put(b, 257,
        std::string_view("ustar\0"
                         "00",
                         8));
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t k = 0; k < 512; ++k) sum += b[k];
  if (breakChecksum) ++sum;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  Put(b, 148, std::string_view(field, 7));
  return b;
}

Bytes Newc() {
  Bytes b;
  Put(b, 0, "070701");
  for (int k = 0; k < 13; ++k) Put(b, 6 + 8 * static_cast<std::size_t>(k), "0000000A");
  Put(b, 110, "A.COM");
  b.resize(200, 0);
  return b;
}

Bytes Odc() {
  Bytes b;
  Put(b, 0, "070707");
  Put(b, 6, std::string(70, '1'));
  b.resize(200, 0);
  return b;
}

Bytes BinaryCpio(bool bigEndian) {
  Bytes b(200, 0);
  b[0] = bigEndian ? 0x71 : 0xC7;
  b[1] = bigEndian ? 0xC7 : 0x71;
  const unsigned nameSize = 6;  // "A.COM" and its NUL
  b[20] = static_cast<std::uint8_t>(bigEndian ? 0 : nameSize);
  b[21] = static_cast<std::uint8_t>(bigEndian ? nameSize : 0);
  Put(b, 26, "A.COM");
  return b;
}

Bytes Arj(bool breakCrc) {
  Bytes b(200, 0);
  b[0] = 0x60;
  b[1] = 0xEA;
  const unsigned size = 40;
  Put16(b, 2, size);
  b[4] = 30;
  Put(b, 4 + 30, "A.ARJ");
  Put32(b, 4 + size, Crc32(b.data() + 4, size) ^ (breakCrc ? 1u : 0u));
  return b;
}

Bytes Lzh(bool breakSum, const char* method = "-lh5-") {
  Bytes b(200, 0);
  const unsigned headerSize = 27;
  b[0] = static_cast<std::uint8_t>(headerSize);
  Put(b, 2, method);
  b[20] = 1;  // level
  b[21] = 5;
  Put(b, 22, "A.COM");
  unsigned sum = 0;
  for (unsigned k = 0; k < headerSize; ++k) sum += b[2 + k];
  b[1] = static_cast<std::uint8_t>(sum + (breakSum ? 1 : 0));
  return b;
}

Bytes Arc(unsigned method, std::uint32_t packed, bool nextHeader) {
  Bytes b(29 + packed + 2, 0);
  b[0] = 0x1A;
  b[1] = static_cast<std::uint8_t>(method);
  Put(b, 2, "PACMAN.COM");
  Put32(b, 15, packed);
  Put32(b, 25, packed);
  b[29 + packed] = nextHeader ? 0x1A : 0x42;
  return b;
}

Bytes Rar5() {
  Bytes b(64, 0);
  Put(b, 0, std::string_view("Rar!\x1A\x07\x01\x00", 8));
  b[12] = 10;  // header size
  b[13] = 1;   // main archive header
  return b;
}

Bytes Rar4() {
  Bytes b(64, 0);
  Put(b, 0, std::string_view("Rar!\x1A\x07\x00", 7));
  b[9] = 0x73;
  return b;
}

Bytes Cab(std::uint32_t declared) {
  Bytes b(100, 0);
  Put(b, 0, std::string_view("MSCF\0\0\0\0", 8));
  Put32(b, 8, declared);
  b[24] = 3;
  b[25] = 1;
  return b;
}

Bytes Iso(std::uint8_t version) {
  Bytes b(HeadBytes + 100, 0);
  b[32768] = 1;
  Put(b, 32769, "CD001");
  b[32774] = version;
  return b;
}

Bytes Zoo() {
  Bytes b(100, 0);
  Put(b, 0, "ZOO 2.10 Archive.\x1A");
  Put32(b, 20, 0xFDC4A7DCu);
  return b;
}

// A ZIP: one stored member, its directory entry and the end record.
Bytes Zip() {
  Bytes local(30 + 5 + 3, 0);
  Put(local, 0, "PK\x03\x04");
  local[4] = 10;
  Put16(local, 26, 5);
  Put(local, 30, "A.COM");
  Put(local, 35, "abc");
  Bytes central(46 + 5, 0);
  Put(central, 0, "PK\x01\x02");
  Put16(central, 28, 5);
  Put(central, 46, "A.COM");
  Bytes end(22, 0);
  Put(end, 0, "PK\x05\x06");
  Put16(end, 8, 1);
  Put16(end, 10, 1);
  Put32(end, 12, static_cast<std::uint32_t>(central.size()));
  Put32(end, 16, static_cast<std::uint32_t>(local.size()));
  return Concat(Concat(local, central), end);
}

// A ZIP whose end record carries a comment of length bytes.
Bytes ZipWithComment(std::size_t length) {
  Bytes b = Zip();
  Put16(b, b.size() - 2, static_cast<unsigned>(length));
  b.resize(b.size() + length, 'c');
  return b;
}

// A program stub: MZ and code bytes.
Bytes Stub(std::size_t size) {
  Bytes b(size, 0x90);
  Put(b, 0, "MZ");
  return b;
}

// A boot sector with a sound parameter block.
Bytes BootSector(std::uint8_t media, std::size_t size) {
  Bytes b(size, 0);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  Put16(b, 11, 512);
  b[13] = 1;
  Put16(b, 14, 1);
  b[16] = 2;
  Put16(b, 17, 224);
  Put16(b, 19, 2880);
  b[21] = media;
  Put16(b, 22, 9);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// A superfloppy: a boot sector at offset 0, no partition table, and a volume
// (32 MB, by the BPB's 32-bit sector count) larger than any floppy, with
// the media byte given.
Bytes Superfloppy(std::uint8_t media) {
  Bytes b = BootSector(media, 64 << 10);
  Put16(b, 19, 0);
  Put32(b, 32, 65536);
  return b;
}

Bytes PartitionTable(std::uint8_t type, std::uint32_t start) {
  Bytes b(1024, 0);
  b[446 + 4] = type;
  Put32(b, 446 + 8, start);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// A stand-in for the collection's unpacker: the stream's "unpacked" head.
class FakeUnpacker final : public Unpacker {
 public:
  explicit FakeUnpacker(Bytes inner) : inner_(std::move(inner)) {}
  std::size_t UnpackedHead(Source&, std::uint8_t* out, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, inner_.size());
    std::memcpy(out, inner_.data(), n);
    return n;
  }

 private:
  Bytes inner_;
};

Bytes Gzip() {
  Bytes b(64, 0);
  Put(b, 0, "\x1F\x8B\x08");
  return b;
}

struct Case {
  const char* what;
  Bytes content;
  std::string name;
  std::vector<Kind> views;
  bool program = false;
};

std::string Describe(const Identity& id) {
  std::string text;
  for (std::size_t k = 0; k < id.viewCount; ++k) text += std::string(KindName(id.views[k])) + " ";
  return text + (id.program ? "program" : "");
}

std::string Describe(const std::vector<Kind>& views, bool program) {
  std::string text;
  for (Kind k : views) text += std::string(KindName(k)) + " ";
  return text + (program ? "program" : "");
}

void ExpectCases(const std::vector<Case>& cases, Unpacker* unpacker) {
  for (const Case& c : cases) {
    MemorySource source(c.content.data(), c.content.size(), c.content.size());
    EXPECT_EQ(Describe(Identify(source, c.name, unpacker)), Describe(c.views, c.program)) << c.what;
  }
}

TEST(Kinds, EachFormatByContentWhateverItsName) {
  Bytes rarSfx = Concat(Stub(5000), Rar5());
  Bytes arjSfx = Concat(Stub(3000), Arj(false));
  Bytes lzhSfx = Concat(Stub(3000), Lzh(false));
  Bytes zooSfx = Concat(Stub(3000), Zoo());
  Bytes arcSfx = Concat(Stub(3000), Arc(8, 40, true));
  ExpectCases(
      {
          {"zip", Zip(), "x.dat", {Kind::Zip}},
          {"empty zip",
           [] {
             Bytes b(22, 0);
             Put(b, 0, "PK\x05\x06");
             return b;
           }(),
           "x",
           {Kind::Zip}},
          {"zip behind an EXE stub", Concat(Stub(4000), Zip()), "INSTALL.EXE", {Kind::Zip}, true},
          {"zip with a long comment behind a stub", Concat(Stub(4000), ZipWithComment(30000)), "x", {Kind::Zip}, true},
          {"7z",
           [] {
             Bytes b(64, 0);
             Put(b, 0, "7z\xBC\xAF\x27\x1C");
             return b;
           }(),
           "x",
           {Kind::SevenZip}},
          {"rar 4", Rar4(), "x", {Kind::Rar}},
          {"rar 5", Rar5(), "x", {Kind::Rar}},
          {"rar behind a stub", rarSfx, "x", {Kind::Rar}, true},
          {"cab", Cab(100), "x", {Kind::Cab}},
          {"lzh level 1", Lzh(false), "x", {Kind::Lzh}},
          {"lzh of PMarc's -pm1-", Lzh(false, "-pm1-"), "x", {Kind::Lzh}},
          {"lzh of PMarc's -pm2-", Lzh(false, "-pm2-"), "x", {Kind::Lzh}},
          {"lzh level 3",
           [] {
             Bytes b(200, 0);
             b[0] = 4;  // fields counted in 4-byte words
             Put(b, 2, "-lh5-");
             b[20] = 3;
             return b;
           }(),
           "x",
           {Kind::Lzh}},
          {"lzh behind a stub", lzhSfx, "x", {Kind::Lzh}, true},
          {"zoo behind a stub", zooSfx, "x", {Kind::Zoo}, true},
          {"arc behind a stub", arcSfx, "x", {Kind::Arc}, true},
          {"arj", Arj(false), "x", {Kind::Arj}},
          {"arj behind a stub", arjSfx, "x", {Kind::Arj}, true},
          {"arj behind an ELF program",
           Concat(Bytes{0x7F, 'E', 'L', 'F'}, Concat(Bytes(4000, 0), Arj(false))),
           "x",
           {Kind::Arj}},
          {"arc", Arc(8, 40, true), "x", {Kind::Arc}},
          {"pak folder entry", Arc(30, 10, true), "x", {Kind::Arc}},
          {"zoo", Zoo(), "x", {Kind::Zoo}},
          {"iso 9660", Iso(1), "x", {Kind::Iso}},
          {"ustar", TarHeader(false), "x", {Kind::Tar}},
          {"v7 tar by its checksum", TarHeader(true), "x", {Kind::Tar}},
          {"cpio newc", Newc(), "x", {Kind::Cpio}},
          {"cpio odc", Odc(), "x", {Kind::Cpio}},
          {"cpio binary little-endian", BinaryCpio(false), "x", {Kind::Cpio}},
          {"cpio binary big-endian", BinaryCpio(true), "x", {Kind::Cpio}},
          {"1.44 MB floppy", BootSector(0xF0, 1474560), "x", {Kind::Floppy}},
          {"superfloppy hard disk", BootSector(0xF8, 20 << 20), "x", {Kind::HardDisk}},
          // Its volume, not its media byte, makes a large removable disk's image no floppy.
          {"superfloppy larger than a floppy, removable media byte", Superfloppy(0xF0), "x", {Kind::HardDisk}},
          {"superfloppy larger than a floppy, media byte F9", Superfloppy(0xF9), "disk.img", {Kind::HardDisk}},
          {"partitioned hard disk", PartitionTable(0x06, 63), "x", {Kind::HardDisk}},
      },
      nullptr);
}

TEST(Kinds, NearMissesAreFiles) {
  Bytes brokenBpb = BootSector(0xF0, 1474560);
  Put16(brokenBpb, 11, 1799);
  Bytes comWithBootSignature = Stub(600);
  comWithBootSignature[0] = 0xE9;
  comWithBootSignature[1] = 0x10;
  comWithBootSignature[510] = 0x55;
  comWithBootSignature[511] = 0xAA;
  Bytes zipEndNotAtEnd = Concat(Zip(), Bytes(10, 0));
  Bytes zipEndWithoutDirectory = Zip();
  zipEndWithoutDirectory[38] = 'X';  // the directory's first header
  ExpectCases(
      {
          {"tar with a wrong checksum", TarHeader(false, true), "x", {}},
          {"v7 tar with a wrong checksum", TarHeader(true, true), "x", {}},
          {"arj with a wrong header CRC", Arj(true), "x", {}},
          {"lzh with a wrong header sum", Lzh(true), "x", {}},
          {"lzh of a PMarc method that never was", Lzh(false, "-pm9-"), "x", {}},
          {"arc whose size misses the next header", Arc(8, 40, false), "x", {}},
          {"arc with method 15", Arc(15, 40, true), "x", {}},
          {"zoo text without its tag",
           [] {
             Bytes b = Zoo();
             b[20] = 0;
             return b;
           }(),
           "x",
           {}},
          {"cab larger than the file", Cab(5000), "x", {}},
          {"iso descriptor of another version", Iso(2), "x", {}},
          {"newc with a non-hex field",
           [] {
             Bytes b = Newc();
             b[20] = 'x';
             return b;
           }(),
           "x",
           {}},
          {"odc with an 8",
           [] {
             Bytes b = Odc();
             b[10] = '8';
             return b;
           }(),
           "x",
           {}},
          {"binary cpio name without its NUL",
           [] {
             Bytes b = BinaryCpio(false);
             b[31] = 'X';
             return b;
           }(),
           "x",
           {}},
          {"broken parameter block, no image name", brokenBpb, "x.bin", {}, true},
          {"COM with a jump and 55 AA", comWithBootSignature, "GAME.COM", {}, true},
          {"zip end record not at the end", zipEndNotAtEnd, "x", {Kind::Zip}},  // its local header still says ZIP
          {"stub with a zip end record but no directory", Concat(Stub(100), zipEndWithoutDirectory), "x", {}, true},
          {"stub with an arc header whose chain breaks", Concat(Stub(3000), Arc(8, 40, false)), "x", {}, true},
          {"short file", Bytes{'P', 'K', 3}, "x", {}},
          // Past the last KiB the end record is looked for only where a ZIP is likely.
          {"data with a zip of a long comment appended", Concat(Bytes(3000, 'd'), ZipWithComment(30000)), "x", {}},
          {"empty file", Bytes{}, "x", {}},
          {"plain EXE", Stub(5000), "x", {}, true},
      },
      nullptr);
}

TEST(Kinds, NamesClaimButContentDecides) {
  Bytes brokenBpb = BootSector(0xF0, 1474560);
  Put16(brokenBpb, 11, 1799);
  ExpectCases(
      {
          {"damaged boot sector named as an image", brokenBpb, "DISK1.IMG", {Kind::Floppy}},
          {"text named as an image", Bytes(5000, 'z'), "foreign.ima", {Kind::Floppy}},
          {"large text named as an image", Bytes(LargestFloppy + 1, 'z'), "disk.vhd", {Kind::HardDisk}},
          {"text named as a zip is no zip", Bytes(5000, 'z'), "fake.zip", {}},
          {"zip named as an arj is a zip", Zip(), "old.arj", {Kind::Zip}},
          {"program by name only", Bytes(100, 0), "tool.sys", {}, true},
      },
      nullptr);
  struct Claim {
    const char* name;
    Kind kind;
  };
  for (const Claim& c : {Claim{"a.TAR.GZ", Kind::Tar}, Claim{"a.tgz", Kind::Tar}, Claim{"a.gz", Kind::Compressed},
                         Claim{"A.ZIP", Kind::Zip}, Claim{"dir.zip/readme", Kind::Unknown}, Claim{"a.pak", Kind::Arc},
                         Claim{"a.cpio", Kind::Cpio}, Claim{"a.lha", Kind::Lzh}, Claim{".zip", Kind::Unknown},
                         Claim{"x.tar.Z", Kind::Tar}, Claim{"notes.txt", Kind::Unknown}})
    EXPECT_EQ(KindName(KindClaimedByName(c.name)), KindName(c.kind)) << c.name;
  std::array<char, 256> storage;
  EXPECT_EQ(WithoutCompressionSuffix("/x/disk1.img.gz", storage), "disk1.img");
  EXPECT_EQ(WithoutCompressionSuffix("tools.TGZ", storage), "tools.tar");
  EXPECT_EQ(WithoutCompressionSuffix("notes", storage), "");
}

TEST(Kinds, EveryViewOfAFileThatIsTwoThings) {
  Bytes hybrid = Iso(1);
  Bytes boot = BootSector(0xF0, 512);
  std::copy(boot.begin(), boot.end(), hybrid.begin());
  Bytes floppy = BootSector(0xF0, 1474560);
  ExpectCases(
      {
          {"hybrid iso with a FAT boot sector", hybrid, "cd.iso", {Kind::Iso, Kind::Floppy}},
          {"floppy with a zip appended", Concat(floppy, Zip()), "disk.img", {Kind::Zip, Kind::Floppy}},
          {"self-extractor", Concat(Stub(30000), Zip()), "SETUP.EXE", {Kind::Zip}, true},
      },
      nullptr);
}

TEST(Kinds, CompressedStreamsLookInside) {
  const Bytes tar = TarHeader(false), cpio = Newc(), text(600, 't');
  struct Stream {
    const char* what;
    Bytes packed;
    const Bytes* inner;
    Kind kind;
  };
  Bytes bzip2(64, 0), xz(64, 0), zstd(64, 0), lz4(64, 0), lzip(64, 0), compress(64, 0), lzma(64, 0xFF);
  Put(bzip2, 0, "BZh9\x31\x41\x59\x26\x53\x59");
  Put(xz, 0,
      std::string_view("\xFD"
                       "7zXZ\0\0\x04",
                       8));
  Put(zstd, 0, "\x28\xB5\x2F\xFD");
  Put(lz4, 0, "\x04\x22\x4D\x18");
  Put(lzip, 0, std::string_view("LZIP\x01\x0C", 6));
  Put(compress, 0, "\x1F\x9D\x90");
  Put(lzma, 0, std::string_view("\x5D\x00\x00\x80\x00", 5));
  for (const Stream& s : {Stream{"gzip tar", Gzip(), &tar, Kind::Tar}, Stream{"bzip2 tar", bzip2, &tar, Kind::Tar},
                          Stream{"xz cpio", xz, &cpio, Kind::Cpio}, Stream{"zstd tar", zstd, &tar, Kind::Tar},
                          Stream{"lz4 tar", lz4, &tar, Kind::Tar}, Stream{"lzip tar", lzip, &tar, Kind::Tar},
                          Stream{"compress tar", compress, &tar, Kind::Tar}, Stream{"lzma tar", lzma, &tar, Kind::Tar},
                          Stream{"gzip of a text", Gzip(), &text, Kind::Compressed}}) {
    FakeUnpacker unpacker(*s.inner);
    MemorySource source(s.packed.data(), s.packed.size(), s.packed.size());
    const Identity id = Identify(source, "stream", &unpacker);
    EXPECT_EQ(Describe(id), Describe({s.kind}, false)) << s.what;
    EXPECT_NE(id.filter, Filter::None) << s.what;
  }
  // Without an unpacker nothing is looked into.
  const Bytes gz = Gzip();
  MemorySource source(gz.data(), gz.size(), gz.size());
  EXPECT_EQ(Identify(source, "x.tar.gz", nullptr).Primary(), Kind::Compressed);
  // Bytes that only start like gzip (a flag bit no encoder sets) are none.
  Bytes notGzip = Gzip();
  notGzip[3] = 0xE0;
  MemorySource notSource(notGzip.data(), notGzip.size(), notGzip.size());
  EXPECT_EQ(Identify(notSource, "x", nullptr).viewCount, 0u);
}

TEST(Kinds, ProgramImageEnd) {
  Bytes exe = Stub(100);
  Put16(exe, 2, 0x30);  // 48 bytes in the last page
  Put16(exe, 4, 3);     // three pages
  EXPECT_EQ(ProgramImageEnd(exe.data(), exe.size()), 2u * 512 + 48);
  Put16(exe, 2, 0);  // the last page full
  EXPECT_EQ(ProgramImageEnd(exe.data(), exe.size()), 3u * 512);
  const Bytes zip = Zip();
  EXPECT_EQ(ProgramImageEnd(zip.data(), zip.size()), 0u);
}

TEST(Kinds, TableRows) {
  for (const KindRow& row : Table()) {
    EXPECT_EQ(&RowOf(row.kind), &row);
    EXPECT_EQ(KindNamed(row.name), row.kind) << row.name;
    EXPECT_EQ(row.holdsMembers, row.reader == Reader::Library || row.reader == Reader::DosEra) << row.name;
  }
  EXPECT_FALSE(KindNamed("none").has_value());
}

}  // namespace
}  // namespace kinds
