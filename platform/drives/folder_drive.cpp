// A DOS drive over a host folder.
//
// Each host directory is read in one pass: entries that are neither regular
// files nor folders are dropped (a link counts as what it points to, but a
// link to a folder is dropped too, so the tree has no cycles), each kept
// entry is stat'ed once and its stored attributes read once, the names are
// sorted on the host side and given DOS names (platform/text/shortname.h), and
// the result is sorted by DOS name, the order DOS shows.
//
// Listings are cached per DOS directory path ("\UTIL\SUB") in a fixed table
// of slots, least recently used first out. A cached listing is reused by
// every search, look-up and open in that directory while one stat of the
// host folder shows the same device, inode, size and modification and
// change times (to the nanosecond), and only when that modification time
// lay more than 0.1 s in the past when the folder was read: host clocks
// stamp directories in coarse steps, so a younger folder could change
// without a new stamp. A walk of a 30-file folder therefore costs one
// reading of it (one stat and one extended-attribute read per entry) plus
// one stat of the folder per DOS call, instead of a fresh listing per
// search and a stat of every path component per open.
//
// A cached listing holds sizes, times and attributes as they were when the
// folder was read. Whatever this layer changes itself is made visible at
// once: a write to a file or a new time updates its entry in the cached
// listing (so a log written into a folder of 40,000 files does not make
// every later call read that folder again), creating and deleting files and
// setting attributes mark the listing of the folder stale. A single-name
// look-up (get attributes) reads the entry fresh from the host.
//
// Names stay put for the whole run: a folder read again keeps the DOS names
// it gave before (shortname::EarlierNames), from the listing it replaces and
// from a per-folder record of the generated names, which outlives the cache.
// Deleting one of "VIRUS_~1.COM", "VIRUS_~2.COM", "VIRUS_~3.COM" leaves the
// other two their names, and a freed number is not given again.
//
// Changes reach only what was meant: deletes and attribute writes walk from
// the drive's root folder by folder with O_NOFOLLOW, so a folder swapped for
// a link on the way fails instead of leading out of the drive; a delete
// removes a name only while it still is the file the caller opened (device,
// inode and creation time, in the folder it was opened in); an attribute
// write never goes through a link. Creating a file
// that exists writes a new file and renames it over the old name, so another
// hard link of the old file keeps its contents.
//
// Attributes: read-only is the owner's write permission of a file; hidden,
// system and archive live in the extended attribute user.DOSATTRIB as
// "0xHH". Where the host refuses to store them, they are remembered for the
// rest of the run in a fixed table keyed by device and inode. The first
// change of a file's attributes in a run notes its mode and xattr bytes, and
// setting the attributes it had then gives back exactly those. A stored
// attribute that cannot be read (no read permission) makes the attributes
// unknown: a look-up fails and nothing is changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/drives/folder_drive.h"
#include "platform/drives/read_ahead.h"
#include "platform/runtime/failure_note.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos {
namespace {

constexpr std::uint32_t MaxDosFileSize = 0x7FFFFFFF;
constexpr const char* AttrXattr = "user.DOSATTRIB";
constexpr std::uint8_t StoredBits = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;

std::uint32_t PackHostTime(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return PackTime(DateTime{});
  if (tm.tm_year > 207) return PackTime(DateTime{2107, 12, 31, 23, 59, 58});
  DateTime d;
  d.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  d.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
  d.day = static_cast<std::uint16_t>(tm.tm_mday);
  d.hour = static_cast<std::uint16_t>(tm.tm_hour);
  d.minute = static_cast<std::uint16_t>(tm.tm_min);
  d.second = static_cast<std::uint16_t>(std::min(tm.tm_sec, 59));
  return PackTime(d);
}

std::uint32_t DosSize(off_t size) {
  return size > static_cast<off_t>(MaxDosFileSize) ? MaxDosFileSize : static_cast<std::uint32_t>(size);
}

// Parses "0xHH" as written by this layer (and by file servers).
bool ParseStoredAttr(const char* text, std::size_t length, std::uint8_t& value) {
  if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  unsigned v = 0;
  for (std::size_t k = 2; k < length && text[k] != '\0'; ++k) {
    char c = text[k];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    v = (v << 4) | digit;
    if (v > 0xFFFF) return false;
  }
  value = static_cast<std::uint8_t>(v);
  return true;
}

// The text of stored attributes, "0xHH": four bytes and a terminator.
struct StoredAttrText {
  char text[8];
  explicit StoredAttrText(std::uint8_t bits) { std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(bits)); }
  static constexpr std::size_t Length = 4;
};

// A host path built on the stack: folder, "/", name.
struct HostPath {
  char text[PATH_MAX];
  bool Set(std::string_view dir, std::string_view name) {
    if (dir.size() + 1 + name.size() >= sizeof text) return false;
    std::memcpy(text, dir.data(), dir.size());
    text[dir.size()] = '/';
    std::memcpy(text + dir.size() + 1, name.data(), name.size());
    text[dir.size() + 1 + name.size()] = '\0';
    return true;
  }
  const char* CStr() const { return text; }
};

// dir, "/" and name (or dir alone when name is empty) into out.
bool CopyHostPath(std::string_view dir, std::string_view name, char* out, std::size_t capacity) {
  const std::size_t length = dir.size() + (name.empty() ? 0 : 1 + name.size());
  if (length >= capacity) return false;
  std::memcpy(out, dir.data(), dir.size());
  if (!name.empty()) {
    out[dir.size()] = '/';
    std::memcpy(out + dir.size() + 1, name.data(), name.size());
  }
  out[length] = '\0';
  return true;
}

// One entry of a cached listing; its host name lies in Listing::names.
struct CachedEntry {
  PString<12> dosName;
  dev_t dev = 0;  // the file (a link's target) as the folder was read
  ino_t ino = 0;
  bool isDir = false;
  std::uint8_t attr = 0;
  std::uint16_t nameLength = 0;
  std::uint32_t nameAt = 0;
  std::uint32_t packedTime = 0;
  std::uint32_t size = 0;
};

// What one stat of a folder tells about whether its listing still holds.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

DirStamp StampOf(const struct stat& st) { return DirStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameStamp(const DirStamp& a, const DirStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime) &&
         SameTime(a.ctime, b.ctime);
}

struct Listing {
  Text dosPath;  // "\" or "\UTIL\SUB"; empty for a free slot
  std::uint32_t pathHash = 0;
  std::string hostDir;
  std::string names;                 // host names back to back
  std::vector<CachedEntry> entries;  // sorted by DOS name
  DirStamp stamp;
  std::uint32_t selfTime = 0;  // packed modification time of the folder itself
  bool trusted = false;
  bool stale = false;  // changed through this layer since it was read
  std::uint64_t lastUse = 0;

  bool Used() const { return !dosPath.Empty(); }
  std::string_view HostName(const CachedEntry& e) const { return {names.data() + e.nameAt, e.nameLength}; }
};

