// SPDX-License-Identifier: MIT
#pragma once
// The read-only FAT12/FAT16 reader behind image drives: it finds the DOS
// volume in an image file (or a byte span), checks its boot sector and FAT,
// walks directories and cluster chains, and reads logical and physical
// sectors. DOS semantics (error codes, write protection) live in the image
// drive above it; this module knows disks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/pstring.h"

namespace fat {

constexpr std::uint32_t SectorSize = 512;

/// Why an image is not a usable FAT volume. Each check of the boot sector,
/// the partition table and the FAT has its own value, so a test that breaks
/// one field sees that field named.
enum class Failure : std::uint8_t {
  None,
  CannotOpen,             ///< the host file cannot be opened or measured
  TooSmall,               ///< shorter than one sector
  NoBootSector,           ///< neither a boot sector, a partition table nor a DOS 1 floppy
  NoFatPartition,         ///< a partition table without a primary FAT12/FAT16 partition
  PartitionOutsideImage,  ///< the FAT partition starts beyond the image's end
  BadBytesPerSector,      ///< not 512
  BadSectorsPerCluster,   ///< 0 or not a power of two
  BadReservedSectors,     ///< 0: the boot sector itself is reserved
  BadFatCount,            ///< 0 FATs
  BadRootEntries,         ///< 0 root entries (FAT12/16 need a fixed root)
  BadMediaByte,           ///< not F0h or F8h-FFh
  BadFatSize,             ///< 0 sectors per FAT, or too few for the clusters
  BadTotalSectors,        ///< no room for one data cluster after the system area
  TooManyClusters,        ///< 65525 clusters or more: not FAT12/FAT16
  SystemAreaTruncated,    ///< the image ends before the data area begins
  BadFatId,               ///< the FAT's first byte is not a media descriptor
};

/// The failure's name as tests and diagnostics show it ("BadFatSize").
std::string_view FailureName(Failure failure);

/// Floppy: the volume starts at offset 0 and is not a fixed disk. HardDisk:
/// a partitioned image, or a volume at offset 0 whose media byte is F8h.
enum class Kind : std::uint8_t { Unknown, Floppy, HardDisk };

/// Where the volume lies and how it is laid out, all in sectors of the
/// volume (sector 0 = its boot sector).
struct Layout {
  std::uint64_t volumeOffset = 0;  ///< byte offset of the boot sector in the image
  std::uint8_t sectorsPerCluster = 0;
  std::uint16_t reservedSectors = 0;
  std::uint8_t fatCount = 0;
  std::uint16_t rootEntries = 0;
  std::uint32_t totalSectors = 0;
  std::uint16_t sectorsPerFat = 0;
  std::uint8_t media = 0;
  std::uint32_t rootStart = 0;
  std::uint32_t dataStart = 0;
  std::uint32_t clusterCount = 0;  ///< data clusters, numbered 2 .. clusterCount + 1
  std::uint8_t fatBits = 0;        ///< 12 or 16
};

/// BIOS geometry of a hard-disk image, for CHS reads.
struct Geometry {
  std::uint16_t sectorsPerTrack = 0;
  std::uint16_t heads = 0;
};

/// One directory entry, decoded.
struct Entry {
  PString<12> name;  ///< "NAME.EXT" or "NAME", trailing blanks cut; 05h lead byte shown as E5h
  std::uint8_t attr = 0;
  std::uint32_t packedTime = 0;  ///< date << 16 | time
  std::uint32_t size = 0;
  std::uint16_t firstCluster = 0;
  /// A "." stored inside the name or extension bytes (not the "." and ".."
  /// entries): the decoded name reads as another split of name and
  /// extension, so no path can name the entry.
  bool strayDot = false;
};

/// What a path look-up found.
enum class Find : std::uint8_t { Found, FileNotFound, PathNotFound };

/// The damage a file read or a directory walk met. The FAT cases name the
/// cluster whose FAT entry is wrong; the others the cluster that could not
/// be read.
enum class Damage : std::uint8_t {
  None,
  ChainLoops,          ///< the cluster's FAT entry points back into the chain
  ChainEndsEarly,      ///< an end mark before the file's size is reached
  ChainFreeEntry,      ///< a free (0) entry inside the chain
  ChainBadCluster,     ///< a bad-cluster mark (FF7h, FFF7h) inside the chain
  ChainReservedValue,  ///< a reserved value (1, FF0h-FF6h, FFF0h-FFF6h)
  ChainLeavesVolume,   ///< a cluster number past the volume's last cluster
  BadFirstCluster,     ///< a file with data (or a directory) starting at 0, 1 or off the volume
  PastImageEnd,        ///< the cluster lies beyond the end of the image file
  HostReadFailed,      ///< the host read of the cluster failed (hostErrno)
  DirectoryTooLong,    ///< a directory of more than MaxDirectoryEntries entries
};

/// Where and how a read met damage; damage None when it met none.
struct Fault {
  Damage damage = Damage::None;
  std::uint32_t cluster = 0;
  int hostErrno = 0;  ///< for HostReadFailed
  explicit operator bool() const { return damage != Damage::None; }
};

/// The damage in words, as the host's error channel shows it:
/// "FAT chain loops at cluster 123".
PString<80> FaultText(const Fault& fault);

/// FAT's own limit: a directory holds at most 65,536 entries (2 MB); a
/// longer chain is damage, not more entries.
constexpr std::uint32_t MaxDirectoryEntries = 65536;

/// What a listing left out: entries whose names DOS cannot ask for, later
/// entries with a name an earlier one already holds (a look-up always finds
/// the first, so the later one could never be opened), and the damage that
/// ended the directory early.
struct Listing {
  Fault fault;
  std::uint32_t invalidNames = 0;
  std::uint32_t duplicateNames = 0;
  PString<11> firstInvalid;    ///< the raw 11 name bytes of the first invalid entry
  PString<12> firstDuplicate;  ///< a name met twice
};

class Image {
 public:
  /// Reads the image through the host file (pread; only the FAT is cached).
  explicit Image(const std::string& hostPath);
  /// Reads the image from a byte span that must outlive the Image (no copy).
  explicit Image(std::span<const std::uint8_t> bytes);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  /// Failure::None when the volume can be used.
  Failure Status() const { return status_; }
  bool Ready() const { return status_ == Failure::None; }
  /// Known also for some unusable images (a partition table was found).
  Kind ImageKind() const { return kind_; }
  const Layout& VolumeLayout() const { return layout_; }
  /// The BPB's media byte; F8h for a hard-disk image; F0h when not ready.
  std::uint8_t MediaByte() const;

