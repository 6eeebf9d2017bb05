// SPDX-License-Identifier: MIT
// DOS services over the drive table.
//
// Path resolution turns what a program passes ("..\SUB\X.COM" on the
// current drive, "D:/UTIL/", "c:\util\.\x.com") into a drive and an
// absolute upper-case path inside it ("\UTIL\X.COM"), so a drive never sees
// "." or "..", relative paths or lower case. Every component must be an
// 8.3 name: a bad or wild component on the way is "path not found" (3), a
// bad final name "file not found" (2), as DOS reports them.
//
// Find first/next: each search copies its directory's listing once into a
// snapshot, filtered by the attribute mask and the name mask, so deleting
// files while walking is safe. (A folder drive keeps its listings cached
// while the host folder is unchanged, so ten searches with different masks
// in one directory read the host folder once.) Snapshots live in a fixed
// table of slots; the find record holds slot, generation and index. A walk keeps one search open per level,
// and an abandoned search just ages out: when a slot is reused, its old
// searches see a new generation number and are rebuilt by listing again and
// going on after the last name they returned. Memory therefore depends on
// the largest directory, never on how many were scanned.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/archive/archive_drive.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/exclusions.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/report.h"
#include "platform/drives/folder_drive.h"
#include "platform/machine/memory.h"
#include "platform/runtime/runtime.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos {

namespace {

constexpr int DriveCount = 26;
constexpr int SnapshotSlots = 64;
constexpr std::size_t MaxPath = 255;
constexpr int MaxComponents = 128;

struct DriveSlot {
  bool mapped = false;
  std::string hostPath;
  std::unique_ptr<Drive> impl;
  Text currentDir;  // "\" or "\UTIL\SUB"
};

enum class HandleKind { Free, StdIn, StdOut, StdErr, Aux, Prn, Nul, File };

struct HandleSlot {
  HandleKind kind = HandleKind::Free;
  std::unique_ptr<DriveFile> file;
  std::uint32_t position = 0;
  std::uint8_t access = 2;
  std::uint8_t drive = 0;
  bool raw = false;  // a standard stream's IOCTL raw bit: CR LF reaches the host as written
};

struct Snapshot {
  bool used = false;
  std::uint32_t generation = 0;
  std::uint64_t lastUse = 0;
  std::vector<DirEntry> entries;
};

struct State {
  std::array<DriveSlot, DriveCount> drives;
  std::uint8_t currentDrive = 2;
  std::array<HandleSlot, HandleTableSize> handles;
  std::array<Snapshot, SnapshotSlots> snapshots;
  std::uint32_t generationCounter = 0;
  std::uint64_t useClock = 0;
  std::uint16_t version = 0x0500;
  Text dosPath;
  CountryInfo country;
  bool pendingCr[2] = {false, false};  // a CR written last to stdout / stderr
};

// Never destroyed: the exit hook that shuts the platform down may run after
// static objects are gone.
State& S() {
  static State* state = new State;
  return *state;
}

std::vector<DirEntry>& ScratchEntries() {
  static auto* entries = new std::vector<DirEntry>;
  return *entries;
}

unsigned closedStandardHandles = 0;

void ResetHandles() {
  auto& h = S().handles;
  for (auto& slot : h) slot = HandleSlot{};
  h[StdIn].kind = closedStandardHandles & 1u ? HandleKind::Free : HandleKind::StdIn;
  h[StdOut].kind = closedStandardHandles & 2u ? HandleKind::Free : HandleKind::StdOut;
  h[StdErr].kind = closedStandardHandles & 4u ? HandleKind::Free : HandleKind::StdErr;
  h[StdAux].kind = HandleKind::Aux;
  h[StdPrn].kind = HandleKind::Prn;
}

// ---- path resolution ---------------------------------------------------------

enum class Want { Directory, File, Pattern };

struct Resolved {
  std::uint8_t drive = 0;
  Drive* impl = nullptr;
  Text path;          // "\" or "\A\B"; for Pattern the directory only
  Text lastName;      // Pattern: the final component (the mask), upper case
  bool bare = false;  // nothing after the drive ("C:")
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

Error CheckDrive(std::uint8_t drive, Drive*& impl) {
  if (drive >= DriveCount || !S().drives[drive].mapped) return err::InvalidDrive;
  impl = S().drives[drive].impl.get();
  if (!impl) return err::DriveNotReady;
  return impl->CheckReady();
}

struct Components {
  std::string_view items[MaxComponents];
  int count = 0;
};

// Splits a drive-relative path into the component list, applying "." and
// "..". A component that is empty in the middle is invalid.
bool Walk(std::string_view text, Components& c, bool keepLast, std::string_view& last, bool& endsWithSeparator) {
  std::size_t pos = 0;
  endsWithSeparator = !text.empty() && IsSeparator(text.back());
  while (pos <= text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view comp = text.substr(pos, end - pos);
    bool isLast = end >= text.size();
    pos = end + 1;
    if (comp.empty()) {
      if (isLast) break;
      return false;
    }
    if (isLast && keepLast) {
      last = comp;
      break;
    }
    // "NAME." names NAME, as a search for it finds it: an empty extension.
    if (comp.size() > 1 && comp.back() == '.' && comp.find('.') == comp.size() - 1) comp.remove_suffix(1);
    if (comp == ".") continue;
    if (comp == "..") {
      if (c.count == 0) return false;
      --c.count;
      continue;
    }
    if (c.count == MaxComponents) return false;
    c.items[c.count++] = comp;
  }
  return true;
}

// The upper-case text of a path being resolved: the current directory and a
// relative input of up to MaxPath characters each, so the component views
// stay valid while the resolved path is built.
struct PathText {
  char chars[2 * MaxPath + 2];
  std::size_t length = 0;
  void Append(std::string_view text) {
    std::memcpy(chars + length, text.data(), text.size());
    length += text.size();
  }
  std::string_view View() const { return {chars, length}; }
};

Error Resolve(std::string_view input, Want want, Resolved& out) {
  const Error badName = want == Want::Directory ? err::PathNotFound : err::FileNotFound;
  if (input.size() > MaxPath) return err::PathNotFound;
  std::uint8_t drive = S().currentDrive;
  if (input.size() >= 2 && input[1] == ':') {
    char letter = shortname::UpCase(input[0]);
    if (letter < 'A' || letter > 'Z') return err::InvalidDrive;
    drive = static_cast<std::uint8_t>(letter - 'A');
    input.remove_prefix(2);
  }
  if (Error e = CheckDrive(drive, out.impl)) return e;
  out.drive = drive;
  out.bare = input.empty();

  // A path of up to MaxPath characters is taken as it is, with or without
  // a drive letter; only the resolved path must fit (checked below).
  PathText buffer;
  bool absolute = !input.empty() && IsSeparator(input.front());
  if (!absolute) {
    buffer.Append(S().drives[drive].currentDir.View());
    buffer.Append("\\");
  }
  buffer.Append(input);
  for (std::size_t k = 0; k < buffer.length; ++k) buffer.chars[k] = shortname::UpCase(buffer.chars[k]);

  Components comps;
  std::string_view last;
  bool trailing = false;
  std::string_view text = buffer.View();
  while (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
  // A path that only named the root keeps no components.
  if (!Walk(text, comps, want == Want::Pattern, last, trailing)) return err::PathNotFound;

  // The full path named must fit in MaxPath characters, as the drive's
  // current directory must.
  std::size_t resolvedLength = 0;
  for (int k = 0; k < comps.count; ++k) resolvedLength += 1 + comps.items[k].size();
  if (resolvedLength > MaxPath) return err::PathNotFound;
  for (int k = 0; k < comps.count; ++k) {
    std::string_view comp = comps.items[k];
    bool final = k == comps.count - 1 && want == Want::File && !trailing;
    if (shortname::HasWildcards(comp) || !shortname::IsValid83(comp)) return final ? badName : err::PathNotFound;
  }
  if (want == Want::File && trailing) return err::FileNotFound;

  out.path.Clear();
  for (int k = 0; k < comps.count; ++k) {
    out.path.Append('\\');
    out.path.Append(comps.items[k]);
  }
  if (out.path.Empty()) out.path.Append('\\');
  out.lastName.Assign(last);
  return err::None;
}

Error ResolveFile(std::string_view name, Resolved& r) {
  if (name.empty()) return err::FileNotFound;
  return Resolve(name, Want::File, r);
}

// "NUL" (with any extension, in any directory) is the null device.
bool NamesNulDevice(std::string_view name) {
  std::size_t cut = name.find_last_of("\\/:");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::size_t dot = base.find('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  if (base.size() != 3) return false;
  return shortname::UpCase(base[0]) == 'N' && shortname::UpCase(base[1]) == 'U' && shortname::UpCase(base[2]) == 'L';
}

// ---- handles -----------------------------------------------------------------

Error AllocateHandle(std::uint16_t& handle) {
  auto& h = S().handles;
  for (std::uint16_t k = 0; k < HandleTableSize; ++k) {
    if (h[k].kind == HandleKind::Free) {
      handle = k;
      return err::None;
    }
  }
  return err::TooManyOpenFiles;
}

HandleSlot* Slot(std::uint16_t handle) {
  if (handle >= HandleTableSize) return nullptr;
  HandleSlot& slot = S().handles[handle];
  return slot.kind == HandleKind::Free ? nullptr : &slot;
}

// The host's text streams: code page 437 to UTF-8, CR LF to LF (kept as it
// is in raw mode). A CR at the end of one write waits for the next, which
// may begin with its LF. A full
// disk is no error, as on DOS: the write reports fewer bytes (none here,
// since the converted bytes do not map back to the caller's), and the
// run-time library turns that short write into "Disk write error".
bool stderrMidLine = false;

// A standard stream the host cannot write (a full disk, a closed pipe):
// one line on standard error, the first time, naming the stream and why;
// the DOS error the write returns ends the program as DOS would have it.
void NoteStreamFailure(int fd, int hostErrno) {
  static bool noted[2] = {false, false};
  const int k = fd == STDOUT_FILENO ? 0 : 1;
  if (noted[k] || fd != STDOUT_FILENO) return;  // standard error cannot carry its own failure
  noted[k] = true;
  host_errors::ReportWriteFailure("standard output", std::strerror(hostErrno));
}

Error WriteHostStream(int fd, bool& pendingCr, bool raw, const char* data, std::uint16_t count,
                      std::uint16_t& written) {
  written = 0;
  std::string out;
  out.reserve(count + 1u);
  std::size_t runStart = 0;
  auto flushRun = [&](std::size_t end) {
    if (end > runStart) out += cp437::ToUtf8(std::string_view(data + runStart, end - runStart));
  };
  for (std::size_t k = 0; k < count; ++k) {
    char c = data[k];
    if (pendingCr) {
      pendingCr = false;
      if (c != '\n') out.push_back('\r');
    }
    if (c == '\r' && !raw) {
      flushRun(k);
      pendingCr = true;
      runStart = k + 1;
    }
  }
  flushRun(count);
  if (fd == STDERR_FILENO && !out.empty()) stderrMidLine = out.back() != '\n';
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    // Blocked on a reader who does not read, a request to end (SIGTERM)
    // ends the write rather than wait on.
    if (n < 0 && errno == EINTR && rt::BreakSignal() != 0) return err::WriteFault;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      NoteStreamFailure(fd, errno);
      if (errno == ENOSPC) return err::None;  // a short write, as DOS reports a full disk
      return err::WriteFault;
    }
    done += static_cast<std::size_t>(n);
  }
  written = count;
  return err::None;
}

void FlushPendingCr() {
  for (int k = 0; k < 2; ++k) {
    if (S().pendingCr[k]) {
      S().pendingCr[k] = false;
      [[maybe_unused]] ssize_t n = ::write(k == 0 ? STDOUT_FILENO : STDERR_FILENO, "\r", 1);
    }
  }
}

std::uint16_t StandardDeviceInfo(int fd, std::uint16_t consoleBit) {
  if (::isatty(fd)) return static_cast<std::uint16_t>(0x80 | consoleBit);
  // Redirected: a plain file on the current drive, as DOS shows one.
  return S().currentDrive;
}

// ---- search ------------------------------------------------------------------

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
  if (!exclusions::Matches(exclusions::Current(), relative, (e.attr & attr::Directory) != 0, foldCase)) return false;
  const std::string dosPath = std::string(1, static_cast<char>('A' + driveIndex)) + ":" + inside;
  if (exclusions::FirstTime(dosPath)) report::Excluded(dosPath);
  return true;
}

Error TakeSnapshot(std::uint8_t driveIndex, Drive& drive, std::string_view dir, const char fcbMask[11],
                   std::uint8_t searchAttr, Snapshot& snap) {
  std::vector<DirEntry>& all = ScratchEntries();
  Error listed = drive.ListDirectory(dir, all);
  if (listed) return listed;
  snap.entries.clear();
  for (const DirEntry& e : all)
    if (EntryMatches(e, fcbMask, searchAttr) && !LeftOut(driveIndex, drive, dir, e)) snap.entries.push_back(e);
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

// ---- drives and directories --------------------------------------------------

std::uint8_t CurrentDrive() { return S().currentDrive; }

Error SelectDrive(std::uint8_t drive) {
  if (!DriveExists(drive)) return err::InvalidDrive;
  S().currentDrive = drive;
  return err::None;
}

bool DriveExists(std::uint8_t drive) { return drive < DriveCount && S().drives[drive].mapped; }

Error GetCurrentDir(std::uint8_t drive, Text& out) {
  std::uint8_t d = drive == 0 ? S().currentDrive : static_cast<std::uint8_t>(drive - 1);
  if (!DriveExists(d)) return err::InvalidDrive;
  out.Clear();
  out.Append(static_cast<char>('A' + d));
  out.Append(':');
  out.Append(S().drives[d].currentDir.View());
  return err::None;
}

Error ChangeDir(std::string_view path) {
  Resolved r;
  if (path.empty()) return err::PathNotFound;
  // "X:" alone only selects the drive, as selecting never asks the disk.
  if (path.size() == 2 && path[1] == ':') {
    char letter = shortname::UpCase(path[0]);
    if (letter < 'A' || letter > 'Z') return err::InvalidDrive;
    return SelectDrive(static_cast<std::uint8_t>(letter - 'A'));
  }
  if (Error e = Resolve(path, Want::Directory, r)) return e;
  if (!r.bare) {
    // Listing fails for anything but a readable directory, which is what
    // entering needs.
    if (r.path != "\\" && r.impl->ListDirectory(r.path.View(), ScratchEntries()) != err::None) return err::PathNotFound;
    S().drives[r.drive].currentDir = r.path;
  }
  S().currentDrive = r.drive;
  return err::None;
}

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

// ---- files by handle -------------------------------------------------------------

namespace {

// Takes a free handle for the NUL device or for a file that open() opens on
// its drive; the handle stays free when the open fails.
template <typename OpenOnDrive>
Error InstallHandle(std::string_view name, const Resolved& r, std::uint8_t access, std::uint16_t& handle,
                    OpenOnDrive open) {
  std::uint16_t h;
  if (Error e = AllocateHandle(h)) return e;
  HandleSlot slot;
  slot.access = access;
  slot.drive = r.drive;
  if (NamesNulDevice(name)) {
    slot.kind = HandleKind::Nul;
  } else {
    if (Error e = open(slot.file)) return e;
    slot.kind = HandleKind::File;
  }
  S().handles[h] = std::move(slot);
  handle = h;
  return err::None;
}

}  // namespace

Error Open(std::string_view name, std::uint8_t access, std::uint16_t& handle) {
  std::uint8_t mode = access & 0x07;  // sharing and inheritance bits are not kept
  if (mode > 2) return err::InvalidAccessCode;
  Resolved r;
  // A bare device name asks no disk: "NUL" opens whatever state the current
  // drive is in (a program counts its free handles that way).
  if (NamesNulDevice(name) && name.find_first_of("\\/:") == std::string_view::npos) {
    r.drive = S().currentDrive;
    return InstallHandle(name, r, mode, handle, [](std::unique_ptr<DriveFile>&) { return err::None; });
  }
  if (Error e = ResolveFile(name, r)) return e;
  return InstallHandle(name, r, mode, handle,
                       [&](std::unique_ptr<DriveFile>& file) { return r.impl->OpenFile(r.path.View(), mode, file); });
}

Error Create(std::string_view name, std::uint8_t attributes, std::uint16_t& handle) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  if (attributes & (attr::Directory | attr::VolumeId)) return err::AccessDenied;
  return InstallHandle(name, r, 2, handle, [&](std::unique_ptr<DriveFile>& file) {
    return r.impl->CreateFile(r.path.View(), attributes, file);
  });
}

Error Close(std::uint16_t handle) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind == HandleKind::StdOut) FlushPendingCr();
  *slot = HandleSlot{};
  return err::None;
}

