// SPDX-License-Identifier: MIT
// Members read where they lie, through the DOS services: stored members
// (a ZIP's, an ISO 9660 extent, an uncompressed tar's or cpio's) and big
// deflated ones read as a scan reads them give the member's bytes without
// any temporary file (TMPDIR names a folder that does not exist, where a
// copy would fail); a deflated member read backward or opened again gives
// the same bytes; damage (a stored member's CRC, packed data that does not
// inflate or does not fit its stated size, data cut off or stated past the
// archive's end) is a read fault with its note, never other bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/archive/archive_drive.h"
#include "platform/archive/archive_library.h"
#include "platform/dos/dos.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/drive_fixture.h"

namespace platform::testing {
namespace {

using archive_test::Member;

// Bytes that do not repeat in any short period, so a byte read from a
// wrong offset shows.
std::string Pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (std::size_t k = 0; k < size; ++k) {
    x = x * 1103515245u + 12345u;
    out[k] = static_cast<char>(x >> 24);
  }
  return out;
}

// Half random, half runs: deflate packs it to about half.
std::string Compressible(std::size_t size) {
  std::string out = Pattern(size, 7);
  for (std::size_t k = 0; k < size; k += 8192) out.replace(k, std::min<std::size_t>(4096, size - k), 4096, 'z');
  out.resize(size);
  return out;
}

class TmpDir {
 public:
  explicit TmpDir(const std::string& path) {
    const char* saved = std::getenv("TMPDIR");
    had_ = saved != nullptr;
    if (had_) previous_ = saved;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TmpDir() {
    if (had_) ::setenv("TMPDIR", previous_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  TmpDir(const TmpDir&) = delete;
  TmpDir& operator=(const TmpDir&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

enum class Order { Scan, EndFirst, Backward, Reopened };

// What reading D:\BIG.BIN gave: its bytes, or the first DOS error.
struct Outcome {
  std::string bytes;
  dos::Error error = dos::err::None;
};

// A scan's reads: a chunk, then back by an overlap for the next one; the
// bytes are taken as lent.
bool ScanRead(std::uint16_t h, std::uint32_t size, Outcome& out, std::uint32_t stop = 0xFFFFFFFF) {
  constexpr std::uint16_t Chunk = 31743, Overlap = 200;
  static char buffer[Chunk];
  std::string got(size, '\0');
  std::uint32_t position = 0;
  for (;;) {
    std::int32_t at = 0;
    if ((out.error = dos::Seek(h, static_cast<std::int32_t>(position), 0, at)) != dos::err::None) return false;
    const std::uint8_t* data = nullptr;
    std::uint16_t done = 0;
    if ((out.error = dos::ReadLent(h, buffer, Chunk, data, done)) != dos::err::None) return false;
    got.replace(position, done, reinterpret_cast<const char*>(data), done);
    if (done < Chunk || position + done >= stop) break;
    position += done - Overlap;
  }
  out.bytes = got;
  return true;
}

// Chunks from the member's end back to its start.
bool BackwardRead(std::uint16_t h, std::uint32_t size, Outcome& out, std::uint32_t chunk) {
  std::string got(size, '\0');
  std::vector<char> buffer(chunk);
  for (std::uint32_t end = size; end > 0;) {
    const std::uint32_t start = end > chunk ? end - chunk : 0;
    std::int32_t at = 0;
    std::uint16_t done = 0;
    if ((out.error = dos::Seek(h, static_cast<std::int32_t>(start), 0, at)) != dos::err::None ||
        (out.error = dos::Read(h, buffer.data(), static_cast<std::uint16_t>(end - start), done)) != dos::err::None)
      return false;
    got.replace(start, done, buffer.data(), done);
    end = start;
  }
  out.bytes = got;
  return true;
}

Outcome ReadBig(Order order, std::uint32_t size) {
  Outcome out;
  std::uint16_t h = 0;
  if ((out.error = dos::Open("D:\\BIG.BIN", 0, h)) != dos::err::None) return out;
  switch (order) {
    case Order::Scan: ScanRead(h, size, out); break;
    case Order::EndFirst: {
      Outcome tail;
      if (BackwardRead(h, size, tail, 1000) || tail.error != dos::err::None) out = tail;
      break;
    }
    case Order::Backward: BackwardRead(h, size, out, 60000); break;
    case Order::Reopened: {
      if (!ScanRead(h, size, out, size / 2)) break;
      dos::Close(h);
      if ((out.error = dos::Open("D:\\BIG.BIN", 0, h)) != dos::err::None) return out;
      ScanRead(h, size, out);
      break;
    }
  }
  dos::Close(h);
  return out;
}

enum class Damage {
  None,
  FlipStoredByte,
  FlipPackedBytes,
  StatedShorter,
  StatedLonger,
  StoredPastEnd,
  CutInside,
  ExtentPastEnd
};

struct Case {
  const char* what;
  const char* file;
  const char* format;
  const char* options;
  std::size_t size;
  Order order;
  Damage damage;
  bool tmpMissing;  // no temporary file can be made
};

std::size_t ZipDataOffset(const std::string& zip) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(zip[at]) | static_cast<std::uint8_t>(zip[at + 1]) << 8);
  };
  return 30 + u16(26) + u16(28);
}

void Apply(Damage damage, const std::string& path, const std::string& data) {
  std::string bytes = archive_test::ReadHostFile(path);
  switch (damage) {
    case Damage::None: return;
    case Damage::FlipStoredByte: bytes[ZipDataOffset(bytes) + data.size() / 2] ^= 0x01; break;
    case Damage::FlipPackedBytes:
      for (std::size_t k = 0; k < 64; ++k) bytes[ZipDataOffset(bytes) + 400000 + k] ^= 0x5A;
      break;
    case Damage::StatedShorter: archive_test::StateZipSize(bytes, static_cast<std::uint32_t>(data.size() / 2)); break;
    case Damage::StatedLonger: archive_test::StateZipSize(bytes, static_cast<std::uint32_t>(data.size() + 4096)); break;
    case Damage::StoredPastEnd: {
      // Both sizes of the stored member, in its local header and its
      // directory entry, run far past the archive's end.
      const auto past = static_cast<std::uint32_t>(bytes.size() * 4);
      for (std::size_t at : {bytes.find("PK\x03\x04") + 18, bytes.find("PK\x03\x04") + 22,
                             bytes.find("PK\x01\x02") + 20, bytes.find("PK\x01\x02") + 24})
        archive_test::Set32(bytes, at, past);
      break;
    }
    case Damage::CutInside: bytes.resize(bytes.find(data.substr(0, 64)) + data.size() / 2); break;
    case Damage::ExtentPastEnd: {
      // The ISO 9660 directory record of BIG.BIN: its extent's block, both
      // byte orders, far past the image's end.
      const std::size_t name = bytes.find("BIG.BIN;1");
      ASSERT_NE(name, std::string::npos);
      const std::size_t record = name - 33;
      const std::uint32_t block = 0x00100000;
      for (int k = 0; k < 4; ++k) {
        bytes[record + 2 + k] = static_cast<char>(block >> (8 * k));
        bytes[record + 9 - k] = static_cast<char>(block >> (8 * k));
      }
      break;
    }
  }
  archive_test::WriteHostFile(path, bytes);
}

TEST(MemberReader, MembersReadWhereTheyLie) {
  std::string reason;
  ASSERT_TRUE(dos::archive_library::Load(reason)) << reason;
  constexpr std::size_t Big = 3u << 20, Bigger = 5u << 20;
  // "stored": a ZIP of stored members with their sizes in their local
  // headers, as DOS archivers and zip -0 write them (libarchive's writer
  // puts them in data descriptors, read through the backend).
  const Case cases[] = {
      {"stored ZIP member", "a.zip", "stored", nullptr, Big, Order::Scan, Damage::None, true},
      {"stored ZIP member read at its end first", "a.zip", "stored", nullptr, Big, Order::EndFirst, Damage::None, true},
      {"stored ZIP member with a data descriptor", "a.zip", "zip", "zip:compression=store", Big, Order::Scan,
       Damage::None, false},
      {"ISO 9660 extent", "a.iso", "iso9660", nullptr, Big, Order::Scan, Damage::None, true},
      {"uncompressed tar member", "a.tar", "pax", nullptr, Big, Order::Scan, Damage::None, true},
      {"cpio member", "a.cpio", "cpio", nullptr, Big, Order::Scan, Damage::None, true},
      {"newc cpio member read at its end first", "a.cpio", "newc", nullptr, Big, Order::EndFirst, Damage::None, true},
      {"big deflated member read forward", "a.zip", "zip", nullptr, Bigger, Order::Scan, Damage::None, true},
      {"big deflated member reopened", "a.zip", "zip", nullptr, Bigger, Order::Reopened, Damage::None, true},
      {"big deflated member read backward", "a.zip", "zip", nullptr, Bigger, Order::Backward, Damage::None, false},
      {"stored member with a wrong CRC", "a.zip", "stored", nullptr, Big, Order::Scan, Damage::FlipStoredByte, true},
      {"stored member with a wrong CRC read at its end first", "a.zip", "stored", nullptr, Big, Order::EndFirst,
       Damage::FlipStoredByte, false},
      {"deflated member that does not inflate", "a.zip", "zip", nullptr, Bigger, Order::Scan, Damage::FlipPackedBytes,
       false},
      {"deflated member that inflates past its stated size", "a.zip", "zip", nullptr, Bigger, Order::Scan,
       Damage::StatedShorter, false},
      {"deflated member that ends before its stated size", "a.zip", "zip", nullptr, Bigger, Order::Scan,
       Damage::StatedLonger, false},
      {"stored ZIP member stated past the archive's end", "a.zip", "stored", nullptr, Big, Order::Scan,
       Damage::StoredPastEnd, false},
      {"tar member cut off inside its data", "a.tar", "pax", nullptr, Big, Order::Scan, Damage::CutInside, false},
      {"ISO 9660 extent past the image's end", "a.iso", "iso9660", nullptr, Big, Order::Scan, Damage::ExtentPastEnd,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.MakeDir("tmp");
    const std::string data = c.format == std::string("zip") && !c.options ? Compressible(c.size) : Pattern(c.size, 3);
    const std::string path = dir.HostPath(c.file);
    if (c.format == std::string("stored")) {
      archive_test::WriteHostFile(
          path, archive_test::ZipBuilder().Add("BIG.BIN", data).Add("SMALL.TXT", "small member").Build());
    } else {
      ASSERT_TRUE(archive_test::WriteArchive(
          path, c.format, "",
          {archive_test::FileMember("BIG.BIN", data), archive_test::FileMember("SMALL.TXT", "small member")},
          c.options));
    }
    Apply(c.damage, path, data);
    TmpDir tmp(dir.HostPath(c.tmpMissing ? "missing" : "tmp"));
    platform::Config config;
    config.drives = "D=" + path;
    StartForTest(config);
    const unsigned serial = dos::host::LastFailure().serial;
    const Outcome out = ReadBig(c.order, static_cast<std::uint32_t>(c.size));
    if (c.damage == Damage::None) {
      EXPECT_EQ(out.error, dos::err::None) << dos::host::LastFailure().reason;
      EXPECT_TRUE(out.bytes == data) << out.bytes.size() << " of " << data.size() << " bytes";
      EXPECT_EQ(ReadAll("D:\\SMALL.TXT"), "small member");
      continue;
    }
    // Damage: the member's bytes are never given as whole; a member the
    // listing still names is a read fault, noted with the member's path; an
    // image whose listing fails is a drive not ready, noted with its path.
    EXPECT_TRUE(out.bytes != data);
    if (out.error == dos::err::DriveNotReady) {
      EXPECT_TRUE(dos::host::FailureNotedSince(serial));
      EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), path);
      continue;
    }
    EXPECT_EQ(out.error, dos::err::ReadFault);
    EXPECT_TRUE(dos::host::FailureNotedSince(serial));
    EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), path + "//BIG.BIN");
    EXPECT_NE(std::string(dos::host::LastFailure().reason), "");
  }
}

}  // namespace
}  // namespace platform::testing