std::uint32_t HashPath(std::string_view path) {
  std::uint32_t h = 2166136261u;
  for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// Host clocks stamp directories in coarse steps (a timer tick): a listing
// taken within one step of the stamp might miss a change that kept it.
bool ListedWellAfter(const timespec& stamp) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long ageNs = (static_cast<long long>(now.tv_sec) - stamp.tv_sec) * 1000000000LL + (now.tv_nsec - stamp.tv_nsec);
  return ageNs > 100000000LL;
}

const timespec& Later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec) ? a : b;
}

struct RememberedAttr {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint8_t attr = 0;
  bool used = false;
};

Error FromErrno(int e, Error notFound) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return notFound;
    case EROFS:
      return err::WriteProtected;
    case EMFILE:
    case ENFILE:
      return err::TooManyOpenFiles;
    default:
      return err::AccessDenied;
  }
}

// The host path of an open descriptor, for a failure note: the open file
// keeps no name of its own, so opening allocates nothing.
struct FdPath {
  char text[PATH_MAX];
  std::size_t length = 0;
  explicit FdPath(int fd) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, text, sizeof text - 1);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    text[length] = '\0';
  }
  std::string_view View() const { return {text, length}; }
};

void NoteFdError(int fd, int errnoValue) { host::NoteHostError(FdPath(fd).View(), errnoValue); }

// When the file was created, in nanoseconds; 0 where the host keeps no
// creation time. Tells a file from a new one that got the inode number of a
// deleted one (file systems hand freed numbers out again at once).
std::uint64_t BirthOf(int dirFd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dirFd, name, flags, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
}

// Counts writes (and time changes) through any open folder file.
std::uint64_t WriteCount = 0;

class FolderFile : public DriveFile {
 public:
  FolderFile(int fd, const struct stat& st, dev_t dirDev, ino_t dirIno, const PString<12>& dosName)
      : fd_(fd),
        dirDev_(dirDev),
        dirIno_(dirIno),
        dev_(st.st_dev),
        ino_(st.st_ino),
        dosName_(dosName),
        size_(DosSize(st.st_size)),
        sizeAtWrite_(WriteCount) {}
  ~FolderFile() override { ::close(fd_); }
  FolderFile(const FolderFile&) = delete;
  FolderFile& operator=(const FolderFile&) = delete;

  // Open files come from a small fixed pool: opening a file during a scan
  // allocates nothing.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);

  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (position >= MaxDosFileSize) return err::None;
    count = std::min(count, MaxDosFileSize - position);
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
      ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(position) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        NoteFdError(fd_, errno);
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
      struct stat st{};
      if (::fstat(fd_, &st) != 0) return err::AccessDenied;
      size_ = DosSize(st.st_size);
      sizeAtWrite_ = WriteCount;
    }
    size = size_;
    return err::None;
  }
  Error GetTime(std::uint32_t& packed) override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return err::AccessDenied;
    packed = PackHostTime(st.st_mtim.tv_sec);
    return err::None;
  }
  Error SetTime(std::uint32_t packed) override;

  bool Identify(FileIdentity& id) const override {
    id.device = static_cast<std::uint64_t>(dev_);
    id.file = static_cast<std::uint64_t>(ino_);
    id.folderDevice = static_cast<std::uint64_t>(dirDev_);
    id.folder = static_cast<std::uint64_t>(dirIno_);
    id.birth = BirthOf(fd_, "", AT_EMPTY_PATH);
    return true;
  }

 private:
  void MarkArchive();
  void NoteChange();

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

// A host folder by device and inode.
struct FolderKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FolderKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// The generated names a folder gave in this run: which host name has which,
// and every name generated, also for entries gone since.
struct FolderNames {
  std::unordered_map<std::string, PString<12>> held;
  std::unordered_set<std::string> generated;
};

class FolderDrive : public Drive {
 public:
  explicit FolderDrive(const std::string& hostPath) : tablePath_(hostPath) {
    char resolved[PATH_MAX];
    if (::realpath(hostPath.c_str(), resolved)) root_ = resolved;
    MakeLabel();
    nextLive_ = liveDrives_;
    if (liveDrives_) liveDrives_->previousLive_ = this;
    liveDrives_ = this;
  }
  ~FolderDrive() override {
    if (previousLive_) previousLive_->nextLive_ = nextLive_;
    else liveDrives_ = nextLive_;
    if (nextLive_) nextLive_->previousLive_ = previousLive_;
  }
  FolderDrive(const FolderDrive&) = delete;
  FolderDrive& operator=(const FolderDrive&) = delete;

  const std::string& Root() const { return root_; }

  /// The host path of the file or folder a DOS path names, into out; false
  /// when the name is unknown or the path does not fit. Reading a listing
  /// the walk has cached asks nothing of the host.
  bool HostPathOf(std::string_view path, char* out, std::size_t capacity) {
    if (IsRoot(path)) return CopyHostPath(root_, {}, out, capacity);
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    if (!QuickLookup(path, listing, c) && Lookup(path, listing, c) != err::None) return false;
    return CopyHostPath(listing->hostDir, listing->HostName(*c), out, capacity);
  }

  /// A file named dosName in the host folder dirDev/dirIno was written to or
  /// given a time: every drive's listing of that folder (the same folder may
  /// be mapped twice) takes its new size and time from st.
  static void NoteWritten(dev_t dirDev, ino_t dirIno, const PString<12>& dosName, const struct stat& st) {
    for (FolderDrive* d = liveDrives_; d; d = d->nextLive_) d->UpdateEntry(dirDev, dirIno, dosName, st);
  }