// Reads and writes look for Ctrl-Break first, as DOS does with BREAK ON, so
// Ctrl-C also ends a program that is busy reading a large file.
Error Read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& done) {
  rt::CheckBreak();
  done = 0;
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->access == 1) return err::AccessDenied;
  switch (slot->kind) {
    case HandleKind::StdIn: {
      ssize_t n;
      do n = ::read(STDIN_FILENO, buffer, count);
      while (n < 0 && errno == EINTR);
      if (n < 0) return err::ReadFault;
      done = static_cast<std::uint16_t>(n);
      return err::None;
    }
    case HandleKind::File: {
      std::uint32_t got = 0;
      Error e = slot->file->ReadAt(slot->position, buffer, count, got);
      slot->position += got;
      done = static_cast<std::uint16_t>(got);
      return e;
    }
    default: return err::None;
  }
}

Error ReadLent(std::uint16_t handle, void* buffer, std::uint16_t count, const std::uint8_t*& data,
               std::uint16_t& done) {
  data = static_cast<const std::uint8_t*>(buffer);
  HandleSlot* slot = Slot(handle);
  if (!slot || slot->kind != HandleKind::File || slot->access == 1) return Read(handle, buffer, count, done);
  rt::CheckBreak();
  std::uint32_t got = 0;
  Error e = slot->file->LendAt(slot->position, buffer, count, data, got);
  slot->position += got;
  done = static_cast<std::uint16_t>(got);
  return e;
}

