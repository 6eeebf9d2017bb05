// SPDX-License-Identifier: MIT
// The image drive: DOS semantics over the FAT reader. Look-ups, listings and
// reads go to the reader; every change is refused the way DOS refuses it on a
// write-protected disk: the names are looked up first (so a missing file is
// still "file not found"), then the write fails with err::WriteProtected.
//
// Damage is a read error, never wrong bytes: a read that meets a broken
// chain or the end of a cut image fails with err::ReadFault after the bytes
// before the damage, and the failure note names the image file, the path
// inside it ("/srv/disk.img:\GAMES\PACMAN.COM") and the check that failed
// ("FAT chain loops at cluster 123"). A listing that left entries out or
// ended at damage notes that too, once per directory.

#include "platform/drives/image_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/drives/fat_image.h"
#include "platform/runtime/failure_note.h"
#include "platform/text/terminal_escape.h"

namespace dos {
namespace {

constexpr std::uint8_t ShownAttributes = 0x3F;

DirEntry ToDirEntry(const fat::Entry& e) {
  DirEntry d;
  d.name = e.name;
  d.attr = e.attr & ShownAttributes;
  d.packedTime = e.packedTime;
  d.size = fat::Image::FileSize(e);
  return d;
}

Error FindError(fat::Find find) { return find == fat::Find::FileNotFound ? err::FileNotFound : err::PathNotFound; }

/// The directory part of a path ("\A\B.TXT" -> "\A").
std::string_view ParentOf(std::string_view path) {
  std::size_t cut = path.find_last_of('\\');
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
}

/// "image:\PATH", the host terms of a place inside an image (made only
/// when a failure is noted).
std::string PlaceOf(const fat::Image& image, std::string_view dosPath) {
  std::string place = image.HostPath().empty() ? std::string("(image in memory)") : image.HostPath();
  place += ':';
  place += dosPath;
  return place;
}

/// The raw name bytes of a directory entry, printable: "..\CLEAN TXT",
/// controls and other bytes as \xNN, by the one rule for text that may
/// reach a terminal (platform/text/terminal_escape.h).
Text PrintableRawName(std::string_view raw) { return Text{text::TerminalEscape(raw)}; }

/// What a listing left out or met, in one line (empty when nothing).
Text ListingReason(const fat::Listing& listing) {
  Text reason;
  auto separate = [&] {
    if (!reason.Empty()) reason.Append("; ");
  };
  if (listing.fault) reason.Append(fat::FaultText(listing.fault));
  char text[96];
  if (listing.invalidNames > 0) {
    separate();
    std::snprintf(text, sizeof text, "%u entr%s with no valid DOS name skipped, the first \"", listing.invalidNames,
                  listing.invalidNames == 1 ? "y" : "ies");
    reason.Append(std::string_view(text));
    reason.Append(PrintableRawName(listing.firstInvalid));
    reason.Append('"');
  }
  if (listing.duplicateNames > 0) {
    separate();
    std::snprintf(text, sizeof text, "%u entr%s with a name already used skipped, the first ", listing.duplicateNames,
                  listing.duplicateNames == 1 ? "y" : "ies");
    reason.Append(std::string_view(text));
    reason.Append(listing.firstDuplicate);
  }
  return reason;
}

class ImageFile final : public DriveFile {
 public:
  ImageFile(std::shared_ptr<const fat::Image> image, const fat::Entry& entry, std::uint8_t access,
            std::uint16_t directoryCluster, std::string_view dosPath)
      : image_(std::move(image)),
        entry_(entry),
        access_(access),
        dosPath_(dosPath),
        directoryCluster_(directoryCluster) {}

  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (access_ == 1) return err::AccessDenied;  // opened write-only
    const fat::Image::ReadResult read = image_->ReadFile(entry_, cursor_, position, buffer, count);
    done = read.bytes;
    if (!read.fault) return err::None;
    host::NoteFailure(PlaceOf(*image_, dosPath_), fat::FaultText(read.fault));
    return err::ReadFault;
  }
  Error WriteAt(std::uint32_t, const void*, std::uint32_t, std::uint32_t& done) override {
    done = 0;
    return err::WriteProtected;
  }
  Error Size(std::uint32_t& size) override {
    size = fat::Image::FileSize(entry_);
    return err::None;
  }
  Error GetTime(std::uint32_t& packed) override {
    packed = entry_.packedTime;
    return err::None;
  }
  Error SetTime(std::uint32_t) override { return err::WriteProtected; }

