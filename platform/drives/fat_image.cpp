// SPDX-License-Identifier: MIT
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
// ends a chain: FF8h-FFFh (FFF8h-FFFFh) is its end mark; free (0), reserved,
// bad-cluster marks and values that point off the disk are damage.
//
// The chain index. The first time a chain is used, a walk over the FAT
// works out, for each of its clusters, how many distinct clusters the chain
// holds from there and how it ends. The walk goes on until it leaves the valid range, reaches a cluster an
// earlier walk settled (that cluster's figures carry over), or reaches a
// cluster of its own walk (a loop: the clusters on the loop hold the loop's
// length, those before it their distance to it plus that length). Every
// cluster is walked at most twice in the image's life, so the index costs
// O(clusters) however the FAT is crafted, and no read or directory walk
// needs a step bound: it visits each distinct cluster of its chain once.
// A file that needs more of its chain than the chain holds meets the damage
// at the last distinct cluster:
//
//     file of 4 clusters, chain 7 -> 8 -> 9 -> 8     length(7) = 3, Loops
//     reads of clusters 0..2 (7, 8, 9) succeed; cluster 3 is "FAT chain
//     loops at cluster 9", the cluster whose entry points back.
//
// The first FAT is cached whole (at most 128 KB for FAT16) with the index
// beside it (3 bytes a cluster); file data is read straight from the image,
// a run of consecutive clusters in one read.

#include "platform/drives/fat_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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
  bool valid = false;  ///< looks like a partition table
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

Geometry BpbGeometry(std::span<const std::uint8_t> boot) { return {Le16(boot, 24), Le16(boot, 26)}; }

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
  e.attr = raw[11];
  // A label is text; a name is upper-cased as DOS would have written it, so
  // masks (which DOS upper-cases) match it.
  const bool label = (e.attr & AttrVolume) != 0;
  auto put = [&](std::uint8_t byte) {
    const auto c = static_cast<char>(byte);
    e.name.Append(label ? c : dos::shortname::UpCase(c));
  };
  std::size_t nameLength = trimmed(0, 8), extLength = trimmed(8, 3);
  const bool dotEntry = extLength == 0 && nameLength <= 2 &&
                        std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(nameLength),
                                    [](std::uint8_t b) { return b == '.'; });
  e.strayDot = !label && !dotEntry && std::find(raw.begin(), raw.begin() + 11, '.') != raw.begin() + 11;
  for (std::size_t k = 0; k < nameLength; ++k) put(k == 0 && raw[0] == 0x05 ? 0xE5 : raw[k]);
  if (extLength > 0) {
    e.name.Append('.');
    for (std::size_t k = 0; k < extLength; ++k) put(raw[8 + k]);
  }
  e.packedTime = static_cast<std::uint32_t>(Le16(raw, 24)) << 16 | Le16(raw, 22);
  e.firstCluster = Le16(raw, 26);
  e.size = Le32(raw, 28);
  return e;
}

/// Whether DOS can ask for the entry by its name: a valid 8.3 name, or "."
/// and ".." as the first two entries of a subdirectory. Volume labels are
/// never looked up as paths and keep whatever text they hold.
bool UsableName(const Entry& e, std::uint16_t dir, std::uint32_t slot) {
  if ((e.attr & AttrVolume) != 0) return true;
  if (e.strayDot) return false;
  const std::string_view name = e.name.View();
  if (name == ".") return dir != 0 && slot == 0;
  if (name == "..") return dir != 0 && slot == 1;
  return dos::shortname::IsValid83(name);
}

/// The 11 name bytes of a raw entry, for messages.
std::string_view RawName(std::span<const std::uint8_t> raw) { return {reinterpret_cast<const char*>(raw.data()), 11}; }