bool StandardErrorMidLine() { return stderrMidLine; }
void EndStandardErrorLine() { stderrMidLine = false; }

Error Write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& done) {
  rt::CheckBreak();
  done = 0;
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->access == 0) return err::AccessDenied;
  const char* data = static_cast<const char*>(buffer);
  switch (slot->kind) {
    case HandleKind::StdIn:
    case HandleKind::StdOut: return WriteHostStream(STDOUT_FILENO, S().pendingCr[0], slot->raw, data, count, done);
    case HandleKind::StdErr: return WriteHostStream(STDERR_FILENO, S().pendingCr[1], slot->raw, data, count, done);
    case HandleKind::File: {
      std::uint32_t put = 0;
      Error e = slot->file->WriteAt(slot->position, buffer, count, put);
      slot->position += put;
      done = static_cast<std::uint16_t>(put);
      return e;
    }
    default: break;
  }
  done = count;
  return err::None;
}

Error Seek(std::uint16_t handle, std::int32_t offset, std::uint8_t whence, std::int32_t& position) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (whence > 2) return err::InvalidFunction;
  if (slot->kind != HandleKind::File) {
    position = 0;
    return err::None;
  }
  std::int64_t base = 0;
  if (whence == 1) base = slot->position;
  if (whence == 2) {
    std::uint32_t size = 0;
    if (Error e = slot->file->Size(size)) return e;
    base = size;
  }
  std::int64_t target = base + offset;
  if (target < 0 || target > 0x7FFFFFFF) return err::SeekOutOfRange;
  slot->position = static_cast<std::uint32_t>(target);
  position = static_cast<std::int32_t>(target);
  return err::None;
}

