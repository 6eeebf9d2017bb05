// SPDX-License-Identifier: MIT
// The archive drive: DOS semantics over an archive's catalogue.
//
// The kinds table (platform/kinds) chooses the backend, as for the
// collection: the first of the file's views that holds members, else the
// kind its name claims; a row whose reader is the kit's own (the DOS-era
// readers of formats/) opens with that reader, every other file with
// libarchive.
// The backend's catalogue becomes the member tree (member_tree.h) once; the
// tree never changes after. The listing's end decides the drive's state: a
// complete listing is a ready drive; damage met after some members is a
// ready drive whose listing is incomplete, noted (the archive, "//" and the
// reason) when its root is first listed, so the program reports the
// members it could not list while it scans those it could; damage before
// any member, or more members than the drive holds, is a drive that is not
// ready, with the reason.
//
// A member whose bytes lie as they are in the archive's host file (an ISO
// 9660 extent, a member of an uncompressed tar or cpio, a stored ZIP
// member), or deflated there and too large for memory, is read where it
// lies (member_reader.h): no copy at the open.
//
// Opening any other member reads its data through the backend: into memory up to
// MemberMemoryLimit, else into an unnamed temporary file (content_store.h),
// and stops at MemberSizeLimit or at the size the header states, whichever
// comes first: a member claiming gigabytes is refused before any of it is
// inflated, one that inflates past its stated size is cut off as corrupt. A
// member that cannot be read (encrypted, corrupt, an unsupported method)
// opens, and each read of it fails with err::ReadFault and a failure note
// naming the archive and the member ("ARCHIVE//PATH") and the reason. A
// ZIP's members are inflated ahead by a few threads (zip_inflate_pool.h).
//
// Attributes: folders are directories; files carry the archive bit and are
// read-only when the owner may not write them; a name that begins with "."
// is hidden; DOS bits the archive stores (user.DOSATTRIB "0xHH", as folder
// drives store it and tar --xattrs keeps it, or a DOS archiver's attribute
// byte) give the read-only, hidden, system and archive bits.
#include "platform/archive/archive_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/archive/archive_library.h"
#include "platform/archive/content_store.h"
#include "platform/archive/formats_backend.h"
#include "platform/archive/libarchive_backend.h"
#include "platform/archive/member_reader.h"
#include "platform/archive/member_tree.h"
#include "platform/archive/zip_inflate_pool.h"
#include "platform/drives/folder_drive.h"
#include "platform/kinds/kinds.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/shortname.h"