  // The directory slot: the directory, the name in it and where the file
  // starts (an empty file has no cluster, its name tells it apart).
  bool Identify(FileIdentity& id) const override {
    std::uint64_t nameKey = 0;
    for (char c : entry_.name.View()) nameKey = nameKey << 8 ^ static_cast<unsigned char>(c) ^ nameKey >> 56;
    id.device = nameKey;
    id.file = entry_.firstCluster;
    id.folderDevice = 0;
    id.folder = directoryCluster_;
    return true;
  }

 private:
  std::shared_ptr<const fat::Image> image_;  // shared: a file may outlive its drive
  fat::Entry entry_;
  std::uint8_t access_;
  Text dosPath_;
  fat::Image::Cursor cursor_;
  std::uint16_t directoryCluster_;
};

// Why an image cannot be used, for the failure note: the host's reason when
// the file cannot be opened, else the check of the disk that failed.
void NoteUnusable(const std::string& hostPath, fat::Failure failure) {
  if (failure == fat::Failure::CannotOpen) {
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      host::NoteHostError(hostPath, errno);
      return;
    }
    ::close(fd);
  }
  std::string reason = "not a FAT12/FAT16 disk image (failed check: ";
  reason += fat::FailureName(failure);
  reason += ')';
  host::NoteFailure(hostPath, reason);
}

class ImageDrive final : public Drive {
 public:
  ImageDrive(std::shared_ptr<const fat::Image> image, std::string hostPath)
      : image_(std::move(image)), hostPath_(std::move(hostPath)) {}

