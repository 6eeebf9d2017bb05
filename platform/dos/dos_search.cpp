// SPDX-License-Identifier: MIT
// Find first/next: each search copies its directory's listing once into a
// snapshot, filtered by the attribute mask and the name mask, so deleting
// files while walking is safe. (A folder drive keeps its listings cached
// while the host folder is unchanged, so ten searches with different masks
// in one directory read the host folder once.) Snapshots live in a fixed
// table of slots; the find record holds slot, generation and index. A walk
// keeps one search open per level, and an abandoned search just ages out: when a slot is reused, its old
// searches see a new generation number and are rebuilt by listing again and
// going on after the last name they returned. Memory therefore depends on
// the largest directory, never on how many were scanned.
#include <algorithm>
#include <cstring>

#include "platform/archive/archive_drive.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_paths.h"
#include "platform/dos/dos_state.h"
#include "platform/dos/exclusions.h"
#include "platform/dos/report.h"
#include "platform/drives/folder_drive.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos {

using namespace detail;

namespace {

void NameToFcb(std::string_view name, char out[11]) {
  std::memset(out, ' ', 11);
  if (name == "." || name == "..") {
    std::memcpy(out, name.data(), name.size());
    return;
  }
  std::size_t dot = name.find('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  for (std::size_t k = 0; k < stem.size() && k < 8; ++k) out[k] = stem[k];
  for (std::size_t k = 0; k < ext.size() && k < 3; ++k) out[8 + k] = ext[k];
}

bool AttributeMatches(std::uint8_t entry, std::uint8_t mask) {
  if (mask == attr::VolumeId) return (entry & attr::VolumeId) != 0;
  if (entry & attr::VolumeId) return false;
  return (entry & (attr::Hidden | attr::System | attr::Directory) & ~mask) == 0;
}

bool EntryMatches(const DirEntry& e, const char fcbMask[11], std::uint8_t searchAttr) {
  if (!AttributeMatches(e.attr, searchAttr)) return false;
  char name[11];
  NameToFcb(e.name.View(), name);
  return shortname::FcbMatches(fcbMask, name);
}

// The path of an entry below its drive's root as the exclusions match it
// (exclusions.h): a folder's host names, an archive member's own path, else
// the DOS path (foldCase).
std::string RelativeForExclusions(Drive& drive, std::string_view inside, bool& foldCase) {
  foldCase = false;
  std::string host;
  if (host::FolderHostPath(drive, inside, host)) {
    const std::string root = host::FolderRoot(drive);
    if (host.size() > root.size() && host.compare(0, root.size(), root) == 0 && host[root.size()] == '/')
      return host.substr(root.size() + 1);
  }
  std::string member;
  if (host::ArchiveMemberPath(drive, inside, member) && !member.empty()) return member;
  foldCase = true;
  std::string dosNames = cp437::ToUtf8(inside.substr(1));
  std::replace(dosNames.begin(), dosNames.end(), '\\', '/');
  return dosNames;
}

// Whether the exclusions leave an entry of dir out of the searches; the
// first time one is, its report line is written (never a silent skip).
bool LeftOut(std::uint8_t driveIndex, Drive& drive, std::string_view dir, const DirEntry& e) {
  if (!exclusions::Active() || (e.attr & attr::VolumeId) != 0) return false;
  const std::string_view name = e.name.View();
  if (name == "." || name == "..") return false;
  std::string inside(dir == "\\" ? "" : dir);
  inside += '\\';
  inside += name;
  bool foldCase = false;
  const std::string relative = RelativeForExclusions(drive, inside, foldCase);
  if (!text::ExcludedByRules(exclusions::Current(), relative, (e.attr & attr::Directory) != 0, foldCase)) return false;
  const std::string dosPath = std::string(1, static_cast<char>('A' + driveIndex)) + ":" + inside;
  if (exclusions::FirstTime(dosPath)) report::Excluded(dosPath);
  return true;
}

Error TakeSnapshot(std::uint8_t driveIndex, Drive& drive, std::string_view dir, const char fcbMask[11],
                   std::uint8_t searchAttr, Snapshot& snap) {
  // Listed into the snapshot itself and filtered in place: a directory of a
  // million entries is copied once, not into a second buffer first.
  Error listed = drive.ListDirectory(dir, snap.entries);
  if (listed) return listed;
  std::erase_if(snap.entries, [&](const DirEntry& e) {
    return !EntryMatches(e, fcbMask, searchAttr) || LeftOut(driveIndex, drive, dir, e);
  });
  // A slot that once held a large directory gives the room back, so the
  // table's memory follows the directories open now, not the run's largest.
  if (snap.entries.capacity() > 2 * snap.entries.size() + 64) snap.entries.shrink_to_fit();
  return err::None;
}

int ClaimSnapshotSlot() {
  auto& snaps = S().snapshots;
  int pick = 0;
  for (int k = 0; k < SnapshotSlots; ++k) {
    if (!snaps[k].used) return k;
    if (snaps[k].lastUse < snaps[pick].lastUse) pick = k;
  }
  return pick;
}

void Deliver(const DirEntry& e, SearchRec& rec) {
  rec.attr = e.attr;
  rec.time = static_cast<std::uint16_t>(e.packedTime & 0xFFFF);
  rec.date = static_cast<std::uint16_t>(e.packedTime >> 16);
  rec.size = static_cast<std::int32_t>(std::min<std::uint32_t>(e.size, 0x7FFFFFFF));
  rec.name = e.name;
}

// Returns the next entry of the record's snapshot, or 18 at the end.
// A program that walks a directory mostly opens the files it finds, so the
// drive is told of the next few: at the first entry of a search the first
// ReadAheadFiles files, then one more per entry, keeping that many ahead.
// When that window passes the last entry of a search for files only, the
// program is nearly done with the directory's files, and a walk of the tree
// goes on in the next folder: the drive is told so at that moment, so the
// disk does not stand still while the program lists that folder.
constexpr std::uint32_t ReadAheadFiles = 24;

void ReadAheadEntries(const SearchRec& rec, const Snapshot& snap, std::uint32_t from, std::uint32_t to) {
  if (rec.drive >= DriveCount || !S().drives[rec.drive].impl) return;
  Drive& drive = *S().drives[rec.drive].impl;
  const auto size = static_cast<std::uint32_t>(snap.entries.size());
  for (std::uint32_t k = from; k < to && k < size; ++k) {
    const DirEntry& entry = snap.entries[k];
    if (entry.attr & (attr::Directory | attr::VolumeId)) continue;
    Text path = rec.directory;
    if (path.View() != "\\") path.Append('\\');
    path.Append(entry.name.View());
    drive.ReadAhead(path.View());
  }
  const bool windowPassesEnd = from <= size && to > size;
  if (windowPassesEnd && !(rec.searchAttr & attr::Directory)) drive.ReadAheadNextFolder(rec.directory.View());
}

Error Advance(SearchRec& rec) {
  Snapshot& snap = S().snapshots[rec.slot];
  snap.lastUse = ++S().useClock;
  if (rec.next >= snap.entries.size()) {
    snap.used = false;
    snap.entries.clear();
    if (snap.entries.capacity() > 64) snap.entries.shrink_to_fit();
    return err::NoMoreFiles;
  }
  Deliver(snap.entries[rec.next], rec);
  if (rec.next == 0) ReadAheadEntries(rec, snap, 0, ReadAheadFiles + 1);
  else ReadAheadEntries(rec, snap, rec.next + ReadAheadFiles, rec.next + ReadAheadFiles + 1);
  ++rec.next;
  return err::None;
}

// Lists the directory again for a search whose snapshot was given to
// another search, and places it after the name it returned last.
Error Rebuild(SearchRec& rec) {
  Drive* impl = nullptr;
  if (Error e = CheckDrive(rec.drive, impl)) return e;
  int slot = ClaimSnapshotSlot();
  Snapshot& snap = S().snapshots[slot];
  snap.used = false;
  if (Error e = TakeSnapshot(rec.drive, *impl, rec.directory.View(), rec.fcbMask, rec.searchAttr, snap)) return e;
  snap.used = true;
  snap.generation = ++S().generationCounter;
  const auto& entries = snap.entries;
  std::uint32_t next = rec.next;
  auto same = std::find_if(entries.begin(), entries.end(), [&](const DirEntry& e) { return e.name == rec.name; });
  bool sorted = std::is_sorted(entries.begin(), entries.end(),
                               [](const DirEntry& a, const DirEntry& b) { return a.name.View() < b.name.View(); });
  if (same != entries.end()) {
    next = static_cast<std::uint32_t>(same - entries.begin() + 1);
  } else if (sorted) {
    auto after = std::upper_bound(entries.begin(), entries.end(), rec.name.View(),
                                  [](std::string_view n, const DirEntry& e) { return n < e.name.View(); });
    next = static_cast<std::uint32_t>(after - entries.begin());
  }
  rec.slot = static_cast<std::uint32_t>(slot);
  rec.generation = snap.generation;
  rec.next = next;
  return err::None;
}

}  // namespace

// ---- find first / find next ----------------------------------------------------

Error FindFirst(std::string_view pattern, std::uint8_t searchAttr, SearchRec& rec) {
  Resolved r;
  if (pattern.empty()) return err::FileNotFound;
  if (Error e = Resolve(pattern, Want::Pattern, r)) return e;
  if (r.lastName.Empty()) return r.bare ? err::FileNotFound : err::PathNotFound;
  char fcb[11];
  if (!shortname::ToFcb(r.lastName.View(), fcb)) return err::FileNotFound;

  // A record that starts over gives up the snapshot of its earlier search.
  if (rec.generation != 0 && rec.slot < SnapshotSlots && S().snapshots[rec.slot].generation == rec.generation)
    S().snapshots[rec.slot].used = false;
  rec.generation = 0;
  int slot = ClaimSnapshotSlot();
  Snapshot& snap = S().snapshots[slot];
  snap.used = false;
  if (Error e = TakeSnapshot(r.drive, *r.impl, r.path.View(), fcb, searchAttr, snap)) {
    return e == err::FileNotFound ? err::PathNotFound : e;
  }
  if (snap.entries.empty()) return shortname::HasWildcards(r.lastName.View()) ? err::NoMoreFiles : err::FileNotFound;
  snap.used = true;
  snap.generation = ++S().generationCounter;
  rec.slot = static_cast<std::uint32_t>(slot);
  rec.generation = snap.generation;
  rec.next = 0;
  rec.drive = r.drive;
  rec.searchAttr = searchAttr;
  std::memcpy(rec.fcbMask, fcb, sizeof fcb);
  rec.directory = r.path;
  return Advance(rec);
}

Error FindNext(SearchRec& rec) {
  if (rec.generation == 0) return err::NoMoreFiles;
  bool live =
      rec.slot < SnapshotSlots && S().snapshots[rec.slot].used && S().snapshots[rec.slot].generation == rec.generation;
  if (!live) {
    if (Error e = Rebuild(rec)) return e;
  }
  Error e = Advance(rec);
  if (e == err::NoMoreFiles) rec.generation = 0;
  return e;
}

}  // namespace dos