  // Once the folder was found, readiness is not asked of the host on every
  // call: a folder that goes away shows in the first host call that then
  // fails (see Failed).
  Error CheckReady() override { return knownReady_ ? err::None : RecheckReady(); }

  Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) override {
    entries.clear();
    Listing* listing = nullptr;
    if (Error e = Acquire(dir, listing)) return e;
    if (IsRoot(dir)) {
      if (!label_.Empty()) entries.push_back(DirEntry{label_, attr::VolumeId, listing->selfTime, 0});
    } else {
      entries.push_back(DirEntry{PString<12>("."), attr::Directory, listing->selfTime, 0});
      entries.push_back(DirEntry{PString<12>(".."), attr::Directory, listing->selfTime, 0});
    }
    entries.reserve(entries.size() + listing->entries.size());
    for (const CachedEntry& c : listing->entries) entries.push_back(DirEntry{c.dosName, c.attr, c.packedTime, c.size});
    return err::None;
  }

  Error Stat(std::string_view path, DirEntry& entry) override {
    if (IsRoot(path)) {
      entry = DirEntry{PString<12>(""), attr::Directory, 0, 0};
      return err::None;
    }
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    if (Error e = Lookup(path, listing, c)) return e;
    bool known = true;
    if (!Describe(*listing, *c, entry, &known)) return err::FileNotFound;
    // A file whose stored attributes cannot be read has none to tell.
    if (!known) return err::AccessDenied;
    return err::None;
  }

  // Only names the cached listing knows are hinted: a hint never lists a
  // folder or looks a name up on the host.
  void ReadAhead(std::string_view path) override {
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    HostPath hostPath;
    if (QuickLookup(path, listing, c) && !c->isDir && hostPath.Set(listing->hostDir, listing->HostName(*c)))
      readahead::Hint(hostPath.CStr());
  }

  Error OpenFile(std::string_view path, std::uint8_t access, std::unique_ptr<DriveFile>& file) override {
    // Reading a name the cached listing knows skips the stat of its folder:
    // a name gone from the host fails to open and is looked up afresh, a
    // name new on the host is not in the listing and is looked up afresh.
    if (access == 0) {
      Listing* listing = nullptr;
      const CachedEntry* c = nullptr;
      if (QuickLookup(path, listing, c) && !c->isDir) {
        HostPath hostPath;
        if (hostPath.Set(listing->hostDir, listing->HostName(*c))) {
          int fd = ::open(hostPath.CStr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
          if (fd >= 0) return Adopt(fd, *listing, c->dosName, file);
          if (errno != ENOENT && errno != ENOTDIR) {
            host::NoteHostError(hostPath.CStr(), errno);
            return FromErrno(errno, err::FileNotFound);
          }
        }
      }
    }
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    if (Error e = Lookup(path, listing, c)) return e;
    if (c->isDir) return err::AccessDenied;
    bool writing = access != 0;
    if (writing) {
      DirEntry entry;
      if (!Describe(*listing, *c, entry)) return err::FileNotFound;
      if (entry.attr & attr::ReadOnly) return err::AccessDenied;
    }
    int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
    // A write never goes through a link: it must not reach a file elsewhere.
    if (writing) flags |= O_NOFOLLOW;
    HostPath hostPath;
    if (!hostPath.Set(listing->hostDir, listing->HostName(*c))) return err::FileNotFound;
    int fd = ::open(hostPath.CStr(), flags);
    if (fd < 0) {
      host::NoteHostError(hostPath.CStr(), errno);
      return writing && errno == ELOOP ? err::AccessDenied : FromErrno(errno, err::FileNotFound);
    }
    return Adopt(fd, *listing, c->dosName, file);
  }

  Error CreateFile(std::string_view path, std::uint8_t attributes, std::unique_ptr<DriveFile>& file) override {
    std::string_view parent, name;
    Split(path, parent, name);
    if (name.empty()) return err::PathNotFound;
    Listing* listing = nullptr;
    if (Error e = Acquire(parent, listing)) return e;
    std::string hostName;
    PString<12> dosName(name);
    if (const CachedEntry* c = Find(*listing, name)) {
      if (c->isDir) return err::AccessDenied;
      DirEntry existing;
      if (Describe(*listing, *c, existing) && (existing.attr & attr::ReadOnly)) return err::AccessDenied;
      hostName = listing->HostName(*c);
      dosName = c->dosName;
    } else {
      hostName = cp437::ToUtf8(name);
    }
    const std::string hostDir = listing->hostDir;
    FolderHandle folder;
    if (!OpenFolder(hostDir, folder)) return FromErrno(errno, err::PathNotFound);
    int fd = -1;
    if (Error e = CreateReplacing(folder, hostDir, hostName, fd)) return e;
    NoteFolderChanged(folder.st.st_dev, folder.st.st_ino);
    std::unique_ptr<DriveFile> created;
    if (Error e = Adopt(fd, folder.st.st_dev, folder.st.st_ino, dosName, created)) return e;
    StoreOnNewFile(fd, static_cast<std::uint8_t>((attributes & StoredBits) | attr::Archive));
    file = std::move(created);
    return err::None;
  }

  Error DeleteFile(std::string_view path) override { return Delete(path, nullptr); }

  Error DeleteIdentified(std::string_view path, const FileIdentity& id) override { return Delete(path, &id); }

  Error SetAttributes(std::string_view path, std::uint8_t attributes) override {
    if (attributes & (attr::Directory | attr::VolumeId)) return err::AccessDenied;
    if (IsRoot(path)) return err::AccessDenied;
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    if (Error e = Lookup(path, listing, c)) return e;
    Error e = StoreAttributes(*listing, *c, static_cast<std::uint8_t>(attributes & StoredBits));
    listing->stale = true;
    return e;
  }

  SectorStatus ReadSectors(std::uint32_t, std::uint32_t, void*) override { return SectorStatus::NotReady; }
  std::uint8_t MediaByte() override { return 0xF8; }

  // The host path of a DOS path inside the drive; components that cannot be
  // found (a folder that cannot be read) keep their DOS form.
  bool HostPathOf(std::string_view dosPath, std::string& hostPath) {
    hostPath = root_;
    Text dosDir{"\\"};
    bool found = true;
    while (!dosPath.empty()) {
      while (!dosPath.empty() && dosPath.front() == '\\') dosPath.remove_prefix(1);
      std::size_t cut = dosPath.find('\\');
      std::string_view comp = dosPath.substr(0, cut);
      dosPath = cut == std::string_view::npos ? std::string_view{} : dosPath.substr(cut);
      if (comp.empty()) break;
      hostPath += '/';
      Listing* listing = nullptr;
      const CachedEntry* c = nullptr;
      if (found && Acquire(dosDir.View(), listing) == err::None && (c = Find(*listing, comp)) != nullptr) {
        hostPath += listing->HostName(*c);
        if (dosDir.Size() > 1) dosDir.Append('\\');
        dosDir.Append(c->dosName.View());
        continue;
      }
      found = false;
      hostPath += cp437::ToUtf8(comp);
    }
    return true;
  }

  bool DosPathOf(std::string_view relative, Text& dosPath) {
    dosPath.Clear();
    while (!relative.empty()) {
      std::size_t slash = relative.find('/');
      std::string_view comp = relative.substr(0, slash);
      relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
      if (comp.empty() || comp == ".") continue;
      Listing* listing = nullptr;
      if (Acquire(dosPath.Empty() ? std::string_view("\\") : dosPath.View(), listing)) return false;
      auto it = std::find_if(listing->entries.begin(), listing->entries.end(),
                             [&](const CachedEntry& c) { return listing->HostName(c) == comp; });
      if (it == listing->entries.end()) return false;
      if (dosPath.Size() + 1 + it->dosName.Size() > Text::Capacity()) return false;
      dosPath.Append('\\');
      dosPath.Append(it->dosName.View());
    }
    if (dosPath.Empty()) dosPath.Append('\\');
    return true;
  }

 private:
  static constexpr int CacheSlots = 64;

  static bool IsRoot(std::string_view path) { return path.empty() || path == "\\"; }

  Error RecheckReady() {
    struct stat st{};
    knownReady_ = !root_.empty() && ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!knownReady_) NoteNotReady();
    return knownReady_ ? err::None : err::DriveNotReady;
  }

  // Why the drive's folder cannot be used, under the name the drive table
  // gave it.
  void NoteNotReady() {
    struct stat st{};
    const std::string& path = root_.empty() ? tablePath_ : root_;
    if (::stat(path.c_str(), &st) != 0)
      host::NoteHostError(path, errno);
    else if (!S_ISDIR(st.st_mode))
      host::NoteFailure(path, "not a folder");
    else
      host::NoteFailure(path, "folder cannot be resolved");
  }

  // A host call on a folder failed: when the drive's own folder has gone,
  // the drive is not ready, as DOS reports a drive that went away.
  Error Failed(Error e) { return RecheckReady() == err::None ? e : err::DriveNotReady; }

  static void Split(std::string_view path, std::string_view& parent, std::string_view& name) {
    std::size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos) {
      parent = "\\";
      name = path;
      return;
    }
    parent = cut == 0 ? std::string_view("\\") : path.substr(0, cut);
    name = path.substr(cut + 1);
  }

  void MakeLabel() {
    std::size_t slash = root_.rfind('/');
    std::string base = slash == std::string::npos ? root_ : root_.substr(slash + 1);
    std::string text;
    cp437::FromUtf8(base, text);
    shortname::UpCaseInPlace(text);
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20) c = '_';
    text = text.substr(0, 11);
    // Find first shows an 11-character label with a dot after the eighth.
    if (text.size() > 8) text.insert(8, ".");
    label_.Assign(text);
  }

  // Binary search by DOS name (case-insensitive, as DOS upper-cases names).
  static const CachedEntry* Find(const Listing& listing, std::string_view dosName) {
    if (dosName.size() > 12) return nullptr;
    PString<12> upper(dosName);
    for (std::size_t k = 0; k < upper.Size(); ++k) upper[k] = shortname::UpCase(upper[k]);
    auto it = std::lower_bound(listing.entries.begin(), listing.entries.end(), upper.View(),
                               [](const CachedEntry& c, std::string_view n) { return c.dosName.View() < n; });
    if (it == listing.entries.end() || it->dosName != upper) return nullptr;
    return &*it;
  }

  // The entry a DOS path names, with the listing of its folder.
  Error Lookup(std::string_view path, Listing*& listing, const CachedEntry*& entry) {
    std::string_view parent, name;
    Split(path, parent, name);
    if (name.empty()) return err::FileNotFound;
    if (Error e = Acquire(parent, listing)) return e == err::AccessDenied ? err::PathNotFound : e;
    entry = Find(*listing, name);
    return entry ? err::None : err::FileNotFound;
  }

  // The entry a DOS path names in an already cached, trusted listing,
  // without asking the host.
  bool QuickLookup(std::string_view path, Listing*& listing, const CachedEntry*& entry) {
    std::string_view parent, name;
    Split(path, parent, name);
    if (name.empty()) return false;
    listing = Cached(parent, HashPath(parent));
    if (!listing || !listing->trusted || listing->stale) return false;
    entry = Find(*listing, name);
    if (!entry) return false;
    listing->lastUse = ++useClock_;
    return true;
  }

  Listing* Cached(std::string_view dosDir, std::uint32_t hash) {
    for (Listing& l : cache_)
      if (l.Used() && l.pathHash == hash && l.dosPath == dosDir) return &l;
    return nullptr;
  }

  Listing& Victim() {
    Listing* victim = cache_.data();
    for (Listing& l : cache_) {
      if (!l.Used()) return l;
      if (l.lastUse < victim->lastUse) victim = &l;
    }
    return *victim;
  }

  // The listing of a DOS directory: the cached one while one stat of the
  // host folder shows it unchanged, else read again. A folder on the way
  // that is missing or unreadable is "path not found"; the directory itself
  // reports why it cannot be read.
  Error Acquire(std::string_view dosDir, Listing*& out) {
    if (dosDir.empty()) dosDir = "\\";
    if (dosDir.size() > Text::Capacity()) return err::PathNotFound;
    std::uint32_t hash = HashPath(dosDir);
    struct stat st{};
    if (Listing* hit = Cached(dosDir, hash)) {
      if (::stat(hit->hostDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (hit->trusted && !hit->stale && SameStamp(hit->stamp, StampOf(st))) {
          hit->lastUse = ++useClock_;
          out = hit;
          return err::None;
        }
        std::string hostDir = hit->hostDir;
        return Fill(*hit, dosDir, hash, hostDir, st, out);
      }
      // The folder went away under its host name: find it again by DOS name.
      hit->dosPath.Clear();
    }
    std::string hostDir;
    if (IsRoot(dosDir)) {
      hostDir = root_;
    } else {
      std::string_view parentDir, name;
      Split(dosDir, parentDir, name);
      Listing* parent = nullptr;
      if (Error e = Acquire(parentDir, parent)) return e == err::AccessDenied ? err::PathNotFound : e;
      const CachedEntry* c = Find(*parent, name);
      if (!c || !c->isDir) return err::PathNotFound;
      hostDir.reserve(parent->hostDir.size() + 1 + c->nameLength);
      hostDir.append(parent->hostDir).append("/").append(parent->HostName(*c));
    }
    if (::stat(hostDir.c_str(), &st) != 0) {
      host::NoteHostError(hostDir, errno);
      return Failed(FromErrno(errno, err::PathNotFound));
    }
    if (!S_ISDIR(st.st_mode)) return err::PathNotFound;
    return Fill(Victim(), dosDir, hash, hostDir, st, out);
  }

  Error Fill(Listing& slot, std::string_view dosDir, std::uint32_t hash, const std::string& hostDir,
             const struct stat& st, Listing*& out) {
    const Listing* previous = PreviousListing(st);
    slot.dosPath.Clear();
    if (Error e = ReadFolder(hostDir, st, previous, slot)) return Failed(e);
    slot.dosPath.Assign(dosDir);
    slot.pathHash = hash;
    slot.hostDir = hostDir;
    slot.stamp = StampOf(st);
    slot.selfTime = PackHostTime(st.st_mtim.tv_sec);
    slot.trusted = ListedWellAfter(Later(st.st_mtim, st.st_ctim));
    slot.stale = false;
    slot.lastUse = ++useClock_;
    out = &slot;
    return err::None;
  }

  void MarkStale(dev_t dev, ino_t ino) {
    for (Listing& l : cache_)
      if (l.Used() && l.stamp.dev == dev && l.stamp.ino == ino) l.stale = true;
  }

  /// Entries were added to or removed from the host folder dev/ino through
  /// this layer: every drive reads it again (with the names it gave).
  static void NoteFolderChanged(dev_t dev, ino_t ino) {
    for (FolderDrive* d = liveDrives_; d; d = d->nextLive_) d->MarkStale(dev, ino);
  }

  // The entry keeps its place and name; only its size, time and archive bit
  // changed. A listing that no longer holds that file is read again.
  void UpdateEntry(dev_t dirDev, ino_t dirIno, const PString<12>& dosName, const struct stat& st) {
    for (Listing& l : cache_) {
      if (!l.Used() || l.stamp.dev != dirDev || l.stamp.ino != dirIno) continue;
      auto* c = const_cast<CachedEntry*>(Find(l, dosName.View()));
      if (!c || c->isDir || c->dev != st.st_dev || c->ino != st.st_ino) {
        l.stale = true;
        continue;
      }
      c->size = DosSize(st.st_size);
      c->packedTime = PackHostTime(st.st_mtim.tv_sec);
      c->attr |= attr::Archive;
    }
  }

  // ---- changes that reach only what was meant ----------------------------

  // An open host folder reached from the drive's root without following a
  // link, and what fstat says of it.
  struct FolderHandle {
    int fd = -1;
    struct stat st {};
    FolderHandle() = default;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() {
      if (fd >= 0) ::close(fd);
    }
  };

  // Opens hostDir (the root or a folder below it) one component at a time
  // with O_NOFOLLOW: a folder on the way that has become a link fails with
  // ELOOP or ENOTDIR. False with errno set.
  bool OpenFolder(const std::string& hostDir, FolderHandle& out) const {
    if (root_.empty() || hostDir.compare(0, root_.size(), root_) != 0) {
      errno = ENOENT;
      return false;
    }
    constexpr int Flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(root_.c_str(), Flags);
    std::string_view rest = std::string_view(hostDir).substr(root_.size());
    char component[NAME_MAX + 1];
    while (fd >= 0 && !rest.empty()) {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      std::size_t cut = std::min(rest.find('/'), rest.size());
      if (cut == 0) break;
      if (cut > NAME_MAX) {
        ::close(fd);
        errno = ENAMETOOLONG;
        return false;
      }
      std::memcpy(component, rest.data(), cut);
      component[cut] = '\0';
      rest.remove_prefix(cut);
      int next = ::openat(fd, component, Flags);
      int openErrno = errno;
      ::close(fd);
      fd = next;
      errno = openErrno;
    }
    if (fd < 0) return false;
    if (::fstat(fd, &out.st) != 0) {
      int statErrno = errno;
      ::close(fd);
      errno = statErrno;
      return false;
    }
    out.fd = fd;
    return true;
  }

  // Removes a file; with id only while the name still is that file in the
  // folder it was opened in. A refusal notes the host file and why.
  Error Delete(std::string_view path, const FileIdentity* id) {
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    if (Error e = Lookup(path, listing, c)) return e;
    if (c->isDir) return err::AccessDenied;
    DirEntry entry;
    if (Describe(*listing, *c, entry) && (entry.attr & attr::ReadOnly)) return err::AccessDenied;
    const std::string hostDir = listing->hostDir;
    const std::string hostName(listing->HostName(*c));
    HostPath hostPath;
    if (!hostPath.Set(hostDir, hostName)) return err::FileNotFound;
    FolderHandle folder;
    if (!OpenFolder(hostDir, folder)) {
      host::NoteHostError(hostDir, errno);
      return err::PathNotFound;
    }
    if (id && (static_cast<std::uint64_t>(folder.st.st_dev) != id->folderDevice ||
               static_cast<std::uint64_t>(folder.st.st_ino) != id->folder)) {
      host::NoteFailure(hostDir, "not the folder the file was opened in");
      return err::PathNotFound;
    }
    struct stat st {};
    if (::fstatat(folder.fd, hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      host::NoteHostError(hostPath.CStr(), errno);
      return FromErrno(errno, err::FileNotFound);
    }
    if (S_ISDIR(st.st_mode)) return err::AccessDenied;
    if (id) {
      // A link was opened through: the file read was its target.
      struct stat target = st;
      const bool link = S_ISLNK(st.st_mode);
      if (link && ::fstatat(folder.fd, hostName.c_str(), &target, 0) != 0) target = {};
      const std::uint64_t birth = BirthOf(folder.fd, hostName.c_str(), link ? 0 : AT_SYMLINK_NOFOLLOW);
      if (static_cast<std::uint64_t>(target.st_dev) != id->device ||
          static_cast<std::uint64_t>(target.st_ino) != id->file || birth != id->birth) {
        host::NoteFailure(hostPath.CStr(), "not the file that was opened");
        return err::AccessDenied;
      }
    }
    NoteFolderChanged(folder.st.st_dev, folder.st.st_ino);
    if (::unlinkat(folder.fd, hostName.c_str(), 0) != 0) {
      host::NoteHostError(hostPath.CStr(), errno);
      return FromErrno(errno, err::FileNotFound);
    }
    return err::None;
  }

  // Creates hostName in the open folder as a new file. An existing file is
  // not truncated: the new one is written under a temporary name and renamed
  // over it, so a hard link elsewhere keeps the old contents; it keeps the
  // old file's permission bits. A link is refused, never followed. Where the
  // folder takes no new names, a file without other links is emptied.
  Error CreateReplacing(const FolderHandle& folder, const std::string& hostDir, const std::string& hostName,
                        int& fd) {
    HostPath hostPath;
    if (!hostPath.Set(hostDir, hostName)) return err::PathNotFound;
    constexpr int Flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    struct stat old {};
    if (::fstatat(folder.fd, hostName.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return FromErrno(errno, err::PathNotFound);
      fd = ::openat(folder.fd, hostName.c_str(), Flags, 0666);
      if (fd >= 0) return err::None;
      if (errno != EEXIST) {
        host::NoteHostError(hostPath.CStr(), errno);
        return FromErrno(errno, err::PathNotFound);
      }
      if (::fstatat(folder.fd, hostName.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return err::AccessDenied;
    }
    if (S_ISLNK(old.st_mode) || !S_ISREG(old.st_mode)) {
      host::NoteFailure(hostPath.CStr(), S_ISLNK(old.st_mode) ? "is a symbolic link" : "is not a regular file");
      return err::AccessDenied;
    }
    char temporary[NAME_MAX + 1];
    for (unsigned attempt = 0;; ++attempt) {
      std::snprintf(temporary, sizeof temporary, ".%.200s.%ld.%u.new", hostName.c_str(),
                    static_cast<long>(::getpid()), attempt);
      fd = ::openat(folder.fd, temporary, Flags, 0600);
      if (fd >= 0) break;
      if (errno == EACCES && old.st_nlink == 1) return TruncateSoleLink(folder, hostPath.CStr(), hostName, old, fd);
      if (errno != EEXIST || attempt == 100) {
        host::NoteHostError(hostPath.CStr(), errno);
        return FromErrno(errno, err::PathNotFound);
      }
    }
    if (::fchmod(fd, old.st_mode & 0777) != 0 ||
        ::renameat(folder.fd, temporary, folder.fd, hostName.c_str()) != 0) {
      int failure = errno;
      ::unlinkat(folder.fd, temporary, 0);
      ::close(fd);
      fd = -1;
      host::NoteHostError(hostPath.CStr(), failure);
      return FromErrno(failure, err::PathNotFound);
    }
    return err::None;
  }

  // A folder this user may not add names to: a file with no other link can
  // only be emptied in place, which touches nothing else. It must still be
  // the file looked at (no link, same inode).
  static Error TruncateSoleLink(const FolderHandle& folder, const char* hostPath, const std::string& hostName,
                                const struct stat& old, int& fd) {
    fd = ::openat(folder.fd, hostName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat now {};
    if (fd >= 0 && (::fstat(fd, &now) != 0 || now.st_ino != old.st_ino || now.st_dev != old.st_dev ||
                    now.st_nlink != 1 || ::ftruncate(fd, 0) != 0)) {
      ::close(fd);
      fd = -1;
      errno = EACCES;
    }
    if (fd >= 0) return err::None;
    host::NoteHostError(hostPath, errno);
    return FromErrno(errno, err::PathNotFound);
  }

  // Stored attributes of a file just created by this layer: a fresh file
  // reads as archive only, so anything else is written through its handle.
  void StoreOnNewFile(int fd, std::uint8_t bits) {
    if (bits == attr::Archive) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    StoredAttrText text(bits);
    bool stored = ::fsetxattr(fd, AttrXattr, text.text, StoredAttrText::Length, 0) == 0;
    if ((bits & attr::ReadOnly) && ::fchmod(fd, st.st_mode & 07777 & ~mode_t{0222}) != 0) stored = false;
    if (!stored) Remember(st.st_dev, st.st_ino, bits);
  }

  // The listing this drive last made of the host folder st describes, also
  // one whose DOS path was given up; null when none is left.
  const Listing* PreviousListing(const struct stat& st) const {
    const Listing* best = nullptr;
    for (const Listing& l : cache_)
      if (!l.entries.empty() && l.stamp.dev == st.st_dev && l.stamp.ino == st.st_ino &&
          (!best || l.lastUse > best->lastUse))
        best = &l;
    return best;
  }

  // What earlier listings of the folder gave: every name of the previous
  // listing, and the generated names noted for the run, unless the previous
  // listing gave that name to another entry since.
  void GatherEarlierNames(const Listing* previous, FolderNames* noted, shortname::EarlierNames& earlier) const {
    if (previous)
      for (const CachedEntry& c : previous->entries) earlier.held.emplace(std::string(previous->HostName(c)), c.dosName);
    if (!noted) return;
    for (const auto& [hostName, dosName] : noted->held) {
      if (earlier.held.contains(hostName)) continue;
      if (previous && Find(*previous, dosName.View())) continue;
      earlier.held.emplace(hostName, dosName);
    }
    earlier.generated.swap(noted->generated);
  }

  // Keeps the generated names for the rest of the run; names of entries
  // that are gone are kept only as used numbers.
  void NoteGeneratedNames(const std::vector<shortname::HostName>& sorted, const std::vector<PString<12>>& dosNames,
                          const std::vector<bool>& generated, dev_t dev, ino_t ino,
                          shortname::EarlierNames& earlier) {
    bool any = std::find(generated.begin(), generated.end(), true) != generated.end();
    auto at = folderNames_.find(FolderKey{dev, ino});
    if (!any && at == folderNames_.end()) return;
    FolderNames& noted = at != folderNames_.end() ? at->second : folderNames_[FolderKey{dev, ino}];
    noted.held.clear();
    noted.generated.swap(earlier.generated);
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      if (!generated[k]) continue;
      noted.held.emplace(sorted[k].host, dosNames[k]);
      noted.generated.emplace(std::string(dosNames[k].View()));
    }
  }

  // One entry as the folder is read.
  struct Found {
    dev_t dev = 0;
    ino_t ino = 0;
    bool isDir = false;
    std::uint8_t attr = 0;
    std::uint32_t packedTime = 0;
    std::uint32_t size = 0;
  };

  Error ReadFolder(const std::string& hostDir, const struct stat& dirSt, const Listing* previous, Listing& listing) {
    DIR* d = ::opendir(hostDir.c_str());
    if (!d) {
      host::NoteHostError(hostDir, errno);
      return FromErrno(errno, err::PathNotFound);
    }
    // A folder that can be listed but not searched (no x permission) shows
    // names whose entries cannot be looked at: it cannot be entered, and
    // must not look empty.
    if (::access(hostDir.c_str(), X_OK) != 0) {
      host::NoteHostError(hostDir, errno);
      ::closedir(d);
      return err::AccessDenied;
    }
    std::vector<shortname::HostName> names;
    std::vector<Found> found;
    HostPath hostPath;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      struct stat st{};
      bool isDir = false;
      if (!Shown(::dirfd(d), de->d_name, st, isDir)) continue;
      Found f;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      f.isDir = isDir;
      f.packedTime = PackHostTime(st.st_mtim.tv_sec);
      f.size = isDir ? 0 : DosSize(st.st_size);
      const char* xattrPath = hostPath.Set(hostDir, n) ? hostPath.CStr() : nullptr;
      f.attr = AttributesOf(xattrPath, st, isDir, n[0] == '.');
      shortname::HostName h;
      h.host = de->d_name;
      names.push_back(std::move(h));
      found.push_back(f);
    }
    ::closedir(d);
    std::vector<std::uint32_t> order(names.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return names[a].host < names[b].host; });
    std::vector<shortname::HostName> sorted;
    sorted.reserve(names.size());
    std::size_t nameBytes = 0;
    for (std::uint32_t k : order) {
      nameBytes += names[k].host.size();
      sorted.push_back(std::move(names[k]));
    }
    for (auto& h : sorted) h.convertible = cp437::FromUtf8(h.host, h.cp437);
    auto noted = folderNames_.find(FolderKey{dirSt.st_dev, dirSt.st_ino});
    shortname::EarlierNames earlier;
    GatherEarlierNames(previous, noted != folderNames_.end() ? &noted->second : nullptr, earlier);
    std::vector<PString<12>> dosNames;
    std::vector<bool> generated;
    shortname::NameFolder(sorted, earlier, dosNames, generated);
    NoteGeneratedNames(sorted, dosNames, generated, dirSt.st_dev, dirSt.st_ino, earlier);
    // Fresh storage when the slot held a much larger folder, so the cache's
    // memory follows the folders cached now, not the run's largest.
    listing.entries.clear();
    listing.names.clear();
    if (listing.entries.capacity() > 2 * sorted.size() + 64) std::vector<CachedEntry>().swap(listing.entries);
    if (listing.names.capacity() > 2 * nameBytes + 1024) std::string().swap(listing.names);
    listing.entries.reserve(sorted.size());
    listing.names.reserve(nameBytes);
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      const Found& f = found[order[k]];
      CachedEntry c;
      c.dosName = dosNames[k];
      c.dev = f.dev;
      c.ino = f.ino;
      c.isDir = f.isDir;
      c.attr = f.attr;
      c.packedTime = f.packedTime;
      c.size = f.size;
      c.nameAt = static_cast<std::uint32_t>(listing.names.size());
      c.nameLength = static_cast<std::uint16_t>(sorted[k].host.size());
      listing.names.append(sorted[k].host);
      listing.entries.push_back(c);
    }
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const CachedEntry& a, const CachedEntry& b) { return a.dosName.View() < b.dosName.View(); });
    return err::None;
  }

  // Regular files and folders are shown; a link only when it leads to a
  // file (st then describes that file).
  static bool Shown(int dirFd, const char* name, struct stat& st, bool& isDir) {
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (::fstatat(dirFd, name, &st, 0) != 0) return false;
      isDir = false;
      return S_ISREG(st.st_mode);
    }
    isDir = S_ISDIR(st.st_mode);
    return isDir || S_ISREG(st.st_mode);
  }

  // The DOS view of one entry, read fresh from the host; false when it
  // vanished or changed kind.
  bool Describe(const Listing& listing, const CachedEntry& c, DirEntry& out, bool* known = nullptr) {
    HostPath hostPath;
    std::string_view hostName = listing.HostName(c);
    if (!hostPath.Set(listing.hostDir, hostName)) return false;
    struct stat st{};
    if (::stat(hostPath.CStr(), &st) != 0) return false;
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir != c.isDir) return false;
    out.name = c.dosName;
    out.packedTime = PackHostTime(st.st_mtim.tv_sec);
    out.size = isDir ? 0 : DosSize(st.st_size);
    bool attrKnown = true;
    out.attr = AttributesOf(hostPath.CStr(), st, isDir, !hostName.empty() && hostName[0] == '.', &attrKnown);
    // A folder stays a folder when its stored bits are unreadable.
    if (known) *known = attrKnown || isDir;
    return true;
  }

  // hostPath may be null (a path too long to name): no stored attributes.
  // known becomes false when the stored attributes exist but cannot be read
  // (no read permission): the result is then only the default.
  std::uint8_t AttributesOf(const char* hostPath, const struct stat& st, bool isDir, bool dotName,
                            bool* known = nullptr) {
    std::uint8_t stored = 0;
    bool have = false;
    const RememberedAttr* remembered = Remembered(st.st_dev, st.st_ino);
    if (known) *known = true;
    if (remembered) {
      stored = remembered->attr;
      have = true;
    } else if (hostPath) {
      char text[32];
      ssize_t n = ::getxattr(hostPath, AttrXattr, text, sizeof text - 1);
      if (n > 0 && ParseStoredAttr(text, static_cast<std::size_t>(n), stored)) have = true;
      if (n < 0 && known && !NothingStored(errno)) *known = false;
    }
    std::uint8_t a = 0;
    if (isDir) {
      a = attr::Directory;
      if (have) a |= stored & StoredBits;
    } else {
      a = have ? (stored & (attr::Hidden | attr::System | attr::Archive)) : attr::Archive;
      bool readOnly = remembered ? (stored & attr::ReadOnly) : !(st.st_mode & S_IWUSR);
      if (readOnly) a |= attr::ReadOnly;
    }
    if (dotName) a |= attr::Hidden;
    return a;
  }

  // The errors of an xattr read that mean "none stored", not "unreadable".
  static bool NothingStored(int e) { return e == ENODATA || e == ENOTSUP || e == EOPNOTSUPP || e == ERANGE; }

  // What a file was before this run first changed its attributes: DOS
  // attributes, mode and the stored bytes, so they can be given back exactly.
  struct Original {
    dev_t dev = 0;
    ino_t ino = 0;
    bool used = false;
    std::uint8_t dosAttr = 0;
    mode_t mode = 0;
    bool hadXattr = false;
    std::uint8_t xattrLength = 0;
    char xattr[62] = {};
  };

  // Writes the DOS attributes of one entry through a handle of the entry
  // itself: a link is refused (err::AccessDenied), never followed, and so
  // is a file whose present attributes cannot be read. Setting the
  // attributes a file had before its first change in this run gives back
  // its mode bits and stored bytes exactly.
  Error StoreAttributes(const Listing& listing, const CachedEntry& c, std::uint8_t bits) {
    const std::string_view hostName = listing.HostName(c);
    HostPath hostPath;
    if (!hostPath.Set(listing.hostDir, hostName)) return err::FileNotFound;
    FolderHandle folder;
    if (!OpenFolder(listing.hostDir, folder)) {
      host::NoteHostError(listing.hostDir, errno);
      return err::PathNotFound;
    }
    const std::string name(hostName);
    int fd = ::openat(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      host::NoteHostError(hostPath.CStr(), errno);
      return FromErrno(errno, err::FileNotFound);
    }
    Error result = StoreThrough(fd, hostPath.CStr(), hostName, c.isDir, bits);
    ::close(fd);
    return result;
  }

  Error StoreThrough(int fd, const char* hostPath, std::string_view hostName, bool isDir, std::uint8_t bits) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err::AccessDenied;
    if (S_ISLNK(st.st_mode)) {
      host::NoteFailure(hostPath, "is a symbolic link: its attributes are not changed");
      return err::AccessDenied;
    }
    if (S_ISDIR(st.st_mode) != isDir) return err::FileNotFound;
    // The O_PATH handle is named through /proc: calls on that name reach the
    // inode the handle holds, whatever happens to the folder meanwhile.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    Original* original = OriginalOf(st, self, hostName, isDir);
    if (!original) {
      host::NoteFailure(hostPath, "its attributes cannot be read");
      return err::AccessDenied;
    }
    const bool givingBack = bits == original->dosAttr;
    bool stored = true;
    if (!isDir) {
      mode_t mode = st.st_mode & 07777;
      mode_t wanted = givingBack ? original->mode
                      : (bits & attr::ReadOnly) ? (original->mode & ~mode_t{0222})
                      : (original->mode & S_IWUSR) ? original->mode : (original->mode | S_IWUSR);
      if (wanted != mode && ::chmod(self, wanted) != 0) stored = false;
    }
    if (givingBack && !original->hadXattr) {
      if (::removexattr(self, AttrXattr) != 0 && errno != ENODATA) stored = false;
    } else if (givingBack) {
      if (::setxattr(self, AttrXattr, original->xattr, original->xattrLength, 0) != 0) stored = false;
    } else {
      StoredAttrText text(bits);
      if (::setxattr(self, AttrXattr, text.text, StoredAttrText::Length, 0) != 0) stored = false;
    }
    if (!stored && !givingBack) {
      Remember(st.st_dev, st.st_ino, bits);
    } else if (RememberedAttr* r = Remembered(st.st_dev, st.st_ino)) {
      r->used = false;
      --rememberedCount_;
    }
    return err::None;
  }

  // The state before this run's first change of the file, noted now if this
  // is that change; null when its stored attributes cannot be read.
  Original* OriginalOf(const struct stat& st, const char* self, std::string_view hostName, bool isDir) {
    for (Original& o : originals_)
      if (o.used && o.dev == st.st_dev && o.ino == st.st_ino) return &o;
    Original noted;
    noted.dev = st.st_dev;
    noted.ino = st.st_ino;
    noted.used = true;
    noted.mode = st.st_mode & 07777;
    ssize_t n = ::getxattr(self, AttrXattr, noted.xattr, sizeof noted.xattr);
    if (n < 0 && !NothingStored(errno)) return nullptr;
    if (n < 0 && errno == ERANGE) return nullptr;  // too long to give back
    noted.hadXattr = n >= 0;
    noted.xattrLength = static_cast<std::uint8_t>(n > 0 ? n : 0);
    bool known = true;
    noted.dosAttr = AttributesOf(self, st, isDir, !hostName.empty() && hostName[0] == '.', &known);
    if (!known) return nullptr;
    noted.dosAttr &= StoredBits;
    Original& slot = originals_[nextOriginal_++ % originals_.size()];
    slot = noted;
    return &slot;
  }

  RememberedAttr* Remembered(dev_t dev, ino_t ino) {
    if (rememberedCount_ == 0) return nullptr;
    for (RememberedAttr& r : remembered_)
      if (r.used && r.dev == dev && r.ino == ino) return &r;
    return nullptr;
  }

  void Remember(dev_t dev, ino_t ino, std::uint8_t bits) {
    RememberedAttr* slot = Remembered(dev, ino);
    for (std::size_t k = 0; !slot && k < remembered_.size(); ++k)
      if (!remembered_[k].used) slot = &remembered_[k];
    if (!slot) slot = &remembered_[nextRemembered_++ % remembered_.size()];
    if (!slot->used) ++rememberedCount_;
    *slot = RememberedAttr{dev, ino, bits, true};
  }

  static Error Adopt(int fd, const Listing& folder, const PString<12>& dosName, std::unique_ptr<DriveFile>& file) {
    return Adopt(fd, folder.stamp.dev, folder.stamp.ino, dosName, file);
  }

  static Error Adopt(int fd, dev_t dirDev, ino_t dirIno, const PString<12>& dosName,
                     std::unique_ptr<DriveFile>& file) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return err::AccessDenied;
    }
    // DOS sizes end at 2 GiB - 1: the rest of a larger file cannot be read.
    // The open succeeds; the note tells the caller the file is seen in part.
    if (st.st_size > static_cast<off_t>(MaxDosFileSize))
      host::NoteFailure(FdPath(fd).View(), "larger than 2 GiB - 1 bytes: only the first 2147483647 bytes can be read");
    // The flag that kept the open of a planted pipe from hanging stays: on a
    // regular file, reads and writes ignore it.
    file.reset(new FolderFile(fd, st, dirDev, dirIno, dosName));
    return err::None;
  }

  static inline FolderDrive* liveDrives_ = nullptr;
  FolderDrive* previousLive_ = nullptr;
  FolderDrive* nextLive_ = nullptr;

  std::string tablePath_;  // as the drive table names it, for notes when root_ is unknown
  std::string root_;
  bool knownReady_ = false;
  PString<12> label_;
  std::array<Listing, CacheSlots> cache_{};
  std::uint64_t useClock_ = 0;
  std::array<RememberedAttr, 256> remembered_{};
  std::array<Original, 64> originals_{};
  // Generated names per host folder for the whole run; only folders that
  // have generated names are noted.
  std::map<FolderKey, FolderNames> folderNames_;
  std::size_t nextOriginal_ = 0;
  std::size_t rememberedCount_ = 0;
  std::size_t nextRemembered_ = 0;
};

