// A DOS drive over a host folder.
//
// Each host directory is read in one pass: entries that are neither regular
// files nor folders are dropped (a link counts as what it points to, but a
// link to a folder is dropped too, so the tree has no cycles), the names are
// sorted on the host side and given DOS names (platform/shortname.h), and
// the result is sorted by DOS name, the order DOS shows.
//
// Resolving "\UTIL\SCAN.EXE" walks the listings of "\" and "\UTIL". Those
// listings are kept in a small cache (enough for a deep walk's path) for
// name resolution only; a cached listing is trusted while the host
// directory's identity and modification time are unchanged, and only when
// that time lay more than 0.1 s in the past when it was read (host clocks
// stamp directories in coarse steps, so a younger directory could change
// without a new stamp). Sizes, times and attributes are always read fresh
// from the host.
//
// Attributes: read-only is the owner's write permission of a file; hidden,
// system and archive live in the extended attribute user.DOSATTRIB as
// "0xHH". Where the host refuses to store them, they are remembered for the
// rest of the run in a fixed table keyed by device and inode.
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

#include "platform/cp437.h"
#include "platform/dos_host.h"
#include "platform/shortname.h"

namespace dos {
namespace {

// Larger host files are shown with this size, and reads and writes stop at it, so a position fits
// a signed 32-bit number.
constexpr std::uint32_t MaxDosFileSize = 0x7FFFFFFF;
constexpr const char* AttrXattr = "user.DOSATTRIB";
// Masks what is stored and what is read back, so a stored value cannot turn a file into a folder
// or a volume label.
constexpr std::uint8_t StoredBits = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;

// tm_year counts from 1900, so 80 is 1980 and 207 is 2107, the ends of the DOS range. Earlier
// times become the default DateTime, later ones the last moment of 2107.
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
  // tm_sec can be 60 in a leap second, which is brought down to 59.
  d.second = static_cast<std::uint16_t>(std::min(tm.tm_sec, 59));
  return PackTime(d);
}

std::time_t UnpackToHostTime(std::uint32_t packed) {
  DateTime d = UnpackTime(packed);
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  // Lets mktime decide whether summer time held on that date. The value is read as local time,
  // matching localtime_r in PackHostTime.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::uint32_t DosSize(off_t size) {
  return size > static_cast<off_t>(MaxDosFileSize) ? MaxDosFileSize : static_cast<std::uint32_t>(size);
}

// Parses "0xHH" as written by this layer (and by file servers).
bool ParseStoredAttr(const char* text, std::size_t length, std::uint8_t& value) {
  if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  unsigned v = 0;
  // A terminating zero ends the number early, so values stored with or without one both parse.
  for (std::size_t k = 2; k < length && text[k] != '\0'; ++k) {
    char c = text[k];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // For "0x23" v goes from 2 to 2 * 16 + 3 = 35.
    v = (v << 4) | digit;
    if (v > 0xFFFF) return false;
  }
  // Values up to 0xFFFF are accepted but only the low byte is kept: "0x0120" gives 0x20.
  value = static_cast<std::uint8_t>(v);
  return true;
}

struct HostEntry {
  PString<12> dosName;
  std::string hostName;
  bool isDir = false;
};

// One cache slot. An empty hostDir means the slot answers for no folder. The entries must stay
// sorted by DOS name, because Find searches them by halves.
struct Listing {
  std::string hostDir;
  std::vector<HostEntry> entries;  // sorted by DOS name
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool trusted = false;
  std::uint64_t lastUse = 0;
};

// Host clocks stamp directories in coarse steps (a timer tick): a listing
// taken within one step of the stamp might miss a change that kept it.
bool ListedWellAfter(const timespec& stamp) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Worked out in nanoseconds: now 10.05 s and stamp 9.90 s give 1000000000 - 850000000 =
  // 150000000, old enough. A stamp in the future gives a negative age and is not trusted.
  long long ageNs = (static_cast<long long>(now.tv_sec) - stamp.tv_sec) * 1000000000LL + (now.tv_nsec - stamp.tv_nsec);
  return ageNs > 100000000LL;
}