  /// Looks a path ("\", "\DIR\FILE.EXT", upper case) up. Every directory on
  /// the way must be one that can be entered (EnterDirectory). The root gives
  /// a directory entry with an empty name and cluster 0. Only entries with
  /// usable names (see ListDirectory) are found.
  Find LookUp(std::string_view path, Entry& entry) const;
  /// The first cluster of the directory a path names (0 for the root).
  /// False when the path is not a directory that can be entered: a missing
  /// name, a file, or a directory entry whose cluster is out of range, whose
  /// cluster an earlier entry of the same parent already names, or whose
  /// first entries are not "." (itself) and ".." (the parent). Those rules
  /// make the tree a tree: a crafted image cannot make a walk loop or fan out.
  bool EnterDirectory(std::string_view path, std::uint16_t& cluster) const;
  /// Appends a directory's entries in directory order: deleted (E5h) and
  /// long-name (attribute 0Fh) entries skipped, ending at a 00h entry or the
  /// directory's end. Names are data from the disk: an entry whose name is
  /// no valid 8.3 name (ASCII letters are upper-cased first; "." and ".."
  /// only as a subdirectory's first two entries; volume labels are kept as
  /// they are) is left out, and so is a later entry whose name an earlier
  /// one holds; the result counts them. Each cluster of the directory is
  /// read once: a chain that loops, breaks, leaves the volume or the image,
  /// or passes MaxDirectoryEntries ends the listing there, with the fault.
  Listing ListDirectory(std::uint16_t cluster, std::vector<Entry>& out) const;

  /// Reads up to count bytes of a file's data at position, short only at
  /// the end of the file. Damage on the way (see Damage: a chain that loops,
  /// ends early, breaks or leaves the volume, a first cluster of 0, 1 or off
  /// the volume for a file with data, a cluster past the end of a cut image,
  /// a failing host read) gives the bytes before it and the fault. cursor
  /// keeps the last cluster reached, so sequential reads do not walk the
  /// chain again; start it at {} for each open file.
  struct Cursor {
    std::uint32_t index = 0;    ///< cluster index within the file
    std::uint16_t cluster = 0;  ///< 0: not set
  };
  struct ReadResult {
    std::uint32_t bytes = 0;
    Fault fault;
  };
  ReadResult ReadFile(const Entry& file, Cursor& cursor, std::uint32_t position, void* buffer,
                      std::uint32_t count) const;
  /// The size the file reports: its entry's size, at most 2 GiB - 1 as DOS
  /// gives it; 0 for directories and volume labels.
  static std::uint32_t FileSize(const Entry& file);