Error FolderFile::WriteAt(std::uint32_t position, const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (position >= MaxDosFileSize) return err::None;
  count = std::min(count, MaxDosFileSize - position);
  const auto* in = static_cast<const char*>(buffer);
  Error result = err::None;
  while (done < count) {
    ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSPC) break;  // DOS reports a full disk as a short write
    if (n < 0) {
      NoteFdError(fd_, errno);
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
  if (::fstat(fd_, &st) != 0) st = {};
  FolderDrive::NoteWritten(dirDev_, dirIno_, dosName_, st);
}

Error FolderFile::SetTime(std::uint32_t packed) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = host::UnpackToHostTime(packed);
  times[1].tv_nsec = 0;
  if (::futimens(fd_, times) != 0) return FromErrno(errno, err::AccessDenied);
  NoteChange();
  return err::None;
}

// DOS sets the archive bit of a file that is written to; a file whose
// stored attributes lack it gets it back.
void FolderFile::MarkArchive() {
  written_ = true;
  char text[32];
  ssize_t n = ::fgetxattr(fd_, AttrXattr, text, sizeof text - 1);
  std::uint8_t stored = 0;
  if (n <= 0 || !ParseStoredAttr(text, static_cast<std::size_t>(n), stored) || (stored & attr::Archive)) return;
  StoredAttrText updated(static_cast<std::uint8_t>((stored | attr::Archive) & StoredBits));
  ::fsetxattr(fd_, AttrXattr, updated.text, StoredAttrText::Length, 0);
}

}  // namespace