// Device and inode catch another folder put in place under the same path, even if its time happens
// to be equal.
bool SameStamp(const Listing& l, const struct stat& st) {
  return l.dev == st.st_dev && l.ino == st.st_ino && l.mtime.tv_sec == st.st_mtim.tv_sec &&
         l.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// Keyed by the file rather than its path, so the attributes follow a file that is renamed.
struct RememberedAttr {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint8_t attr = 0;
  bool used = false;
};

// The caller picks the not-found code, since the same errno can mean a missing file or a missing
// path. ELOOP counts as not found here, so callers that open with O_NOFOLLOW for writing test for
// it first.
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

// Owns the descriptor from construction to destruction; a copy would close it twice, hence the
// deleted copy operations.
class FolderFile : public DriveFile {
 public:
  explicit FolderFile(int fd) : fd_(fd) {}
  ~FolderFile() override { ::close(fd_); }
  FolderFile(const FolderFile&) = delete;
  FolderFile& operator=(const FolderFile&) = delete;

  // Reaching the end of the file is not an error: the result is None with done below count. After
  // a read error done still tells how many bytes arrived before it.
  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (position >= MaxDosFileSize) return err::None;
    // Near the limit the count is cut: at position 0x7FFFFFFE a request for 10 bytes becomes 1.
    count = std::min(count, MaxDosFileSize - position);
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
      ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(position) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EBADF ? err::AccessDenied : Error{30};  // read fault
      if (n == 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    return err::None;
  }

  Error WriteAt(std::uint32_t position, const void* buffer, std::uint32_t count, std::uint32_t& done) override;

  Error Size(std::uint32_t& size) override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return err::AccessDenied;
    size = DosSize(st.st_size);
    return err::None;
  }
  Error GetTime(std::uint32_t& packed) override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return err::AccessDenied;
    packed = PackHostTime(st.st_mtim.tv_sec);
    return err::None;
  }
  Error SetTime(std::uint32_t packed) override {
    timespec times[2];
    times[0].tv_sec = 0;
    // Keeps the access time as it is; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = UnpackToHostTime(packed);
    times[1].tv_nsec = 0;
    if (::futimens(fd_, times) != 0) return FromErrno(errno, err::AccessDenied);
    return err::None;
  }

 private:
  void MarkArchive();

  int fd_;
  bool written_ = false;
};

// Paths are handled in two stages. Lookup splits off the last name, ResolveDir walks the parent
// through List and Find, and the result is a host folder plus a HostEntry; Describe then asks the
// host for the current facts. A HostEntry pointer leads into a cache slot, so it must not be used
// after a further List call, which may refill that slot.
class FolderDrive : public Drive {
 public:
  explicit FolderDrive(const std::string& hostPath) : configured_(hostPath) {
    char resolved[PATH_MAX];
    // If the path cannot be resolved, root_ stays empty and CheckReady reports the drive as not
    // ready. The path is resolved once, so a relative path keeps its meaning if the working
    // directory changes later.
    if (::realpath(hostPath.c_str(), resolved)) root_ = resolved;
    MakeLabel();
  }

  const std::string& Root() const { return root_; }

  Error CheckReady() override {
    struct stat st{};
    if (root_.empty() || ::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err::DriveNotReady;
    return err::None;
  }

  Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) override {
    entries.clear();
    std::string hostDir;
    if (Error e = ResolveDir(dir, hostDir)) return e;
    Listing* listing = nullptr;
    // Read anew even if a cached listing would do, so that a directory shown to the user is
    // current. The result still goes into the cache for later lookups.
    if (Error e = List(hostDir, listing, /*fresh=*/true)) return e;
    bool root = IsRoot(dir);
    // Zeroed first: if the stat fails, the time is before 1980 and PackHostTime falls back to its
    // default.
    struct stat self{};
    ::stat(hostDir.c_str(), &self);
    // The root shows the volume label, if there is one, where a subfolder shows its two dot
    // entries.
    if (root) {
      if (!label_.Empty()) entries.push_back(DirEntry{label_, attr::VolumeId, PackHostTime(self.st_mtim.tv_sec), 0});
    } else {
      std::uint32_t t = PackHostTime(self.st_mtim.tv_sec);
      entries.push_back(DirEntry{PString<12>("."), attr::Directory, t, 0});
      entries.push_back(DirEntry{PString<12>(".."), attr::Directory, t, 0});
    }
    entries.reserve(entries.size() + listing->entries.size());
    for (const HostEntry& h : listing->entries) {
      DirEntry e;
      // Entries that vanished or changed kind after the listing was read are left out without
      // failing the whole call.
      if (Describe(hostDir, h, e)) entries.push_back(e);
    }
    return err::None;
  }

