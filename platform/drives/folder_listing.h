// SPDX-License-Identifier: MIT
#pragma once
// The folder drive's listing cache: each host folder read in one pass and
// kept, by DOS directory path, in a fixed table of slots.
//
// Reading a folder drops entries that are neither regular files nor folders
// (a link counts as what it points to, but a link to a folder is dropped
// too, so the tree has no cycles), stats each kept entry once and reads its
// stored attributes once (folder_attributes.h), sorts the names on the host
// side, gives them DOS names (platform/text/shortname.h) and sorts the
// result by DOS name, the order DOS shows.
//
// Names stay put for the whole run: a folder read again keeps the DOS names
// it gave before (shortname::EarlierNames), from the listing it replaces and
// from a per-folder record of the generated names, which outlives the cache.
// Deleting one of "VIRUS_~1.COM", "VIRUS_~2.COM", "VIRUS_~3.COM" leaves the
// other two their names, and a freed number is not given again.
//
// Whether a cached listing may be used is the drive's call (StillHolds says
// what one stat of the folder tells).

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives/dos_types.h"
#include "platform/drives/folder_attributes.h"
#include "platform/drives/host_fs.h"
#include "platform/text/pstring.h"
#include "platform/text/shortname.h"

namespace dos::folder {

// One entry of a cached listing (40 bytes: a folder of a million entries
// keeps 40 MB of these beside its names); its host name lies in
// Listing::names, its device in Listing::devices.
struct CachedEntry {
  static constexpr std::uint16_t UnknownDevice = 0xFFFF;  ///< past the devices a listing keeps

  ino_t ino = 0;  // the file (a link's target) as the folder was read
  std::uint32_t nameAt = 0;
  std::uint32_t packedTime = 0;
  std::uint32_t size = 0;
  std::uint16_t nameLength = 0;
  std::uint16_t device = 0;  // index into Listing::devices
  std::uint8_t attr = 0;
  bool isDir : 1 = false;
  bool linkLoop : 1 = false;  // a link back to this folder or one above it: never entered
  PString<12> dosName;
};
static_assert(sizeof(CachedEntry) <= 40, "the listing of a large folder stays small");

// What one stat of a folder tells about whether its listing still holds.
struct DirStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
};

struct Listing {
  Text dosPath;  // "\" or "\UTIL\SUB"; empty for a free slot
  std::uint32_t pathHash = 0;
  std::string hostDir;
  std::string names;                 // host names back to back
  std::vector<CachedEntry> entries;  // sorted by DOS name
  std::vector<dev_t> devices;        // the devices entries are on (mostly one)
  DirStamp stamp;
  std::uint32_t selfTime = 0;  // packed modification time of the folder itself
  bool trusted = false;
  bool stale = false;  // changed through this layer since it was read
  std::uint64_t lastUse = 0;

  bool Used() const { return !dosPath.Empty(); }
  std::string_view HostName(const CachedEntry& e) const { return {names.data() + e.nameAt, e.nameLength}; }
  /// True when the entry is the file dev/ino (false for an entry whose
  /// device the listing could not keep).
  bool Holds(const CachedEntry& e, dev_t dev, ino_t ino) const {
    return e.ino == ino && e.device < devices.size() && devices[e.device] == dev;
  }
};

/// The hash a listing's DOS path is found by.
std::uint32_t HashPath(std::string_view path);

class ListingCache {
 public:
  static constexpr int Slots = 64;

  ListingCache(hostfs::HostFs& fs, AttributeStore& attributes) : fs_(fs), attributes_(attributes) {}

  /// The cached listing of a DOS directory ("\UTIL") whatever its state;
  /// null when none is.
  Listing* Cached(std::string_view dosDir, std::uint32_t hash);
  /// True while the listing can be used as it is: read well after the
  /// folder's last stamp, not changed through the drive since, and st (a
  /// stat of the folder now) shows the same device, inode, size and times.
  static bool StillHolds(const Listing& listing, const struct stat& st);
  /// The listing was used now: it is the last to give its slot up.
  void Use(Listing& listing) { listing.lastUse = ++useClock_; }
  /// The slot for a new listing: a free one, else the one least recently used.
  Listing& Victim();
  /// Reads the host folder hostDir (st: its stat) into slot as the listing of
  /// dosDir, keeping the names earlier listings of the folder gave. Errors
  /// (noted): those of FromErrno for a folder that cannot be opened,
  /// err::AccessDenied for one that can be listed but not searched; the
  /// slot is free then.
  Error Fill(Listing& slot, std::string_view dosDir, std::uint32_t hash, const std::string& hostDir,
             const struct stat& st);
  /// Entries were added to or removed from the host folder dev/ino: its
  /// listings are read again (with the names they gave).
  void MarkStale(dev_t dev, ino_t ino);
  /// A file named dosName in the host folder dirDev/dirIno was written: the
  /// entry keeps its place and name and takes size and time from st and
  /// the archive bit. A listing that no longer holds that file is read again.
  void UpdateEntry(dev_t dirDev, ino_t dirIno, const PString<12>& dosName, const struct stat& st);

  /// Binary search by DOS name (case-insensitive, as DOS upper-cases names);
  /// a name with a blank also finds the entry whose host name it is (shown
  /// under a generated name).
  static const CachedEntry* Find(const Listing& listing, std::string_view dosName);

 private:
  static const CachedEntry* FindByOwnName(const Listing& listing, std::string_view upperName);

  // A host folder by device and inode.
  struct FolderKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const FolderKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  };

  // The generated names a folder gave in this run: which host name has which,
  // and every name generated, also for entries gone since.
  // Both are compact records (shortname::HeldNames, DosNameSet): a folder
  // of a million long names keeps 36 bytes an entry here, not its names.
  struct FolderNames {
    shortname::HeldNames held;
    shortname::DosNameSet generated;
  };

  const Listing* PreviousListing(const struct stat& st) const;
  static void GatherEarlierNames(const Listing* previous, FolderNames* noted, shortname::EarlierNames& earlier);
  void NoteGeneratedNames(const std::string& names, const std::vector<CachedEntry>& sorted,
                          const std::vector<bool>& generated, dev_t dev, ino_t ino, shortname::EarlierNames& earlier);
  Error ReadFolder(const std::string& hostDir, const struct stat& dirSt, const Listing* previous, Listing& listing);
  void NameEntries(const struct stat& dirSt, shortname::EarlierNames& earlier, const std::string& names,
                   std::vector<CachedEntry>& entries);
  bool Shown(int dirFd, const char* name, struct stat& st, bool& isDir, bool& isLink);
  bool LeadsAbove(const std::string& hostDir, const struct stat& dirSt, const struct stat& target);

  hostfs::HostFs& fs_;
  AttributeStore& attributes_;
  std::array<Listing, Slots> cache_{};
  std::uint64_t useClock_ = 0;
  // Generated names per host folder for the whole run; only folders that
  // have generated names are noted.
  std::map<FolderKey, FolderNames> folderNames_;
};

}  // namespace dos::folder