Error FileSize(std::uint16_t handle, std::int32_t& size) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind != HandleKind::File) {
    size = 0;
    return err::None;
  }
  std::uint32_t s = 0;
  if (Error e = slot->file->Size(s)) return e;
  size = static_cast<std::int32_t>(std::min<std::uint32_t>(s, 0x7FFFFFFF));
  return err::None;
}

Error GetFileTime(std::uint16_t handle, std::uint32_t& packed) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind != HandleKind::File) return err::InvalidHandle;
  return slot->file->GetTime(packed);
}

Error SetFileTime(std::uint16_t handle, std::uint32_t packed) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind != HandleKind::File) return err::InvalidHandle;
  return slot->file->SetTime(packed);
}

Error DeviceInfo(std::uint16_t handle, std::uint16_t& info) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  switch (slot->kind) {
    case HandleKind::StdIn: info = StandardDeviceInfo(STDIN_FILENO, 0x01); break;
    case HandleKind::StdOut: info = StandardDeviceInfo(STDOUT_FILENO, 0x02); break;
    case HandleKind::StdErr: info = StandardDeviceInfo(STDERR_FILENO, 0x02); break;
    case HandleKind::Aux:
    case HandleKind::Prn: info = 0x80; break;
    case HandleKind::Nul: info = 0x84; break;
    case HandleKind::File: info = slot->drive; break;
    case HandleKind::Free: return err::InvalidHandle;
  }
  return err::None;
}

Error SetDeviceInfo(std::uint16_t handle, std::uint16_t info) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind != HandleKind::StdOut && slot->kind != HandleKind::StdErr) return err::None;
  if (slot->raw != ((info & RawBit) != 0)) FlushPendingCr();
  slot->raw = (info & RawBit) != 0;
  return err::None;
}

Error Delete(std::string_view name) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  if (NamesNulDevice(name)) return err::AccessDenied;
  return r.impl->DeleteFile(r.path.View());
}

