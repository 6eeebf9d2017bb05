// Reading a FAT12/FAT16 volume out of a disk image.
//
// Finding the volume. Sector 0 of the image is first read as a DOS boot
// sector: when its BIOS parameter block (BPB) passes every check, the volume
// starts at offset 0 (a floppy, or a "superfloppy" hard disk when the media
// byte is F8h). Otherwise it is read as a master boot sector: a partition
// table whose entries all carry a 00h/80h status byte and whose used entries
// start at sector 1 or later; the first primary entry of type 01h, 04h, 06h
// or 0Eh is the volume. (A floppy's boot sector often carries a table entry
// that starts at sector 0; that rule keeps it from passing for a table.)
// Last, a DOS 1 floppy has no BPB at all: its size (160, 180, 320 or 360 KB)
// and the FAT's first byte (FEh, FCh, FFh, FDh) give the layout.
//
// The layout follows from the BPB: reserved sectors, then the FATs, then the
// root directory (32 bytes an entry, rounded up to whole sectors), then the
// data clusters numbered from 2. The number of clusters decides the FAT
// width: fewer than 4085 is FAT12, fewer than 65525 FAT16.
//
// The FAT walk. A FAT12 entry is 12 bits: cluster n lives at byte n + n/2;
// of the little-endian word there, an even n takes the low 12 bits, an odd n
// the high 12. Worked example, a file in clusters 2 and 3:
//
//     FAT bytes   F0 FF FF 03 F0 FF
//     cluster 2:  offset 3, word F003h, even -> 003h: next is 3
//     cluster 3:  offset 4, word FFF0h, odd  -> FFFh: end of chain
//
// A FAT16 entry is the word at byte 2n. Any value outside 2 .. clusterCount+1
// ends a chain (free, reserved, bad, end marks, and values that point off the
// disk alike), and no chain is followed further than clusterCount steps, so a
// FAT that loops ends too. The first FAT is cached whole (at most 128 KB for
// FAT16); file data is read straight from the image, a run of consecutive
// clusters in one read.

#include "platform/drives/fat_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/text/shortname.h"

