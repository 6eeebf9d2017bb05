// SPDX-License-Identifier: MIT
// A DOS drive over a host folder: DOS paths, names and errors over the
// host, in four parts with one job each:
//   folder_drive.cpp       the drive: DOS paths to cached entries, DOS
//                          rules (read-only, directories), readiness
//   folder_listing.h       the listing cache: each folder read in one pass,
//                          DOS names that stay put for the run
//   folder_attributes.h    the attribute store: DOS attributes on host files
//   folder_files.h         file access: open files, folders reached without
//                          links, creating beside other links
// Every host call goes through one hostfs::HostFs (host_fs.h): the host
// itself, or in tests an in-memory host that can refuse any call.
//
// A cached listing is reused by every search, look-up and open in that
// directory while one stat of the host folder shows the same device, inode,
// size and modification and change times (to the nanosecond), and only when
// that modification time lay more than 0.1 s in the past when the folder
// was read: host clocks stamp directories in coarse steps, so a younger
// folder could change without a new stamp. A walk of a 30-file folder
// therefore costs one reading of it (one stat and one extended-attribute
// read per entry) plus one stat of the folder per DOS call, instead of a
// fresh listing per search and a stat of every path component per open.
//
// A cached listing holds sizes, times and attributes as they were when the
// folder was read. Whatever this layer changes itself is made visible at
// once: a write to a file or a new time updates its entry in the cached
// listing (so a log written into a folder of 40,000 files does not make
// every later call read that folder again), creating and deleting files and
// setting attributes mark the listing of the folder stale. A single-name
// look-up (get attributes) reads the entry fresh from the host.
//
// Changes reach only what was meant: deletes and attribute writes walk from
// the drive's root folder by folder with O_NOFOLLOW, so a folder swapped for
// a link on the way fails instead of leading out of the drive; a delete
// removes a name only while it still is the file the caller opened (device,
// inode and creation time, in the folder it was opened in); an attribute
// write never goes through a link. Creating a file that exists writes a new
// file and renames it over the old name, so another hard link of the old
// file keeps its contents.
//
// A stored attribute that cannot be read makes the attributes unknown: a
// look-up fails and nothing is changed.
#include "platform/drives/folder_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/drives/folder_attributes.h"
#include "platform/drives/folder_files.h"
#include "platform/drives/folder_host.h"
#include "platform/drives/folder_listing.h"
#include "platform/drives/host_fs.h"
#include "platform/runtime/failure_note.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos {
namespace {

using folder::CachedEntry;
using folder::DosSize;
using folder::FromErrno;
using folder::HashPath;
using folder::HostPath;
using folder::Listing;
using folder::PackHostTime;
using folder::StoredBits;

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

class FolderDrive : public Drive {
 public:
  FolderDrive(hostfs::HostFs& fs, const std::string& hostPath)
      : fs_(fs), attributes_(fs), files_(fs), listings_(fs, attributes_), tablePath_(hostPath) {
    std::string resolved;
    if (fs_.RealPath(hostPath.c_str(), resolved)) root_ = resolved;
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
    for (FolderDrive* d = liveDrives_; d; d = d->nextLive_) d->listings_.UpdateEntry(dirDev, dirIno, dosName, st);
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
      fs_.ReadAhead(hostPath.CStr());
  }

