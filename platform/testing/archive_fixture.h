// SPDX-License-Identifier: MIT
#pragma once
// Test support: archives made by the tests. Most formats are written with
// libarchive's writer; ZIP files whose every byte a test must choose (name
// bytes, flags, stated sizes) and LZH files (Debian has no LZH writer) are
// put together here byte by byte.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive/formats/formats_test_support.h"

namespace archive_test {

using Bytes = std::string;

inline Bytes ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteHostFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// One member for libarchive's writer. path is UTF-8 with "/" separators.
struct Member {
  std::string path;
  std::string data;
  bool directory = false;
  unsigned mode = 0644;           ///< permission bits
  std::time_t mtime = 667805828;  ///< 1991-03-01 05:37:08 UTC
  std::string dosAttributes;      ///< "0x26": stored as the extended attribute user.DOSATTRIB
  bool rawName = false;           ///< path is bytes to store as they are, not UTF-8
  std::string hardLinkTo;         ///< a hard link to this earlier member (tar, cpio)
};

inline Member FileMember(std::string path, std::string data) {
  Member m;
  m.path = std::move(path);
  m.data = std::move(data);
  return m;
}
inline Member DirMember(std::string path) {
  Member m;
  m.path = std::move(path);
  m.directory = true;
  return m;
}

/// Writes members with libarchive: format "pax", "zip", "7zip", "cpio",
/// "iso9660" ...; filter "" or "gzip" ...; options as archive_write_set_options
/// takes them; passphrase for encrypted formats. False when libarchive fails.
inline bool WriteArchive(const std::string& path, const char* format, const char* filter,
                         const std::vector<Member>& members, const char* options = nullptr,
                         const char* passphrase = nullptr) {
  // Names are UTF-8: libarchive converts them from the thread's locale.
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  archive* a = archive_write_new();
  bool ok = archive_write_set_format_by_name(a, format) == ARCHIVE_OK;
  if (ok && filter && *filter) ok = archive_write_add_filter_by_name(a, filter) == ARCHIVE_OK;
  if (ok && options) ok = archive_write_set_options(a, options) == ARCHIVE_OK;
  if (ok && passphrase) ok = archive_write_set_passphrase(a, passphrase) == ARCHIVE_OK;
  if (ok) ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const Member& m : members) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    if (m.rawName) archive_entry_copy_pathname(e, m.path.c_str());
    else archive_entry_set_pathname_utf8(e, m.path.c_str());
    archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
    if (!m.hardLinkTo.empty()) archive_entry_set_hardlink_utf8(e, m.hardLinkTo.c_str());
    archive_entry_set_perm(e, m.directory ? (m.mode | 0111) : m.mode);
    archive_entry_set_size(e, m.directory || !m.hardLinkTo.empty() ? 0 : static_cast<la_int64_t>(m.data.size()));
    archive_entry_set_mtime(e, m.mtime, 0);
    if (!m.dosAttributes.empty())
      archive_entry_xattr_add_entry(e, "user.DOSATTRIB", m.dosAttributes.data(), m.dosAttributes.size());
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && !m.directory && m.hardLinkTo.empty() && !m.data.empty())
      ok = archive_write_data(a, m.data.data(), m.data.size()) == static_cast<la_ssize_t>(m.data.size());
    archive_entry_free(e);
  }
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  if (!ok) std::fprintf(stderr, "archive writer: %s\n", archive_error_string(a) ? archive_error_string(a) : "?");
  archive_write_free(a);
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return ok;
}