  Error CheckReady() override {
    if (image_->Ready()) return err::None;
    NoteNotReady();
    return err::DriveNotReady;
  }

  Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) override {
    entries.clear();
    if (!image_->Ready()) {
      NoteNotReady();
      return err::DriveNotReady;
    }
    std::uint16_t cluster = 0;
    if (!image_->EnterDirectory(dir, cluster)) {
      NoteRefusedDirectory(dir);
      return err::PathNotFound;
    }
    listing_.clear();
    const fat::Listing listing = image_->ListDirectory(cluster, listing_);
    if (const Text reason = ListingReason(listing); !reason.Empty() && FirstNoteFor(cluster))
      host::NoteFailure(PlaceOf(*image_, dir), reason);
    entries.reserve(listing_.size());
    for (const fat::Entry& e : listing_) entries.push_back(ToDirEntry(e));
    return err::None;
  }

  Error Stat(std::string_view path, DirEntry& entry) override {
    fat::Entry found;
    if (Error e = LookUp(path, found); e != err::None) return e;
    entry = ToDirEntry(found);
    return err::None;
  }

  Error OpenFile(std::string_view path, std::uint8_t access, std::unique_ptr<DriveFile>& file) override {
    if (access > 2) return err::InvalidAccessCode;
    fat::Entry found;
    if (Error e = LookUp(path, found); e != err::None) return e;
    if ((found.attr & attr::Directory) != 0) return err::AccessDenied;
    // As DOS: a read-only file is not opened for writing; any other file is,
    // and its writes meet the write protection.
    if (access != 0 && (found.attr & attr::ReadOnly) != 0) return err::AccessDenied;
    std::uint16_t directoryCluster = 0;
    image_->EnterDirectory(ParentOf(path), directoryCluster);
    file = std::make_unique<ImageFile>(image_, found, access, directoryCluster, path);
    return err::None;
  }

  Error CreateFile(std::string_view path, std::uint8_t, std::unique_ptr<DriveFile>&) override {
    if (!image_->Ready()) return err::DriveNotReady;
    std::uint16_t cluster = 0;
    if (!image_->EnterDirectory(ParentOf(path), cluster)) return err::PathNotFound;
    return err::WriteProtected;
  }

  Error DeleteFile(std::string_view path) override {
    fat::Entry found;
    if (Error e = LookUp(path, found); e != err::None) return e;
    if ((found.attr & attr::Directory) != 0) return err::AccessDenied;
    return err::WriteProtected;
  }

  Error SetAttributes(std::string_view path, std::uint8_t) override {
    fat::Entry found;
    if (Error e = LookUp(path, found); e != err::None) return e;
    return err::WriteProtected;
  }

  SectorStatus ReadSectors(std::uint32_t first, std::uint32_t count, void* buffer) override {
    if (!image_->Ready()) return SectorStatus::NotReady;
    return image_->ReadSectors(first, count, buffer) ? SectorStatus::Ok : SectorStatus::SectorNotFound;
  }

  std::uint8_t MediaByte() override { return image_->MediaByte(); }
  std::uint64_t SectorsRead() const { return image_->SectorsRead(); }
  bool IsHardDiskImage() override { return image_->ImageKind() == fat::Kind::HardDisk; }
  bool ReadPhysical(std::uint16_t cyl, std::uint8_t head, std::uint8_t sector, void* buffer) override {
    return image_->ReadPhysical(cyl, head, sector, buffer);
  }

 private:
  Error LookUp(std::string_view path, fat::Entry& found) {
    if (!image_->Ready()) {
      NoteNotReady();
      return err::DriveNotReady;
    }
    fat::Find find = image_->LookUp(path, found);
    return find == fat::Find::Found ? err::None : FindError(find);
  }

  void NoteNotReady() const { NoteUnusable(hostPath_, image_->Status()); }

  // A directory entry that is there but cannot be entered broke the tree
  // rules (EnterDirectory): that is damage, unlike a missing name or a file.
  void NoteRefusedDirectory(std::string_view dir) const {
    fat::Entry entry;
    if (image_->LookUp(dir, entry) != fat::Find::Found || (entry.attr & attr::Directory) == 0) return;
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "directory not entered: its entry (cluster %u) is out of range, names a directory already "
                  "named, or its \".\" and \"..\" entries do not name it and its parent",
                  unsigned{entry.firstCluster});
    host::NoteFailure(PlaceOf(*image_, dir), reason);
  }

  // True the first time a directory (by its first cluster) is noted: the
  // scan lists a directory once per search mask, the damage is one failure.
  bool FirstNoteFor(std::uint16_t cluster) {
    if (noted_.size() <= cluster) noted_.resize(std::size_t{cluster} + 1, false);
    if (noted_[cluster]) return false;
    noted_[cluster] = true;
    return true;
  }

  std::shared_ptr<const fat::Image> image_;
  std::string hostPath_;             // the image file, for failure notes
  std::vector<fat::Entry> listing_;  // reused between listings
  std::vector<bool> noted_;          // directories whose listing was noted
};

}  // namespace

std::unique_ptr<Drive> MakeImageDrive(const std::string& hostPath) {
  return std::make_unique<ImageDrive>(std::make_shared<const fat::Image>(hostPath), hostPath);
}

std::unique_ptr<Drive> MakeImageDriveFromBytes(std::span<const std::uint8_t> bytes) {
  return std::make_unique<ImageDrive>(std::make_shared<const fat::Image>(bytes), "(image in memory)");
}

std::uint64_t ImageSectorsRead(const Drive& drive) {
  const auto* image = dynamic_cast<const ImageDrive*>(&drive);
  return image ? image->SectorsRead() : 0;
}

}  // namespace dos