  // Found in cached listings only, as ReadAhead: the walk listed dir and
  // the folders above it on its way down.
  void ReadAheadNextFolder(std::string_view dir) override {
    HostPath hostPath;
    if (NextFolderInWalk(dir, hostPath)) fs_.ReadAheadFolder(hostPath.CStr());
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
          int fd = fs_.Open(hostPath.CStr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    int fd = fs_.Open(hostPath.CStr(), flags);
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
    folder::FolderHandle folder(fs_);
    if (!files_.OpenFolder(root_, hostDir, folder)) return FromErrno(errno, err::PathNotFound);
    int fd = -1;
    if (Error e = files_.CreateReplacing(folder, hostDir, hostName, fd)) return e;
    NoteFolderChanged(folder.st.st_dev, folder.st.st_ino);
    std::unique_ptr<DriveFile> created;
    if (Error e = files_.Adopt(fd, folder.st.st_dev, folder.st.st_ino, dosName, created)) return e;
    attributes_.StoreOnNewFile(fd, static_cast<std::uint8_t>((attributes & StoredBits) | attr::Archive));
    file = std::move(created);
    return err::None;
  }

  Error DeleteFile(std::string_view path) override { return Delete(path, nullptr); }

  Error RenameReplacing(std::string_view from, std::string_view to) override {
    std::string_view toParent, toName;
    Split(to, toParent, toName);
    if (toName.empty()) return err::PathNotFound;
    Listing* listing = nullptr;
    const CachedEntry* c = nullptr;
    if (Error e = Lookup(from, listing, c)) return e;
    if (c->isDir) return err::AccessDenied;
    const std::string hostDir = listing->hostDir;
    const std::string fromHost(listing->HostName(*c));
    Listing* toListing = nullptr;
    if (Error e = Acquire(toParent, toListing)) return e;
    if (toListing->hostDir != hostDir) return err::AccessDenied;
    std::string toHost = cp437::ToUtf8(toName);
    if (const CachedEntry* t = Find(*toListing, toName)) {
      if (t->isDir) return err::AccessDenied;
      toHost = toListing->HostName(*t);
    }
    HostPath toPath;
    if (!toPath.Set(hostDir, toHost)) return err::PathNotFound;
    folder::FolderHandle folder(fs_);
    if (!files_.OpenFolder(root_, hostDir, folder)) {
      host::NoteHostError(hostDir, errno);
      return err::PathNotFound;
    }
    struct stat old {};
    if (fs_.StatAt(folder.fd, toHost.c_str(), old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(old.st_mode) || !S_ISREG(old.st_mode)) {
        host::NoteFailure(toPath.CStr(), S_ISLNK(old.st_mode) ? "is a symbolic link" : "is not a regular file");
        return err::AccessDenied;
      }
      KeepPermissions(folder, fromHost, old.st_mode & 0777);
    }
    NoteFolderChanged(folder.st.st_dev, folder.st.st_ino);
    if (fs_.RenameAt(folder.fd, fromHost.c_str(), folder.fd, toHost.c_str()) != 0) {
      host::NoteHostError(toPath.CStr(), errno);
      return FromErrno(errno, err::AccessDenied);
    }
    return err::None;
  }

  // The replacing file takes the permission bits of the one it replaces; a
  // file system that keeps none (FAT through FUSE: ENOSYS, EPERM) is left
  // as it is, which is no reason to keep the old file.
  void KeepPermissions(const folder::FolderHandle& folder, const std::string& hostName, mode_t mode) {
    const int fd = fs_.OpenAt(folder.fd, hostName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fs_.FStat(fd, st) == 0 && S_ISREG(st.st_mode)) [[maybe_unused]]
      const int kept = fs_.FChmod(fd, mode);
    fs_.Close(fd);
  }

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
  static bool IsRoot(std::string_view path) { return path.empty() || path == "\\"; }

  Error RecheckReady() {
    struct stat st {};
    knownReady_ = !root_.empty() && fs_.Stat(root_.c_str(), st) == 0 && S_ISDIR(st.st_mode);
    if (!knownReady_) NoteNotReady();
    return knownReady_ ? err::None : err::DriveNotReady;
  }

  // Why the drive's folder cannot be used, under the name the drive table
  // gave it.
  void NoteNotReady() {
    struct stat st {};
    const std::string& path = root_.empty() ? tablePath_ : root_;
    if (fs_.Stat(path.c_str(), st) != 0) host::NoteHostError(path, errno);
    else if (!S_ISDIR(st.st_mode)) host::NoteFailure(path, "not a folder");
    else host::NoteFailure(path, "folder cannot be resolved");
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
    label_ = shortname::VolumeLabel(base);
  }

  static const CachedEntry* Find(const Listing& listing, std::string_view dosName) {
    return folder::ListingCache::Find(listing, dosName);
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

  // The folder a depth-first walk in listing order enters after the files
  // of dir: dir's first subfolder, else the next subfolder after dir in its
  // parent, climbing while there is none. False at the walk's end or where
  // a listing on the way is not cached.
  bool NextFolderInWalk(std::string_view dir, HostPath& out) {
    std::string_view after;  // "": from the first entry
    for (;;) {
      if (dir.empty()) dir = "\\";
      const Listing* listing = listings_.Cached(dir, HashPath(dir));
      if (!listing) return false;
      for (const CachedEntry& e : listing->entries)
        if (e.isDir && e.dosName.View() > after) return out.Set(listing->hostDir, listing->HostName(e));
      if (IsRoot(dir)) return false;
      Split(dir, dir, after);
    }
  }

  // The entry a DOS path names in an already cached, trusted listing,
  // without asking the host.
  bool QuickLookup(std::string_view path, Listing*& listing, const CachedEntry*& entry) {
    std::string_view parent, name;
    Split(path, parent, name);
    if (name.empty()) return false;
    listing = listings_.Cached(parent, HashPath(parent));
    if (!listing || !listing->trusted || listing->stale) return false;
    entry = Find(*listing, name);
    if (!entry) return false;
    listings_.Use(*listing);
    return true;
  }

  // The listing of a DOS directory: the cached one while one stat of the
  // host folder shows it unchanged, else read again. A folder on the way
  // that is missing or unreadable is "path not found"; the directory itself
  // reports why it cannot be read.
  Error Acquire(std::string_view dosDir, Listing*& out) {
    if (dosDir.empty()) dosDir = "\\";
    if (dosDir.size() > Text::Capacity()) return err::PathNotFound;
    std::uint32_t hash = HashPath(dosDir);
    struct stat st {};
    if (Listing* hit = listings_.Cached(dosDir, hash)) {
      if (fs_.Stat(hit->hostDir.c_str(), st) == 0 && S_ISDIR(st.st_mode)) {
        if (folder::ListingCache::StillHolds(*hit, st)) {
          listings_.Use(*hit);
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
      if (c->linkLoop) {
        // A link back up the path: shown as the folder DOS expects, never entered.
        host::NoteFailure(hostDir, "a symbolic link back to a folder above it: not entered");
        return err::PathNotFound;
      }
    }
    if (fs_.Stat(hostDir.c_str(), st) != 0) {
      host::NoteHostError(hostDir, errno);
      return Failed(FromErrno(errno, err::PathNotFound));
    }
    if (!S_ISDIR(st.st_mode)) return err::PathNotFound;
    return Fill(listings_.Victim(), dosDir, hash, hostDir, st, out);
  }

  Error Fill(Listing& slot, std::string_view dosDir, std::uint32_t hash, const std::string& hostDir,
             const struct stat& st, Listing*& out) {
    if (Error e = listings_.Fill(slot, dosDir, hash, hostDir, st)) return Failed(e);
    out = &slot;
    return err::None;
  }

  /// Entries were added to or removed from the host folder dev/ino through
  /// this layer: every drive reads it again (with the names it gave).
  static void NoteFolderChanged(dev_t dev, ino_t ino) {
    for (FolderDrive* d = liveDrives_; d; d = d->nextLive_) d->listings_.MarkStale(dev, ino);
  }

  // ---- changes that reach only what was meant ----------------------------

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
    folder::FolderHandle folder(fs_);
    if (!files_.OpenFolder(root_, hostDir, folder)) {
      host::NoteHostError(hostDir, errno);
      return err::PathNotFound;
    }
    if (Error e = files_.CheckRemovable(folder, hostDir, hostPath.CStr(), hostName, id)) return e;
    NoteFolderChanged(folder.st.st_dev, folder.st.st_ino);
    return files_.Remove(folder, hostPath.CStr(), hostName);
  }

  // The DOS view of one entry, read fresh from the host; false when it
  // vanished or changed kind.
  bool Describe(const Listing& listing, const CachedEntry& c, DirEntry& out, bool* known = nullptr) {
    HostPath hostPath;
    std::string_view hostName = listing.HostName(c);
    if (!hostPath.Set(listing.hostDir, hostName)) return false;
    struct stat st {};
    if (fs_.Stat(hostPath.CStr(), st) != 0) return false;
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir != c.isDir) return false;
    out.name = c.dosName;
    out.packedTime = PackHostTime(st.st_mtim.tv_sec);
    out.size = isDir ? 0 : DosSize(st.st_size);
    bool attrKnown = true;
    out.attr = attributes_.Of(folder::StoredAt{hostPath.CStr()}, st, isDir, !hostName.empty() && hostName[0] == '.',
                              &attrKnown);
    // A folder stays a folder when its stored bits are unreadable.
    if (known) *known = attrKnown || isDir;
    return true;
  }

  // Writes the DOS attributes of one entry through a handle of the entry
  // itself: a link is refused (err::AccessDenied), never followed, and so
  // is a file whose present attributes cannot be read. Setting the
  // attributes a file had before its first change in this run gives back
  // its mode bits and stored bytes exactly.
  Error StoreAttributes(const Listing& listing, const CachedEntry& c, std::uint8_t bits) {
    const std::string_view hostName = listing.HostName(c);
    HostPath hostPath;
    if (!hostPath.Set(listing.hostDir, hostName)) return err::FileNotFound;
    folder::FolderHandle folder(fs_);
    if (!files_.OpenFolder(root_, listing.hostDir, folder)) {
      host::NoteHostError(listing.hostDir, errno);
      return err::PathNotFound;
    }
    const std::string name(hostName);
    int fd = fs_.OpenAt(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      host::NoteHostError(hostPath.CStr(), errno);
      return FromErrno(errno, err::FileNotFound);
    }
    Error result = attributes_.StoreThrough(fd, hostPath.CStr(), hostName, c.isDir, bits);
    fs_.Close(fd);
    return result;
  }

  Error Adopt(int fd, const Listing& folder, const PString<12>& dosName, std::unique_ptr<DriveFile>& file) {
    return files_.Adopt(fd, folder.stamp.dev, folder.stamp.ino, dosName, file);
  }

  hostfs::HostFs& fs_;
  folder::AttributeStore attributes_;
  folder::FileAccess files_;
  folder::ListingCache listings_;
  static inline FolderDrive* liveDrives_ = nullptr;
  FolderDrive* previousLive_ = nullptr;
  FolderDrive* nextLive_ = nullptr;

  std::string tablePath_;  // as the drive table names it, for notes when root_ is unknown
  std::string root_;
  bool knownReady_ = false;
  PString<12> label_;
};

}  // namespace

void folder::NoteWrittenThroughFile(dev_t dirDev, ino_t dirIno, const PString<12>& dosName, const struct stat& st) {
  FolderDrive::NoteWritten(dirDev, dirIno, dosName, st);
}

std::unique_ptr<Drive> MakeFolderDrive(const std::string& hostPath) {
  return std::make_unique<FolderDrive>(hostfs::Posix(), hostPath);
}

std::unique_ptr<Drive> MakeFolderDriveOn(hostfs::HostFs& fs, const std::string& hostPath) {
  return std::make_unique<FolderDrive>(fs, hostPath);
}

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

std::uint32_t PackHostTime(std::time_t t) { return folder::PackHostTime(t); }

bool ParseStoredAttributes(const char* text, std::size_t length, std::uint8_t& value) {
  return folder::ParseStoredAttributes(text, length, value);
}

}  // namespace host
}  // namespace dos