namespace fat {
namespace {

constexpr std::uint8_t AttrVolume = 0x08;
constexpr std::uint8_t AttrDirectory = 0x10;
constexpr std::uint8_t AttrLongName = 0x0F;
constexpr std::uint32_t EntrySize = 32;
constexpr std::uint32_t EntriesPerSector = SectorSize / EntrySize;
constexpr std::uint32_t MaxFat12Clusters = 4084;
constexpr std::uint32_t MaxFat16Clusters = 65524;
constexpr std::uint32_t MaxDosFileSize = 0x7FFFFFFF;

std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool IsMediaDescriptor(std::uint8_t media) { return media == 0xF0 || media >= 0xF8; }

std::uint32_t RootSectors(std::uint16_t rootEntries) {
  return (static_cast<std::uint32_t>(rootEntries) * EntrySize + SectorSize - 1) / SectorSize;
}

/// Fills in the derived fields and checks that the layout is a FAT12/16
/// volume; the BPB fields themselves are already checked.
Failure Derive(Layout& l) {
  l.rootStart = l.reservedSectors + static_cast<std::uint32_t>(l.fatCount) * l.sectorsPerFat;
  l.dataStart = l.rootStart + RootSectors(l.rootEntries);
  if (l.totalSectors < l.dataStart + l.sectorsPerCluster) return Failure::BadTotalSectors;
  l.clusterCount = (l.totalSectors - l.dataStart) / l.sectorsPerCluster;
  if (l.clusterCount > MaxFat16Clusters) return Failure::TooManyClusters;
  l.fatBits = l.clusterCount <= MaxFat12Clusters ? 12 : 16;
  std::uint32_t entries = l.clusterCount + 2;
  std::uint32_t fatBytes = l.fatBits == 12 ? (entries * 3 + 1) / 2 : entries * 2;
  if (static_cast<std::uint32_t>(l.sectorsPerFat) * SectorSize < fatBytes) return Failure::BadFatSize;
  return Failure::None;
}

/// Decodes and checks a boot sector's BPB, one named failure per field.
Failure DecodeBpb(std::span<const std::uint8_t> boot, Layout& l) {
  if (Le16(boot, 11) != SectorSize) return Failure::BadBytesPerSector;
  l.sectorsPerCluster = boot[13];
  if (l.sectorsPerCluster == 0 || (l.sectorsPerCluster & (l.sectorsPerCluster - 1)) != 0)
    return Failure::BadSectorsPerCluster;
  l.reservedSectors = Le16(boot, 14);
  if (l.reservedSectors == 0) return Failure::BadReservedSectors;
  l.fatCount = boot[16];
  if (l.fatCount == 0) return Failure::BadFatCount;
  l.rootEntries = Le16(boot, 17);
  if (l.rootEntries == 0) return Failure::BadRootEntries;
  l.media = boot[21];
  if (!IsMediaDescriptor(l.media)) return Failure::BadMediaByte;
  l.sectorsPerFat = Le16(boot, 22);
  if (l.sectorsPerFat == 0) return Failure::BadFatSize;
  std::uint16_t small = Le16(boot, 19);
  l.totalSectors = small != 0 ? small : Le32(boot, 32);
  return Derive(l);
}

/// The fixed layouts of DOS 1 floppies, known by image size and media byte.
struct OldFloppy {
  std::uint64_t bytes;
  std::uint8_t media, sectorsPerCluster, sectorsPerFat, sectorsPerTrack, heads;
  std::uint16_t rootEntries;
};
constexpr std::array<OldFloppy, 4> OldFloppies{{
    {163840, 0xFE, 1, 1, 8, 1, 64},
    {184320, 0xFC, 1, 2, 9, 1, 64},
    {327680, 0xFF, 2, 1, 8, 2, 112},
    {368640, 0xFD, 2, 2, 9, 2, 112},
}};

/// The first primary FAT partition of a master boot sector.
struct PartitionTable {
  bool valid = false;    ///< looks like a partition table
  bool hasFat = false;
  std::uint32_t start = 0;  ///< LBA of the FAT partition
  Geometry geometry;        ///< from the FAT partition's end CHS
};

PartitionTable ReadPartitionTable(std::span<const std::uint8_t> mbr) {
  PartitionTable table;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return table;
  bool anyUsed = false;
  for (std::size_t k = 0; k < 4; ++k) {
    std::span<const std::uint8_t> e = mbr.subspan(446 + 16 * k, 16);
    if (e[0] != 0x00 && e[0] != 0x80) return table;
    std::uint8_t type = e[4];
    if (type == 0) continue;
    std::uint32_t start = Le32(e, 8), count = Le32(e, 12);
    if (start == 0 || count == 0) return table;
    anyUsed = true;
    bool isFat = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
    if (isFat && !table.hasFat) {
      table.hasFat = true;
      table.start = start;
      table.geometry.heads = static_cast<std::uint16_t>(e[5] + 1);
      table.geometry.sectorsPerTrack = e[6] & 0x3F;
    }
  }
  table.valid = anyUsed;
  return table;
}

bool UsableGeometry(const Geometry& g) {
  return g.sectorsPerTrack >= 1 && g.sectorsPerTrack <= 63 && g.heads >= 1 && g.heads <= 256;
}

Geometry BpbGeometry(std::span<const std::uint8_t> boot) {
  return {Le16(boot, 24), Le16(boot, 26)};
}

/// A disk that states no usable geometry is read as the common translated
/// one, so that at least cylinder 0, head 0 works.
constexpr Geometry FallbackGeometry{63, 255};

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return dos::shortname::UpCase(x) == dos::shortname::UpCase(y); });
}

