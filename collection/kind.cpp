#include "collection/kind.h"

#include <cstring>

namespace collection {
namespace {

bool At(const std::uint8_t* head, std::size_t count, std::size_t offset, std::string_view magic) {
  return count >= offset + magic.size() && std::memcmp(head + offset, magic.data(), magic.size()) == 0;
}

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool PowerOfTwo(unsigned value) { return value != 0 && (value & (value - 1)) == 0; }

// A DOS boot sector's parameter block that a FAT reader can use.
bool PlausibleBpb(const std::uint8_t* boot) {
  const unsigned bytesPerSector = Le16(boot + 11);
  const unsigned sectorsPerCluster = boot[13];
  const unsigned fats = boot[16];
  const unsigned media = boot[21];
  return (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
         PowerOfTwo(sectorsPerCluster) && Le16(boot + 14) >= 1 && (fats == 1 || fats == 2) &&
         (media == 0xF0 || media >= 0xF8);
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
    const std::uint32_t start = static_cast<std::uint32_t>(entry[8] | (entry[9] << 8) | (entry[10] << 16)) |
                                static_cast<std::uint32_t>(entry[11]) << 24;
    if (type != 0 && start == 0) return false;
    if ((type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E) && start != 0) fat = true;
  }
  return fat;
}

// The DOS 1 floppies without a parameter block: known by size and the
// media byte that starts the FAT in sector 1.
bool OldFloppy(const std::uint8_t* head, std::size_t count, std::uint64_t size) {
  if (count < 515 || head[513] != 0xFF || head[514] != 0xFF) return false;
  const std::uint8_t media = head[512];
  return (size == 163840 && media == 0xFE) || (size == 184320 && media == 0xFC) || (size == 327680 && media == 0xFF) ||
         (size == 368640 && media == 0xFD);
}

Kind DiskKind(const std::uint8_t* head, std::size_t count, std::uint64_t size) {
  if (count < 512) return Kind::None;
  const bool bootJump = head[0] == 0xEB || head[0] == 0xE9;
  if (PlausibleBpb(head) && (bootJump || head[510] == 0x55)) {
    return head[21] == 0xF8 || size > LargestFloppy ? Kind::HardDisk : Kind::Floppy;
  }
  if (FatPartitionTable(head)) return Kind::HardDisk;
  if (OldFloppy(head, count, size)) return Kind::Floppy;
  // A boot sector whose parameter block is broken is still a disk image,
  // one the scan will report as unreadable.
  if (bootJump && head[510] == 0x55 && head[511] == 0xAA) return size > LargestFloppy ? Kind::HardDisk : Kind::Floppy;
  return Kind::None;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::None: return "none";
    case Kind::Folder: return "folder";
    case Kind::File: return "file";
    case Kind::Floppy: return "floppy";
    case Kind::HardDisk: return "hard-disk";
    case Kind::Zip: return "zip";
    case Kind::Lzh: return "lzh";
    case Kind::SevenZip: return "7z";
    case Kind::Rar: return "rar";
    case Kind::Cab: return "cab";
    case Kind::Tar: return "tar";
    case Kind::Cpio: return "cpio";
    case Kind::Iso: return "iso";
  }
  return "none";
}

bool HoldsMembers(Kind kind) {
  switch (kind) {
    case Kind::Zip:
    case Kind::Lzh:
    case Kind::SevenZip:
    case Kind::Rar:
    case Kind::Cab:
    case Kind::Tar:
    case Kind::Cpio:
    case Kind::Iso: return true;
    default: return false;
  }
}

Kind KindOfContent(const std::uint8_t* head, std::size_t count, std::uint64_t fileSize) {
  using namespace std::string_view_literals;
  if (At(head, count, 0, "PK\x03\x04"sv) || At(head, count, 0, "PK\x05\x06"sv)) return Kind::Zip;
  if (At(head, count, 0, "7z\xBC\xAF\x27\x1C"sv)) return Kind::SevenZip;
  if (At(head, count, 0, "Rar!\x1A\x07"sv)) return Kind::Rar;
  if (At(head, count, 0, "MSCF\0\0\0\0"sv)) return Kind::Cab;
  // LZH: a header size byte, a checksum byte, then the method "-lh5-".
  if (count >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') && head[6] == '-')
    return Kind::Lzh;
  if (At(head, count, 257, "ustar"sv)) return Kind::Tar;
  if (At(head, count, 0, "070701"sv) || At(head, count, 0, "070702"sv) || At(head, count, 0, "070707"sv))
    return Kind::Cpio;
  if (At(head, count, 32769, "CD001"sv)) return Kind::Iso;
  return DiskKind(head, count, fileSize);
}

}  // namespace collection
