// SPDX-License-Identifier: MIT
#include "platform/drives/folder_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/drives/folder_host.h"
#include "platform/runtime/failure_note.h"
#include "platform/text/cp437.h"

namespace dos::folder {
namespace {

DirStamp StampOf(const struct stat& st) { return DirStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameStamp(const DirStamp& a, const DirStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtime, b.mtime) &&
         SameTime(a.ctime, b.ctime);
}

// Host clocks stamp directories in coarse steps (a timer tick): a listing
// taken within one step of the stamp might miss a change that kept it.
bool ListedWellAfter(const timespec& stamp, const timespec& now) {
  long long ageNs = (static_cast<long long>(now.tv_sec) - stamp.tv_sec) * 1000000000LL + (now.tv_nsec - stamp.tv_nsec);
  return ageNs > 100000000LL;
}

const timespec& Later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec) ? a : b;
}

}  // namespace

std::uint32_t HashPath(std::string_view path) {
  std::uint32_t h = 2166136261u;
  for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

bool ListingCache::StillHolds(const Listing& listing, const struct stat& st) {
  return listing.trusted && !listing.stale && SameStamp(listing.stamp, StampOf(st));
}

Listing* ListingCache::Cached(std::string_view dosDir, std::uint32_t hash) {
  for (Listing& l : cache_)
    if (l.Used() && l.pathHash == hash && l.dosPath == dosDir) return &l;
  return nullptr;
}

Listing& ListingCache::Victim() {
  Listing* victim = cache_.data();
  for (Listing& l : cache_) {
    if (!l.Used()) return l;
    if (l.lastUse < victim->lastUse) victim = &l;
  }
  return *victim;
}

Error ListingCache::Fill(Listing& slot, std::string_view dosDir, std::uint32_t hash, const std::string& hostDir,
                         const struct stat& st) {
  const Listing* previous = PreviousListing(st);
  slot.dosPath.Clear();
  if (Error e = ReadFolder(hostDir, st, previous, slot)) return e;
  slot.dosPath.Assign(dosDir);
  slot.pathHash = hash;
  slot.hostDir = hostDir;
  slot.stamp = StampOf(st);
  slot.selfTime = PackHostTime(st.st_mtim.tv_sec);
  slot.trusted = ListedWellAfter(Later(st.st_mtim, st.st_ctim), fs_.Now());
  slot.stale = false;
  slot.lastUse = ++useClock_;
  return err::None;
}

void ListingCache::MarkStale(dev_t dev, ino_t ino) {
  for (Listing& l : cache_)
    if (l.Used() && l.stamp.dev == dev && l.stamp.ino == ino) l.stale = true;
}

void ListingCache::UpdateEntry(dev_t dirDev, ino_t dirIno, const PString<12>& dosName, const struct stat& st) {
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

const CachedEntry* ListingCache::Find(const Listing& listing, std::string_view dosName) {
  if (dosName.size() > 12) return nullptr;
  PString<12> upper(dosName);
  for (std::size_t k = 0; k < upper.Size(); ++k) upper[k] = shortname::UpCase(upper[k]);
  auto it = std::lower_bound(listing.entries.begin(), listing.entries.end(), upper.View(),
                             [](const CachedEntry& c, std::string_view n) { return c.dosName.View() < n; });
  if (it != listing.entries.end() && it->dosName == upper) return &*it;
  return upper.View().find(' ') != std::string_view::npos ? FindByOwnName(listing, upper.View()) : nullptr;
}

// A host name with a blank is shown under a generated name, which a command
// line can carry; a program that names it by its own valid 8.3 form (a DOS
// path built in memory, such as the trojan marker's folders) still finds it.
const CachedEntry* ListingCache::FindByOwnName(const Listing& listing, std::string_view upperName) {
  std::string own;
  for (const CachedEntry& c : listing.entries) {
    // Each character of an 8.3 name is at most 3 bytes of UTF-8.
    if (c.nameLength > 3 * upperName.size() || !cp437::FromUtf8(listing.HostName(c), own)) continue;
    shortname::UpCaseInPlace(own);
    if (own == upperName) return &c;
  }
  return nullptr;
}

// The listing this drive last made of the host folder st describes, also
// one whose DOS path was given up; null when none is left.
const Listing* ListingCache::PreviousListing(const struct stat& st) const {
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
void ListingCache::GatherEarlierNames(const Listing* previous, FolderNames* noted,
                                      shortname::EarlierNames& earlier) const {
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
void ListingCache::NoteGeneratedNames(const std::vector<shortname::HostName>& sorted,
                                      const std::vector<PString<12>>& dosNames, const std::vector<bool>& generated,
                                      dev_t dev, ino_t ino, shortname::EarlierNames& earlier) {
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

Error ListingCache::ReadFolder(const std::string& hostDir, const struct stat& dirSt, const Listing* previous,
                               Listing& listing) {
  std::unique_ptr<hostfs::DirReader> d = fs_.OpenDir(hostDir.c_str());
  if (!d) {
    host::NoteHostError(hostDir, errno);
    return FromErrno(errno, err::PathNotFound);
  }
  // A folder that can be listed but not searched (no x permission) shows
  // names whose entries cannot be looked at: it cannot be entered, and
  // must not look empty.
  if (fs_.Access(hostDir.c_str(), X_OK) != 0) {
    host::NoteHostError(hostDir, errno);
    return err::AccessDenied;
  }
  std::vector<shortname::HostName> names;
  std::vector<Found> found;
  HostPath hostPath;
  while (const char* entryName = d->Next()) {
    std::string_view n = entryName;
    if (n == "." || n == "..") continue;
    struct stat st {};
    bool isDir = false, isLink = false;
    if (!Shown(d->Fd(), entryName, st, isDir, isLink)) continue;
    Found f;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.isDir = isDir;
    f.linkLoop = isDir && isLink && LeadsAbove(hostDir, dirSt, st);
    f.packedTime = PackHostTime(st.st_mtim.tv_sec);
    f.size = isDir ? 0 : DosSize(st.st_size);
    const char* xattrPath = hostPath.Set(hostDir, n) ? hostPath.CStr() : nullptr;
    f.attr = attributes_.Of(folder::StoredAt{xattrPath}, st, isDir, n[0] == '.');
    shortname::HostName h;
    h.host = entryName;
    names.push_back(std::move(h));
    found.push_back(f);
  }
  d.reset();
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
    c.linkLoop = f.linkLoop;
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

// Regular files and folders are shown, and links that lead to one (st
// then describes what the link leads to: DOS sees a file or a folder).
bool ListingCache::Shown(int dirFd, const char* name, struct stat& st, bool& isDir, bool& isLink) {
  if (fs_.StatAt(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  isLink = S_ISLNK(st.st_mode);
  if (isLink && fs_.StatAt(dirFd, name, st, 0) != 0) return false;
  isDir = S_ISDIR(st.st_mode);
  return isDir || S_ISREG(st.st_mode);
}

// Whether a link's target folder is the folder being read or one above
// it on its host path: entering it would walk the same folders again and
// again. Only links to folders pay for the look up the path.
bool ListingCache::LeadsAbove(const std::string& hostDir, const struct stat& dirSt, const struct stat& target) {
  if (target.st_dev == dirSt.st_dev && target.st_ino == dirSt.st_ino) return true;
  for (std::size_t cut = hostDir.rfind('/'); cut != std::string::npos && cut > 0; cut = hostDir.rfind('/', cut - 1)) {
    struct stat above {};
    if (fs_.Stat(hostDir.substr(0, cut).c_str(), above) == 0 && above.st_dev == target.st_dev &&
        above.st_ino == target.st_ino)
      return true;
  }
  struct stat top {};
  return fs_.Stat("/", top) == 0 && top.st_dev == target.st_dev && top.st_ino == target.st_ino;
}

}  // namespace dos::folder