Entry DecodeEntry(std::span<const std::uint8_t> raw) {
  Entry e;
  auto trimmed = [&](std::size_t from, std::size_t length) {
    while (length > 0 && raw[from + length - 1] == ' ') --length;
    return length;
  };
  std::size_t nameLength = trimmed(0, 8), extLength = trimmed(8, 3);
  for (std::size_t k = 0; k < nameLength; ++k)
    e.name.Append(static_cast<char>(k == 0 && raw[0] == 0x05 ? 0xE5 : raw[k]));
  if (extLength > 0) {
    e.name.Append('.');
    for (std::size_t k = 0; k < extLength; ++k) e.name.Append(static_cast<char>(raw[8 + k]));
  }
  e.attr = raw[11];
  e.packedTime = static_cast<std::uint32_t>(Le16(raw, 24)) << 16 | Le16(raw, 22);
  e.firstCluster = Le16(raw, 26);
  e.size = Le32(raw, 28);
  return e;
}

/// Splits "\A\B\C" into components, one call per component.
class PathParts {
 public:
  explicit PathParts(std::string_view path) : rest_(path) {}
  bool Next(std::string_view& part) {
    while (!rest_.empty() && rest_.front() == '\\') rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    std::size_t end = std::min(rest_.find('\\'), rest_.size());
    part = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }
  bool AtEnd() {
    while (!rest_.empty() && rest_.front() == '\\') rest_.remove_prefix(1);
    return rest_.empty();
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::None: return "None";
    case Failure::CannotOpen: return "CannotOpen";
    case Failure::TooSmall: return "TooSmall";
    case Failure::NoBootSector: return "NoBootSector";
    case Failure::NoFatPartition: return "NoFatPartition";
    case Failure::PartitionOutsideImage: return "PartitionOutsideImage";
    case Failure::BadBytesPerSector: return "BadBytesPerSector";
    case Failure::BadSectorsPerCluster: return "BadSectorsPerCluster";
    case Failure::BadReservedSectors: return "BadReservedSectors";
    case Failure::BadFatCount: return "BadFatCount";
    case Failure::BadRootEntries: return "BadRootEntries";
    case Failure::BadMediaByte: return "BadMediaByte";
    case Failure::BadFatSize: return "BadFatSize";
    case Failure::BadTotalSectors: return "BadTotalSectors";
    case Failure::TooManyClusters: return "TooManyClusters";
    case Failure::SystemAreaTruncated: return "SystemAreaTruncated";
    case Failure::BadFatId: return "BadFatId";
  }
  return "Unknown";
}

// ---- opening -----------------------------------------------------------------

Image::Image(const std::string& hostPath) {
  fd_ = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;  // CannotOpen
  imageSize_ = static_cast<std::uint64_t>(st.st_size);
  Mount();
}

Image::Image(std::span<const std::uint8_t> bytes) : bytes_(bytes), imageSize_(bytes.size()) { Mount(); }