namespace dos {
namespace {

using archive::Backend;
using archive::CatalogueEntry;
using archive::Content;
using archive::ListingEnd;
using archive::Node;

constexpr std::uint32_t MaxDosFileSize = 0x7FFFFFFF;
/// More members than this make the archive unusable: the tree is held in
/// memory, and no DOS-era archive or CD comes near it.
constexpr std::size_t MaxMembers = 500000;

std::uint32_t DosSize(std::uint64_t size) {
  return size > MaxDosFileSize ? MaxDosFileSize : static_cast<std::uint32_t>(size);
}

// The archive behind a drive and every file open on it (a file may outlive
// its drive).
class Source {
 public:
  Source(std::string hostPath, std::unique_ptr<Backend> backend)
      : hostPath_(std::move(hostPath)), backend_(std::move(backend)) {}
  ~Source() {
    if (plainFd_ >= 0) ::close(plainFd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  /// Reads the catalogue. False when the file is no archive of the
  /// backend's; otherwise Ready() tells whether the drive can be used.
  bool Mount() {
    supervisor::ArchiveScope reading(hostPath_);
    struct stat st {};
    const std::uint32_t fileTime = ::stat(hostPath_.c_str(), &st) == 0 ? host::PackHostTime(st.st_mtim.tv_sec) : 0;
    rootTime_ = fileTime;
    tree_.Reset(fileTime);
    long index = 0;
    auto add = [&](const CatalogueEntry& e) {
      if (tree_.NodeCount() > MaxMembers) return false;
      tree_.Add(e, index++, fileTime);
      return true;
    };
    std::string reason;
    switch (backend_->List(add, reason)) {
      case ListingEnd::NotArchive:
        if (reason.empty()) return false;
        return Unreadable(reason);
      case ListingEnd::Stopped: return Unreadable("more than " + std::to_string(MaxMembers) + " members");
      case ListingEnd::Incomplete:
        if (tree_.NodeCount() == 1) return Unreadable(reason);
        incomplete_ = "the listing is incomplete: " + reason;
        break;
      case ListingEnd::Complete: break;
    }
    tree_.Finish();
    ready_ = true;
    return true;
  }

  bool Ready() const { return ready_; }
  const std::string& HostPath() const { return hostPath_; }
  const std::string& Failure() const { return failure_; }
  const archive::MemberTree& Tree() const { return tree_; }
  const Node& At(std::int32_t k) const { return tree_.At(k); }
  std::uint32_t RootTime() const { return rootTime_; }
  archive::SpareBuffers& Spares() { return spares_; }
  const Backend& TheBackend() const { return *backend_; }

  /// The note of an incomplete listing, given once: the program names it
  /// when it lists the root.
  void NoteIncompleteOnce() {
    if (incomplete_.empty() || incompleteNoted_) return;
    incompleteNoted_ = true;
    host::NoteFailure(hostPath_ + "//", incomplete_);
  }

  /// A reader of member k where its bytes lie in the host file; nullptr
  /// when it is read through the backend (Extract), which also gives every
  /// refusal's reason.
  std::unique_ptr<archive::MemberReader> ReaderInPlace(std::int32_t k) {
    const Node& n = At(k);
    archive::Extent extent;
    if (n.encrypted || n.dataEntry < 0 || !n.sizeStated || n.statedSize == 0 || n.statedSize > MemberSizeLimit ||
        !backend_->Locate(n.dataEntry, extent) || extent.size != n.statedSize)
      return nullptr;
    if (plainFd_ < 0) plainFd_ = ::open(hostPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (plainFd_ < 0) return nullptr;
    return archive::MakeMemberReader(plainFd_, extent, hostPath_);
  }

  /// Reads a member's data into content; false with the reason.
  bool Extract(std::int32_t k, Content& content, std::string& reason) {
    supervisor::ArchiveScope reading(hostPath_);
    const Node& n = At(k);
    if (n.encrypted) {
      reason = "the member is encrypted";
      return false;
    }
    if (n.dataEntry < 0) return true;
    if (n.sizeStated && n.statedSize > MemberSizeLimit) {
      reason = "the member states " + std::to_string(n.statedSize) + " bytes, more than the limit of " +
               std::to_string(MemberSizeLimit) + " bytes read of one member";
      return false;
    }
    const std::uint64_t limit = n.sizeStated ? n.statedSize : MemberSizeLimit;
    return backend_->Read(n.dataEntry, limit, n.sizeStated, content, spares_, reason);
  }

 private:
  // A drive that is not ready for this reason: the root alone, noted.
  bool Unreadable(std::string reason) {
    failure_ = std::move(reason);
    tree_.Reset(rootTime_);
    tree_.Finish();
    host::NoteFailure(hostPath_, failure_);
    return true;
  }

  std::string hostPath_;
  std::unique_ptr<Backend> backend_;
  archive::MemberTree tree_;
  archive::SpareBuffers spares_;
  std::uint32_t rootTime_ = 0;
  bool ready_ = false;
  std::string failure_;
  std::string incomplete_;
  bool incompleteNoted_ = false;
  int plainFd_ = -1;  ///< the host file, for members read in place
};

DirEntry ToDirEntry(const Node& n) {
  DirEntry d;
  d.name = n.dosName;
  d.attr = n.attr;
  d.packedTime = n.packedTime;
  d.size = n.isDir ? 0 : DosSize(n.statedSize);
  return d;
}

class ArchiveFile final : public DriveFile {
 public:
  ArchiveFile(std::shared_ptr<Source> source, std::int32_t node, std::uint8_t access)
      : source_(std::move(source)), node_(node), access_(access) {
    if (access_ == 1) return;
    reader_ = source_->ReaderInPlace(node_);
    loaded_ = reader_ || source_->Extract(node_, content_, failure_);
  }
  /// The member with its bytes read ahead.
  ArchiveFile(std::shared_ptr<Source> source, std::int32_t node, std::uint8_t access, std::vector<std::uint8_t>&& bytes)
      : source_(std::move(source)), node_(node), access_(access), loaded_(true) {
    content_.Hold(std::move(bytes));
  }
  ~ArchiveFile() override { source_->Spares().Return(content_.Release()); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    return Read(position, buffer, count, nullptr, done);
  }
  // A member read in place may be searched where the reader holds it.
  Error LendAt(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t*& data,
               std::uint32_t& done) override {
    data = static_cast<const std::uint8_t*>(buffer);
    return Read(position, buffer, count, &data, done);
  }
  Error Read(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t** lent,
             std::uint32_t& done) {
    done = 0;
    if (access_ == 1) return err::AccessDenied;
    if (reader_) {
      std::string reason;
      switch (reader_->Read(position, buffer, count, lent, done, reason)) {
        case archive::PlaceRead::Done: return err::None;
        case archive::PlaceRead::Fault: return Fault(reason);
        case archive::PlaceRead::Damaged:
        case archive::PlaceRead::Fallback: FallBack(); break;
      }
      if (lent) *lent = static_cast<const std::uint8_t*>(buffer);
      done = 0;
    }
    if (loaded_ && content_.ReadAt(position, buffer, count, done)) return err::None;
    if (loaded_) failure_ = std::string("temporary file: ") + std::strerror(errno);
    return Fault(failure_);
  }
  Error WriteAt(std::uint32_t, const void*, std::uint32_t, std::uint32_t& done) override {
    done = 0;
    return err::WriteProtected;
  }
  Error Size(std::uint32_t& size) override {
    size = loaded_ && !reader_ ? DosSize(content_.Length()) : ToDirEntry(source_->At(node_)).size;
    return err::None;
  }
  Error GetTime(std::uint32_t& packed) override {
    packed = source_->At(node_).packedTime;
    return err::None;
  }
  Error SetTime(std::uint32_t) override { return err::WriteProtected; }

  // The member's node and its folder's: the tree never changes.
  bool Identify(FileIdentity& id) const override {
    id.device = 0;
    id.file = static_cast<std::uint64_t>(node_);
    id.folderDevice = 0;
    id.folder = static_cast<std::uint64_t>(source_->At(node_).parent);
    return true;
  }

 private:
  Error Fault(const std::string& reason) {
    host::NoteFailure(source_->HostPath() + "//" + source_->Tree().MemberPath(node_), reason);
    return err::ReadFault;
  }

  // The member is read through the backend from now on, as without a
  // reader in place: a read before a streamed member's window, or damage,
  // whose reason is the backend's.
  void FallBack() {
    reader_.reset();
    loaded_ = source_->Extract(node_, content_, failure_);
  }

  std::shared_ptr<Source> source_;
  std::int32_t node_;
  std::uint8_t access_;
  std::unique_ptr<archive::MemberReader> reader_;  ///< set while the member is read where it lies
  Content content_;
  bool loaded_ = false;
  std::string failure_;
};

// The label: the archive's file name without its extension, upper case,
// 11 characters at most, shown with a dot after the eighth.
PString<12> LabelOf(const std::string& hostPath) {
  std::size_t slash = hostPath.rfind('/');
  std::string base = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return shortname::VolumeLabel(base);
}

class ArchiveDrive final : public Drive {
 public:
  explicit ArchiveDrive(std::shared_ptr<Source> source)
      : source_(std::move(source)), label_(LabelOf(source_->HostPath())) {
    const archive::ZipView* zip = source_->Ready() ? archive::ZipViewOf(source_->TheBackend()) : nullptr;
    if (zip && archive::ZipInflatePool::Threads() > 0)
      readAhead_ = std::make_unique<archive::ZipInflatePool>(source_->Tree(), source_->Spares(), *zip);
  }

  Error CheckReady() override { return source_->Ready() ? err::None : NotReady(); }

  Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) override {
    entries.clear();
    if (!source_->Ready()) return NotReady();
    std::int32_t node = 0;
    if (source_->Tree().Resolve(dir, node) != err::None || !source_->At(node).isDir) return err::PathNotFound;
    const Node& n = source_->At(node);
    if (node == 0) {
      source_->NoteIncompleteOnce();
      if (!label_.Empty()) entries.push_back(DirEntry{label_, attr::VolumeId, source_->RootTime(), 0});
    } else {
      entries.push_back(DirEntry{PString<12>("."), attr::Directory, n.packedTime, 0});
      entries.push_back(DirEntry{PString<12>(".."), attr::Directory, n.packedTime, 0});
    }
    entries.reserve(entries.size() + n.children.size());
    for (std::int32_t child : n.children) entries.push_back(ToDirEntry(source_->At(child)));
    return err::None;
  }

  Error Stat(std::string_view path, DirEntry& entry) override {
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    entry = node == 0 ? DirEntry{PString<12>(""), attr::Directory, 0, 0} : ToDirEntry(source_->At(node));
    return err::None;
  }

  Error OpenFile(std::string_view path, std::uint8_t access, std::unique_ptr<DriveFile>& file) override {
    if (access > 2) return err::InvalidAccessCode;
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    const Node& n = source_->At(node);
    if (n.isDir) return err::AccessDenied;
    // As DOS: a read-only file is not opened for writing; any other file is,
    // and its writes meet the write protection.
    if (access != 0 && (n.attr & attr::ReadOnly) != 0) return err::AccessDenied;
    std::vector<std::uint8_t> bytes;
    if (access != 1 && readAhead_ && readAhead_->Take(node, bytes))
      file = std::make_unique<ArchiveFile>(source_, node, access, std::move(bytes));
    else file = std::make_unique<ArchiveFile>(source_, node, access);
    return err::None;
  }

  Error CreateFile(std::string_view path, std::uint8_t, std::unique_ptr<DriveFile>&) override {
    if (!source_->Ready()) return NotReady();
    std::size_t cut = path.find_last_of('\\');
    std::int32_t node = 0;
    if (source_->Tree().Resolve(cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut), node) !=
            err::None ||
        !source_->At(node).isDir)
      return err::PathNotFound;
    return err::WriteProtected;
  }

  Error DeleteFile(std::string_view path) override {
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    if (source_->At(node).isDir) return err::AccessDenied;
    return err::WriteProtected;
  }

  Error SetAttributes(std::string_view path, std::uint8_t) override {
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    return err::WriteProtected;
  }

  // Refused as any delete, without reading the member to identify it.
  Error DeleteIdentified(std::string_view path, const FileIdentity&) override { return DeleteFile(path); }

  bool MemberPathOf(std::string_view path, std::string& memberPath) const {
    std::int32_t node = 0;
    if (!source_->Ready() || source_->Tree().Resolve(path, node) != err::None) return false;
    memberPath = source_->Tree().MemberPath(node);
    return true;
  }

  bool MemberPathOf(std::string_view path, char* out, std::size_t capacity) const {
    std::int32_t node = 0;
    if (!source_->Ready() || source_->Tree().Resolve(path, node) != err::None) return false;
    return source_->Tree().MemberPath(node, out, capacity);
  }

  // A ZIP member about to be opened is inflated ahead (zip_inflate_pool.h).
  void ReadAhead(std::string_view path) override {
    std::int32_t node = 0;
    if (readAhead_ && source_->Tree().Resolve(path, node) == err::None) readAhead_->Hint(node);
  }

  // No sectors, as a folder drive (INT 25h "drive not ready").
  SectorStatus ReadSectors(std::uint32_t, std::uint32_t, void*) override { return SectorStatus::NotReady; }
  std::uint8_t MediaByte() override { return 0xF8; }

 private:
  Error NotReady() {
    host::NoteFailure(source_->HostPath(), source_->Failure());
    return err::DriveNotReady;
  }

  Error LookUp(std::string_view path, std::int32_t& node) {
    if (!source_->Ready()) return NotReady();
    return source_->Tree().Resolve(path, node);
  }

  std::shared_ptr<Source> source_;
  PString<12> label_;
  std::unique_ptr<archive::ZipInflatePool> readAhead_;  ///< after source_: its threads end first
};

// The backend of an archive that cannot be read at all.
class Unreadable final : public Backend {
 public:
  explicit Unreadable(std::string reason) : reason_(std::move(reason)) {}
  ListingEnd List(const std::function<bool(const CatalogueEntry&)>&, std::string& reason) override {
    reason = reason_;
    return ListingEnd::NotArchive;
  }
  bool Read(long, std::uint64_t, bool, Content&, archive::SpareBuffers&, std::string& reason) override {
    reason = reason_;
    return false;
  }