/// Removes from out[first..] every entry whose name an earlier one of them
/// holds (labels aside), counting them in listing; the order stays. Names
/// are sorted as fixed 12-byte keys, so a long listing costs n log n
/// compares of plain bytes.
void DropDuplicates(std::vector<Entry>& out, std::size_t first, Listing& listing) {
  struct Key {
    char name[12];
    std::uint32_t index;
  };
  std::vector<Key> keys;
  keys.reserve(out.size() - first);
  for (std::size_t k = first; k < out.size(); ++k) {
    if ((out[k].attr & AttrVolume) != 0) continue;
    Key key{};
    std::memcpy(key.name, out[k].name.chars, out[k].name.Size());
    key.index = static_cast<std::uint32_t>(k);
    keys.push_back(key);
  }
  if (keys.size() < 2) return;
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const int order = std::memcmp(a.name, b.name, sizeof a.name);
    return order != 0 ? order < 0 : a.index < b.index;
  });
  std::vector<bool> drop(out.size(), false);
  bool any = false;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (std::memcmp(keys[k].name, keys[k - 1].name, sizeof keys[k].name) != 0) continue;
    drop[keys[k].index] = any = true;  // not the first of its name in directory order
    if (listing.duplicateNames++ == 0) listing.firstDuplicate = out[keys[k].index].name;
  }
  if (!any) return;
  std::size_t to = first;
  for (std::size_t k = first; k < out.size(); ++k)
    if (!drop[k]) out[to++] = out[k];
  out.resize(to);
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

PString<80> FaultText(const Fault& fault) {
  char text[80];
  const unsigned cluster = fault.cluster;
  switch (fault.damage) {
    case Damage::None: std::snprintf(text, sizeof text, "no damage"); break;
    case Damage::ChainLoops: std::snprintf(text, sizeof text, "FAT chain loops at cluster %u", cluster); break;
    case Damage::ChainEndsEarly: std::snprintf(text, sizeof text, "FAT chain ends early at cluster %u", cluster); break;
    case Damage::ChainFreeEntry:
      std::snprintf(text, sizeof text, "FAT chain ends early at cluster %u (free entry)", cluster);
      break;
    case Damage::ChainBadCluster:
      std::snprintf(text, sizeof text, "FAT chain ends early at cluster %u (bad-cluster mark)", cluster);
      break;
    case Damage::ChainReservedValue:
      std::snprintf(text, sizeof text, "FAT chain ends early at cluster %u (reserved value)", cluster);
      break;
    case Damage::ChainLeavesVolume:
      std::snprintf(text, sizeof text, "FAT chain leaves the volume at cluster %u", cluster);
      break;
    case Damage::BadFirstCluster:
      std::snprintf(text, sizeof text, "first cluster %u is not on the volume", cluster);
      break;
    case Damage::PastImageEnd:
      std::snprintf(text, sizeof text, "cluster %u lies past the end of the image file", cluster);
      break;
    case Damage::HostReadFailed:
      std::snprintf(text, sizeof text, "cluster %u cannot be read: %s", cluster, std::strerror(fault.hostErrno));
      break;
    case Damage::DirectoryTooLong:
      std::snprintf(text, sizeof text, "directory has more than %u entries", unsigned{MaxDirectoryEntries});
      break;
  }
  return PString<80>(std::string_view(text));
}

// ---- name keys ----------------------------------------------------------------

// "NAME.EXT" as the 11 blank-padded bytes of an entry; false for a name
// that has no such form (the look-up then compares decoded names only).
bool Image::NameKey::Set(std::string_view name) {
  std::fill(std::begin(bytes), std::end(bytes), ' ');
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (stem.empty() || stem.size() > 8 || ext.size() > 3 || name == "." || name == "..") return false;
  for (std::size_t k = 0; k < stem.size(); ++k) bytes[k] = dos::shortname::UpCase(stem[k]);
  for (std::size_t k = 0; k < ext.size(); ++k) bytes[8 + k] = dos::shortname::UpCase(ext[k]);
  if (bytes[0] == static_cast<char>(0xE5)) bytes[0] = 0x05;  // stored as 05h
  return true;
}

bool Image::NameKey::Matches(std::span<const std::uint8_t> raw) const {
  for (std::size_t k = 0; k < 11; ++k)
    if (dos::shortname::UpCase(static_cast<char>(raw[k])) != bytes[k]) return false;
  return true;
}

// ---- opening -----------------------------------------------------------------

Image::Image(const std::string& hostPath) : hostPath_(hostPath) {
  // O_NONBLOCK: a FIFO or device put in the image's place never blocks the open;
  // anything but a regular file is refused below.
  fd_ = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  lastReadErrno_ = 0;
  while (done < count) {
    ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) lastReadErrno_ = errno;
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
  PrepareChainIndex();
  return Failure::None;
}