Image::~Image() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Image::ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const {
  if (offset >= imageSize_) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, imageSize_ - offset));
  if (fd_ < 0) {
    std::memcpy(buffer, bytes_.data() + offset, count);
    return count;
  }
  std::size_t done = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (done < count) {
    ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void Image::Mount() {
  std::array<std::uint8_t, SectorSize> sector{};
  if (imageSize_ < SectorSize || ReadBytes(0, sector.data(), SectorSize) != SectorSize) {
    status_ = Failure::TooSmall;
    return;
  }
  Layout probe;
  Failure bpb = DecodeBpb(sector, probe);
  if (bpb == Failure::None) {
    kind_ = probe.media == 0xF8 ? Kind::HardDisk : Kind::Floppy;
    geometry_ = BpbGeometry(sector);
    if (kind_ == Kind::HardDisk && !UsableGeometry(geometry_)) geometry_ = FallbackGeometry;
    status_ = MountVolume(0, sector, false);
    return;
  }
  PartitionTable table = ReadPartitionTable(sector);
  if (table.valid && table.hasFat) {
    kind_ = Kind::HardDisk;
    geometry_ = table.geometry;
    std::uint64_t offset = static_cast<std::uint64_t>(table.start) * SectorSize;
    std::array<std::uint8_t, SectorSize> boot{};
    if (ReadBytes(offset, boot.data(), SectorSize) != SectorSize) {
      status_ = Failure::PartitionOutsideImage;
    } else {
      if (!UsableGeometry(geometry_)) geometry_ = BpbGeometry(boot);
      status_ = MountVolume(offset, boot, false);
    }
    if (!UsableGeometry(geometry_)) geometry_ = FallbackGeometry;
    return;
  }
  for (const OldFloppy& f : OldFloppies) {
    std::array<std::uint8_t, 3> id{};
    if (imageSize_ == f.bytes && ReadBytes(SectorSize, id.data(), 3) == 3 && id[0] == f.media && id[1] == 0xFF &&
        id[2] == 0xFF) {
      kind_ = Kind::Floppy;
      geometry_ = {f.sectorsPerTrack, f.heads};
      status_ = MountVolume(0, sector, true);
      return;
    }
  }
  if (table.valid) {
    kind_ = Kind::HardDisk;
    geometry_ = FallbackGeometry;
    status_ = Failure::NoFatPartition;
  } else if (sector[0] == 0xEB || sector[0] == 0xE9) {
    status_ = bpb;  // a boot sector, but its BPB is broken
  } else {
    status_ = Failure::NoBootSector;
  }
}

Failure Image::MountVolume(std::uint64_t offset, std::span<const std::uint8_t> bootSector, bool oldFloppy) {
  Layout l;
  if (oldFloppy) {
    for (const OldFloppy& f : OldFloppies) {
      if (f.bytes != imageSize_) continue;
      l.sectorsPerCluster = f.sectorsPerCluster;
      l.reservedSectors = 1;
      l.fatCount = 2;
      l.rootEntries = f.rootEntries;
      l.media = f.media;
      l.sectorsPerFat = f.sectorsPerFat;
      l.totalSectors = static_cast<std::uint32_t>(f.bytes / SectorSize);
    }
    if (Failure f = Derive(l); f != Failure::None) return f;
  } else if (Failure f = DecodeBpb(bootSector, l); f != Failure::None) {
    return f;
  }
  l.volumeOffset = offset;
  if (offset + static_cast<std::uint64_t>(l.dataStart) * SectorSize > imageSize_) return Failure::SystemAreaTruncated;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(l.sectorsPerFat) * SectorSize);
  std::uint64_t fatOffset = offset + static_cast<std::uint64_t>(l.reservedSectors) * SectorSize;
  if (ReadBytes(fatOffset, table.data(), table.size()) != table.size()) return Failure::SystemAreaTruncated;
  if (!IsMediaDescriptor(table[0])) return Failure::BadFatId;
  layout_ = l;
  fat_ = std::move(table);
  return Failure::None;
}

std::uint8_t Image::MediaByte() const {
  if (kind_ == Kind::HardDisk) return 0xF8;
  return Ready() ? layout_.media : 0xF0;
}

// ---- clusters ----------------------------------------------------------------

bool Image::ValidCluster(std::uint32_t cluster) const {
  return cluster >= 2 && cluster <= layout_.clusterCount + 1;
}

std::uint16_t Image::NextCluster(std::uint16_t cluster) const {
  std::uint32_t value;
  if (layout_.fatBits == 12) {
    std::size_t at = cluster + cluster / 2u;
    std::uint32_t word = Le16(fat_, at);
    value = cluster & 1 ? word >> 4 : word & 0xFFF;
  } else {
    value = Le16(fat_, 2u * cluster);
  }
  return ValidCluster(value) ? static_cast<std::uint16_t>(value) : 0;
}

std::uint64_t Image::ClusterOffset(std::uint16_t cluster) const {
  std::uint64_t sector = layout_.dataStart + static_cast<std::uint64_t>(cluster - 2) * layout_.sectorsPerCluster;
  return layout_.volumeOffset + sector * SectorSize;
}