Error RenameReplacing(std::string_view from, std::string_view to) {
  Resolved source, target;
  if (Error e = ResolveFile(from, source)) return e;
  if (Error e = ResolveFile(to, target)) return e;
  if (NamesNulDevice(from) || NamesNulDevice(to)) return err::AccessDenied;
  if (source.drive != target.drive) return err::NotSameDevice;
  return source.impl->RenameReplacing(source.path.View(), target.path.View());
}

Error GetFileIdentity(std::uint16_t handle, FileIdentity& id) {
  HandleSlot* slot = Slot(handle);
  if (!slot || slot->kind != HandleKind::File) return err::InvalidHandle;
  FileIdentity found;
  if (!slot->file->Identify(found)) return err::AccessDenied;
  found.drive = slot->drive;
  id = found;
  return err::None;
}

Error DeleteIdentified(std::string_view name, const FileIdentity& id) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  if (NamesNulDevice(name) || r.drive != id.drive) return err::AccessDenied;
  return r.impl->DeleteIdentified(r.path.View(), id);
}

Error GetAttributes(std::string_view name, std::uint16_t& attributes) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  DirEntry entry;
  if (Error e = r.impl->Stat(r.path.View(), entry)) return e;
  attributes = entry.attr;
  return err::None;
}

Error SetAttributes(std::string_view name, std::uint16_t attributes) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  if (attributes > 0xFF) return err::AccessDenied;
  return r.impl->SetAttributes(r.path.View(), static_cast<std::uint8_t>(attributes));
}

// ---- system ------------------------------------------------------------------------

std::uint16_t Version() { return S().version; }

Time GetTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  return Time{static_cast<std::uint8_t>(tm.tm_hour), static_cast<std::uint8_t>(tm.tm_min),
              static_cast<std::uint8_t>(std::min(tm.tm_sec, 59)), static_cast<std::uint8_t>(now.tv_nsec / 10000000)};
}

CountryInfo GetCountryInfo() { return S().country; }

Text GetEnv(std::string_view name) {
  if (name == "PATH") return S().dosPath;
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (!value) return Text{};
  std::string converted;
  cp437::FromUtf8(value, converted);
  return Text(converted);
}

// ---- sectors ---------------------------------------------------------------------------

SectorStatus AbsoluteRead(std::uint8_t drive, std::uint16_t firstSector, std::uint16_t count, void* buffer) {
  if (!DriveExists(drive)) return SectorStatus::UnknownUnit;
  Drive* impl = S().drives[drive].impl.get();
  if (!impl || impl->CheckReady() != err::None) return SectorStatus::NotReady;
  return impl->ReadSectors(firstSector, count, buffer);
}

bool BiosReadSector(std::uint8_t biosDrive, std::uint16_t cylinder, std::uint8_t head, std::uint8_t sector,
                    void* buffer) {
  if (biosDrive < 0x80) return false;
  // 80h is the first drive that the parameter blocks show as a fixed disk,
  // 81h the letter after it and so on, the way the boot scan counts from the
  // first fixed disk. Only a hard-disk image has physical sectors: a folder
  // drive, a floppy image or an unmapped letter at that place fails.
  int first = -1;
  for (int d = 0; d < DriveCount && first < 0; ++d) {
    const auto& slot = S().drives[d];
    if (slot.mapped && (slot.impl ? slot.impl->MediaByte() : 0xF8) == 0xF8) first = d;
  }
  if (first < 0) return false;
  int letter = first + (biosDrive - 0x80);
  if (letter >= DriveCount) return false;
  auto& slot = S().drives[letter];
  if (!slot.mapped || !slot.impl || slot.impl->CheckReady() != err::None) return false;
  return slot.impl->IsHardDiskImage() && slot.impl->ReadPhysical(cylinder, head, sector, buffer);
}

namespace {
// In the platform's part of the high memory area, beyond any memory dump.
constexpr std::uint16_t ListSegment = mem::LayerSegment;
constexpr std::uint16_t ListOffset = mem::LayerOffset;
constexpr std::uint16_t FirstDpbOffset = ListOffset + 0x0040;
constexpr std::uint16_t DpbSize = 0x0040;
static_assert(0x0040 + DriveCount * DpbSize <= mem::LayerBytes, "every drive's block fits the layer's area");
}  // namespace

// Start-up writes the chain once: the drive table and version are fixed
// for the run after that.
void ListOfLists(std::uint16_t& segment, std::uint16_t& offset) {
  segment = ListSegment;
  offset = ListOffset;
}