std::uint8_t Image::MediaByte() const {
  if (kind_ == Kind::HardDisk) return 0xF8;
  return Ready() ? layout_.media : 0xF0;
}

// ---- clusters ----------------------------------------------------------------

bool Image::ValidCluster(std::uint32_t cluster) const { return cluster >= 2 && cluster <= layout_.clusterCount + 1; }

std::uint32_t Image::FatValue(std::uint32_t cluster) const {
  if (layout_.fatBits == 12) {
    std::size_t at = cluster + cluster / 2u;
    std::uint32_t word = Le16(fat_, at);
    return cluster & 1 ? word >> 4 : word & 0xFFF;
  }
  return Le16(fat_, 2u * cluster);
}

Image::ChainEnd Image::EndOf(std::uint32_t value) const {
  const std::uint32_t reservedFrom = layout_.fatBits == 12 ? 0xFF0 : 0xFFF0;
  if (value == 0) return ChainEnd::FreeEntry;
  if (value == 1) return ChainEnd::ReservedValue;
  if (value >= reservedFrom + 8) return ChainEnd::EndMark;
  if (value == reservedFrom + 7) return ChainEnd::BadCluster;
  if (value >= reservedFrom) return ChainEnd::ReservedValue;
  return ChainEnd::LeavesVolume;  // only called for values outside the valid range
}

std::uint16_t Image::NextCluster(std::uint16_t cluster) const {
  std::uint32_t value = FatValue(cluster);
  return ValidCluster(value) ? static_cast<std::uint16_t>(value) : 0;
}

void Image::PrepareChainIndex() {
  const std::size_t entries = std::size_t{layout_.clusterCount} + 2;
  chainLength_.assign(entries, 0);
  chainEnd_.assign(entries, ChainEnd::Unvisited);
}

std::uint32_t Image::ChainLength(std::uint16_t first) const {
  if (chainEnd_[first] == ChainEnd::Unvisited) TraceChain(first);
  return chainLength_[first];
}

// Two passes over the chain from start: the first marks each new cluster
// Walking with its step number (kept in chainLength_ for the while), the
// second, knowing how the walk stopped, writes the final figures.
void Image::TraceChain(std::uint16_t start) const {
  std::uint32_t steps = 0, value = start;
  while (ValidCluster(value) && chainEnd_[value] == ChainEnd::Unvisited) {
    chainEnd_[value] = ChainEnd::Walking;
    chainLength_[value] = static_cast<std::uint16_t>(steps++);
    value = FatValue(value);
  }
  ChainEnd end;
  std::uint32_t beyond = 0;         // distinct clusters after the walk's last new one
  std::uint32_t loopStart = steps;  // step at which the loop begins (steps: none)
  if (!ValidCluster(value)) {
    end = EndOf(value);
  } else if (chainEnd_[value] == ChainEnd::Walking) {
    end = ChainEnd::Loops;
    loopStart = chainLength_[value];
  } else {
    end = chainEnd_[value];
    beyond = chainLength_[value];
  }
  std::uint32_t cluster = start;
  for (std::uint32_t step = 0; step < steps; ++step) {
    const std::uint32_t next = FatValue(cluster);
    const std::uint32_t length = step >= loopStart ? steps - loopStart : steps - step + beyond;
    chainLength_[cluster] = static_cast<std::uint16_t>(length);
    chainEnd_[cluster] = end;
    cluster = next;
  }
}

std::uint64_t Image::ClusterOffset(std::uint16_t cluster) const {
  std::uint64_t sector = layout_.dataStart + static_cast<std::uint64_t>(cluster - 2) * layout_.sectorsPerCluster;
  return layout_.volumeOffset + sector * SectorSize;
}

// The damage a chain from first holds past its last distinct cluster, named
// by that cluster (first is valid).
Fault Image::ChainFault(std::uint16_t first) const {
  std::uint16_t last = first;
  for (std::uint32_t k = 1; k < ChainLength(first); ++k) last = NextCluster(last);
  Damage damage = Damage::ChainEndsEarly;
  switch (chainEnd_[first]) {
    case ChainEnd::Loops: damage = Damage::ChainLoops; break;
    case ChainEnd::FreeEntry: damage = Damage::ChainFreeEntry; break;
    case ChainEnd::BadCluster: damage = Damage::ChainBadCluster; break;
    case ChainEnd::ReservedValue: damage = Damage::ChainReservedValue; break;
    case ChainEnd::LeavesVolume: damage = Damage::ChainLeavesVolume; break;
    default: break;
  }
  return {damage, last, 0};
}