inline void Put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(Bytes& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
inline void Set32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The CRCs the archive formats store, computed bit by bit apart from the
// kit's own table-driven code.
using formats_test::Crc32;
inline std::uint16_t Crc16Arc(std::string_view data) { return formats_test::Crc16(data); }

/// A ZIP made byte by byte: stored members, names exactly as given (code
/// page 437 bytes unless utf8 sets the flag that says UTF-8), each with the
/// extra field given (in its local header and its central entry).
class ZipBuilder {
 public:
  struct Entry {
    Bytes name;
    Bytes data;
    bool utf8 = false;
    std::uint32_t dosTime = 0x16612CA4;  ///< date << 16 | time: 1 March 1991, 05:37:08
    Bytes extra;
  };

  ZipBuilder& Add(Bytes name, Bytes data, bool utf8 = false, Bytes extra = {}) {
    entries_.push_back(Entry{std::move(name), std::move(data), utf8, 0x16612CA4, std::move(extra)});
    return *this;
  }

  Bytes Build() const {
    Bytes out, central;
    for (const Entry& e : entries_) {
      const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
      const std::uint16_t flags = e.utf8 ? 0x0800 : 0;
      const std::uint32_t crc = Crc32(e.data), size = static_cast<std::uint32_t>(e.data.size());
      out += "PK\x03\x04";
      Put16(out, 20), Put16(out, flags), Put16(out, 0), Put32(out, e.dosTime), Put32(out, crc), Put32(out, size);
      Put32(out, size), Put16(out, static_cast<std::uint32_t>(e.name.size()));
      Put16(out, static_cast<std::uint32_t>(e.extra.size()));
      out += e.name + e.extra + e.data;
      central += "PK\x01\x02";
      Put16(central, 20), Put16(central, 20), Put16(central, flags), Put16(central, 0), Put32(central, e.dosTime);
      Put32(central, crc), Put32(central, size), Put32(central, size);
      Put16(central, static_cast<std::uint32_t>(e.name.size()));
      Put16(central, static_cast<std::uint32_t>(e.extra.size())), Put16(central, 0);
      Put16(central, 0), Put16(central, 0), Put32(central, 0x20), Put32(central, offset);
      central += e.name + e.extra;
    }
    const std::uint32_t centralAt = static_cast<std::uint32_t>(out.size());
    out += central;
    out += "PK\x05\x06";
    Put16(out, 0), Put16(out, 0), Put16(out, static_cast<std::uint32_t>(entries_.size()));
    Put16(out, static_cast<std::uint32_t>(entries_.size())), Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, centralAt), Put16(out, 0);
    return out;
  }

 private:
  std::vector<Entry> entries_;
};

/// An Info-ZIP Unicode Path extra field (id 7075h, version 1) giving
/// utf8Name for a member whose stored name's CRC-32 is storedCrc.
inline Bytes UnicodePathField(std::uint32_t storedCrc, std::string_view utf8Name) {
  Bytes field;
  Put16(field, 0x7075), Put16(field, static_cast<std::uint32_t>(5 + utf8Name.size()));
  field.push_back('\x01');
  Put32(field, storedCrc);
  field += utf8Name;
  return field;
}

/// The environment (a prefix of a shell command) under which Debian's zip
/// stores names as UTF-8 with bit 11 set: it does so only when it can
/// switch to the en_US.UTF-8 locale, which is compiled here into folder
/// with localedef (packages locales and libc-bin). Empty when it cannot be.
inline std::string Utf8ZipEnvironment(const std::string& folder) {
  const std::string command = "localedef -c -i en_US -f UTF-8 '" + folder + "/en_US.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return "LOCPATH='" + folder + "' LC_ALL=en_US.UTF-8 ";
}

/// Sets the uncompressed size a ZIP states for its first member, in the
/// local header and the central directory (the data stays as it is).
inline void StateZipSize(Bytes& zip, std::uint32_t size) {
  Set32(zip, zip.find("PK\x03\x04") + 22, size);
  Set32(zip, zip.find("PK\x01\x02") + 24, size);
}

/// Sets the compression method of a ZIP's first member.
inline void SetZipMethod(Bytes& zip, std::uint16_t method) {
  for (std::size_t at : {zip.find("PK\x03\x04") + 8, zip.find("PK\x01\x02") + 10}) {
    zip[at] = static_cast<char>(method & 0xFF);
    zip[at + 1] = static_cast<char>(method >> 8);
  }
}

// MSB-first bit writer for the LZH code.
class BitWriter {
 public:
  void Put(std::uint32_t value, int bits) {
    for (int k = bits - 1; k >= 0; --k) {
      acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((value >> k) & 1u));
      if (++count_ == 8) Flush();
    }
  }
  Bytes Finish() {
    while (count_ != 0) Put(0, 1);
    return out_;
  }

 private:
  void Flush() {
    out_.push_back(static_cast<char>(acc_));
    acc_ = 0;
    count_ = 0;
  }
  Bytes out_;
  std::uint8_t acc_ = 0;
  int count_ = 0;
};