  Error Stat(std::string_view path, DirEntry& entry) override {
    // The root has no entry in any listing, so a nameless folder entry is made up without asking
    // the host.
    if (IsRoot(path)) {
      entry = DirEntry{PString<12>(""), attr::Directory, 0, 0};
      return err::None;
    }
    std::string hostDir;
    const HostEntry* h = nullptr;
    if (Error e = Lookup(path, hostDir, h)) return e;
    if (!Describe(hostDir, *h, entry)) return err::FileNotFound;
    return err::None;
  }

  Error OpenFile(std::string_view path, std::uint8_t access, std::unique_ptr<DriveFile>& file) override {
    std::string hostDir;
    const HostEntry* h = nullptr;
    if (Error e = Lookup(path, hostDir, h)) return e;
    if (h->isDir) return err::AccessDenied;
    DirEntry entry;
    if (!Describe(hostDir, *h, entry)) return err::FileNotFound;
    bool writing = access != 0;
    // Goes by the DOS attribute and not just by the host's permission, because the attribute may
    // exist only in the remembered table.
    if (writing && (entry.attr & attr::ReadOnly)) return err::AccessDenied;
    // O_NONBLOCK keeps the open from hanging if the name has become a pipe since the listing;
    // Adopt checks the kind and clears the flag.
    int flags = (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
    // A write never goes through a link: it must not reach a file elsewhere.
    if (writing) flags |= O_NOFOLLOW;
    std::string hostPath = hostDir + "/" + h->hostName;
    int fd = ::open(hostPath.c_str(), flags);
    // With O_NOFOLLOW, ELOOP means the name is a link. It exists, so the answer is access denied,
    // not file not found.
    if (fd < 0) return writing && errno == ELOOP ? err::AccessDenied : FromErrno(errno, err::FileNotFound);
    return Adopt(fd, file);
  }

  Error CreateFile(std::string_view path, std::uint8_t attributes, std::unique_ptr<DriveFile>& file) override {
    std::string_view parent, name;
    Split(path, parent, name);
    if (name.empty()) return err::PathNotFound;
    std::string hostDir;
    if (Error e = ResolveDir(parent, hostDir)) return e;
    Listing* listing = nullptr;
    if (Error e = List(hostDir, listing, false)) return e;
    std::string hostName;
    // An existing file is truncated under its own host name. Creating README.TXT where the host
    // has readme.txt therefore reuses that file instead of adding a second one.
    if (const HostEntry* h = Find(*listing, name)) {
      if (h->isDir) return err::AccessDenied;
      DirEntry existing;
      if (Describe(hostDir, *h, existing) && (existing.attr & attr::ReadOnly)) return err::AccessDenied;
      hostName = h->hostName;
    } else {
      hostName = cp437::ToUtf8(name);
    }
    int dirFd = ::open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return FromErrno(errno, err::PathNotFound);
    int fd = ::openat(dirFd, hostName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    // Kept because the close that follows may change errno.
    int openErrno = errno;
    ::close(dirFd);
    Invalidate();
    if (fd < 0) return openErrno == ELOOP ? err::AccessDenied : FromErrno(openErrno, err::PathNotFound);
    std::unique_ptr<DriveFile> created;
    if (Error e = Adopt(fd, created)) return e;
    // Set after the open on purpose: the descriptor stays writable even when the attributes make
    // the file read-only, so the program can still fill the file it created. A created file has
    // the archive bit whatever was asked.
    StoreAttributes(hostDir + "/" + hostName, false, static_cast<std::uint8_t>((attributes & StoredBits) | attr::Archive));
    file = std::move(created);
    return err::None;
  }

  Error DeleteFile(std::string_view path) override {
    std::string hostDir;
    const HostEntry* h = nullptr;
    if (Error e = Lookup(path, hostDir, h)) return e;
    if (h->isDir) return err::AccessDenied;
    DirEntry entry;
    // The host would allow this, since unlink asks for permission on the folder and not on the
    // file, so the DOS rule has to be enforced here.
    if (Describe(hostDir, *h, entry) && (entry.attr & attr::ReadOnly)) return err::AccessDenied;
    std::string hostPath = hostDir + "/" + h->hostName;
    Invalidate();
    // For a link shown as a file this removes the link and leaves its target alone.
    if (::unlink(hostPath.c_str()) != 0) return FromErrno(errno, err::FileNotFound);
    return err::None;
  }

  // Reports success even if the host refuses the change, because StoreAttributes then remembers
  // the bits. The folder and label bits describe what an entry is and cannot be set.
  Error SetAttributes(std::string_view path, std::uint8_t attributes) override {
    if (attributes & (attr::Directory | attr::VolumeId)) return err::AccessDenied;
    if (IsRoot(path)) return err::AccessDenied;
    std::string hostDir;
    const HostEntry* h = nullptr;
    if (Error e = Lookup(path, hostDir, h)) return e;
    StoreAttributes(hostDir + "/" + h->hostName, h->isDir, static_cast<std::uint8_t>(attributes & StoredBits));
    return err::None;
  }

  // A host folder has no sectors to offer, so the call fails whatever is asked and the buffer is
  // left untouched.
  Error ReadSectors(std::uint32_t, std::uint32_t, void*) override { return 2; }
  std::uint8_t MediaByte() override { return 0xF8; }

  /// Forgets every cached listing (the folder changed through this drive).
  void Invalidate() {
    // Clearing the key is enough: List compares it with the folder wanted, and the old entries
    // stay in memory until the slot is refilled.
    for (Listing& l : cache_) l.hostDir.clear();
  }

  // The reverse of ResolveDir: host names in, DOS names out. Host names are compared exactly, case
  // included, so "util/scan.exe" can become "\UTIL\SCAN.EXE" only if the host spells it that way.
  bool DosPathOf(std::string_view relative, Text& dosPath) {
    dosPath.Clear();
    std::string hostDir = root_;
    while (!relative.empty()) {
      std::size_t slash = relative.find('/');
      std::string_view comp = relative.substr(0, slash);
      relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
      // Empty parts and "." are skipped, so "a//b" and "./a/b" work. A ".." is not: listings leave
      // it out, the search fails, and the path cannot climb above the root.
      if (comp.empty() || comp == ".") continue;
      Listing* listing = nullptr;
      if (List(hostDir, listing, false)) return false;
      auto it = std::find_if(listing->entries.begin(), listing->entries.end(),
                             [&](const HostEntry& h) { return h.hostName == comp; });
      if (it == listing->entries.end()) return false;
      dosPath.Append('\\');
      dosPath.Append(it->dosName.View());
      hostDir += "/" + it->hostName;
    }
    if (dosPath.Empty()) dosPath.Append('\\');
    return true;
  }

 private:
  static bool IsRoot(std::string_view path) { return path.empty() || path == "\\"; }

  // "\UTIL\SCAN.EXE" gives "\UTIL" and "SCAN.EXE"; "\A.TXT" and "A.TXT" both give the root as
  // parent. A trailing backslash gives an empty name, which the callers refuse.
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
    // For the host's own root "/" the base name is empty, so the label is empty and ListDirectory
    // shows none.
    std::string base = slash == std::string::npos ? root_ : root_.substr(slash + 1);
    std::string text;
    cp437::FromUtf8(base, text);
    shortname::UpCaseInPlace(text);
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20) c = '_';
    // A folder MYDOSPROGRAMS is cut to MYDOSPROGRA and then shown as MYDOSPRO.GRA, which just fits
    // the 12 characters of label_.
    text = text.substr(0, 11);
    // Find first shows an 11-character label with a dot after the eighth.
    if (text.size() > 8) text.insert(8, ".");
    label_.Assign(text);
  }

