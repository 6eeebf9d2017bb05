// SPDX-License-Identifier: MIT
#pragma once
// The table of container kinds: every kind of file a collection holds that
// is more than a file (disk images, archives, CD images, compressed
// streams), with the content test that tells it, the host-name suffixes that
// claim it, whether it holds members, and the reader that opens it.
//
// A kind is told by content, never by name alone: each test checks a magic
// and the structure behind it (a header checksum, a field that must be
// octal, a directory that must lie where its end record says). Names only
// claim: a file whose name claims a kind its content does not show is a
// container that cannot be opened, never a loose file passed over; and a
// FAT image is taken on its boot sector only when its parameter block is
// sound, unless the name claims an image.
//
// One file can be several things at once, each a *view*: an EXE with a ZIP
// behind it is a program and a ZIP; a hybrid CD image is an ISO and a FAT
// volume; a FAT image with a ZIP appended is both. Identify gives every view
// it finds, the archive views first and the FAT view last, and says whether
// the file is a program (then it is always also scanned as a file of its
// folder).
//
// Compressed streams (gzip, bzip2, xz, lzma, zstd, lz4, lzip, compress) are
// looked into through an Unpacker the caller gives: a tar or cpio inside is
// that kind (the archive readers unpack the filter themselves); anything
// else is the kind `compressed`, a stream holding one member.
//
// Everything here is plain C++ over a small read interface (with one Source
// over a host file, read with pread), so the archive drive, the scanner and
// the collection share one table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kinds {

enum class Kind {
  Unknown,  ///< a failed item whose kind cannot be told
  Folder,
  File,
  Floppy,
  HardDisk,
  Zip,
  Lzh,
  SevenZip,
  Rar,
  Cab,
  Tar,
  Cpio,
  Iso,
  Arj,
  Arc,
  Zoo,
  Compressed,  ///< a compressed stream of one member that is no tar or cpio
};

/// Which reader opens a kind.
enum class Reader {
  None,      ///< folders, files, unknown
  FatImage,  ///< the FAT image drive
  Library,   ///< libarchive
  DosEra,    ///< the kit's own reader of the kind (archive_formats::OpenAs: ARJ, ARC/PAK, ZOO, LZH)
};

/// One row of the table.
struct KindRow {
  Kind kind;
  std::string_view name;                      ///< as reports write it: "floppy", "hard-disk", "zip"
  std::array<std::string_view, 16> suffixes;  ///< lower-case host-name endings that claim it ("" ends the list)
  bool holdsMembers;                          ///< archives, CD images and compressed streams hold members
  Reader reader;
};

/// Every row, one per Kind, in the order of the enum.
std::span<const KindRow> Table();
/// The row of a kind.
const KindRow& RowOf(Kind kind);
/// The report name of a kind.
std::string_view KindName(Kind kind);
/// The kind of a report name; nullopt for a name of no kind.
std::optional<Kind> KindNamed(std::string_view name);
/// True for the kinds that hold members of their own.
bool HoldsMembers(Kind kind);
/// True for floppy and hard-disk images.
bool IsDiskImage(Kind kind);

/// The container kind a host name claims by its ending (any case; the
/// longest matching suffix wins, so ".tar.gz" is tar, ".gz" compressed);
/// Kind::Unknown when the name claims none. A name claiming a disk image
/// gives Kind::Floppy; the size tells floppy from hard disk.
Kind KindClaimedByName(std::string_view name);
/// True when the name ends like a DOS program (.COM, .EXE, .SYS, .BIN, .OVL,
/// .OVR, .DRV, .DLL, .PIF and the other standard scan masks).
bool NamedLikeProgram(std::string_view name);
/// The name without the suffix of a compressed stream ("disk.img.gz" ->
/// "disk.img", "tools.tgz" -> "tools.tar"); empty when nothing is left.
std::string_view WithoutCompressionSuffix(std::string_view name, std::array<char, 256>& storage);

/// The largest floppy image: 2.88 MB.
constexpr std::uint64_t LargestFloppy = 2949120;

/// Random access to the bytes of the file being told.
class Source {
 public:
  virtual ~Source() = default;
  /// The file's size in bytes.
  virtual std::uint64_t Size() const = 0;
  /// Reads up to count bytes at offset; fewer at the end or on an error.
  virtual std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) = 0;
};

/// A Source over bytes in memory (a member's head, a test's fixture). A
/// size larger than the bytes says the file goes on past what is known.
class MemorySource final : public Source {
 public:
  MemorySource(const std::uint8_t* data, std::size_t count, std::uint64_t size);
  std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override;

 private:
  const std::uint8_t* data_;
  std::size_t count_;
  std::uint64_t size_;
};

/// A Source over a host file open on fd (size bytes), read with pread; the
/// caller keeps fd.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) override;

 private:
  int fd_;
  std::uint64_t size_;
};

/// Unpacks the first bytes of a compressed stream, so the test can see a
/// tar or cpio inside.
class Unpacker {
 public:
  virtual ~Unpacker() = default;
  /// Up to capacity bytes of the stream's unpacked start; 0 when it cannot
  /// be unpacked.
  virtual std::size_t UnpackedHead(Source& packed, std::uint8_t* out, std::size_t capacity) = 0;
};

/// The compression filters a stream can start with.
enum class Filter { None, Gzip, Bzip2, Xz, Lzma, Zstd, Lz4, Lzip, Compress };
/// The filter whose magic starts the bytes (count of them).
Filter FilterOf(const std::uint8_t* head, std::size_t count);

/// Where the program image an MZ header describes ends (its pages, the
/// last one counted as stated); 0 for bytes that start no MZ header. An
/// archive behind a stub lies past it: a program no longer than its image
/// carries none.
std::uint64_t ProgramImageEnd(const std::uint8_t* head, std::size_t count);

/// What one file is.
struct Identity {
  static constexpr std::size_t MaxViews = 3;
  std::array<Kind, MaxViews> views{};  ///< the container kinds found, archive views first, FAT last
  std::size_t viewCount = 0;
  bool program = false;          ///< an MZ header or a program name: also a file of its folder
  Kind claimed = Kind::Unknown;  ///< the kind the name claims (KindClaimedByName, disk size applied)
  Filter filter = Filter::None;  ///< the compression around a tar, cpio or compressed stream
  /// The first view, or Kind::Unknown when there is none.
  Kind Primary() const { return viewCount > 0 ? views[0] : Kind::Unknown; }
  bool Has(Kind kind) const;
};

/// Tells a file by its content (source) and its host name (name, only the
/// last component matters). unpacker may be null: a compressed stream is
/// then of kind compressed whatever it holds.
Identity Identify(Source& source, std::string_view name, Unpacker* unpacker);

/// The bytes at the start of a file the content tests look at, with the
/// ISO 9660 volume descriptor at 32768 (later bytes are read through the
/// Source only when a test needs them: a ZIP's end record near the end).
constexpr std::size_t HeadBytes = 32775;

}  // namespace kinds