namespace host {

void BuildDriveParameterBlocks() {
  bool dos4 = (S().version >> 8) >= 4;
  std::uint16_t mediaAt = dos4 ? 23 : 22, nextAt = dos4 ? 25 : 24;
  std::uint8_t blank[DpbSize] = {};
  mem::Lock lock;
  std::uint16_t offset = FirstDpbOffset;
  std::uint16_t previousNext = 0;  // offset of the pointer to patch
  bool first = true;
  for (std::uint8_t d = 0; d < DriveCount; ++d) {
    auto& slot = S().drives[d];
    if (!slot.mapped) continue;
    mem::WriteBlock(ListSegment, offset, blank, DpbSize);
    mem::WriteByte(ListSegment, offset, d);
    mem::WriteByte(ListSegment, static_cast<std::uint16_t>(offset + 1), d);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(offset + 2), 512);
    std::uint8_t media = slot.impl ? slot.impl->MediaByte() : 0xF8;
    mem::WriteByte(ListSegment, static_cast<std::uint16_t>(offset + mediaAt), media);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(offset + nextAt), 0xFFFF);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(offset + nextAt + 2), 0xFFFF);
    std::uint16_t pointerAt = first ? ListOffset : previousNext;
    mem::WriteWord(ListSegment, pointerAt, offset);
    mem::WriteWord(ListSegment, static_cast<std::uint16_t>(pointerAt + 2), ListSegment);
    previousNext = static_cast<std::uint16_t>(offset + nextAt);
    first = false;
    offset = static_cast<std::uint16_t>(offset + DpbSize);
  }
  if (first) {
    mem::WriteWord(ListSegment, ListOffset, 0xFFFF);
    mem::WriteWord(ListSegment, ListOffset + 2, 0xFFFF);
  }
}

void Reset() {
  FlushPendingCr();
  auto& s = S();
  for (auto& d : s.drives) d = DriveSlot{};
  for (auto& snap : s.snapshots) {
    snap.used = false;
    snap.entries.clear();
    snap.entries.shrink_to_fit();
  }
  s.currentDrive = 2;
  s.version = 0x0500;
  s.dosPath.Clear();
  s.country = CountryInfo{};
  ResetHandles();
}

void SetClosedStandardHandles(unsigned mask) { closedStandardHandles = mask; }

void InstallDrive(std::uint8_t drive, const std::string& hostPath, std::unique_ptr<Drive> impl) {
  if (drive >= DriveCount) return;
  auto& slot = S().drives[drive];
  slot.mapped = true;
  slot.hostPath = hostPath;
  slot.impl = std::move(impl);
  slot.currentDir.Assign("\\");
}

namespace {
bool ContainsHostPath(const std::string& root, const std::string& path, std::string& relative) {
  if (root.empty()) return false;
  if (path == root) {
    relative.clear();
    return true;
  }
  std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  relative = path.substr(prefix.size());
  return true;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string{};
}

// The mapped folder drive with the deepest root that holds a real host
// path, and the path relative to that root; -1 when none does. A root that
// is the path itself counts only when allowRoot.
int DeepestFolderDrive(const std::string& path, bool allowRoot, std::string& relative) {
  int best = -1;
  std::size_t bestDepth = 0;
  for (int d = 0; d < DriveCount; ++d) {
    auto& slot = S().drives[d];
    if (!slot.mapped || !slot.impl) continue;
    std::string root = FolderRoot(*slot.impl);
    std::string inside;
    if (!ContainsHostPath(root, path, inside) || (inside.empty() && !allowRoot)) continue;
    if (best < 0 || root.size() > bestDepth) {
      best = d;
      bestDepth = root.size();
      relative = inside;
    }
  }
  return best;
}
}  // namespace

bool ChooseStartDirectory(const std::string& hostDir) {
  std::string here = RealPath(hostDir);
  std::string relative;
  int best = here.empty() ? -1 : DeepestFolderDrive(here, true, relative);
  if (best >= 0) {
    Text dir;
    auto& slot = S().drives[best];
    if (FolderDosPath(*slot.impl, relative, dir)) slot.currentDir = dir;
    S().currentDrive = static_cast<std::uint8_t>(best);
    return true;
  }
  for (int d = 2; d < DriveCount; ++d) {
    if (S().drives[d].mapped) {
      S().currentDrive = static_cast<std::uint8_t>(d);
      return true;
    }
  }
  for (int d = 0; d < 2; ++d) {
    if (S().drives[d].mapped) {
      S().currentDrive = static_cast<std::uint8_t>(d);
      return true;
    }
  }
  return false;
}