  // The wanted name is upcased first, so the search ignores its case. The comparison must match
  // the sort in ReadFolder, or the halving search would miss entries.
  static const HostEntry* Find(const Listing& listing, std::string_view dosName) {
    std::string upper(dosName);
    shortname::UpCaseInPlace(upper);
    auto it = std::lower_bound(listing.entries.begin(), listing.entries.end(), upper,
                               [](const HostEntry& h, const std::string& n) { return h.dosName.View() < n; });
    if (it == listing.entries.end() || it->dosName.View() != upper) return nullptr;
    return &*it;
  }

  // Host folder of a DOS directory path; err::PathNotFound when some
  // component is missing or not a folder.
  Error ResolveDir(std::string_view dir, std::string& hostDir) {
    // Starts at the root whatever the path looks like, so a path without a leading backslash means
    // the same as one with it. Runs of backslashes count as one.
    hostDir = root_;
    std::size_t pos = 0;
    while (pos < dir.size()) {
      while (pos < dir.size() && dir[pos] == '\\') ++pos;
      if (pos >= dir.size()) break;
      std::size_t end = dir.find('\\', pos);
      if (end == std::string_view::npos) end = dir.size();
      std::string_view comp = dir.substr(pos, end - pos);
      pos = end;
      Listing* listing = nullptr;
      // A folder on the way that cannot be read is reported like a missing one.
      if (Error e = List(hostDir, listing, false)) return e == err::AccessDenied ? err::PathNotFound : e;
      const HostEntry* h = Find(*listing, comp);
      if (!h || !h->isDir) return err::PathNotFound;
      // Copies the name out of the cache slot before the next round's List may refill it.
      hostDir += "/" + h->hostName;
    }
    return err::None;
  }