  /// Logical sectors of the volume (sector 0 = its boot sector). False when
  /// the image is not ready or a sector lies beyond the volume or the image.
  bool ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer) const;
  /// A hard-disk image's sector by BIOS CHS address (sector counted from 1),
  /// LBA = (cylinder * heads + head) * sectorsPerTrack + sector - 1. False
  /// for a floppy, an address outside the geometry or beyond the image.
  bool ReadPhysical(std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector, void* buffer) const;
  const Geometry& DiskGeometry() const { return geometry_; }

  /// The host file behind the image; empty for an image in memory.
  const std::string& HostPath() const { return hostPath_; }
  /// Sectors read from the image since it was opened (the FAT read at the
  /// mount not counted): the measure of work the fuzz target bounds.
  std::uint64_t SectorsRead() const { return sectorsRead_; }

 private:
  /// How a cluster chain ends, once per cluster (see ChainLength).
  enum class ChainEnd : std::uint8_t {
    Unvisited,
    Walking,  // only while the index is built
    EndMark,
    FreeEntry,
    BadCluster,
    ReservedValue,
    LeavesVolume,
    Loops,
  };
  enum class SectorWalk : std::uint8_t { Go, End, Damaged };

  std::size_t ReadBytes(std::uint64_t offset, void* buffer, std::size_t count) const;
  void Mount();
  Failure MountVolume(std::uint64_t offset, std::span<const std::uint8_t> bootSector, bool oldFloppy);
  void PrepareChainIndex();
  void TraceChain(std::uint16_t start) const;
  /// Distinct clusters of the chain from first (valid), traced on first use.
  std::uint32_t ChainLength(std::uint16_t first) const;
  std::uint32_t FatValue(std::uint32_t cluster) const;
  ChainEnd EndOf(std::uint32_t value) const;
  std::uint16_t NextCluster(std::uint16_t cluster) const;
  bool ValidCluster(std::uint32_t cluster) const;
  std::uint64_t ClusterOffset(std::uint16_t cluster) const;
  Fault ChainFault(std::uint16_t first) const;
  Fault ShortReadFault(std::uint64_t offset, std::uint16_t cluster) const;
  bool FindInDirectory(std::uint16_t dir, std::string_view name, Entry& entry, std::uint32_t& index) const;
  bool CanEnter(std::uint16_t parent, const Entry& entry, std::uint32_t index) const;
  /// A look-up's name as an entry's 11 name bytes: entries whose bytes do
  /// not match are skipped before they are decoded.
  struct NameKey {
    char bytes[11];
    bool Set(std::string_view name);
    bool Matches(std::span<const std::uint8_t> raw) const;
  };
  /// Calls visit(entry, index) for each live entry until it returns false;
  /// with a key, only for entries whose name bytes match it. With a listing,
  /// only entries with usable names are visited and the others counted
  /// there; without one the visitor checks (UsableName). Gives the damage
  /// that ended the walk early.
  template <typename Visit>
  Fault ForEachEntry(std::uint16_t dir, Visit&& visit, Listing* listing = nullptr, const NameKey* key = nullptr) const;

  int fd_ = -1;
  std::string hostPath_;
  std::span<const std::uint8_t> bytes_;
  std::uint64_t imageSize_ = 0;
  Failure status_ = Failure::CannotOpen;
  Kind kind_ = Kind::Unknown;
  Layout layout_;
  Geometry geometry_;
  std::vector<std::uint8_t> fat_;  ///< the first FAT, cached whole
  /// Per cluster: how many distinct clusters its chain holds from it on
  /// (itself included) and how that chain ends; filled as chains are first
  /// used (a cache, so const reads fill it), so no walk visits a cluster twice.
  mutable std::vector<std::uint16_t> chainLength_;
  mutable std::vector<ChainEnd> chainEnd_;
  mutable int lastReadErrno_ = 0;
  mutable std::uint64_t sectorsRead_ = 0;
};

}  // namespace fat