// A read of the image that came back short at offset, inside cluster.
Fault Image::ShortReadFault(std::uint64_t offset, std::uint16_t cluster) const {
  if (offset < imageSize_ && lastReadErrno_ != 0) return {Damage::HostReadFailed, cluster, lastReadErrno_};
  return {Damage::PastImageEnd, cluster, 0};
}

// ---- directories -------------------------------------------------------------

template <typename Visit>
Fault Image::ForEachEntry(std::uint16_t dir, Visit&& visit, Listing* listing, const NameKey* key) const {
  if (!Ready()) return {};
  std::array<std::uint8_t, SectorSize> sector{};
  std::uint32_t slot = 0;
  Fault fault;
  // Visits one sector's entries: Go on, End (a 00h entry, or the visitor
  // stopped) or Damaged (the sector could not be read, or the directory
  // passed its entry limit; fault says which).
  auto visitSector = [&](std::uint64_t offset, std::uint32_t entries, std::uint16_t cluster) {
    if (ReadBytes(offset, sector.data(), SectorSize) != SectorSize) {
      fault = ShortReadFault(offset, cluster);
      return SectorWalk::Damaged;
    }
    ++sectorsRead_;
    for (std::uint32_t k = 0; k < entries; ++k, ++slot) {
      std::span<const std::uint8_t> raw(sector.data() + k * EntrySize, EntrySize);
      if (raw[0] == 0x00) return SectorWalk::End;
      if (slot >= MaxDirectoryEntries) {
        fault = {Damage::DirectoryTooLong, cluster, 0};
        return SectorWalk::Damaged;
      }
      if (raw[0] == 0xE5 || (raw[11] & 0x3F) == AttrLongName) continue;
      if (key && !key->Matches(raw)) continue;
      Entry e = DecodeEntry(raw);
      if (listing && !UsableName(e, dir, slot)) {
        if (listing->invalidNames++ == 0) listing->firstInvalid.Assign(RawName(raw));
        continue;
      }
      if (!visit(e, slot)) return SectorWalk::End;
    }
    return SectorWalk::Go;
  };
  if (dir == 0) {
    std::uint64_t rootOffset = layout_.volumeOffset + static_cast<std::uint64_t>(layout_.rootStart) * SectorSize;
    for (std::uint32_t s = 0; s < RootSectors(layout_.rootEntries); ++s) {
      std::uint32_t entries = std::min(EntriesPerSector, layout_.rootEntries - s * EntriesPerSector);
      if (visitSector(rootOffset + static_cast<std::uint64_t>(s) * SectorSize, entries, 0) != SectorWalk::Go)
        return fault;
    }
    return {};
  }
  if (!ValidCluster(dir)) return {Damage::BadFirstCluster, dir, 0};
  // Each distinct cluster of the chain once; where the chain goes on after
  // them (a loop, a break) is damage, reported only when the directory had
  // not ended before.
  std::uint16_t cluster = dir;
  const std::uint32_t clusters = ChainLength(dir);
  for (std::uint32_t k = 0; k < clusters; ++k) {
    if (k > 0) cluster = NextCluster(cluster);
    for (std::uint32_t s = 0; s < layout_.sectorsPerCluster; ++s) {
      std::uint64_t offset = ClusterOffset(cluster) + static_cast<std::uint64_t>(s) * SectorSize;
      if (visitSector(offset, EntriesPerSector, cluster) != SectorWalk::Go) return fault;
    }
  }
  if (chainEnd_[dir] == ChainEnd::EndMark) return {};
  return ChainFault(dir);
}

Listing Image::ListDirectory(std::uint16_t cluster, std::vector<Entry>& out) const {
  Listing listing;
  const std::size_t first = out.size();
  listing.fault = ForEachEntry(
      cluster,
      [&](const Entry& e, std::uint32_t) {
        out.push_back(e);
        return true;
      },
      &listing);
  DropDuplicates(out, first, listing);
  return listing;
}