  // On success entry points into the cache, so the caller must finish with it before listing
  // another folder. A missing name sets entry to null.
  Error Lookup(std::string_view path, std::string& hostDir, const HostEntry*& entry) {
    std::string_view parent, name;
    Split(path, parent, name);
    if (name.empty()) return err::FileNotFound;
    if (Error e = ResolveDir(parent, hostDir)) return e;
    Listing* listing = nullptr;
    if (Error e = List(hostDir, listing, false)) return e == err::AccessDenied ? err::PathNotFound : e;
    entry = Find(*listing, name);
    return entry ? err::None : err::FileNotFound;
  }

  // Reads (or finds in the cache) the listing of a host folder.
  Error List(const std::string& hostDir, Listing*& out, bool fresh) {
    // The stamp is taken before the folder is read. A change made during the reading then differs
    // from the stamp kept, and the next lookup reads the folder again.
    struct stat st{};
    if (::stat(hostDir.c_str(), &st) != 0) return FromErrno(errno, err::PathNotFound);
    if (!S_ISDIR(st.st_mode)) return err::PathNotFound;
    // Counts calls instead of time, so the order of use is exact. Slots never used have lastUse 0
    // and are taken first.
    ++useClock_;
    Listing* victim = &cache_[0];
    for (Listing& l : cache_) {
      if (!fresh && l.trusted && l.hostDir == hostDir && SameStamp(l, st)) {
        l.lastUse = useClock_;
        out = &l;
        return err::None;
      }
      if (l.lastUse < victim->lastUse) victim = &l;
    }
    // A stale slot for the same folder is preferred to the least recently used one, so that one
    // folder does not fill two slots.
    for (Listing& l : cache_)
      if (l.hostDir == hostDir) victim = &l;
    if (Error e = ReadFolder(hostDir, *victim)) {
      // The slot may have been chosen while it held another folder or an old listing, so after a
      // failure it must answer for nothing.
      victim->hostDir.clear();
      return e;
    }
    victim->hostDir = hostDir;
    victim->dev = st.st_dev;
    victim->ino = st.st_ino;
    victim->mtime = st.st_mtim;
    victim->trusted = ListedWellAfter(st.st_mtim);
    victim->lastUse = useClock_;
    out = victim;
    return err::None;
  }

