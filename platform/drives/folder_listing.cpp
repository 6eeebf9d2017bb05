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
    if (!c || c->isDir || !l.Holds(*c, st.st_dev, st.st_ino)) {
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
void ListingCache::GatherEarlierNames(const Listing* previous, FolderNames* noted, shortname::EarlierNames& earlier) {
  if (previous)
    for (const CachedEntry& c : previous->entries) earlier.held.Add(previous->HostName(c), c.dosName);
  earlier.held.Seal();
  if (!noted) return;
  std::vector<shortname::HeldNames::Held> more;
  for (const shortname::HeldNames::Held& h : noted->held.Records()) {
    if (earlier.held.FindHashed(h.hostHash)) continue;
    if (previous && Find(*previous, h.dosName.View())) continue;
    more.push_back(h);
  }
  for (const auto& h : more) earlier.held.AddHashed(h.hostHash, h.dosName);
  earlier.held.Seal();
  earlier.generated.Swap(noted->generated);
  // Made again from this listing's names (NoteGeneratedNames): not kept twice meanwhile.
  shortname::HeldNames().Swap(noted->held);
}

// Keeps the generated names for the rest of the run; names of entries
// that are gone are kept only as used numbers.
void ListingCache::NoteGeneratedNames(const std::string& names, const std::vector<CachedEntry>& sorted,
                                      const std::vector<bool>& generated, dev_t dev, ino_t ino,
                                      shortname::EarlierNames& earlier) {
  bool any = std::find(generated.begin(), generated.end(), true) != generated.end();
  auto at = folderNames_.find(FolderKey{dev, ino});
  if (!any && at == folderNames_.end()) return;
  FolderNames& noted = at != folderNames_.end() ? at->second : folderNames_[FolderKey{dev, ino}];
  noted.held.Clear();
  noted.generated.Swap(earlier.generated);
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (!generated[k]) continue;
    noted.held.Add(std::string_view(names.data() + sorted[k].nameAt, sorted[k].nameLength), sorted[k].dosName);
    noted.generated.Add(sorted[k].dosName.View());
  }
  noted.held.Seal();
  noted.generated.Seal();
}

namespace {

// Printable ASCII is the same in code page 437: no copy to convert.
bool PlainAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The index of dev in a listing's devices, added when new; UnknownDevice
// once the table is full.
std::uint16_t DeviceIndex(std::vector<dev_t>& devices, dev_t dev) {
  for (std::size_t k = 0; k < devices.size(); ++k)
    if (devices[k] == dev) return static_cast<std::uint16_t>(k);
  if (devices.size() >= CachedEntry::UnknownDevice) return CachedEntry::UnknownDevice;
  devices.push_back(dev);
  return static_cast<std::uint16_t>(devices.size() - 1);
}

}  // namespace

// The folder is read straight into the listing's records and one arena of
// host names, which become the listing: no string per entry. Naming then
// needs views of the names in host order (with the code page 437 form of
// the few that are not plain ASCII), the DOS names and the taken set,
// all freed before the listing is sorted by DOS name.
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
  // The names the folder gave are gathered first; a slot read again then
  // gives its old records up before the new ones are read, so a large
  // folder is not held twice. (A folder that cannot be read keeps them.)
  auto noted = folderNames_.find(FolderKey{dirSt.st_dev, dirSt.st_ino});
  shortname::EarlierNames earlier;
  GatherEarlierNames(previous, noted != folderNames_.end() ? &noted->second : nullptr, earlier);
  if (previous == &listing) {
    std::vector<CachedEntry>().swap(listing.entries);
    std::string().swap(listing.names);
    std::vector<dev_t>().swap(listing.devices);
  }
  std::vector<CachedEntry> entries;
  std::string names;
  std::vector<dev_t> devices;
  HostPath hostPath;
  while (const char* entryName = d->Next()) {
    std::string_view n = entryName;
    if (n == "." || n == "..") continue;
    struct stat st {};
    bool isDir = false, isLink = false;
    if (!Shown(d->Fd(), entryName, st, isDir, isLink)) continue;
    CachedEntry c;
    c.device = DeviceIndex(devices, st.st_dev);
    c.ino = st.st_ino;
    c.isDir = isDir;
    c.linkLoop = isDir && isLink && LeadsAbove(hostDir, dirSt, st);
    c.packedTime = PackHostTime(st.st_mtim.tv_sec);
    c.size = isDir ? 0 : DosSize(st.st_size);
    const char* xattrPath = hostPath.Set(hostDir, n) ? hostPath.CStr() : nullptr;
    c.attr = attributes_.Of(folder::StoredAt{xattrPath}, st, isDir, n[0] == '.');
    c.nameAt = static_cast<std::uint32_t>(names.size());
    c.nameLength = static_cast<std::uint16_t>(n.size());
    names.append(n);
    entries.push_back(c);
  }
  d.reset();
  NameEntries(dirSt, earlier, names, entries);
  // The slot's earlier storage goes with the folder it held, so the cache's
  // memory follows the folders cached now, not the run's largest.
  listing.entries.swap(entries);
  listing.names.swap(names);
  listing.devices.swap(devices);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const CachedEntry& a, const CachedEntry& b) { return a.dosName.View() < b.dosName.View(); });
  return err::None;
}

// Gives each entry its DOS name: the names depend on the set of host
// names, so they are given in host-name order (the entries are sorted so).
// The views naming reads are freed before the run's record of generated
// names is made, so the two are never held at once.
void ListingCache::NameEntries(const struct stat& dirSt, shortname::EarlierNames& earlier, const std::string& names,
                               std::vector<CachedEntry>& entries) {
  auto hostName = [&](const CachedEntry& c) { return std::string_view(names.data() + c.nameAt, c.nameLength); };
  std::sort(entries.begin(), entries.end(),
            [&](const CachedEntry& a, const CachedEntry& b) { return hostName(a) < hostName(b); });
  std::vector<bool> generated;
  {
    std::size_t converted = 0;
    for (const CachedEntry& c : entries) converted += PlainAscii(hostName(c)) ? 0 : 1;
    // Reserved in full, so the views of its strings stay put.
    std::vector<std::string> cp437Forms;
    cp437Forms.reserve(converted);
    std::vector<shortname::HostName> sorted(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
      shortname::HostName& h = sorted[k];
      h.host = hostName(entries[k]);
      if (PlainAscii(h.host)) {
        h.cp437 = h.host;
        h.convertible = true;
        continue;
      }
      std::string& form = cp437Forms.emplace_back();
      h.convertible = cp437::FromUtf8(h.host, form);
      h.cp437 = form;
    }
    std::vector<PString<12>> dosNames;
    shortname::NameFolder(sorted, earlier, dosNames, generated);
    for (std::size_t k = 0; k < entries.size(); ++k) entries[k].dosName = dosNames[k];
  }
  NoteGeneratedNames(names, entries, generated, dirSt.st_dev, dirSt.st_ino, earlier);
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