std::unique_ptr<Drive> MakeFolderDrive(const std::string& hostPath) { return std::make_unique<FolderDrive>(hostPath); }

namespace host {

std::time_t UnpackToHostTime(std::uint32_t packed) {
  DateTime d = UnpackTime(packed);
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string FolderRoot(Drive& drive) {
  auto* folder = dynamic_cast<FolderDrive*>(&drive);
  return folder ? folder->Root() : std::string{};
}

bool FolderHostPath(Drive& drive, std::string_view dosPath, char* out, std::size_t capacity) {
  auto* folder = dynamic_cast<FolderDrive*>(&drive);
  return folder && !folder->Root().empty() && folder->HostPathOf(dosPath, out, capacity);
}

bool FolderHostPath(Drive& drive, std::string_view dosPath, std::string& hostPath) {
  auto* folder = dynamic_cast<FolderDrive*>(&drive);
  return folder && !folder->Root().empty() && folder->HostPathOf(dosPath, hostPath);
}

bool FolderDosPath(Drive& drive, std::string_view relativeHostPath, Text& dosPath) {
  auto* folder = dynamic_cast<FolderDrive*>(&drive);
  return folder && !folder->Root().empty() && folder->DosPathOf(relativeHostPath, dosPath);
}

}  // namespace host
}  // namespace dos