// The look-ups check a name's validity only once it matches: a look-up walks
// the directory for every file a scan opens.
bool Image::FindInDirectory(std::uint16_t dir, std::string_view name, Entry& entry, std::uint32_t& index) const {
  bool found = false;
  NameKey key;
  const bool keyed = key.Set(name);
  ForEachEntry(
      dir,
      [&](const Entry& e, std::uint32_t slot) {
        if ((e.attr & AttrVolume) != 0 || !SameName(e.name.View(), name) || !UsableName(e, dir, slot)) return true;
        entry = e;
        index = slot;
        found = true;
        return false;
      },
      nullptr, keyed ? &key : nullptr);
  return found;
}

bool Image::CanEnter(std::uint16_t parent, const Entry& entry, std::uint32_t index) const {
  if ((entry.attr & (AttrDirectory | AttrVolume)) != AttrDirectory || !ValidCluster(entry.firstCluster)) return false;
  bool named = false;
  ForEachEntry(parent, [&](const Entry& e, std::uint32_t slot) {
    if (slot >= index) return false;
    if ((e.attr & AttrDirectory) != 0 && e.firstCluster == entry.firstCluster && e.name.View() != "." &&
        e.name.View() != ".." && UsableName(e, parent, slot))
      named = true;
    return !named;
  });
  if (named) return false;
  std::array<std::uint8_t, 2 * EntrySize> head{};
  if (ReadBytes(ClusterOffset(entry.firstCluster), head.data(), head.size()) != head.size()) return false;
  ++sectorsRead_;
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

Image::ReadResult Image::ReadFile(const Entry& file, Cursor& cursor, std::uint32_t position, void* buffer,
                                  std::uint32_t count) const {
  const std::uint32_t size = FileSize(file);
  if (!Ready() || position >= size || count == 0) return {};
  count = std::min(count, size - position);
  if (!ValidCluster(file.firstCluster)) return {0, {Damage::BadFirstCluster, file.firstCluster, 0}};
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(layout_.sectorsPerCluster) * SectorSize;
  // The chain holds this many bytes; a read that needs more meets its damage.
  const std::uint64_t chainBytes = ChainLength(file.firstCluster) * clusterBytes;
  const Fault chainFault = position + std::uint64_t{count} > chainBytes ? ChainFault(file.firstCluster) : Fault{};
  if (position >= chainBytes) return {0, chainFault};
  const auto deliverable = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, chainBytes - position));

  // Within the chain's distinct clusters every step lands on a valid one.
  const std::uint64_t target = position / clusterBytes;
  if (cursor.cluster == 0 || cursor.index > target) cursor = {0, file.firstCluster};
  auto step = [&] { cursor = {cursor.index + 1, NextCluster(cursor.cluster)}; };
  while (cursor.index < target) step();

  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  std::uint64_t offsetInCluster = position % clusterBytes;
  for (;;) {
    // Gather the run of consecutive clusters the rest of the read needs.
    const std::uint16_t first = cursor.cluster;
    std::uint64_t run = clusterBytes - offsetInCluster;
    const std::uint32_t want = deliverable - done;
    while (run < want && NextCluster(cursor.cluster) == cursor.cluster + 1) {
      step();
      run += clusterBytes;
    }
    const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, run));
    const std::uint64_t offset = ClusterOffset(first) + offsetInCluster;
    const std::size_t got = ReadBytes(offset, out + done, bytes);
    sectorsRead_ += (bytes + SectorSize - 1) / SectorSize;
    done += static_cast<std::uint32_t>(got);
    if (got < bytes) {
      const auto where = static_cast<std::uint16_t>(first + (offsetInCluster + got) / clusterBytes);
      return {done, ShortReadFault(offset + got, where)};
    }
    if (done == deliverable) return {done, chainFault};
    step();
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
  std::uint64_t lba =
      (static_cast<std::uint64_t>(cylinder) * geometry_.heads + head) * geometry_.sectorsPerTrack + sector - 1;
  return ReadBytes(lba * SectorSize, buffer, SectorSize) == SectorSize;
}

}  // namespace fat