  static Error ReadFolder(const std::string& hostDir, Listing& listing) {
    int fd = ::open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno, err::PathNotFound);
    DIR* d = ::fdopendir(fd);
    // The DIR takes over the descriptor only if fdopendir succeeds; otherwise it has to be closed
    // by hand.
    if (!d) {
      ::close(fd);
      return err::AccessDenied;
    }
    std::vector<shortname::HostName> names;
    std::vector<bool> dirs;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = false;
      // Dropped before names are given, so an entry that is not shown does not take part in the
      // DOS naming.
      if (!Shown(::dirfd(d), de->d_name, isDir)) continue;
      shortname::HostName h;
      h.host = de->d_name;
      names.push_back(std::move(h));
      dirs.push_back(isDir);
    }
    ::closedir(d);
    // Sorts positions instead of names because names and dirs run in parallel and must be
    // reordered alike. The host order makes the input to NameFolder independent of the order
    // readdir returns.
    std::vector<std::size_t> order(names.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a].host < names[b].host; });
    std::vector<shortname::HostName> sorted;
    std::vector<bool> sortedDirs;
    sorted.reserve(names.size());
    for (std::size_t k : order) {
      sorted.push_back(std::move(names[k]));
      sortedDirs.push_back(dirs[k]);
    }
    for (auto& h : sorted) h.convertible = cp437::FromUtf8(h.host, h.cp437);
    std::vector<PString<12>> dosNames;
    shortname::NameFolder(sorted, dosNames);
    // Fresh storage of the right size: a slot that held a large folder
    // does not keep that room.
    std::vector<HostEntry>().swap(listing.entries);
    listing.entries.reserve(sorted.size());
    for (std::size_t k = 0; k < sorted.size(); ++k)
      listing.entries.push_back(HostEntry{dosNames[k], std::move(sorted[k].host), sortedDirs[k]});
    // The order changes again here, from host names to DOS names, which Find and the directory
    // display depend on.
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const HostEntry& a, const HostEntry& b) { return a.dosName.View() < b.dosName.View(); });
    return err::None;
  }

  // Regular files and folders are shown; a link only when it leads to a file.
  static bool Shown(int dirFd, const char* name, bool& isDir) {
    struct stat st{};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // The second look follows the link. A link that leads nowhere fails here and is not shown.
      if (::fstatat(dirFd, name, &st, 0) != 0) return false;
      isDir = false;
      return S_ISREG(st.st_mode);
    }
    isDir = S_ISDIR(st.st_mode);
    return isDir || S_ISREG(st.st_mode);
  }

  // The DOS view of one entry, read fresh; false when it vanished.
  bool Describe(const std::string& hostDir, const HostEntry& h, DirEntry& out) {
    std::string hostPath = hostDir + "/" + h.hostName;
    struct stat st{};
    // Follows links, so a linked file shows the size, time and permissions of its target.
    if (::stat(hostPath.c_str(), &st) != 0) return false;
    bool isDir = S_ISDIR(st.st_mode);
    // The name now belongs to something of the other kind, so the cached entry no longer describes
    // it.
    if (isDir != h.isDir) return false;
    out.name = h.dosName;
    out.packedTime = PackHostTime(st.st_mtim.tv_sec);
    out.size = isDir ? 0 : DosSize(st.st_size);
    out.attr = AttributesOf(hostPath, st, isDir, !h.hostName.empty() && h.hostName[0] == '.');
    return true;
  }

  // The remembered table comes first, since it holds what the host refused to store and an older
  // value may still sit in the extended attribute. Without either, a file shows the archive bit
  // and a folder shows no extra bits.
  std::uint8_t AttributesOf(const std::string& hostPath, const struct stat& st, bool isDir, bool dotName) {
    std::uint8_t stored = 0;
    bool have = false;
    if (const RememberedAttr* r = Remembered(st.st_dev, st.st_ino)) {
      stored = r->attr;
      have = true;
    } else {
      char text[32];
      // The value need not end in a zero, so its length is handed to the parser. One longer than
      // 31 bytes makes the call fail and counts as absent.
      ssize_t n = ::getxattr(hostPath.c_str(), AttrXattr, text, sizeof text - 1);
      if (n > 0 && ParseStoredAttr(text, static_cast<std::size_t>(n), stored)) have = true;
    }
    std::uint8_t a = 0;
    if (isDir) {
      a = attr::Directory;
      if (have) a |= stored & StoredBits;
    } else {
      a = have ? (stored & (attr::Hidden | attr::System | attr::Archive)) : attr::Archive;
      // The host's owner write permission decides, even against a stored read-only bit, so a chmod
      // made on the host shows up in DOS. A remembered entry overrides it, because the chmod
      // itself may have been what failed.
      bool readOnly = have && Remembered(st.st_dev, st.st_ino) ? (stored & attr::ReadOnly) : !(st.st_mode & S_IWUSR);
      if (readOnly) a |= attr::ReadOnly;
    }
    if (dotName) a |= attr::Hidden;
    return a;
  }

  void StoreAttributes(const std::string& hostPath, bool isDir, std::uint8_t bits) {
    struct stat st{};
    if (::stat(hostPath.c_str(), &st) != 0) return;
    bool stored = true;
    // A folder's permissions are left alone: without write permission no file could be created or
    // deleted in it.
    if (!isDir) {
      mode_t mode = st.st_mode & 07777;
      // Read-only takes write permission from everyone, 0664 to 0444. Clearing it gives it back to
      // the owner alone, 0444 to 0644, so the group's permission does not return.
      mode_t wanted = (bits & attr::ReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
      if (wanted != mode && ::chmod(hostPath.c_str(), wanted) != 0) stored = false;
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", bits);
    // The text is four characters, as bits is a single byte, and it is stored without its
    // terminating zero.
    if (::setxattr(hostPath.c_str(), AttrXattr, text, 4, 0) != 0) stored = false;
    // If either step failed, the whole set is remembered. If both worked, an older remembered
    // entry is dropped, because AttributesOf would prefer it to the new values.
    if (!stored) {
      Remember(st.st_dev, st.st_ino, bits);
    } else if (RememberedAttr* r = Remembered(st.st_dev, st.st_ino)) {
      r->used = false;
    }
  }

  RememberedAttr* Remembered(dev_t dev, ino_t ino) {
    for (RememberedAttr& r : remembered_)
      if (r.used && r.dev == dev && r.ino == ino) return &r;
    return nullptr;
  }

  // Takes the file's own slot, then a free one, then overwrites slots in turn. With all 256 in
  // use, the first newcomer replaces slot 0.
  void Remember(dev_t dev, ino_t ino, std::uint8_t bits) {
    RememberedAttr* slot = Remembered(dev, ino);
    for (std::size_t k = 0; !slot && k < remembered_.size(); ++k)
      if (!remembered_[k].used) slot = &remembered_[k];
    if (!slot) slot = &remembered_[nextRemembered_++ % remembered_.size()];
    *slot = RememberedAttr{dev, ino, bits, true};
  }

  // Takes over the descriptor in either outcome and closes it on failure, so callers must not
  // close it. The check is made on the open file itself, so it holds even if the name was swapped
  // after the listing.
  static Error Adopt(int fd, std::unique_ptr<DriveFile>& file) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return err::AccessDenied;
    }
    // Regular files never block; clear the flag that guarded the open.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    file = std::make_unique<FolderFile>(fd);
    return err::None;
  }

  std::string configured_;
  std::string root_;
  PString<12> label_;
  std::array<Listing, 64> cache_{};
  std::uint64_t useClock_ = 0;
  std::array<RememberedAttr, 256> remembered_{};
  std::size_t nextRemembered_ = 0;
};

