// SPDX-License-Identifier: MIT
// The libarchive backend.
//
// Listing: libarchive reads the archive as a stream of entries, header
// after header; their data is skipped, which for most formats is a seek.
// The listing is complete only when the reader reached the archive's end
// without a failure: a failed header (the entry lost, the next ones read), a
// fatal one (the rest lost) and every warning that skipped data or entries
// ("Skipped N bytes before finding valid header", an ISO file out of order)
// make it incomplete, with the reason; warnings about a name's charset do
// not (the name is taken as code page 437). An uncompressed file that no
// format takes is no archive; a compressed one is the raw format: one member
// named as the host file without its compression suffix ("GAME.EXE.gz" holds
// "GAME.EXE"; a name without one gives the host file's own name).
//
// Reading: the reader goes forward to the member's entry, or starts over at
// the archive's beginning when the member lies behind it, so a walk in
// archive order reads the archive once. Where passing over a member means
// inflating it (solid archives, compressed tar, cabinets), the members
// passed are kept in the member cache, one temporary file of at most
// MemberCacheLimit bytes, and are read from there when opened. A
// compressed stream (tar.gz, tar.xz, ...) is inflated whole by its listing
// alone, its headers lying between the members' data: that pass keeps the
// members, so the archive is inflated once however its members are read.
// (A 7z's, RAR's or cabinet's listing reads headers only: their members
// are kept when a read passes them.)
//
// ZIP: after libarchive's listing the archive's own central directory is
// read. Central entries that share one local header are one entry to
// libarchive: the others are added, each reading that entry's data. A walk
// of the local headers finds members the directory does not list: they are
// added (read from their local headers here) and the listing is incomplete
// ("damage"), so a batch run reports it. A directory whose count of local
// headers differs from libarchive's listing is reported the same way. A
// member libarchive cannot read for its method (shrink, reduce, implode,
// deflate64) is decoded by formats/ where it decodes that method, from the
// local header's data, its CRC checked. Member names are the kit's reading
// of the directory's (formats/zip_names.h: UTF-8 only under bit 11 or a
// matching Unicode Path field), where libarchive's name shows the entry is
// that member.
#include "platform/archive/libarchive_backend.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/archive/archive_drive.h"
#include "platform/archive/archive_library.h"
#include "platform/archive/archive_session.h"
#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/member_reader.h"
#include "platform/archive/sevenzip_folders.h"
#include "platform/drives/folder_drive.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/cp437.h"

namespace dos::archive {
namespace {

const archive_library::Functions& Lib() { return archive_library::Loaded(); }

constexpr const char* AttrXattr = "user.DOSATTRIB";
/// Entries read past this many make the listing stop: the tree is held in
/// memory, and no DOS-era archive or CD comes near it.
constexpr std::size_t MaxEntries = 500000;
constexpr std::uint16_t ZipEncrypted = 1;
constexpr la_int64_t IsoBlock = 2048;
/// The threads that decode one 7z folder's LZMA2 blocks at most.
constexpr unsigned MaxDecodeThreads = 4;

// The DOS bits an entry stores as user.DOSATTRIB; false when it has none.
bool StoredAttributes(archive_entry* entry, std::uint8_t& bits) {
  if (Lib().archive_entry_xattr_reset(entry) == 0) return false;
  const char* name = nullptr;
  const void* value = nullptr;
  std::size_t size = 0;
  while (Lib().archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
    if (name && std::strcmp(name, AttrXattr) == 0 && value)
      return host::ParseStoredAttributes(static_cast<const char*>(value), size, bits);
  }
  return false;
}

// A warning that costs nothing of the listing: a name in a charset that
// does not convert (it is taken byte for byte).
bool HarmlessWarning(const std::string& text) {
  return text.find("can't be converted") != std::string::npos || text.find("cannot be converted") != std::string::npos;
}

std::string BaseName(const std::string& hostPath) {
  const std::size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

// The one member of a compressed stream: the host file's name without its
// compression suffix.
std::string RawMemberName(const std::string& hostPath) {
  std::string base = BaseName(hostPath);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return base;
  std::string suffix = base.substr(dot + 1);
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* known : {"gz", "z", "bz2", "xz", "lzma", "lz", "lz4", "zst", "lzo", "uu", "uue", "rpm"})
    if (suffix == known) return base.substr(0, dot);
  return base;
}

// A Sink of formats/ appending to a member's content, its CRC on the way.
class ContentSink final : public archive_formats::Sink {
 public:
  explicit ContentSink(Content& content) : content_(content) {}
  bool Write(const std::uint8_t* data, std::size_t count) override {
    crc_ = libdeflate_crc32(crc_, data, count);
    return content_.Append(data, count, reason_);
  }
  std::uint32_t Crc() const { return crc_; }
  const std::string& Reason() const { return reason_; }