// ---- directories -------------------------------------------------------------

template <typename Visit>
void Image::ForEachEntry(std::uint16_t dir, Visit&& visit) const {
  if (!Ready()) return;
  std::array<std::uint8_t, SectorSize> sector{};
  std::uint32_t slot = 0;
  // Visits one sector's entries; false once the directory has ended.
  auto visitSector = [&](std::uint64_t offset, std::uint32_t entries) {
    if (ReadBytes(offset, sector.data(), SectorSize) != SectorSize) return false;
    for (std::uint32_t k = 0; k < entries; ++k, ++slot) {
      std::span<const std::uint8_t> raw(sector.data() + k * EntrySize, EntrySize);
      if (raw[0] == 0x00) return false;
      if (raw[0] == 0xE5 || (raw[11] & 0x3F) == AttrLongName) continue;
      if (!visit(DecodeEntry(raw), slot)) return false;
    }
    return true;
  };
  if (dir == 0) {
    std::uint64_t rootOffset = layout_.volumeOffset + static_cast<std::uint64_t>(layout_.rootStart) * SectorSize;
    for (std::uint32_t s = 0; s < RootSectors(layout_.rootEntries); ++s) {
      std::uint32_t entries = std::min(EntriesPerSector, layout_.rootEntries - s * EntriesPerSector);
      if (!visitSector(rootOffset + static_cast<std::uint64_t>(s) * SectorSize, entries)) return;
    }
    return;
  }
  std::uint16_t cluster = dir;
  for (std::uint32_t step = 0; step < layout_.clusterCount && ValidCluster(cluster); ++step) {
    for (std::uint32_t s = 0; s < layout_.sectorsPerCluster; ++s)
      if (!visitSector(ClusterOffset(cluster) + static_cast<std::uint64_t>(s) * SectorSize, EntriesPerSector)) return;
    cluster = NextCluster(cluster);
  }
}

void Image::ListDirectory(std::uint16_t cluster, std::vector<Entry>& out) const {
  ForEachEntry(cluster, [&](const Entry& e, std::uint32_t) {
    out.push_back(e);
    return true;
  });
}

bool Image::FindInDirectory(std::uint16_t dir, std::string_view name, Entry& entry, std::uint32_t& index) const {
  bool found = false;
  ForEachEntry(dir, [&](const Entry& e, std::uint32_t slot) {
    if ((e.attr & AttrVolume) != 0 || !SameName(e.name.View(), name)) return true;
    entry = e;
    index = slot;
    found = true;
    return false;
  });
  return found;
}

bool Image::CanEnter(std::uint16_t parent, const Entry& entry, std::uint32_t index) const {
  if ((entry.attr & (AttrDirectory | AttrVolume)) != AttrDirectory || !ValidCluster(entry.firstCluster)) return false;
  bool named = false;
  ForEachEntry(parent, [&](const Entry& e, std::uint32_t slot) {
    if (slot >= index) return false;
    if ((e.attr & AttrDirectory) != 0 && e.firstCluster == entry.firstCluster && e.name.View() != "." &&
        e.name.View() != "..")
      named = true;
    return !named;
  });
  if (named) return false;
  std::array<std::uint8_t, 2 * EntrySize> head{};
  if (ReadBytes(ClusterOffset(entry.firstCluster), head.data(), head.size()) != head.size()) return false;
  Entry self = DecodeEntry(std::span<const std::uint8_t>(head).first(EntrySize));
  Entry up = DecodeEntry(std::span<const std::uint8_t>(head).last(EntrySize));
  return self.name.View() == "." && (self.attr & AttrDirectory) && self.firstCluster == entry.firstCluster &&
         up.name.View() == ".." && (up.attr & AttrDirectory) && up.firstCluster == parent;
}