// A full disk ends the loop with None and a done below count, so the caller must compare the two.
// A count of zero writes nothing and leaves the archive bit as it was.
Error FolderFile::WriteAt(std::uint32_t position, const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (position >= MaxDosFileSize) return err::None;
  count = std::min(count, MaxDosFileSize - position);
  const auto* in = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(position) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSPC) break;  // DOS reports a full disk as a short write
    if (n < 0) return errno == EBADF ? err::AccessDenied : errno == EROFS ? err::WriteProtected : Error{29};
    done += static_cast<std::uint32_t>(n);
  }
  if (done > 0 && !written_) MarkArchive();
  return err::None;
}

// DOS sets the archive bit of a file that is written to; a file whose
// stored attributes lack it gets it back.
void FolderFile::MarkArchive() {
  // Set before anything can fail, so the attribute is looked at once per open file and not on each
  // write.
  written_ = true;
  char text[32];
  ssize_t n = ::fgetxattr(fd_, AttrXattr, text, sizeof text - 1);
  std::uint8_t stored = 0;
  // Without a readable stored value there is nothing to repair: AttributesOf already shows the
  // archive bit for such a file.
  if (n <= 0 || !ParseStoredAttr(text, static_cast<std::size_t>(n), stored) || (stored & attr::Archive)) return;
  char updated[8];
  std::snprintf(updated, sizeof updated, "0x%02X", static_cast<unsigned>((stored | attr::Archive) & StoredBits));
  ::fsetxattr(fd_, AttrXattr, updated, 4, 0);
}

}  // namespace

// Succeeds even if the host path does not exist; CheckReady reports that later.
std::unique_ptr<Drive> MakeFolderDrive(const std::string& hostPath) { return std::make_unique<FolderDrive>(hostPath); }

namespace host {

// An empty string means either another kind of drive or a folder that could not be resolved.
std::string FolderRoot(Drive& drive) {
  auto* folder = dynamic_cast<FolderDrive*>(&drive);
  return folder ? folder->Root() : std::string{};
}

bool FolderDosPath(Drive& drive, std::string_view relativeHostPath, Text& dosPath) {
  auto* folder = dynamic_cast<FolderDrive*>(&drive);
  // The root test matters: with an empty relative path DosPathOf lists nothing and would answer
  // "\" even for an unresolved folder.
  return folder && !folder->Root().empty() && folder->DosPathOf(relativeHostPath, dosPath);
}

}  // namespace host
}  // namespace dos
