// The image drive: DOS semantics over the FAT reader. Look-ups, listings and
// reads go to the reader; every change is refused the way DOS refuses it on a
// write-protected disk: the names are looked up first (so a missing file is
// still "file not found"), then the write fails with err::WriteProtected.

#include "platform/drives/image_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/drives/fat_image.h"
#include "platform/runtime/failure_note.h"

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

Error FindError(fat::Find find) {
  return find == fat::Find::FileNotFound ? err::FileNotFound : err::PathNotFound;
}

/// The directory part of a path ("\A\B.TXT" -> "\A").
std::string_view ParentOf(std::string_view path) {
  std::size_t cut = path.find_last_of('\\');
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut);
}

class ImageFile final : public DriveFile {
 public:
  ImageFile(std::shared_ptr<const fat::Image> image, const fat::Entry& entry, std::uint8_t access,
            std::uint16_t directoryCluster)
      : image_(std::move(image)), entry_(entry), access_(access), directoryCluster_(directoryCluster) {}

  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (access_ == 1) return err::AccessDenied;  // opened write-only
    done = image_->ReadFile(entry_, cursor_, position, buffer, count);
    return err::None;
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
    NoteUnusable(hostPath_, image_->Status());
    return err::DriveNotReady;
  }

  Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) override {
    entries.clear();
    if (!image_->Ready()) return err::DriveNotReady;
    std::uint16_t cluster = 0;
    if (!image_->EnterDirectory(dir, cluster)) return err::PathNotFound;
    listing_.clear();
    image_->ListDirectory(cluster, listing_);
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
    file = std::make_unique<ImageFile>(image_, found, access, directoryCluster);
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
  bool IsHardDiskImage() override { return image_->ImageKind() == fat::Kind::HardDisk; }
  bool ReadPhysical(std::uint16_t cyl, std::uint8_t head, std::uint8_t sector, void* buffer) override {
    return image_->ReadPhysical(cyl, head, sector, buffer);
  }

 private:
  Error LookUp(std::string_view path, fat::Entry& found) const {
    if (!image_->Ready()) return err::DriveNotReady;
    fat::Find find = image_->LookUp(path, found);
    return find == fat::Find::Found ? err::None : FindError(find);
  }

  std::shared_ptr<const fat::Image> image_;
  std::string hostPath_;             // the image file, for failure notes
  std::vector<fat::Entry> listing_;  // reused between listings
};

}  // namespace

std::unique_ptr<Drive> MakeImageDrive(const std::string& hostPath) {
  return std::make_unique<ImageDrive>(std::make_shared<const fat::Image>(hostPath), hostPath);
}

std::unique_ptr<Drive> MakeImageDriveFromBytes(std::span<const std::uint8_t> bytes) {
  return std::make_unique<ImageDrive>(std::make_shared<const fat::Image>(bytes), "(image in memory)");
}

}  // namespace dos