 private:
  std::string reason_;
};

std::unique_ptr<Drive> Mounted(const std::string& hostPath, std::unique_ptr<Backend> backend) {
  auto source = std::make_shared<Source>(hostPath, std::move(backend));
  if (!source->Mount()) return nullptr;
  return std::make_unique<ArchiveDrive>(std::move(source));
}

// The kind whose reader opens the file, as the kinds table tells it: the
// first view that holds members, else the kind the name claims; Unknown
// for none.
kinds::Kind ArchiveKindOf(const std::string& hostPath) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return kinds::Kind::Unknown;
  }
  kinds::FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
  const kinds::Identity id = kinds::Identify(source, hostPath, nullptr);
  ::close(fd);
  for (std::size_t k = 0; k < id.viewCount; ++k)
    if (kinds::HoldsMembers(id.views[k])) return id.views[k];
  return kinds::HoldsMembers(id.claimed) ? id.claimed : kinds::Kind::Unknown;
}

}  // namespace

std::unique_ptr<Drive> MakeArchiveDrive(const std::string& hostPath) {
  std::string reason;
  const kinds::Kind kind = ArchiveKindOf(hostPath);
  if (kinds::RowOf(kind).reader == kinds::Reader::DosEra) {
    if (auto old = archive_formats::OpenAs(kind, hostPath, reason))
      return archive::MakeFormatsDrive(hostPath, std::move(old));
    // One of the DOS-era formats that cannot be read at all (a damaged first
    // header, a multi-volume set): a drive that is not ready.
    if (!reason.empty()) return Mounted(hostPath, std::make_unique<Unreadable>(reason));
  }
  // Without libarchive no file can be told for an archive or not: the drive
  // is not ready and says why, so the file never passes for empty.
  if (!archive_library::Load(reason))
    return Mounted(hostPath, std::make_unique<Unreadable>("archives cannot be read: " + reason));
  return Mounted(hostPath, archive::MakeLibarchiveBackend(hostPath));
}

namespace archive {

std::unique_ptr<Drive> MakeFormatsDrive(const std::string& hostPath,
                                        std::unique_ptr<archive_formats::Archive> archive) {
  return Mounted(hostPath, MakeFormatsBackend(std::move(archive)));
}

}  // namespace archive

namespace host {

bool ArchiveMemberPath(Drive& drive, std::string_view dosPath, std::string& memberPath) {
  auto* archive = dynamic_cast<ArchiveDrive*>(&drive);
  return archive && archive->MemberPathOf(dosPath, memberPath);
}

bool ArchiveMemberPath(Drive& drive, std::string_view dosPath, char* out, std::size_t capacity) {
  auto* archive = dynamic_cast<ArchiveDrive*>(&drive);
  return archive && archive->MemberPathOf(dosPath, out, capacity);
}

}  // namespace host

}  // namespace dos