bool Image::EnterDirectory(std::string_view path, std::uint16_t& cluster) const {
  if (!Ready()) return false;
  std::uint16_t dir = 0;
  PathParts parts(path);
  std::string_view part;
  while (parts.Next(part)) {
    Entry e;
    std::uint32_t index = 0;
    if (!FindInDirectory(dir, part, e, index) || !CanEnter(dir, e, index)) return false;
    dir = e.firstCluster;
  }
  cluster = dir;
  return true;
}

Find Image::LookUp(std::string_view path, Entry& entry) const {
  if (!Ready()) return Find::PathNotFound;
  PathParts parts(path);
  std::string_view part;
  if (!parts.Next(part)) {
    entry = Entry{};
    entry.attr = AttrDirectory;
    return Find::Found;
  }
  std::uint16_t dir = 0;
  for (;;) {
    Entry e;
    std::uint32_t index = 0;
    bool found = FindInDirectory(dir, part, e, index);
    if (parts.AtEnd()) {
      if (!found) return Find::FileNotFound;
      entry = e;
      return Find::Found;
    }
    if (!found || !CanEnter(dir, e, index)) return Find::PathNotFound;
    dir = e.firstCluster;
    parts.Next(part);
  }
}

// ---- file data ---------------------------------------------------------------

std::uint32_t Image::FileSize(const Entry& file) {
  if ((file.attr & (AttrDirectory | AttrVolume)) != 0) return 0;
  return std::min(file.size, MaxDosFileSize);
}

std::uint32_t Image::ReadFile(const Entry& file, Cursor& cursor, std::uint32_t position, void* buffer,
                              std::uint32_t count) const {
  std::uint32_t size = FileSize(file);
  if (!Ready() || position >= size || count == 0) return 0;
  count = std::min(count, size - position);
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(layout_.sectorsPerCluster) * SectorSize;
  const std::uint64_t target = position / clusterBytes;
  if (target >= layout_.clusterCount) return 0;  // no chain is that long

  if (cursor.cluster == 0 || cursor.index > target) cursor = {0, file.firstCluster};
  if (!ValidCluster(cursor.cluster)) return 0;
  // One step along the chain; false at its end or at the step bound.
  auto step = [&] {
    if (cursor.index + 1 >= layout_.clusterCount) return false;
    std::uint16_t next = NextCluster(cursor.cluster);
    if (next == 0) return false;
    cursor = {cursor.index + 1, next};
    return true;
  };
  while (cursor.index < target)
    if (!step()) return 0;

  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  std::uint64_t offsetInCluster = position % clusterBytes;
  for (;;) {
    // Gather the run of consecutive clusters the rest of the read needs.
    std::uint16_t first = cursor.cluster;
    std::uint64_t run = clusterBytes - offsetInCluster;
    const std::uint32_t want = count - done;
    while (run < want) {
      if (NextCluster(cursor.cluster) != cursor.cluster + 1 || !step()) break;
      run += clusterBytes;
    }
    auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, run));
    std::size_t got = ReadBytes(ClusterOffset(first) + offsetInCluster, out + done, bytes);
    done += static_cast<std::uint32_t>(got);
    if (got < bytes || done == count || !step()) return done;
    offsetInCluster = 0;
  }
}

// ---- sectors -----------------------------------------------------------------

bool Image::ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer) const {
  if (!Ready() || static_cast<std::uint64_t>(first) + count > layout_.totalSectors) return false;
  std::uint64_t offset = layout_.volumeOffset + static_cast<std::uint64_t>(first) * SectorSize;
  std::size_t bytes = static_cast<std::size_t>(count) * SectorSize;
  return ReadBytes(offset, buffer, bytes) == bytes;
}

bool Image::ReadPhysical(std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector, void* buffer) const {
  if (kind_ != Kind::HardDisk || sector == 0 || sector > geometry_.sectorsPerTrack || head >= geometry_.heads)
    return false;
  std::uint64_t lba = (static_cast<std::uint64_t>(cylinder) * geometry_.heads + head) * geometry_.sectorsPerTrack +
                      sector - 1;
  return ReadBytes(lba * SectorSize, buffer, SectorSize) == SectorSize;
}

}  // namespace fat