/// The -lh5- code of data with every byte a literal: each block's literal
/// code gives all 256 byte values 8 bits (so a byte's code is the byte), no
/// matches. A real -lh5- stream that any LZH reader decodes.
inline Bytes Lh5Literals(std::string_view data) {
  BitWriter bits;
  std::size_t at = 0;
  do {
    const std::size_t block = std::min<std::size_t>(data.size() - at, 0xFFFF);
    bits.Put(static_cast<std::uint32_t>(block), 16);
    bits.Put(0, 5), bits.Put(10, 5);  // code-length code: only "length 8", in 0 bits
    bits.Put(256, 9);                 // 256 literal lengths follow, each "8"
    bits.Put(0, 4), bits.Put(0, 4);   // position code: one unused symbol
    for (std::size_t k = 0; k < block; ++k) bits.Put(static_cast<std::uint8_t>(data[at + k]), 8);
    at += block;
  } while (at < data.size());
  return bits.Finish();
}

/// An LZH archive with level-0 headers; names use "\" between folders, as
/// DOS archivers wrote them; members are -lh5- coded (Lh5Literals), except
/// that members under 16 bytes are stored (-lh0-), as archivers store them.
class LzhBuilder {
 public:
  LzhBuilder& Add(Bytes name, Bytes data, std::uint32_t dosTime = 0x16612CA4) {
    const bool stored = data.size() < 16;
    const Bytes packed = stored ? data : Lh5Literals(data);
    Bytes header;
    header += stored ? "-lh0-" : "-lh5-";
    Put32(header, static_cast<std::uint32_t>(packed.size()));
    Put32(header, static_cast<std::uint32_t>(data.size()));
    Put32(header, dosTime);
    header.push_back('\x20');  // attribute
    header.push_back('\x00');  // header level
    header.push_back(static_cast<char>(name.size()));
    header += name;
    Put16(header, Crc16Arc(data));
    std::uint8_t sum = 0;
    for (char c : header) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    out_.push_back(static_cast<char>(header.size()));
    out_.push_back(static_cast<char>(sum));
    out_ += header + packed;
    return *this;
  }
  Bytes Build() const { return out_ + Bytes(1, '\0'); }

 private:
  Bytes out_;
};

/// A RAR archive (the 2.9 format) of stored members, names with "\\"
/// between folders as DOS archivers wrote them (Debian has no RAR writer).
class RarBuilder {
 public:
  RarBuilder() {
    out_ = Bytes("Rar!\x1a\x07\x00", 7);
    Bytes main;
    main.push_back('\x73');
    Put16(main, 0), Put16(main, 13), Put16(main, 0), Put32(main, 0);
    Block(main);
  }

  RarBuilder& Add(Bytes name, Bytes data, std::uint32_t dosTime = 0x16612CA4) {
    Bytes header;
    header.push_back('\x74');
    Put16(header, 0x8000);  // a long block: the data follows the header
    Put16(header, static_cast<std::uint32_t>(32 + name.size()));
    Put32(header, static_cast<std::uint32_t>(data.size()));  // packed
    Put32(header, static_cast<std::uint32_t>(data.size()));  // unpacked
    header.push_back('\x00');                                // made on MS-DOS
    Put32(header, Crc32(data));
    Put32(header, dosTime);
    header.push_back('\x14');  // version 2.0 unpacks it
    header.push_back('\x30');  // stored
    Put16(header, static_cast<std::uint32_t>(name.size()));
    Put32(header, 0x20);
    header += name;
    Block(header);
    out_ += data;
    return *this;
  }

  Bytes Build() const {
    Bytes end;
    end.push_back('\x7b');
    Put16(end, 0x4000), Put16(end, 7);
    Bytes out = out_;
    Put16(out, Crc32(end) & 0xFFFF);
    return out + end;
  }

 private:
  // A block: the low half of the CRC-32 of its header, then the header.
  void Block(const Bytes& header) {
    Put16(out_, Crc32(header) & 0xFFFF);
    out_ += header;
  }

  Bytes out_;
};

}  // namespace archive_test