bool DosPathOfHostFile(const std::string& hostFile, Text& dosPath) {
  std::string file = RealPath(hostFile);
  if (file.empty()) return false;
  std::string relative;
  int best = DeepestFolderDrive(file, false, relative);
  if (best < 0) return false;
  Text inside;
  if (!FolderDosPath(*S().drives[best].impl, relative, inside)) return false;
  dosPath.Clear();
  dosPath.Append(static_cast<char>('A' + best));
  dosPath.Append(':');
  dosPath.Append(inside.View());
  return true;
}

int DriveOfHostFile(const std::string& hostFile) {
  const std::string file = RealPath(hostFile);
  if (file.empty()) return -1;
  for (int d = 0; d < DriveCount; ++d) {
    const auto& slot = S().drives[d];
    if (slot.mapped && slot.impl && FolderRoot(*slot.impl).empty() && RealPath(slot.hostPath) == file) return d;
  }
  return -1;
}

int FreeDriveFrom(std::uint8_t first) {
  for (int d = first; d < DriveCount; ++d)
    if (!S().drives[d].mapped) return d;
  return -1;
}

bool LocateOnHost(std::string_view dosPath, HostLocation& out) {
  out.host[0] = '\0';
  out.inside = {};
  if (dosPath.size() < 2 || dosPath[1] != ':') return false;
  const char letter = shortname::UpCase(dosPath[0]);
  if (letter < 'A' || letter > 'Z') return false;
  DriveSlot& slot = S().drives[static_cast<std::size_t>(letter - 'A')];
  if (!slot.mapped) return false;
  std::string_view inside = dosPath.substr(2);
  if (inside.empty()) inside = "\\";
  if (slot.impl && slot.impl->CheckReady() == err::None &&
      FolderHostPath(*slot.impl, inside, out.host, HostLocation::Capacity))
    return true;
  // An image, an archive, or a folder name the drive cannot name: the mapped
  // file with the path inside it; a member of an archive is the archive,
  // "//" and the member's own path, built in place (a find allocates nothing).
  const std::size_t n = std::min(slot.hostPath.size(), HostLocation::Capacity - 1);
  std::memcpy(out.host, slot.hostPath.data(), n);
  out.host[n] = '\0';
  if (inside != "\\" && slot.impl && n + 3 < HostLocation::Capacity &&
      ArchiveMemberPath(*slot.impl, inside, out.host + n + 2, HostLocation::Capacity - n - 2) &&
      out.host[n + 2] != '\0') {
    out.host[n] = '/';
    out.host[n + 1] = '/';
    return true;
  }
  out.host[n] = '\0';
  if (inside != "\\") out.inside = inside;
  return true;
}

bool HostPathOf(std::string_view dosPath, std::string& hostPath) {
  hostPath.clear();
  if (dosPath.size() < 2 || dosPath[1] != ':') return false;
  char letter = shortname::UpCase(dosPath[0]);
  if (letter < 'A' || letter > 'Z') return false;
  const auto& slot = S().drives[static_cast<std::size_t>(letter - 'A')];
  if (!slot.mapped) return false;
  std::string_view inside = dosPath.substr(2);
  if (inside.empty()) inside = "\\";
  if (slot.impl && FolderHostPath(*slot.impl, inside, hostPath)) return true;
  std::string member;
  if (slot.impl && ArchiveMemberPath(*slot.impl, inside, member) && !member.empty()) {
    hostPath = slot.hostPath + "//" + member;
    return true;
  }
  // An image (or a folder that cannot be read): the file the table names and
  // the path inside it.
  hostPath = slot.hostPath;
  if (inside != "\\") {
    hostPath += ':';
    hostPath += cp437::ToUtf8(inside);
  }
  return true;
}

void SetVersion(std::uint16_t version) { S().version = version; }
void SetDosPath(std::string_view path) { S().dosPath.Assign(path); }

bool ParseVersion(std::string_view text, std::uint16_t& version) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 2) return false;
  std::string_view major = text.substr(0, dot), minor = text.substr(dot + 1);
  if (minor.empty() || minor.size() > 2) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(major) || !digits(minor)) return false;
  int ma = std::atoi(std::string(major).c_str());
  int mi = std::atoi(std::string(minor).c_str());
  if (minor.size() == 1) mi *= 10;  // "3.3" is 3.30
  if (ma < 1) return false;
  version = static_cast<std::uint16_t>(ma << 8 | mi);
  return true;
}

void SetCountryInfo(const CountryInfo& info) { S().country = info; }

}  // namespace host
}  // namespace dos