 private:
  Content& content_;
  std::uint32_t crc_ = 0;
  std::string reason_;
};

class LibarchiveBackend final : public Backend {
 public:
  explicit LibarchiveBackend(const std::string& hostPath) : hostPath_(hostPath), session_(hostPath) {
    zip_.hostPath = hostPath;
  }
  ~LibarchiveBackend() override {
    if (cacheFd_ >= 0) ::close(cacheFd_);
    if (zipFd_ >= 0) ::close(zipFd_);
    if (plainFd_ >= 0) ::close(plainFd_);
    if (sevenZipFd_ >= 0) ::close(sevenZipFd_);
  }
  LibarchiveBackend(const LibarchiveBackend&) = delete;
  LibarchiveBackend& operator=(const LibarchiveBackend&) = delete;

  ListingEnd List(const std::function<bool(const CatalogueEntry&)>& add, std::string& reason) override {
    Utf8Locale utf8;
    reason.clear();
    std::string why;
    if (!session_.Open(why)) return NotArchive(reason);
    std::string incomplete;
    auto damage = [&](const std::string& text) {
      if (incomplete.empty()) incomplete = text;
    };
    archive_entry* entry = nullptr;
    int r;
    bool stopped = false;
    while ((r = session_.Next(entry, why)) != ARCHIVE_EOF) {
      if (entries_.size() >= MaxEntries) {
        damage("more than " + std::to_string(MaxEntries) + " entries");
        break;
      }
      if (r == ARCHIVE_FATAL || r == ARCHIVE_RETRY) {
        damage(why);
        break;
      }
      entries_.emplace_back();
      if (r == ARCHIVE_FAILED) {
        damage(why);
        continue;
      }
      if (r == ARCHIVE_WARN && !HarmlessWarning(why)) damage(why);
      if (!kindKnown_) {
        kindKnown_ = true;
        if (!FirstEntry()) return NotArchive(reason);
      }
      CatalogueEntry e = ToCatalogue(entry);
      if (isZip_) OwnZipName(entries_.size() - 1, e);
      EntryData& data = entries_.back();
      data.isMember =
          e.type != CatalogueEntry::Type::Folder && !e.encrypted && e.sizeStated && e.size <= MemberSizeLimit;
      data.statedSize = e.size;
      // A tar member's data ends early only where its sparse map (GNU 0.0
      // to 1.0, pax, Solaris hole data) ends in a hole; a cut archive is
      // an error, never an early end.
      data.sparse = Lib().archive_entry_sparse_count(entry) > 0 ||
                    (Lib().archive_format(session_.Handle()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
      data.path = e.path;
      NoteDataOffset(entry, e, r == ARCHIVE_OK || HarmlessWarning(why), data);
      if (!add(e)) {
        stopped = true;
        break;
      }
      if (keepListed_ && !KeepListed(static_cast<long>(entries_.size()) - 1)) {
        r = ARCHIVE_FATAL;  // the reader cannot be brought back: listed as far as it went
        damage(ReasonOf(session_.Handle(), "the archive cannot be read again"));
        break;
      }
    }
    // Zeros read as the end of a tar archive: an empty or wiped disk image
    // would pass for an empty tar. A tar without members is no archive.
    const bool emptyTar = entries_.empty() && r == ARCHIVE_EOF && incomplete.empty() &&
                          (Lib().archive_format(session_.Handle()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
    const int format = session_.Handle() ? Lib().archive_format(session_.Handle()) & ARCHIVE_FORMAT_BASE_MASK : 0;
    session_.Close();
    if (emptyTar) return ListingEnd::NotArchive;
    if (stopped) return ListingEnd::Stopped;
    KeepSeparateExtents();
    zip_.libarchiveEntries = static_cast<long>(entries_.size());
    if (format == ARCHIVE_FORMAT_ZIP || isZip_) {
      isZip_ = true;
      if (!CheckZip(add, damage)) return ListingEnd::Stopped;
    }
    if (incomplete.empty()) return ListingEnd::Complete;
    reason = incomplete;
    return ListingEnd::Incomplete;
  }

  bool Read(long entry, std::uint64_t limit, bool exact, Content& content, SpareBuffers& spares,
            std::string& reason) override {
    if (entry < 0 || static_cast<std::size_t>(entry) >= entries_.size()) {
      reason = "the member is gone from the archive";
      return false;
    }
    EntryData& data = entries_[static_cast<std::size_t>(entry)];
    if (data.ownReading) return ReadZipOwn(data.zip, content, reason);
    if (data.cached) {
      content.View(cacheFd_, data.cacheOffset, data.statedSize);
      return true;
    }
    if (isSevenZip_ && KnownDamage(entry, reason)) return false;
    if (isSevenZip_ && DecodeFolderOf(entry)) {
      content.View(cacheFd_, data.cacheOffset, data.statedSize);
      return true;
    }
    Utf8Locale utf8;
    bool ok = SeekTo(entry, reason);
    if (ok && Capturable(entry)) {
      ok = Capture(entry, reason);
      if (ok) content.View(cacheFd_, data.cacheOffset, data.statedSize);
    } else if (ok) {
      content.Adopt(spares.Take(data.statedSize), data.statedSize);
      std::uint64_t length = 0;
      ok = CopyData(
          session_.Handle(), limit, data.sparse ? data.statedSize : 0, length,
          [&](const void* bytes, std::size_t count, std::string& why) { return content.Append(bytes, count, why); },
          reason);
      if (ok && exact && length != limit) {
        reason = EndsEarly(length, limit);
        ok = false;
      }
    }
    if (!ok && isSevenZip_) NoteDamage(passing_ >= 0 ? passing_ : entry, reason);
    // A reader stopped inside a member (or broken) starts over next time.
    if (!ok) session_.Close();
    if (!ok && OldZipMethod(entry)) {
      content.Clear();
      return ReadZipOwn(zip_.byEntry[static_cast<std::size_t>(entry)], content, reason);
    }
    return ok;
  }

  bool Locate(long entry, Extent& extent) override {
    if (entry < 0 || static_cast<std::size_t>(entry) >= entries_.size()) return false;
    const EntryData& data = entries_[static_cast<std::size_t>(entry)];
    if (data.inPlace) return LocatePlain(data, extent);
    if (isZip_ && !data.ownReading && static_cast<std::size_t>(entry) < zip_.byEntry.size())
      return LocateZip(zip_.byEntry[static_cast<std::size_t>(entry)], extent);
    return false;
  }

  const ZipView* Zip() const { return isZip_ ? &zip_ : nullptr; }
  bool CachesMembers() const { return cacheMembers_; }

 private:
  /// What the backend knows of one entry's data, by entry number.
  struct EntryData {
    bool isMember = false;  ///< a file's data, readable as far as the header tells
    bool cached = false;
    bool noCapture = false;   ///< capturing it failed once
    bool sparse = false;      ///< the data may end in a hole: zeros up to the stated size
    bool ownReading = false;  ///< read here from its local header (zip)
    bool inPlace = false;     ///< its data lies as it is at dataOffset (tar, cpio, ISO 9660)
    std::uint64_t dataOffset = 0;
    std::uint64_t statedSize = 0;
    std::uint64_t cacheOffset = 0;
    std::string path;  ///< as listed, for the ZIP checks
    zip::Member zip;   ///< when ownReading
  };

  // No archive; or a stream of a filter that only an external program
  // would read here: then the drive is not ready, with the reason.
  ListingEnd NotArchive(std::string& reason) {
    session_.Close();
    std::uint8_t head[16] = {};
    const int fd = ::open(hostPath_.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::pread(fd, head, sizeof head, 0) : -1;
    if (fd >= 0) ::close(fd);
    if (const char* filter = got > 0 ? ProgramOnlyFilter(head, static_cast<std::size_t>(got)) : nullptr)
      reason = std::string("compressed with ") + filter +
               ", which the installed libarchive reads only through an external program (never started here)";
    return ListingEnd::NotArchive;
  }

  // The first header tells the kind: a raw stream that no filter unpacked
  // is no archive; a ZIP reads ahead; solid kinds keep their members.
  bool FirstEntry() {
    ::archive* a = session_.Handle();
    const int format = Lib().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    const bool filtered = Lib().archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE;
    if (format == ARCHIVE_FORMAT_RAW && !filtered) return false;
    raw_ = format == ARCHIVE_FORMAT_RAW;
    isZip_ = format == ARCHIVE_FORMAT_ZIP;
    plainData_ = !filtered &&
                 (format == ARCHIVE_FORMAT_TAR || format == ARCHIVE_FORMAT_CPIO || format == ARCHIVE_FORMAT_ISO9660);
    iso_ = format == ARCHIVE_FORMAT_ISO9660;
    cacheMembers_ = filtered || format == ARCHIVE_FORMAT_7ZIP || format == ARCHIVE_FORMAT_RAR ||
                    format == ARCHIVE_FORMAT_RAR_V5 || format == ARCHIVE_FORMAT_CAB;
    keepListed_ = filtered;
    isSevenZip_ = format == ARCHIVE_FORMAT_7ZIP;
    return true;
  }

  // The 7z layout, read once, when it agrees with libarchive's listing:
  // as many files, each of the size libarchive states.
  bool SevenZipLayout() {
    if (layoutState_ != 0) return layoutState_ > 0;
    layoutState_ = -1;
    sevenZipFd_ = ::open(hostPath_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    std::string why;
    if (sevenZipFd_ < 0 || ::fstat(sevenZipFd_, &st) != 0 ||
        !sevenzip::ReadLayout(sevenZipFd_, static_cast<std::uint64_t>(st.st_size), layout_, why) ||
        layout_.files.size() != entries_.size())
      return false;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      const sevenzip::File& f = layout_.files[k];
      if (entries_[k].statedSize != (f.hasData ? f.size : 0)) return false;
    }
    foldersTried_.assign(layout_.folders.size(), false);
    damage_.assign(layout_.folders.size(), FolderDamage{});
    layoutState_ = 1;
    return true;
  }

  // Decodes the folder of 7z entry index here (sevenzip_folders.h) into
  // the member cache, its members kept whose CRC matches; true when entry
  // index is then kept. Each folder is tried once: a folder this fails on
  // is left to libarchive, whose reason a damaged one then reports.
  bool DecodeFolderOf(long index) {
    if (!SevenZipLayout()) return false;
    const sevenzip::File& file = layout_.files[static_cast<std::size_t>(index)];
    if (!file.hasData || foldersTried_[file.folder]) return false;
    foldersTried_[file.folder] = true;
    const sevenzip::Folder& folder = layout_.folders[file.folder];
    if (!folder.supported || !cacheMembers_ || folder.unpackSize > MemberCacheLimit - cacheEnd_) return false;
    std::string why;
    if (cacheFd_ < 0 && (cacheFd_ = OpenTemporary(why)) < 0) {
      cacheMembers_ = false;
      return false;
    }
    std::uint64_t budget = 0;
    if (!supervisor::ArchiveBudget(budget, why)) budget = supervisor::DefaultArchiveBudget();
    const unsigned threads = sevenzip::DecodeThreads(MaxDecodeThreads);
    const std::uint64_t base = cacheEnd_;
    if (!sevenzip::DecodeFolder(sevenZipFd_, folder, cacheFd_, base, threads, budget / 2, why)) return false;
    cacheEnd_ += folder.unpackSize;
    for (std::size_t k = 0; k < layout_.files.size(); ++k) {
      const sevenzip::File& f = layout_.files[k];
      EntryData& e = entries_[k];
      if (!f.hasData || f.folder != file.folder || e.cached || !e.isMember) continue;
      if (f.crcDefined && !SameCrc(base + f.offset, f.size, f.crc)) continue;
      e.cached = true;
      e.cacheOffset = base + f.offset;
    }
    return entries_[static_cast<std::size_t>(index)].cached;
  }

  // A solid folder read by libarchive decodes from its start for every
  // member behind the reader: after damage, each later member would decode
  // the folder again only to fail where the last one did, minutes for a
  // large folder. So the first failure of the reader itself (not of a limit
  // or the host) marks the folder damaged from the failing member on, and
  // the members there fail at once with its reason. Members wholly before
  // still read: from the member cache, or through libarchive.
  bool KnownDamage(long index, std::string& reason) const {
    if (layoutState_ <= 0) return false;
    const sevenzip::File& file = layout_.files[static_cast<std::size_t>(index)];
    if (!file.hasData) return false;
    const FolderDamage& d = damage_[file.folder];
    if (!d.known || file.offset + file.size <= d.at) return false;
    reason = d.reason;
    return true;
  }

  // Notes damage at member index's data when reason is the reader's own
  // (while the session still stands, its error text is at hand).
  void NoteDamage(long index, const std::string& reason) {
    if (layoutState_ <= 0 || index < 0 || static_cast<std::size_t>(index) >= layout_.files.size()) return;
    const char* text = session_.Handle() ? Lib().archive_error_string(session_.Handle()) : nullptr;
    if (!session_.ReaderFailed() && (text == nullptr || reason != text)) return;
    const sevenzip::File& file = layout_.files[static_cast<std::size_t>(index)];
    if (!file.hasData) return;
    FolderDamage& d = damage_[file.folder];
    if (d.known && d.at <= file.offset) return;
    if (!d.known) d.reason = reason;
    d.known = true;
    d.at = file.offset;
  }

  // Whether the member cache's bytes [at, at + size) have CRC crc.
  bool SameCrc(std::uint64_t at, std::uint64_t size, std::uint32_t crc) const {
    std::vector<std::uint8_t> block(std::min<std::uint64_t>(size, std::uint64_t{1} << 20));
    std::uint32_t sum = 0;
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
      const ssize_t got = ::pread(cacheFd_, block.data(), n, static_cast<off_t>(at + done));
      if (got <= 0) return false;
      sum = libdeflate_crc32(sum, block.data(), static_cast<std::size_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
    return sum == crc;
  }

  // The listing of a compressed stream inflates every member it passes:
  // entry index's data goes into the member cache on the way, so reading
  // it later inflates nothing. A member that fails to be kept leaves the
  // listing as it was without keeping: the reader starts over and passes
  // the members up to index again (their data skipped, the damage met
  // where the plain listing meets it). False when even that fails.
  bool KeepListed(long index) {
    if (!Capturable(index)) return true;
    std::string ignored;
    if (Capture(index, ignored)) return true;
    keepListed_ = false;
    session_.Close();
    if (!session_.Open(ignored)) return false;
    while (session_.Current() < index)
      if (!session_.Next(ignored)) return false;
    return true;
  }

  CatalogueEntry ToCatalogue(archive_entry* entry) const {
    CatalogueEntry e;
    const mode_t type = Lib().archive_entry_filetype(entry);
    const char* link = Lib().archive_entry_hardlink(entry);
    e.type = type == AE_IFDIR   ? CatalogueEntry::Type::Folder
             : type == AE_IFREG ? CatalogueEntry::Type::File
             : link             ? CatalogueEntry::Type::File
                                : CatalogueEntry::Type::Other;
    if (link) e.hardLink = link;
    if (raw_) {
      e.path = RawMemberName(hostPath_);
    } else if (const char* name = Lib().archive_entry_pathname_utf8(entry)) {
      e.path = name;
    } else if (const char* raw = Lib().archive_entry_pathname(entry)) {
      e.path = cp437::ToUtf8(raw, true);
    } else {
      e.nameConverted = false;
    }
    e.timeSet = Lib().archive_entry_mtime_is_set(entry) != 0;
    if (e.timeSet) e.mtime = Lib().archive_entry_mtime(entry);
    e.readOnly = (Lib().archive_entry_mode(entry) & 0200) == 0;
    e.encrypted = Lib().archive_entry_is_data_encrypted(entry) > 0;
    e.sizeStated = Lib().archive_entry_size_is_set(entry) != 0;
    e.size = e.sizeStated ? static_cast<std::uint64_t>(std::max<la_int64_t>(Lib().archive_entry_size(entry), 0)) : 0;
    e.hasDosBits = StoredAttributes(entry, e.dosBits);
    return e;
  }

  // In an uncompressed tar, cpio or ISO 9660 image a file's data lies as it
  // is where the reader stands after its header (for ISO 9660 the reader
  // moves to the file's extent first, a whole block). A hard link's or
  // sparse member's data does not, nor does an empty member need to; nor
  // is an entry read with a warning (an ISO file out of order) trusted.
  void NoteDataOffset(archive_entry* entry, const CatalogueEntry& e, bool clean, EntryData& data) {
    data.inPlace = plainData_ && clean && e.type == CatalogueEntry::Type::File && e.hardLink.empty() && e.sizeStated &&
                   e.size > 0 && Lib().archive_entry_sparse_count(entry) == 0;
    if (!data.inPlace) return;
    const la_int64_t at = Lib().archive_filter_bytes(session_.Handle(), 0);
    data.inPlace = at >= 0 && (!iso_ || at % IsoBlock == 0);
    data.dataOffset = static_cast<std::uint64_t>(std::max<la_int64_t>(at, 0));
  }

  // Data read in place must be one run of the file no other member's data
  // begins inside (an ISO 9660 file in several extents, or a hostile image
  // whose extents overlap, is read through libarchive), and must end within
  // the file.
  void KeepSeparateExtents() {
    std::vector<std::pair<std::uint64_t, std::size_t>> starts;
    for (std::size_t k = 0; k < entries_.size(); ++k)
      if (entries_[k].inPlace) starts.emplace_back(entries_[k].dataOffset, k);
    if (starts.empty()) return;
    std::sort(starts.begin(), starts.end());
    struct stat st {};
    const bool sized = ::stat(hostPath_.c_str(), &st) == 0;
    const auto fileSize = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      EntryData& e = entries_[starts[k].second];
      const std::uint64_t end = e.dataOffset + e.statedSize;
      const bool shared =
          (k > 0 && starts[k - 1].first == e.dataOffset) || (k + 1 < starts.size() && starts[k + 1].first < end);
      if (shared || !sized || e.statedSize > fileSize || e.dataOffset > fileSize - e.statedSize) e.inPlace = false;
    }
  }

  bool LocatePlain(const EntryData& data, Extent& extent) {
    if (iso_ && Zisofs(data.dataOffset)) return false;
    extent = Extent{};
    extent.offset = data.dataOffset;
    extent.packed = extent.size = data.statedSize;
    return true;
  }

  // A file of an ISO 9660 image compressed with zisofs begins with its
  // magic: libarchive inflates it, so its extent is not its bytes.
  bool Zisofs(std::uint64_t at) {
    static constexpr std::uint8_t Magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    if (plainFd_ < 0) plainFd_ = ::open(hostPath_.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t head[8] = {};
    if (plainFd_ < 0 || ::pread(plainFd_, head, sizeof head, static_cast<off_t>(at)) != sizeof head) return true;
    return std::memcmp(head, Magic, sizeof Magic) == 0;
  }

  // A stored ZIP member, or a deflated one too big to inflate whole in
  // memory, whose local header agrees with the directory (zip_directory.h);
  // encryption, data descriptors of stored members and other methods read
  // through libarchive, smaller deflated members by the read-ahead threads.
  bool LocateZip(const zip::Member& m, Extent& extent) const {
    const bool stored = zip::StoredPlainly(m);
    if (zipFd_ < 0 || (!stored && !(m.method == 8 && m.size > StreamedFrom && zip::Plain(m, MemberSizeLimit))))
      return false;
    struct stat st {};
    std::uint64_t at = 0;
    if (::fstat(zipFd_, &st) != 0 || !zip::CheckedDataOffset(zipFd_, static_cast<std::uint64_t>(st.st_size), m, at))
      return false;
    extent.coding = stored ? Extent::Coding::Stored : Extent::Coding::Deflated;
    extent.offset = at;
    extent.packed = m.packedSize;
    extent.size = m.size;
    extent.crcKnown = true;
    extent.crc = m.crc;
    return true;
  }

  // The ZIP's own central directory, read once at its first entry.
  void ReadZipDirectory() {
    if (zipDirectoryTried_) return;
    zipDirectoryTried_ = true;
    zipFd_ = ::open(hostPath_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (zipFd_ < 0 || ::fstat(zipFd_, &st) != 0) return;
    zipFileSize_ = static_cast<std::uint64_t>(st.st_size);
    haveZipDirectory_ = zip::ReadDirectory(zipFd_, zipFileSize_, central_);
    // One entry per local header, in the order libarchive lists them.
    for (std::size_t k = 0; k < central_.size(); ++k)
      if (k == 0 || central_[k].headerOffset != central_[k - 1].headerOffset) firstAt_.push_back(k);
    // Without a directory libarchive reads the local headers from the
    // start: their chain names its entries.
    std::uint8_t magic[4] = {};
    if (!haveZipDirectory_ && ::pread(zipFd_, magic, 4, 0) == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0)
      zip::WalkLocalHeaders(zipFd_, zipFileSize_, 0, {}, MaxEntries, localChain_);
  }

  // The name libarchive gave entry k, from its local header, is replaced by
  // the directory's k-th member's name (without a directory, the k-th local
  // header's of the chain from the start) read by the kit's rule (libarchive
  // takes a Unicode Path field only over an ASCII name, and gives no name
  // for a flagged one that is no UTF-8), when libarchive's name is one of
  // the readings of that member's: so an entry is never renamed after
  // another member.
  void OwnZipName(std::size_t k, CatalogueEntry& e) {
    ReadZipDirectory();
    if (k >= (haveZipDirectory_ ? firstAt_.size() : localChain_.size())) return;
    const zip::Member& m = haveZipDirectory_ ? central_[firstAt_[k]] : localChain_[k];
    if (!zip::ReadAlike(m, e.nameConverted ? e.path.c_str() : nullptr)) return;
    e.path = zip::NameUtf8(m);
    e.nameConverted = true;
  }

  // The ZIP checks of the listing (see the top); false when add refused.
  template <typename Damage>
  bool CheckZip(const std::function<bool(const CatalogueEntry&)>& add, Damage&& damage) {
    ReadZipDirectory();
    if (zipFd_ < 0) return true;
    const std::uint64_t fileSize = zipFileSize_;
    const std::vector<zip::Member>& central = central_;
    const bool haveDirectory = haveZipDirectory_;
    const std::vector<std::size_t>& firstAt = firstAt_;
    const std::size_t listed = entries_.size();
    if (haveDirectory && firstAt.size() != listed)
      damage("the archive reader lists " + std::to_string(listed) + " members, the ZIP's central directory " +
             std::to_string(firstAt.size()));
    if (haveDirectory && firstAt.size() == listed && !SameMembers(central, firstAt)) {
      damage("the archive reader and the ZIP's central directory name different members");
    } else if (haveDirectory && firstAt.size() == listed) {
      zip_.byEntry.reserve(listed);
      for (std::size_t k : firstAt) zip_.byEntry.push_back(central[k]);
      if (!AddSharedHeaders(central, firstAt, add)) return false;
    }
    // Local headers the directory does not tell of.
    std::set<std::uint64_t> known;
    for (const zip::Member& m : central) known.insert(m.headerOffset);
    std::uint64_t start = central.empty() ? 0 : central.front().headerOffset;
    std::uint8_t magic[4] = {};
    if (::pread(zipFd_, magic, 4, 0) == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0) start = 0;
    std::vector<zip::Member> walked;
    zip::WalkLocalHeaders(zipFd_, fileSize, start, central, MaxEntries, walked);
    // Without a directory of its own the archive library read the local
    // headers too (its streaming reader): a member it listed is known by
    // its name.
    auto slashes = [](std::string name) {
      std::replace(name.begin(), name.end(), '\\', '/');
      return name;
    };
    std::set<std::string> listedNames;
    if (!haveDirectory)
      for (std::size_t k = 0; k < listed; ++k) listedNames.insert(slashes(entries_[k].path));
    std::size_t hidden = 0;
    for (zip::Member& m : walked) {
      if (known.contains(m.headerOffset)) continue;
      const std::vector<std::string> readings = zip::NameReadings(m);
      if (std::any_of(readings.begin(), readings.end(),
                      [&](const std::string& name) { return listedNames.contains(name); }))
        continue;
      ++hidden;
      CatalogueEntry e;
      e.path = zip::NameUtf8(m);
      const bool folder = !e.path.empty() && (e.path.back() == '/' || e.path.back() == '\\') && m.size == 0;
      e.type = folder ? CatalogueEntry::Type::Folder : CatalogueEntry::Type::File;
      e.encrypted = (m.flags & ZipEncrypted) != 0;
      e.sizeStated = true;
      e.size = m.size;
      EntryData data;
      data.ownReading = true;
      data.statedSize = m.size;
      data.zip = std::move(m);
      entries_.push_back(std::move(data));
      if (!add(e)) return false;
    }
    if (hidden > 0)
      damage("the ZIP's central directory does not list " + std::to_string(hidden) +
             " member(s) its local headers hold (they are read from there)");
    return true;
  }

  // Whether libarchive's entry k is the directory's member at the k-th
  // local header: its name is one of the names stored there. Only plain
  // ASCII names are compared ("/" and "\\" alike): others libarchive may
  // take from an extra field in another encoding.
  bool SameMembers(const std::vector<zip::Member>& central, const std::vector<std::size_t>& firstAt) const {
    auto plain = [](std::string name) {
      for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::string{};
        if (c == '\\') c = '/';
      }
      return name;
    };
    for (std::size_t e = 0; e < firstAt.size(); ++e) {
      const std::size_t end = e + 1 < firstAt.size() ? firstAt[e + 1] : central.size();
      const std::string listed = plain(entries_[e].path);
      bool named = listed.empty();  // an entry lost to damage, or a name not compared
      for (std::size_t k = firstAt[e]; k < end && !named; ++k) {
        const std::string stored = plain(central[k].name);
        named = stored.empty() || stored == listed;
      }
      if (!named) return false;
    }
    return true;
  }

  // Central entries after the first at one local header: each another
  // member reading that entry's data.
  bool AddSharedHeaders(const std::vector<zip::Member>& central, const std::vector<std::size_t>& firstAt,
                        const std::function<bool(const CatalogueEntry&)>& add) {
    for (std::size_t e = 0; e < firstAt.size(); ++e) {
      const std::size_t end = e + 1 < firstAt.size() ? firstAt[e + 1] : central.size();
      if (end - firstAt[e] < 2) continue;
      std::set<std::string> names{entries_[e].path};
      for (std::size_t k = firstAt[e]; k < end; ++k) {
        std::string name = zip::NameUtf8(central[k]);
        if (!names.insert(name).second) continue;
        CatalogueEntry shared;
        shared.path = std::move(name);
        shared.dataEntry = static_cast<long>(e);
        shared.encrypted = (central[k].flags & ZipEncrypted) != 0;
        shared.sizeStated = true;
        shared.size = entries_[e].statedSize;
        entries_.emplace_back();  // the number of the added member; its data is entry e's
        if (!add(shared)) return false;
      }
    }
    return true;
  }

  bool OldZipMethod(long entry) const {
    if (!isZip_ || static_cast<std::size_t>(entry) >= zip_.byEntry.size()) return false;
    const unsigned method = zip_.byEntry[static_cast<std::size_t>(entry)].method;
    return method != 0 && method != 8 && archive_formats::ZipMethodDecoded(method);
  }

  // A ZIP member read from its local header here.
  bool ReadZipOwn(const zip::Member& m, Content& content, std::string& reason) {
    if ((m.flags & ZipEncrypted) != 0) {
      reason = "the member is encrypted";
      return false;
    }
    if (m.size > MemberSizeLimit) {
      reason = HoldsMore(MemberSizeLimit);
      return false;
    }
    if (m.method == 0 || m.method == 8) {
      std::vector<std::uint8_t> bytes;
      if (!zip::Plain(m, MemberSizeLimit) || !inflater_.Inflate(zipFd_, m, bytes)) {
        reason = "the member's data does not inflate to its size and CRC";
        return false;
      }
      return content.Append(bytes.data(), bytes.size(), reason);
    }
    std::uint64_t at = 0;
    if (!archive_formats::ZipMethodDecoded(m.method)) {
      reason = "unsupported compression method " + std::to_string(m.method);
      return false;
    }
    if (!zip::DataOffset(zipFd_, m, at)) {
      reason = "the member's local header is missing";
      return false;
    }
    ContentSink sink(content);
    if (!archive_formats::DecodeZipMember(zipFd_, at, m.packedSize, m.method, m.flags, m.size, sink, reason)) {
      if (!sink.Reason().empty()) reason = sink.Reason();
      return false;
    }
    if (content.Length() != m.size) {
      reason = EndsEarly(content.Length(), m.size);
      return false;
    }
    if (sink.Crc() != m.crc) {
      reason = "the member's CRC does not match";
      return false;
    }
    return true;
  }

  // True when entry index goes into the member cache (made here on first
  // use; without a temporary file the backend keeps no members).
  bool Capturable(long index) {
    const EntryData& e = entries_[static_cast<std::size_t>(index)];
    if (!cacheMembers_ || !e.isMember || e.cached || e.noCapture || cacheEnd_ + e.statedSize > MemberCacheLimit)
      return false;
    std::string ignored;
    if (cacheFd_ < 0 && (cacheFd_ = OpenTemporary(ignored)) < 0) cacheMembers_ = false;
    return cacheMembers_;
  }

  // The reader stands at entry index's data: into the member cache.
  bool Capture(long index, std::string& reason) {
    EntryData& e = entries_[static_cast<std::size_t>(index)];
    std::uint64_t length = 0;
    bool ok = CopyData(
        session_.Handle(), e.statedSize, e.sparse ? e.statedSize : 0, length,
        [&](const void* bytes, std::size_t count, std::string& why) {
          return WriteAllAt(cacheFd_, cacheEnd_ + length, bytes, count, why);
        },
        reason);
    if (ok && length != e.statedSize) {
      reason = EndsEarly(length, e.statedSize);
      ok = false;
    }
    if (!ok) {
      e.noCapture = true;
      return false;
    }
    e.cached = true;
    e.cacheOffset = cacheEnd_;
    cacheEnd_ += length;
    return true;
  }

  // Positions the reader at the start of entry number index's data, keeping
  // the members it passes where that pays. A member that fails to be kept
  // is passed over as before, on a fresh start, unless it is a 7z's damage
  // that reaches index too. passing_ is the member whose data the reader
  // was passing when Next failed (-1: none), where the damage lies.
  bool SeekTo(long index, std::string& reason) {
    passing_ = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!session_.Open(index, reason)) return false;
      bool kept = true;
      while (session_.Current() < index) {
        passing_ = session_.Current();
        if (!session_.Next(reason)) return false;
        passing_ = -1;
        const long passed = session_.Current();
        if (passed < index && Capturable(passed)) {
          std::string why;
          if (!Capture(passed, why)) {
            if (isSevenZip_) NoteDamage(passed, why);
            session_.Close();
            if (isSevenZip_ && KnownDamage(index, reason)) return false;
            kept = false;
            break;
          }
        }
      }
      if (kept) return true;
    }
    reason = "the archive cannot be read up to the member";
    return false;
  }

  std::string hostPath_;
  Session session_;
  std::vector<EntryData> entries_;
  bool kindKnown_ = false;
  bool raw_ = false;
  bool isZip_ = false;
  bool cacheMembers_ = false;
  bool plainData_ = false;  ///< entries' data may be read in place (NoteDataOffset)
  bool iso_ = false;
  int plainFd_ = -1;
  bool keepListed_ = false;  ///< the listing keeps the members it passes
  bool isSevenZip_ = false;
  int layoutState_ = 0;  ///< 7z layout: 0 not read yet, 1 read and agreeing, -1 none
  int sevenZipFd_ = -1;
  sevenzip::Layout layout_;
  std::vector<bool> foldersTried_;
  /// Where a 7z folder is known damaged (KnownDamage).
  struct FolderDamage {
    bool known = false;
    std::uint64_t at = 0;  ///< in the folder's unpacked bytes
    std::string reason;
  };
  std::vector<FolderDamage> damage_;  ///< by folder
  long passing_ = -1;                 ///< SeekTo: the member being passed when the reader failed
  int cacheFd_ = -1;
  std::uint64_t cacheEnd_ = 0;
  int zipFd_ = -1;
  ZipView zip_;
  zip::Inflater inflater_;
  std::vector<zip::Member> central_;  ///< the ZIP's central directory, by local header offset
  std::vector<std::size_t> firstAt_;  ///< index into central_ of each distinct local header
  bool haveZipDirectory_ = false;
  bool zipDirectoryTried_ = false;
  std::vector<zip::Member> localChain_;  ///< without a directory: the chain of local headers from the start
  std::uint64_t zipFileSize_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeLibarchiveBackend(const std::string& hostPath) {
  return std::make_unique<LibarchiveBackend>(hostPath);
}

const ZipView* ZipViewOf(const Backend& backend) {
  const auto* b = dynamic_cast<const LibarchiveBackend*>(&backend);
  return b ? b->Zip() : nullptr;
}

bool SkippingInflates(const Backend& backend) {
  const auto* b = dynamic_cast<const LibarchiveBackend*>(&backend);
  return b && b->CachesMembers();
}

std::string EndsEarly(std::uint64_t length, std::uint64_t stated) {
  return "the member ends after " + std::to_string(length) + " of its " + std::to_string(stated) + " bytes";
}

std::string HoldsMore(std::uint64_t limit) {
  return limit == MemberSizeLimit ? "the member holds more than the limit of " + std::to_string(MemberSizeLimit) +
                                        " bytes read of one member"
                                  : "the member holds more than the " + std::to_string(limit) + " bytes it states";
}

}  // namespace dos::archive
