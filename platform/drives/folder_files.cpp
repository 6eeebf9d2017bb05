// SPDX-License-Identifier: MIT
#include "platform/drives/folder_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/drives/folder_attributes.h"
#include "platform/drives/folder_drive.h"
#include "platform/drives/folder_host.h"
#include "platform/drives/read_pipeline.h"
#include "platform/runtime/failure_note.h"

namespace dos::folder {
namespace {

// Counts writes (and time changes) through any open folder file.
std::uint64_t WriteCount = 0;

class FolderFile : public DriveFile {
 public:
  FolderFile(hostfs::HostFs& fs, int fd, const struct stat& st, dev_t dirDev, ino_t dirIno, const PString<12>& dosName)
      : fs_(fs),
        fd_(fd),
        dirDev_(dirDev),
        dirIno_(dirIno),
        dev_(st.st_dev),
        ino_(st.st_ino),
        dosName_(dosName),
        size_(DosSize(st.st_size)),
        sizeAtWrite_(WriteCount) {}
  ~FolderFile() override {
    pipeline::Release(this);  // no worker may read the fd once it is closed and reused
    fs_.Close(fd_);
  }
  FolderFile(const FolderFile&) = delete;
  FolderFile& operator=(const FolderFile&) = delete;

  // Open files come from a small fixed pool: opening a file during a scan
  // allocates nothing.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);

  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    return Read(position, buffer, count, nullptr, done);
  }
  // The blocks read ahead are searched in place: no second copy.
  Error LendAt(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t*& data,
               std::uint32_t& done) override {
    data = static_cast<const std::uint8_t*>(buffer);
    return Read(position, buffer, count, &data, done);
  }
  Error Read(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t** lent,
             std::uint32_t& done) {
    done = 0;
    if (position >= MaxDosFileSize) return err::None;
    count = std::min(count, MaxDosFileSize - position);
    auto* out = static_cast<char*>(buffer);
    const pipeline::Served served = lent ? pipeline::Lend(this, fs_, fd_, size_, position, out, count, *lent, done)
                                         : pipeline::Read(this, fs_, fd_, size_, position, out, count, done);
    if (served == pipeline::Served::Whole) return err::None;
    while (done < count) {
      long n = fs_.PRead(fd_, out + done, count - done, static_cast<off_t>(position) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        NoteFdError(fs_, fd_, errno);
        return errno == EBADF ? err::AccessDenied : err::ReadFault;
      }
      if (n == 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    return err::None;
  }

  Error WriteAt(std::uint32_t position, const void* buffer, std::uint32_t count, std::uint32_t& done) override;

  // The size seen at open holds until some file is written through this
  // layer; a change by another host process is not seen while the file is
  // open, as DOS keeps a file's size with its open handle.
  Error Size(std::uint32_t& size) override {
    if (sizeAtWrite_ != WriteCount) {
      struct stat st {};
      if (fs_.FStat(fd_, st) != 0) return err::AccessDenied;
      size_ = DosSize(st.st_size);
      sizeAtWrite_ = WriteCount;
    }
    size = size_;
    return err::None;
  }
  Error GetTime(std::uint32_t& packed) override {
    struct stat st {};
    if (fs_.FStat(fd_, st) != 0) return err::AccessDenied;
    packed = PackHostTime(st.st_mtim.tv_sec);
    return err::None;
  }
  Error SetTime(std::uint32_t packed) override;

  bool Identify(FileIdentity& id) const override {
    id.device = static_cast<std::uint64_t>(dev_);
    id.file = static_cast<std::uint64_t>(ino_);
    id.folderDevice = static_cast<std::uint64_t>(dirDev_);
    id.folder = static_cast<std::uint64_t>(dirIno_);
    id.birth = fs_.BirthAt(fd_, "", AT_EMPTY_PATH);
    return true;
  }

 private:
  void MarkArchive();
  void NoteChange();

  hostfs::HostFs& fs_;
  int fd_;
  dev_t dirDev_;  // the folder holding the file, whose listing a write updates
  ino_t dirIno_;
  dev_t dev_;
  ino_t ino_;
  PString<12> dosName_;  // its name in that listing
  std::uint32_t size_;
  std::uint64_t sizeAtWrite_;
  bool written_ = false;
};

constexpr int FilePoolSize = 32;
alignas(FolderFile) unsigned char FilePool[FilePoolSize][sizeof(FolderFile)];
bool FilePoolUsed[FilePoolSize] = {};

void* FolderFile::operator new(std::size_t size) {
  if (size == sizeof(FolderFile)) {
    for (int k = 0; k < FilePoolSize; ++k) {
      if (!FilePoolUsed[k]) {
        FilePoolUsed[k] = true;
        return FilePool[k];
      }
    }
  }
  return ::operator new(size);
}

void FolderFile::operator delete(void* p, std::size_t size) {
  auto at = reinterpret_cast<std::uintptr_t>(p);
  auto first = reinterpret_cast<std::uintptr_t>(&FilePool[0][0]);
  if (at >= first && at < first + sizeof FilePool) {
    FilePoolUsed[(at - first) / sizeof(FolderFile)] = false;
    return;
  }
  (void)size;
  ::operator delete(p);  // unsized: not every compiler enables sized deallocation
}

Error FolderFile::WriteAt(std::uint32_t position, const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (position >= MaxDosFileSize) return err::None;
  count = std::min(count, MaxDosFileSize - position);
  const auto* in = static_cast<const char*>(buffer);
  pipeline::ReleaseAll();  // blocks read ahead would hold the old bytes (of this file, or of a link to it)
  Error result = err::None;
  while (done < count) {
    long n = fs_.PWrite(fd_, in + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0 && errno == EINTR) continue;
    // DOS reports a full disk as a short write, and so a file past the
    // host's file-size limit (EFBIG); the note says which file.
    if (n < 0 && (errno == ENOSPC || errno == EFBIG)) {
      NoteFdError(fs_, fd_, errno);
      break;
    }
    if (n < 0) {
      NoteFdError(fs_, fd_, errno);
      result = errno == EBADF ? err::AccessDenied : errno == EROFS ? err::WriteProtected : err::WriteFault;
      break;
    }
    done += static_cast<std::uint32_t>(n);
  }
  if (done > 0) {
    if (!written_) MarkArchive();
    NoteChange();
  }
  return result;
}

// Size and time changed: the cached entry takes them, so the listing of a
// folder this program writes into stays cached.
void FolderFile::NoteChange() {
  ++WriteCount;
  struct stat st {};
  if (fs_.FStat(fd_, st) != 0) st = {};
  NoteWrittenThroughFile(dirDev_, dirIno_, dosName_, st);
}

Error FolderFile::SetTime(std::uint32_t packed) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = host::UnpackToHostTime(packed);
  times[1].tv_nsec = 0;
  if (fs_.FUtimens(fd_, times) != 0) return FromErrno(errno, err::AccessDenied);
  NoteChange();
  return err::None;
}

// DOS sets the archive bit of a file that is written to; a file whose
// stored attributes lack it gets it back.
void FolderFile::MarkArchive() {
  written_ = true;
  folder::MarkArchive(fs_, fd_);
}

}  // namespace

bool FileAccess::OpenFolder(const std::string& root, const std::string& hostDir, FolderHandle& out) const {
  if (root.empty() || hostDir.compare(0, root.size(), root) != 0) {
    errno = ENOENT;
    return false;
  }
  constexpr int Flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = fs_.Open(root.c_str(), Flags);
  std::string_view rest = std::string_view(hostDir).substr(root.size());
  char component[NAME_MAX + 1];
  while (fd >= 0 && !rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::size_t cut = std::min(rest.find('/'), rest.size());
    if (cut == 0) break;
    if (cut > NAME_MAX) {
      fs_.Close(fd);
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(component, rest.data(), cut);
    component[cut] = '\0';
    rest.remove_prefix(cut);
    int next = fs_.OpenAt(fd, component, Flags);
    int openErrno = errno;
    fs_.Close(fd);
    fd = next;
    errno = openErrno;
  }
  if (fd < 0) return false;
  if (fs_.FStat(fd, out.st) != 0) {
    int statErrno = errno;
    fs_.Close(fd);
    errno = statErrno;
    return false;
  }
  out.fd = fd;
  return true;
}

Error FileAccess::CreateReplacing(const FolderHandle& folder, const std::string& hostDir, const std::string& hostName,
                                  int& fd) {
  HostPath hostPath;
  if (!hostPath.Set(hostDir, hostName)) return err::PathNotFound;
  constexpr int Flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  struct stat old {};
  if (fs_.StatAt(folder.fd, hostName.c_str(), old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return FromErrno(errno, err::PathNotFound);
    fd = fs_.OpenAt(folder.fd, hostName.c_str(), Flags, 0666);
    if (fd >= 0) return err::None;
    if (errno != EEXIST) {
      host::NoteHostError(hostPath.CStr(), errno);
      return FromErrno(errno, err::PathNotFound);
    }
    if (fs_.StatAt(folder.fd, hostName.c_str(), old, AT_SYMLINK_NOFOLLOW) != 0) return err::AccessDenied;
  }
  if (S_ISLNK(old.st_mode) || !S_ISREG(old.st_mode)) {
    host::NoteFailure(hostPath.CStr(), S_ISLNK(old.st_mode) ? "is a symbolic link" : "is not a regular file");
    return err::AccessDenied;
  }
  char temporary[NAME_MAX + 1];
  for (unsigned attempt = 0;; ++attempt) {
    std::snprintf(temporary, sizeof temporary, ".%.200s.%ld.%u.new", hostName.c_str(), static_cast<long>(::getpid()),
                  attempt);
    fd = fs_.OpenAt(folder.fd, temporary, Flags, 0600);
    if (fd >= 0) break;
    if (errno == EACCES && old.st_nlink == 1) return TruncateSoleLink(folder, hostPath.CStr(), hostName, old, fd);
    if (errno != EEXIST || attempt == 100) {
      host::NoteHostError(hostPath.CStr(), errno);
      return FromErrno(errno, err::PathNotFound);
    }
  }
  // The old file's permission bits are copied where the file system keeps
  // them; one that does not (FAT through FUSE answers ENOSYS) keeps its own.
  [[maybe_unused]] const int kept = fs_.FChmod(fd, old.st_mode & 0777);
  if (fs_.RenameAt(folder.fd, temporary, folder.fd, hostName.c_str()) != 0) {
    int failure = errno;
    fs_.UnlinkAt(folder.fd, temporary);
    fs_.Close(fd);
    fd = -1;
    host::NoteHostError(hostPath.CStr(), failure);
    return FromErrno(failure, err::PathNotFound);
  }
  return err::None;
}

Error FileAccess::TruncateSoleLink(const FolderHandle& folder, const char* hostPath, const std::string& hostName,
                                   const struct stat& old, int& fd) {
  fd = fs_.OpenAt(folder.fd, hostName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat now {};
  if (fd >= 0 && (fs_.FStat(fd, now) != 0 || now.st_ino != old.st_ino || now.st_dev != old.st_dev ||
                  now.st_nlink != 1 || (pipeline::ReleaseAll(), fs_.FTruncate(fd, 0) != 0))) {
    fs_.Close(fd);
    fd = -1;
    errno = EACCES;
  }
  if (fd >= 0) return err::None;
  host::NoteHostError(hostPath, errno);
  return FromErrno(errno, err::PathNotFound);
}

Error FileAccess::Adopt(int fd, dev_t dirDev, ino_t dirIno, const PString<12>& dosName,
                        std::unique_ptr<DriveFile>& file) {
  struct stat st {};
  if (fs_.FStat(fd, st) != 0 || !S_ISREG(st.st_mode)) {
    fs_.Close(fd);
    return err::AccessDenied;
  }
  // DOS sizes end at 2 GiB - 1: the rest of a larger file cannot be read.
  // The open succeeds; the note tells the caller the file is seen in part.
  if (st.st_size > static_cast<off_t>(MaxDosFileSize))
    host::NoteFailure(FdPath(fs_, fd).View(),
                      "larger than 2 GiB - 1 bytes: only the first 2147483647 bytes can be read");
  // The flag that kept the open of a planted pipe from hanging stays: on a
  // regular file, reads and writes ignore it.
  file.reset(new FolderFile(fs_, fd, st, dirDev, dirIno, dosName));
  return err::None;
}

Error FileAccess::CheckRemovable(const FolderHandle& folder, const std::string& hostDir, const char* hostPath,
                                 const std::string& hostName, const FileIdentity* id) {
  if (id && (static_cast<std::uint64_t>(folder.st.st_dev) != id->folderDevice ||
             static_cast<std::uint64_t>(folder.st.st_ino) != id->folder)) {
    host::NoteFailure(hostDir, "not the folder the file was opened in");
    return err::PathNotFound;
  }
  struct stat st {};
  if (fs_.StatAt(folder.fd, hostName.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    host::NoteHostError(hostPath, errno);
    return FromErrno(errno, err::FileNotFound);
  }
  if (S_ISDIR(st.st_mode)) return err::AccessDenied;
  if (id) {
    // A link was opened through: the file read was its target.
    struct stat target = st;
    const bool link = S_ISLNK(st.st_mode);
    if (link && fs_.StatAt(folder.fd, hostName.c_str(), target, 0) != 0) target = {};
    const std::uint64_t birth = fs_.BirthAt(folder.fd, hostName.c_str(), link ? 0 : AT_SYMLINK_NOFOLLOW);
    if (static_cast<std::uint64_t>(target.st_dev) != id->device ||
        static_cast<std::uint64_t>(target.st_ino) != id->file || birth != id->birth) {
      host::NoteFailure(hostPath, "not the file that was opened");
      return err::AccessDenied;
    }
  }
  return err::None;
}

Error FileAccess::Remove(const FolderHandle& folder, const char* hostPath, const std::string& hostName) {
  if (fs_.UnlinkAt(folder.fd, hostName.c_str()) != 0) {
    host::NoteHostError(hostPath, errno);
    return FromErrno(errno, err::FileNotFound);
  }
  return err::None;
}

}  // namespace dos::folder
