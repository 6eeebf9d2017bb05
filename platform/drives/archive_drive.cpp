// The archive drive: DOS semantics over libarchive.
//
// libarchive reads an archive as a stream of entries, header after header.
// The mount walks all headers once (their data is skipped, which for most
// formats is a seek) and builds the directory tree in memory: a node per
// member, folders named by a member path but never stored get a node too.
// Each folder's members are named with the folder-drive rules, and the tree
// is kept in archive order (the order DOS programs see, as on a FAT disk).
//
// Opening a member reads its data: the reader goes forward to the member's
// entry, or starts over at the archive's beginning when the member lies
// behind it, so a walk in archive order reads the archive once. Where
// passing over a member means inflating it (solid archives, compressed
// tar), the members passed are kept in the member cache, one temporary file
// of at most MemberCacheLimit bytes, and are read from there when opened.
// The data goes into memory up to MemberMemoryLimit, else into an unnamed temporary
// file, and stops at MemberSizeLimit or at the size the header states,
// whichever comes first: a member claiming gigabytes is refused before any
// of it is inflated, one that inflates past its stated size is cut off as
// corrupt. A member that cannot be read (encrypted, corrupt, an unsupported
// method) opens, and each read of it fails with err::ReadFault and a failure
// note naming the archive and the member ("ARCHIVE//PATH") and libarchive's
// reason.
//
// Names: libarchive converts each name from the archive's charset to the
// locale of the calling thread; the drive runs libarchive under a UTF-8
// locale, so names arrive as UTF-8 whatever the program's locale is. ZIP and
// LZH names without a stated charset are taken as code page 437 (what DOS
// archivers wrote); a name libarchive cannot convert is taken byte for byte
// as code page 437.
//
// Attributes: folders are directories; files carry the archive bit and are
// read-only when the owner may not write them; a name that begins with "."
// is hidden; an extended attribute user.DOSATTRIB ("0xHH", as folder drives
// store it, kept by tar --xattrs) gives the read-only, hidden, system and
// archive bits.
#include "platform/drives/archive_drive.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/drives/archive_library.h"
#include "platform/drives/folder_drive.h"
#include "platform/drives/read_pipeline.h"
#include "platform/drives/zip_directory.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos {
namespace {

// Every libarchive call goes through the library loaded at the first mount
// (archive_library.h); nothing runs before a mount loaded it.
const archive_library::Functions& Lib() { return archive_library::Loaded(); }

constexpr std::uint32_t MaxDosFileSize = 0x7FFFFFFF;
constexpr const char* AttrXattr = "user.DOSATTRIB";
constexpr std::uint8_t StoredBits = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;
/// More members than this make the archive unusable: the tree is held in
/// memory, and no DOS-era archive or CD comes near it.
constexpr std::size_t MaxMembers = 500000;
/// libarchive reads through these callbacks: a read after a seek or skip is
/// small (the next header is usually all that is wanted), and consecutive
/// reads double up to the largest block (the data of one member).
constexpr std::size_t FirstReadBlock = 4 * 1024;
constexpr std::size_t LargestReadBlock = 256 * 1024;

// Runs libarchive under a UTF-8 locale for the calling thread (see above).
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

std::string ReasonOf(archive* a, const char* fallback) {
  const char* text = a ? Lib().archive_error_string(a) : nullptr;
  return text && *text ? text : fallback;
}

// The host file as libarchive reads it (pread at a position of our own).
class HostStream {
 public:
  explicit HostStream(int fd) : fd_(fd) {
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  }
  ~HostStream() { ::close(fd_); }
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  static la_ssize_t Read(archive* a, void* data, const void** block) {
    auto* s = static_cast<HostStream*>(data);
    ssize_t n;
    do n = ::pread(s->fd_, s->buffer_, s->next_, s->position_);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      Lib().archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    s->position_ += n;
    supervisor::ArchiveProgress();
    s->next_ = std::min(s->next_ * 2, LargestReadBlock);
    *block = s->buffer_;
    return n;
  }

  static la_int64_t Skip(archive*, void* data, la_int64_t request) {
    auto* s = static_cast<HostStream*>(data);
    la_int64_t room = std::max<la_int64_t>(s->size_ - s->position_, 0);
    la_int64_t skipped = std::clamp<la_int64_t>(request, 0, room);
    s->position_ += skipped;
    s->next_ = FirstReadBlock;
    return skipped;
  }

  static la_int64_t Seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* s = static_cast<HostStream*>(data);
    la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position_ : s->size_;
    if (base + offset < 0) return ARCHIVE_FATAL;
    s->position_ = base + offset;
    s->next_ = FirstReadBlock;
    return s->position_;
  }

  static int Close(archive*, void* data) {
    delete static_cast<HostStream*>(data);
    return ARCHIVE_OK;
  }

 private:
  int fd_;
  la_int64_t size_ = 0;
  la_int64_t position_ = 0;
  std::size_t next_ = FirstReadBlock;
  char buffer_[LargestReadBlock];
};

// A libarchive reader over the host file that knows the number of the entry
// whose header it read last.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}
  ~Reader() { Close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// Starts at the archive's beginning. False with libarchive's reason,
  /// which for a file that is no archive is "Unrecognized archive format".
  bool Open(std::string& reason) {
    Close();
    a_ = Lib().archive_read_new();
    if (!a_) {
      reason = "out of memory";
      return false;
    }
    // Only the formats of DOS-era collections, and only filters libarchive
    // runs itself (it would start external programs for some others).
    Lib().archive_read_support_filter_gzip(a_);
    Lib().archive_read_support_filter_bzip2(a_);
    Lib().archive_read_support_filter_xz(a_);
    Lib().archive_read_support_filter_lzma(a_);
    Lib().archive_read_support_filter_compress(a_);
    Lib().archive_read_support_format_zip(a_);
    Lib().archive_read_support_format_lha(a_);
    Lib().archive_read_support_format_7zip(a_);
    Lib().archive_read_support_format_rar(a_);
    Lib().archive_read_support_format_rar5(a_);
    Lib().archive_read_support_format_cab(a_);
    Lib().archive_read_support_format_tar(a_);
    Lib().archive_read_support_format_cpio(a_);
    Lib().archive_read_support_format_iso9660(a_);
    Lib().archive_read_set_options(a_, "zip:hdrcharset=CP437,lha:hdrcharset=CP437");
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      reason = std::strerror(errno);
      Close();
      return false;
    }
    // The stream is freed by its close callback, also when the open fails.
    auto* stream = new HostStream(fd);
    Lib().archive_read_set_callback_data(a_, stream);
    Lib().archive_read_set_read_callback(a_, HostStream::Read);
    Lib().archive_read_set_skip_callback(a_, HostStream::Skip);
    Lib().archive_read_set_seek_callback(a_, HostStream::Seek);
    Lib().archive_read_set_close_callback(a_, HostStream::Close);
    std::unique_lock<std::mutex> headers(HeaderLock());
    if (Lib().archive_read_open1(a_) != ARCHIVE_OK) {
      headers.unlock();
      reason = ReasonOf(a_, "cannot be read");
      Close();
      return false;
    }
    current_ = -1;
    return true;
  }

  /// Reads the next header: ARCHIVE_OK, ARCHIVE_EOF at the end, else a
  /// failure with its reason.
  int Next(archive_entry*& entry, std::string& reason) {
    std::unique_lock<std::mutex> headers(HeaderLock());
    int r = Lib().archive_read_next_header(a_, &entry);
    headers.unlock();
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
      ++current_;
      return ARCHIVE_OK;
    }
    if (r != ARCHIVE_EOF) reason = ReasonOf(a_, "damaged header");
    return r;
  }

  /// Keeps the reader when it stands before entry number index, else starts
  /// over at the archive's beginning.
  bool Open(long index, std::string& reason) { return (a_ && current_ < index) || Open(reason); }

  /// Reads the next header; false (and closed) at the end or on damage.
  bool Next(std::string& reason) {
    archive_entry* entry = nullptr;
    int r = Next(entry, reason);
    if (r == ARCHIVE_OK) return true;
    if (r == ARCHIVE_EOF) reason = "the member is gone from the archive";
    Close();
    return false;
  }

  /// The number of the entry whose header was read last (-1: none yet).
  long Current() const { return current_; }

  archive* Handle() const { return a_; }

  void Close() {
    if (a_) Lib().archive_read_free(a_);
    a_ = nullptr;
    current_ = -1;
  }

 private:
  // Reading headers converts their DOS times with mktime, which while TZ
  // is unset reads the host's time zone anew each time; the C library
  // guards that with a lock of its own that a thread sanitizer cannot see,
  // so readers in several threads (ZIP read-ahead) read headers one at a
  // time under this one. Headers are small; data is read in parallel.
  static std::mutex& HeaderLock() {
    static std::mutex lock;
    return lock;
  }

  std::string path_;
  archive* a_ = nullptr;
  long current_ = -1;
};

// One member or folder of the tree.
struct Node {
  std::string hostName;  ///< the name inside its folder, UTF-8
  PString<12> dosName;
  bool isDir = false;
  std::uint8_t attr = 0;
  std::uint32_t packedTime = 0;
  std::uint64_t statedSize = 0;
  bool sizeStated = false;
  bool encrypted = false;
  long dataEntry = -1;  ///< the entry holding the data; -1 for folders
  std::int32_t parent = -1;
  std::vector<std::int32_t> children;  ///< archive order
  std::vector<std::int32_t> byName;    ///< sorted by DOS name
};

std::uint32_t DosSize(std::uint64_t size) {
  return size > MaxDosFileSize ? MaxDosFileSize : static_cast<std::uint32_t>(size);
}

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

// The member's path as UTF-8 (see the names rule above).
std::string EntryName(archive_entry* entry) {
  if (const char* utf8 = Lib().archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = Lib().archive_entry_pathname(entry)) return cp437::ToUtf8(raw, true);
  return {};
}

// The member's data blocks through append, at most limit bytes; length
// counts what was appended (a sparse member's holes as zeros).
template <typename Append>
bool CopyData(archive* a, std::uint64_t limit, std::uint64_t& length, Append&& append, std::string& reason) {
  static const std::uint8_t zeros[4096] = {};
  length = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = Lib().archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    if (r != ARCHIVE_OK) {
      reason = ReasonOf(a, "the member's data cannot be read");
      return false;
    }
    if (offset < 0 || static_cast<std::uint64_t>(offset) < length) {
      reason = "the member's data blocks overlap";
      return false;
    }
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > limit) {
      reason = limit == MemberSizeLimit
                   ? "the member holds more than the limit of " + std::to_string(MemberSizeLimit) +
                         " bytes read of one member"
                   : "the member holds more than the " + std::to_string(limit) + " bytes it states";
      return false;
    }
    while (length < static_cast<std::uint64_t>(offset)) {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, static_cast<std::uint64_t>(offset) - length));
      if (!append(zeros, n, reason)) return false;
      length += n;
    }
    if (size > 0 && !append(block, size, reason)) return false;
    length += size;
  }
}

// A file nobody else can open: unnamed (O_TMPFILE), or unlinked at once
// where the file system has no unnamed files.
int OpenTemporary(std::string& reason) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/dos-member-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot make a temporary file in ") + dir + ": " + std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

bool WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t count, std::string& reason) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t r = ::pwrite(fd, p, count, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      reason = std::string("temporary file: ") + std::strerror(r < 0 ? errno : ENOSPC);
      return false;
    }
    p += r;
    offset += static_cast<std::uint64_t>(r);
    count -= static_cast<std::size_t>(r);
  }
  return true;
}

// Holds a member's data: memory first, a temporary file past the bound.
// Or a view of a part of the drive's member cache (a file it keeps open).
class Content {
 public:
  Content() = default;
  ~Content() {
    if (fd_ >= 0 && ownsFd_) ::close(fd_);
  }
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  std::uint64_t Length() const { return length_; }

  /// Takes a buffer to fill (its capacity kept from an earlier member), and
  /// gives it back emptied, so member after member reuses one allocation.
  void Adopt(std::vector<std::uint8_t>&& buffer, std::uint64_t expected) {
    memory_ = std::move(buffer);
    memory_.clear();
    if (expected <= MemberMemoryLimit) memory_.reserve(static_cast<std::size_t>(expected));
  }
  /// Makes the content bytes read ahead (all of a member, in memory).
  void Hold(std::vector<std::uint8_t>&& bytes) {
    memory_ = std::move(bytes);
    length_ = memory_.size();
  }
  std::vector<std::uint8_t> Release() {
    memory_.clear();
    return std::move(memory_);
  }

  /// Makes the content length bytes of fd from base on (fd stays open while
  /// the content lives: the drive's cache, kept by the file's source).
  void View(int fd, std::uint64_t base, std::uint64_t length) {
    fd_ = fd;
    ownsFd_ = false;
    base_ = base;
    length_ = length;
  }

  /// Appends bytes; false with the reason when the temporary file fails.
  bool Append(const void* data, std::size_t count, std::string& reason) {
    if (fd_ < 0 && memory_.size() + count > MemberMemoryLimit) {
      if (!Spill(reason)) return false;
    }
    if (fd_ < 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      memory_.insert(memory_.end(), bytes, bytes + count);
    } else if (!WriteAllAt(fd_, length_, data, count, reason)) {
      return false;
    }
    length_ += count;
    return true;
  }

  /// Bytes at position; false when the temporary file cannot be read.
  bool ReadAt(std::uint64_t position, void* buffer, std::uint32_t count, std::uint32_t& done) const {
    done = 0;
    if (position >= length_) return true;
    std::uint64_t n64 = std::min<std::uint64_t>(count, length_ - position);
    auto n = static_cast<std::size_t>(n64);
    if (fd_ < 0) {
      std::memcpy(buffer, memory_.data() + position, n);
      done = static_cast<std::uint32_t>(n);
      return true;
    }
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buffer) + got, n - got, static_cast<off_t>(base_ + position + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    done = static_cast<std::uint32_t>(got);
    return got == n;
  }

 private:
  bool Spill(std::string& reason) {
    fd_ = OpenTemporary(reason);
    if (fd_ < 0) return false;
    bool ok = WriteAllAt(fd_, 0, memory_.data(), memory_.size(), reason);
    std::vector<std::uint8_t>().swap(memory_);
    return ok;
  }

  std::vector<std::uint8_t> memory_;
  int fd_ = -1;
  bool ownsFd_ = true;
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
};

// The archive behind a drive and every file open on it (a file may outlive
// its drive).
class Source {
 public:
  explicit Source(std::string hostPath) : hostPath_(std::move(hostPath)), reader_(hostPath_) {}
  ~Source() {
    if (cacheFd_ >= 0) ::close(cacheFd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  /// Reads the table of contents. False when the file is no archive;
  /// otherwise Ready() tells whether the table could be read.
  bool Mount() {
    supervisor::ArchiveScope reading(hostPath_);
    Utf8Locale utf8;
    struct stat st {};
    std::uint32_t fileTime = ::stat(hostPath_.c_str(), &st) == 0 ? host::PackHostTime(st.st_mtim.tv_sec) : 0;
    rootTime_ = fileTime;
    nodes_.assign(1, Node{});
    nodes_[0].isDir = true;
    nodes_[0].packedTime = fileTime;
    std::string reason;
    // Without libarchive no file can be told for an archive or not: the drive
    // is not ready and says why, so the file never passes for empty.
    if (!archive_library::Load(reason)) return Unreadable("archives cannot be read: " + reason);
    if (!reader_.Open(reason)) return false;
    archive_entry* entry = nullptr;
    long index = -1;
    int r;
    while ((r = reader_.Next(entry, reason)) == ARCHIVE_OK) {
      ++index;
      if (index == 0) {
        cacheMembers_ = SkippingInflates(reader_.Handle());
        readsAhead_ = (Lib().archive_format(reader_.Handle()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
      }
      entries_.emplace_back();
      if (nodes_.size() > MaxMembers) {
        reason = "more than " + std::to_string(MaxMembers) + " members";
        r = ARCHIVE_FATAL;
        break;
      }
      Add(entry, index, fileTime);
    }
    // Zeros read as the end of a tar archive: an empty or wiped disk image
    // would pass for an empty tar. A tar without members is no archive.
    const bool emptyTar = index < 0 && r == ARCHIVE_EOF &&
                          (Lib().archive_format(reader_.Handle()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
    reader_.Close();
    // Only the mount looks folders and link targets up by name.
    std::unordered_map<std::string, std::int32_t>().swap(folders_);
    std::unordered_map<std::string, std::int32_t>().swap(files_);
    if (emptyTar) return false;
    if (r != ARCHIVE_EOF) return Unreadable(reason);
    NameAll();
    ready_ = true;
    return true;
  }

  // A drive that is not ready for this reason: the root alone, noted.
  bool Unreadable(std::string reason) {
    failure_ = std::move(reason);
    Node root = nodes_[0];
    root.children.clear();
    nodes_.assign(1, root);
    entries_.clear();
    host::NoteFailure(hostPath_, failure_);
    return true;
  }

  bool Ready() const { return ready_; }
  /// The number of entries libarchive read, members and folders.
  std::size_t EntryCount() const { return entries_.size(); }
  /// True for a ZIP: each member is inflated on its own, so members can be
  /// read ahead in parallel, each reader on its own handle.
  bool ReadsAhead() const { return ready_ && readsAhead_; }
  const std::string& HostPath() const { return hostPath_; }
  const std::string& Failure() const { return failure_; }
  const Node& At(std::int32_t k) const { return nodes_[static_cast<std::size_t>(k)]; }
  std::size_t NodeCount() const { return nodes_.size(); }
  std::uint32_t RootTime() const { return rootTime_; }

  /// The node a DOS path names ("\" is the root, 0).
  Error Resolve(std::string_view path, std::int32_t& node) const {
    node = 0;
    std::size_t pos = !path.empty() && path[0] == '\\' ? 1 : 0;
    if (pos >= path.size()) return err::None;
    for (;;) {
      std::size_t cut = path.find('\\', pos);
      bool last = cut == std::string_view::npos;
      std::string_view name = path.substr(pos, last ? std::string_view::npos : cut - pos);
      if (!At(node).isDir) return err::PathNotFound;
      std::int32_t child = FindChild(node, name);
      if (child < 0) return last ? err::FileNotFound : err::PathNotFound;
      node = child;
      if (last) return err::None;
      pos = cut + 1;
    }
  }

  /// The member's path inside the archive ("GAMES/Long name.exe").
  std::string MemberPath(std::int32_t k) const {
    std::string path;
    for (; k > 0; k = At(k).parent) path.insert(0, path.empty() ? At(k).hostName : At(k).hostName + '/');
    return path;
  }

  /// A spare member buffer (empty when none is left) and its return. Closed
  /// files give theirs back and the read-ahead threads take them again, so
  /// a walk allocates (and the host maps in) member memory only at its start.
  /// A buffer is taken for a member of about its size (at most twice
  /// that): a small member never holds a large buffer.
  std::vector<std::uint8_t> TakeBuffer(std::uint64_t size) const {
    std::lock_guard<std::mutex> lock(spareLock_);
    auto best = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
      if (it->capacity() >= size && it->capacity() <= 2 * size + 4096 &&
          (best == spares_.end() || it->capacity() < best->capacity()))
        best = it;
    if (best == spares_.end()) return {};
    std::vector<std::uint8_t> buffer = std::move(*best);
    spares_.erase(best);
    spareBytes_ -= buffer.capacity();
    return buffer;
  }
  void ReturnBuffer(std::vector<std::uint8_t>&& buffer) const {
    std::lock_guard<std::mutex> lock(spareLock_);
    if (buffer.capacity() == 0 || spareBytes_ + buffer.capacity() > SpareLimit) return;
    spareBytes_ += buffer.capacity();
    spares_.push_back(std::move(buffer));
  }

  /// Reads a member's data into content; false with the reason.
  bool Extract(std::int32_t k, Content& content, std::string& reason) {
    supervisor::ArchiveScope reading(hostPath_);
    const Node& n = At(k);
    if (n.encrypted) {
      reason = "the member is encrypted";
      return false;
    }
    if (n.dataEntry < 0) return true;
    if (n.sizeStated && n.statedSize > MemberSizeLimit) {
      reason = "the member states " + std::to_string(n.statedSize) + " bytes, more than the limit of " +
               std::to_string(MemberSizeLimit) + " bytes read of one member";
      return false;
    }
    EntryData& data = entries_[static_cast<std::size_t>(n.dataEntry)];
    if (data.cached) {
      content.View(cacheFd_, data.cacheOffset, data.statedSize);
      return true;
    }
    Utf8Locale utf8;
    if (!SeekTo(n.dataEntry, reason)) return false;
    bool ok;
    if (Capturable(n.dataEntry)) {
      ok = Capture(n.dataEntry, reason);
      if (ok) content.View(cacheFd_, data.cacheOffset, data.statedSize);
    } else {
      const std::uint64_t limit = n.sizeStated ? n.statedSize : MemberSizeLimit;
      content.Adopt(TakeBuffer(n.statedSize), n.statedSize);
      std::uint64_t length = 0;
      ok = Copy(
          limit, length,
          [&](const void* bytes, std::size_t count, std::string& why) { return content.Append(bytes, count, why); },
          reason);
      if (ok && n.sizeStated && length != n.statedSize) ok = EndsEarly(length, n.statedSize, reason);
    }
    // A reader stopped inside a member (or broken) starts over next time.
    if (!ok) reader_.Close();
    return ok;
  }

 private:
  /// What the drive knows of one entry's data, by entry number.
  struct EntryData {
    bool isMember = false;  ///< a file's data, readable as far as the header tells
    bool cached = false;
    bool noCapture = false;  ///< capturing it failed once
    std::uint64_t statedSize = 0;
    std::uint64_t cacheOffset = 0;
  };

  static bool EndsEarly(std::uint64_t length, std::uint64_t stated, std::string& reason) {
    reason = "the member ends after " + std::to_string(length) + " of its " + std::to_string(stated) + " bytes";
    return false;
  }

  // Where passing over a member costs inflating it (a solid 7z or RAR, a
  // cabinet folder, a compressed tar), the members passed on the way to the
  // one opened are kept in one temporary file, the member cache, up to
  // MemberCacheLimit bytes: DOS programs open a folder's files once per
  // search mask, and without the cache each search would inflate the
  // archive again from its start.
  static bool SkippingInflates(archive* a) {
    const int format = Lib().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    return Lib().archive_filter_code(a, 0) != ARCHIVE_FILTER_NONE || format == ARCHIVE_FORMAT_7ZIP ||
           format == ARCHIVE_FORMAT_RAR || format == ARCHIVE_FORMAT_RAR_V5 || format == ARCHIVE_FORMAT_CAB;
  }

  // True when entry index goes into the member cache (made here on first
  // use; without a temporary file the drive keeps no members).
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
    bool ok = Copy(
        e.statedSize, length,
        [&](const void* bytes, std::size_t count, std::string& why) {
          return WriteAllAt(cacheFd_, cacheEnd_ + length, bytes, count, why);
        },
        reason);
    if (ok && length != e.statedSize) ok = EndsEarly(length, e.statedSize, reason);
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
  // is passed over as before, on a fresh start.
  bool SeekTo(long index, std::string& reason) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!reader_.Open(index, reason)) return false;
      bool kept = true;
      while (reader_.Current() < index) {
        if (!reader_.Next(reason)) return false;
        const long passed = reader_.Current();
        if (passed < index && Capturable(passed)) {
          std::string ignored;
          if (!Capture(passed, ignored)) {
            reader_.Close();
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

  template <typename Append>
  bool Copy(std::uint64_t limit, std::uint64_t& length, Append&& append, std::string& reason) {
    return CopyData(reader_.Handle(), limit, length, std::forward<Append>(append), reason);
  }

  // One header into the tree.
  void Add(archive_entry* entry, long index, std::uint32_t fileTime) {
    const mode_t type = Lib().archive_entry_filetype(entry);
    const char* link = Lib().archive_entry_hardlink(entry);
    const bool isDir = type == AE_IFDIR;
    if (!isDir && type != AE_IFREG && !link) return;  // links, devices: a DOS disk has none
    std::string path = EntryName(entry);
    std::vector<std::string_view> parts;
    SplitPath(path, parts);
    if (parts.empty()) return;  // the archive's root itself
    std::int32_t dir = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) dir = Folder(dir, parts[k], fileTime);
    std::int32_t node = isDir ? Folder(dir, parts.back(), fileTime) : NewNode(dir, parts.back());
    Node& n = nodes_[static_cast<std::size_t>(node)];
    n.isDir = isDir;
    n.packedTime =
        Lib().archive_entry_mtime_is_set(entry) ? host::PackHostTime(Lib().archive_entry_mtime(entry)) : fileTime;
    std::uint8_t bits = 0;
    if (isDir) {
      n.attr = attr::Directory;
    } else {
      n.attr = attr::Archive;
      if ((Lib().archive_entry_mode(entry) & 0200) == 0) n.attr |= attr::ReadOnly;
      n.encrypted = Lib().archive_entry_is_data_encrypted(entry) > 0;
      n.sizeStated = Lib().archive_entry_size_is_set(entry) != 0;
      n.statedSize =
          n.sizeStated ? static_cast<std::uint64_t>(std::max<la_int64_t>(Lib().archive_entry_size(entry), 0)) : 0;
      n.dataEntry = index;
      EntryData& data = entries_[static_cast<std::size_t>(index)];
      data.isMember = !n.encrypted && n.sizeStated && n.statedSize <= MemberSizeLimit;
      data.statedSize = n.statedSize;
      // A tar hard link stores no data of its own: it reads its target's.
      if (link && n.sizeStated && n.statedSize == 0) LinkTo(node, link);
      files_[JoinPath(parts)] = node;
    }
    if (n.hostName[0] == '.') n.attr |= attr::Hidden;
    if (StoredAttributes(entry, bits))
      n.attr = static_cast<std::uint8_t>((isDir ? attr::Directory : 0) | (bits & StoredBits));
  }

  // A member path in parts: "/" and "\\" separate, "", "." and ".." are
  // dropped (nothing leaves the archive's root).
  static void SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    while (!path.empty()) {
      std::size_t cut = path.find_first_of("/\\");
      std::string_view part = path.substr(0, cut);
      path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
      if (part.empty() || part == "." || part == "..") continue;
      parts.push_back(part);
    }
  }

  static std::string JoinPath(const std::vector<std::string_view>& parts) {
    std::string joined;
    for (std::string_view part : parts) joined.append(joined.empty() ? "" : "/").append(part);
    return joined;
  }

  void LinkTo(std::int32_t node, const char* target) {
    std::vector<std::string_view> parts;
    SplitPath(target, parts);
    auto it = files_.find(JoinPath(parts));
    if (it == files_.end() || it->second == node) return;
    const Node& t = At(it->second);
    Node& n = nodes_[static_cast<std::size_t>(node)];
    n.dataEntry = t.dataEntry;
    n.statedSize = t.statedSize;
    n.sizeStated = t.sizeStated;
    n.encrypted = t.encrypted;
  }

  // The folder named name in dir, made when missing (a folder implied by a
  // member's path).
  std::int32_t Folder(std::int32_t dir, std::string_view name, std::uint32_t fileTime) {
    std::string key = std::to_string(dir) + "/" + std::string(name);
    if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    std::int32_t k = NewNode(dir, name);
    folders_.emplace(std::move(key), k);
    Node& n = nodes_[static_cast<std::size_t>(k)];
    n.isDir = true;
    n.attr = attr::Directory;
    n.packedTime = fileTime;
    return k;
  }

  std::int32_t NewNode(std::int32_t dir, std::string_view name) {
    auto k = static_cast<std::int32_t>(nodes_.size());
    Node n;
    n.hostName = std::string(name);
    n.parent = dir;
    nodes_.push_back(std::move(n));
    nodes_[static_cast<std::size_t>(dir)].children.push_back(k);
    return k;
  }

  // DOS names for every folder's members, by the folder-drive rules: the
  // names depend only on the set of names in the folder, not on the order
  // the archive stores them in.
  void NameAll() {
    std::vector<std::int32_t> order;
    std::vector<shortname::HostName> hosts;
    std::vector<PString<12>> names;
    for (Node& dir : nodes_) {
      if (!dir.isDir || dir.children.empty()) continue;
      order = dir.children;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::int32_t a, std::int32_t b) { return At(a).hostName < At(b).hostName; });
      hosts.resize(order.size());
      for (std::size_t k = 0; k < order.size(); ++k) {
        hosts[k].host = At(order[k]).hostName;
        hosts[k].convertible = cp437::FromUtf8(hosts[k].host, hosts[k].cp437);
      }
      shortname::NameFolder(hosts, names);
      for (std::size_t k = 0; k < order.size(); ++k) nodes_[static_cast<std::size_t>(order[k])].dosName = names[k];
      dir.byName = dir.children;
      std::sort(dir.byName.begin(), dir.byName.end(),
                [&](std::int32_t a, std::int32_t b) { return At(a).dosName.View() < At(b).dosName.View(); });
    }
  }

  std::int32_t FindChild(std::int32_t dir, std::string_view name) const {
    if (name.empty() || name.size() > 12) return -1;
    PString<12> upper(name);
    for (std::size_t k = 0; k < upper.Size(); ++k) upper[k] = shortname::UpCase(upper[k]);
    const std::vector<std::int32_t>& sorted = At(dir).byName;
    auto it = std::lower_bound(sorted.begin(), sorted.end(), upper.View(),
                               [&](std::int32_t k, std::string_view n) { return At(k).dosName.View() < n; });
    if (it == sorted.end() || At(*it).dosName != upper) return -1;
    return *it;
  }

  std::string hostPath_;
  Reader reader_;
  std::vector<Node> nodes_;
  std::uint32_t rootTime_ = 0;
  bool ready_ = false;
  std::string failure_;
  std::vector<EntryData> entries_;
  std::unordered_map<std::string, std::int32_t> folders_;  ///< "parent/name" of each folder, while mounting
  std::unordered_map<std::string, std::int32_t> files_;    ///< member path of each file, while mounting
  static constexpr std::size_t SpareLimit = std::size_t{8} << 20;
  mutable std::mutex spareLock_;
  mutable std::vector<std::vector<std::uint8_t>> spares_;
  mutable std::size_t spareBytes_ = 0;
  bool cacheMembers_ = false;
  bool readsAhead_ = false;
  int cacheFd_ = -1;
  std::uint64_t cacheEnd_ = 0;
};

// Reads ZIP members ahead while the program scans the ones before them.
// Inflating is the cost of an archive member (a loose file is only copied),
// so a few threads, each with its own reader on the archive, inflate the
// members the DOS layer was told are about to be opened (Drive::ReadAhead,
// the files of a directory search in listing order) into memory, and an
// open takes the bytes from here. Only members whose stated size fits
// MemberMemoryLimit are read ahead, and at most ReadAheadBudget bytes are
// held at a time: the oldest finished members that were never opened give
// way to new ones. A member whose read fails is dropped, and its open
// inflates it as without read-ahead, giving the same error; the bytes read
// ahead are those the open would read, so nothing a program sees changes.
// An open also queues the next Lookahead members in archive order: a walk
// of the tree in listing order opens them next, also across the end of a
// folder, where the hints of the next folder's search come too late.
class ReadAheadPool {
 public:
  static constexpr std::uint64_t ReadAheadBudget = std::uint64_t{16} << 20;
  static constexpr std::size_t QueueLimit = 64;
  static constexpr unsigned MostThreads = 8;
  static constexpr std::size_t Lookahead = 24;

  /// How many threads may inflate: one fewer than the processors, at most
  /// MostThreads, or as DOS_READ_AHEAD_THREADS says (0: no read-ahead).
  static unsigned Threads() {
    const int set = pipeline::ThreadsFromEnvironment();
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned wanted = set >= 0 ? static_cast<unsigned>(set) : (cores > 1 ? cores - 1 : 1u);
    return std::min(wanted, MostThreads);
  }

  explicit ReadAheadPool(const Source& source) : source_(source), place_(source.NodeCount(), -1) {
    for (std::size_t k = 0; k < source.NodeCount(); ++k)
      if (Readable(static_cast<std::int32_t>(k))) inArchiveOrder_.push_back(static_cast<std::int32_t>(k));
    std::stable_sort(inArchiveOrder_.begin(), inArchiveOrder_.end(),
                     [&](std::int32_t a, std::int32_t b) { return source.At(a).dataEntry < source.At(b).dataEntry; });
    for (std::size_t k = 0; k < inArchiveOrder_.size(); ++k)
      place_[static_cast<std::size_t>(inArchiveOrder_[k])] = static_cast<std::int64_t>(k);
    direct_ = ReadZipDirectory();
  }
  ~ReadAheadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    if (zipFd_ >= 0) ::close(zipFd_);
  }
  ReadAheadPool(const ReadAheadPool&) = delete;
  ReadAheadPool& operator=(const ReadAheadPool&) = delete;

  /// Queues member node to be read ahead; a member that cannot be (a
  /// folder, too large, encrypted), one already queued or read, and one
  /// that finds the queue full are passed over. Starts the threads on
  /// first use.
  void Hint(std::int32_t node) {
    if (!Readable(node)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Queue(node);
  }

  /// Moves member node's bytes into bytes when they were read ahead (waits
  /// when a thread is reading them now), or inflates a plain member here
  /// when no thread has it; false when neither (the open then reads it
  /// through libarchive), and then the member is no longer queued.
  bool Take(std::int32_t node, std::vector<std::uint8_t>& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    QueueFollowing(node);
    if (auto q = std::find(queue_.begin(), queue_.end(), node); q != queue_.end()) {
      queue_.erase(q);
      lock.unlock();  // no thread has begun it: inflated here, when it is plain
      return InflateDirect(ownInflater_, node, bytes);
    }
    auto slot = FindSlot(node);
    while (slot != slots_.end() && !slot->ready) {
      WaitBriefly(lock);
      slot = FindSlot(node);
    }
    if (slot == slots_.end()) {  // never asked for, dropped, or its read failed
      lock.unlock();
      return InflateDirect(ownInflater_, node, bytes);
    }
    bytes = std::move(slot->bytes);
    held_ -= slot->size;
    slots_.erase(slot);
    work_.notify_one();
    return true;
  }

 private:
  // Under the lock: waits for the next member a thread finishes. A member
  // takes a thread some microseconds, waking a sleeper longer than that,
  // so the wait spins for a moment before it sleeps.
  void WaitBriefly(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t seen = finished_.load();
    lock.unlock();
    pipeline::SpinUntil(std::chrono::microseconds(50),
                        [this, seen] { return finished_.load(std::memory_order_relaxed) != seen; });
    lock.lock();
    if (finished_.load() == seen) done_.wait(lock);
  }

  struct Slot {
    std::int32_t node = -1;
    std::uint64_t size = 0;
    bool ready = false;
    std::vector<std::uint8_t> bytes;
  };

  // The archive's own directory, for inflating plain members without
  // libarchive (zip_directory.h), when it tells of exactly the members
  // libarchive read, in the same order: the same sizes, and the same paths
  // where they are plain ASCII (libarchive's are converted). Otherwise every
  // member goes through libarchive.
  bool ReadZipDirectory() {
    zipFd_ = ::open(source_.HostPath().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (zipFd_ < 0 || ::fstat(zipFd_, &st) != 0 ||
        !zip::ReadDirectory(zipFd_, static_cast<std::uint64_t>(st.st_size), zipMembers_) ||
        zipMembers_.size() != source_.EntryCount())
      return false;
    for (std::int32_t node : inArchiveOrder_) {
      const Node& n = source_.At(node);
      const zip::Member& m = zipMembers_[static_cast<std::size_t>(n.dataEntry)];
      if (m.size != n.statedSize) return false;
      const bool ascii = std::all_of(m.name.begin(), m.name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
      if (ascii && m.name != source_.MemberPath(node)) return false;
    }
    return true;
  }

  bool Readable(std::int32_t node) const {
    const Node& n = source_.At(node);
    return !n.isDir && !n.encrypted && n.dataEntry >= 0 && n.sizeStated && n.statedSize <= MemberMemoryLimit;
  }

  // Under the lock: node into the queue unless it is there or read already.
  void Queue(std::int32_t node) {
    if (queue_.size() >= QueueLimit || Queued(node) || FindSlot(node) != slots_.end()) return;
    queue_.push_back(node);
    StartAnother();
    work_.notify_one();
  }

  // Under the lock: the Lookahead members after node in archive order.
  void QueueFollowing(std::int32_t node) {
    const std::int64_t at = place_[static_cast<std::size_t>(node)];
    if (at < 0) return;
    const std::size_t first = static_cast<std::size_t>(at) + 1;
    for (std::size_t k = first; k < inArchiveOrder_.size() && k < first + Lookahead; ++k) Queue(inArchiveOrder_[k]);
  }

  // Under the lock: one more thread while every thread is busy and the
  // limit allows, so that a small archive starts no more than it has
  // members to read.
  void StartAnother() {
    if (idle_ > 0 || threads_.size() >= threadLimit_) return;
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // At the host's thread limit: the threads there are do the work.
    }
  }

  bool Queued(std::int32_t node) const { return std::find(queue_.begin(), queue_.end(), node) != queue_.end(); }

  std::deque<Slot>::iterator FindSlot(std::int32_t node) {
    return std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.node == node; });
  }

  // The queued member a reader standing at entry number current reaches
  // soonest: the first one after it in archive order, else the first of
  // all (the reader then starts over). The queue is in the order members
  // were asked for, which is the listing's, not always the archive's; a
  // reader that took them in that order would start over at the archive's
  // beginning for each one that lies behind it, reading every header again.
  std::size_t Pick(long current) const {
    std::size_t ahead = queue_.size(), first = 0;
    for (std::size_t k = 0; k < queue_.size(); ++k) {
      const long entry = source_.At(queue_[k]).dataEntry;
      if (entry > current && (ahead == queue_.size() || entry < source_.At(queue_[ahead]).dataEntry)) ahead = k;
      if (entry < source_.At(queue_[first]).dataEntry) first = k;
    }
    return ahead < queue_.size() ? ahead : first;
  }

  // Room for queued member number pick, made by dropping the oldest
  // finished members; false while the members being read fill the budget.
  bool MakeRoom(std::size_t pick) {
    const std::uint64_t size = source_.At(queue_[pick]).statedSize;
    while (held_ + size > ReadAheadBudget) {
      auto oldest = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ready; });
      if (oldest == slots_.end()) return false;
      held_ -= oldest->size;
      source_.ReturnBuffer(std::move(oldest->bytes));
      slots_.erase(oldest);
    }
    return true;
  }

  void Work() {
    Utf8Locale utf8;
    Reader reader(source_.HostPath());
    zip::Inflater inflater;
    std::vector<std::uint8_t> bytes;
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t pick = 0;
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stop_ || (!queue_.empty() && MakeRoom(pick = Pick(reader.Current()))); });
      --idle_;
      if (stop_) return;
      const std::int32_t node = queue_[pick];
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
      const std::uint64_t size = source_.At(node).statedSize;
      slots_.push_back(Slot{node, size, false, {}});
      held_ += size;
      lock.unlock();
      const bool ok = InflateDirect(inflater, node, bytes) || Inflate(reader, source_.At(node), bytes);
      lock.lock();
      auto slot = FindSlot(node);
      if (ok) {
        // The budget counts the memory held, which a buffer's spare room adds to.
        held_ += bytes.capacity() - slot->size;
        slot->size = bytes.capacity();
        slot->bytes = std::move(bytes);
        slot->ready = true;
      } else {
        held_ -= slot->size;
        slots_.erase(slot);
        source_.ReturnBuffer(std::move(bytes));
      }
      bytes = {};
      finished_.fetch_add(1);
      done_.notify_all();
      work_.notify_one();
    }
  }

  // The member's data from the archive's own directory (see
  // ReadZipDirectory); false when it is no plain member or does not
  // inflate to its size and checksum.
  // Only members that can be read ahead (Readable), whose entries in the
  // directory ReadZipDirectory checked.
  bool InflateDirect(zip::Inflater& inflater, std::int32_t node, std::vector<std::uint8_t>& bytes) {
    if (!direct_ || !Readable(node)) return false;
    const Node& n = source_.At(node);
    const zip::Member& m = zipMembers_[static_cast<std::size_t>(n.dataEntry)];
    bytes = source_.TakeBuffer(n.statedSize);
    return zip::Plain(m, MemberMemoryLimit) && inflater.Inflate(zipFd_, m, bytes);
  }

  // The member's data as an open reads it (Source::Extract): exactly its
  // stated size, else nothing.
  bool Inflate(Reader& reader, const Node& n, std::vector<std::uint8_t>& bytes) {
    supervisor::ArchiveScope reading(source_.HostPath());
    std::string reason;
    if (!reader.Open(n.dataEntry, reason)) return false;
    while (reader.Current() < n.dataEntry)
      if (!reader.Next(reason)) return false;
    bytes = source_.TakeBuffer(n.statedSize);
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(n.statedSize));
    std::uint64_t length = 0;
    const bool ok = CopyData(
        reader.Handle(), n.statedSize, length,
        [&](const void* block, std::size_t count, std::string&) {
          if (stop_) return false;  // the drive closes
          const auto* p = static_cast<const std::uint8_t*>(block);
          bytes.insert(bytes.end(), p, p + count);
          return true;
        },
        reason);
    if (!ok) reader.Close();
    return ok && length == n.statedSize;
  }

  const Source& source_;
  std::mutex mutex_;
  std::condition_variable work_;  ///< a member queued, room made, or stop
  std::condition_variable done_;  ///< a member read or dropped
  std::deque<std::int32_t> queue_;
  std::deque<Slot> slots_;          ///< members being read and read, oldest first
  std::uint64_t held_ = 0;          ///< the stated bytes of slots_
  std::atomic<bool> stop_ = false;  ///< set under the lock, read also while inflating
  std::vector<std::thread> threads_;
  std::vector<std::int32_t> inArchiveOrder_;  ///< the members read ahead, by entry number
  std::vector<std::int64_t> place_;           ///< each node's place in inArchiveOrder_, or -1
  std::size_t idle_ = 0;                      ///< threads waiting for work
  std::atomic<std::uint64_t> finished_ = 0;   ///< members read or dropped, in all
  zip::Inflater ownInflater_;                 ///< for members the program's thread inflates
  const unsigned threadLimit_ = Threads();
  std::vector<zip::Member> zipMembers_;  ///< by entry number, when direct_
  int zipFd_ = -1;
  bool direct_ = false;
};

DirEntry ToDirEntry(const Node& n) {
  DirEntry d;
  d.name = n.dosName;
  d.attr = n.attr;
  d.packedTime = n.packedTime;
  d.size = n.isDir ? 0 : DosSize(n.statedSize);
  return d;
}

class ArchiveFile final : public DriveFile {
 public:
  ArchiveFile(std::shared_ptr<Source> source, std::int32_t node, std::uint8_t access)
      : source_(std::move(source)), node_(node), access_(access) {
    if (access_ != 1) loaded_ = source_->Extract(node_, content_, failure_);
  }
  /// The member with its bytes read ahead.
  ArchiveFile(std::shared_ptr<Source> source, std::int32_t node, std::uint8_t access, std::vector<std::uint8_t>&& bytes)
      : source_(std::move(source)), node_(node), access_(access), loaded_(true) {
    content_.Hold(std::move(bytes));
  }
  ~ArchiveFile() override { source_->ReturnBuffer(content_.Release()); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Error ReadAt(std::uint32_t position, void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (access_ == 1) return err::AccessDenied;
    if (loaded_ && content_.ReadAt(position, buffer, count, done)) return err::None;
    if (loaded_) failure_ = std::string("temporary file: ") + std::strerror(errno);
    host::NoteFailure(source_->HostPath() + "//" + source_->MemberPath(node_), failure_);
    return err::ReadFault;
  }
  Error WriteAt(std::uint32_t, const void*, std::uint32_t, std::uint32_t& done) override {
    done = 0;
    return err::WriteProtected;
  }
  Error Size(std::uint32_t& size) override {
    size = loaded_ ? DosSize(content_.Length()) : ToDirEntry(source_->At(node_)).size;
    return err::None;
  }
  Error GetTime(std::uint32_t& packed) override {
    packed = source_->At(node_).packedTime;
    return err::None;
  }
  Error SetTime(std::uint32_t) override { return err::WriteProtected; }

  // The member's node and its folder's: the tree never changes.
  bool Identify(FileIdentity& id) const override {
    id.device = 0;
    id.file = static_cast<std::uint64_t>(node_);
    id.folderDevice = 0;
    id.folder = static_cast<std::uint64_t>(source_->At(node_).parent);
    return true;
  }

 private:
  std::shared_ptr<Source> source_;
  std::int32_t node_;
  std::uint8_t access_;
  Content content_;
  bool loaded_ = false;
  std::string failure_;
};

// The label: the archive's file name without its extension, upper case,
// 11 characters at most, shown with a dot after the eighth.
PString<12> LabelOf(const std::string& hostPath) {
  std::size_t slash = hostPath.rfind('/');
  std::string base = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return shortname::VolumeLabel(base);
}

class ArchiveDrive final : public Drive {
 public:
  explicit ArchiveDrive(std::shared_ptr<Source> source)
      : source_(std::move(source)), label_(LabelOf(source_->HostPath())) {
    if (source_->ReadsAhead() && ReadAheadPool::Threads() > 0) readAhead_ = std::make_unique<ReadAheadPool>(*source_);
  }

  Error CheckReady() override { return source_->Ready() ? err::None : NotReady(); }

  Error ListDirectory(std::string_view dir, std::vector<DirEntry>& entries) override {
    entries.clear();
    if (!source_->Ready()) return NotReady();
    std::int32_t node = 0;
    if (source_->Resolve(dir, node) != err::None || !source_->At(node).isDir) return err::PathNotFound;
    const Node& n = source_->At(node);
    if (node == 0) {
      if (!label_.Empty()) entries.push_back(DirEntry{label_, attr::VolumeId, source_->RootTime(), 0});
    } else {
      entries.push_back(DirEntry{PString<12>("."), attr::Directory, n.packedTime, 0});
      entries.push_back(DirEntry{PString<12>(".."), attr::Directory, n.packedTime, 0});
    }
    entries.reserve(entries.size() + n.children.size());
    for (std::int32_t child : n.children) entries.push_back(ToDirEntry(source_->At(child)));
    return err::None;
  }

  Error Stat(std::string_view path, DirEntry& entry) override {
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    entry = node == 0 ? DirEntry{PString<12>(""), attr::Directory, 0, 0} : ToDirEntry(source_->At(node));
    return err::None;
  }

  Error OpenFile(std::string_view path, std::uint8_t access, std::unique_ptr<DriveFile>& file) override {
    if (access > 2) return err::InvalidAccessCode;
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    const Node& n = source_->At(node);
    if (n.isDir) return err::AccessDenied;
    // As DOS: a read-only file is not opened for writing; any other file is,
    // and its writes meet the write protection.
    if (access != 0 && (n.attr & attr::ReadOnly) != 0) return err::AccessDenied;
    std::vector<std::uint8_t> bytes;
    if (access != 1 && readAhead_ && readAhead_->Take(node, bytes))
      file = std::make_unique<ArchiveFile>(source_, node, access, std::move(bytes));
    else file = std::make_unique<ArchiveFile>(source_, node, access);
    return err::None;
  }

  Error CreateFile(std::string_view path, std::uint8_t, std::unique_ptr<DriveFile>&) override {
    if (!source_->Ready()) return NotReady();
    std::size_t cut = path.find_last_of('\\');
    std::int32_t node = 0;
    if (source_->Resolve(cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut), node) != err::None ||
        !source_->At(node).isDir)
      return err::PathNotFound;
    return err::WriteProtected;
  }

  Error DeleteFile(std::string_view path) override {
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    if (source_->At(node).isDir) return err::AccessDenied;
    return err::WriteProtected;
  }

  Error SetAttributes(std::string_view path, std::uint8_t) override {
    std::int32_t node = 0;
    if (Error e = LookUp(path, node)) return e;
    return err::WriteProtected;
  }

  // Refused as any delete, without reading the member to identify it.
  Error DeleteIdentified(std::string_view path, const FileIdentity&) override { return DeleteFile(path); }

  bool MemberPathOf(std::string_view path, std::string& memberPath) const {
    std::int32_t node = 0;
    if (!source_->Ready() || source_->Resolve(path, node) != err::None) return false;
    memberPath = source_->MemberPath(node);
    return true;
  }

  // The same into a fixed buffer, written from the name back to the root,
  // so a find's report line allocates nothing.
  bool MemberPathOf(std::string_view path, char* out, std::size_t capacity) const {
    std::int32_t node = 0;
    if (capacity == 0 || !source_->Ready() || source_->Resolve(path, node) != err::None) return false;
    std::size_t length = 0;
    for (std::int32_t k = node; k > 0; k = source_->At(k).parent) length += source_->At(k).hostName.size() + 1;
    if (length == 0) {
      out[0] = '\0';
      return true;
    }
    if (length > capacity) return false;
    std::size_t end = length - 1;
    out[end] = '\0';
    for (std::int32_t k = node; k > 0; k = source_->At(k).parent) {
      const std::string& name = source_->At(k).hostName;
      end -= name.size();
      std::memcpy(out + end, name.data(), name.size());
      if (end > 0) out[--end] = '/';
    }
    return true;
  }

  // A ZIP member about to be opened is inflated ahead (ReadAheadPool).
  void ReadAhead(std::string_view path) override {
    std::int32_t node = 0;
    if (readAhead_ && source_->Resolve(path, node) == err::None) readAhead_->Hint(node);
  }

  // No sectors, as a folder drive (INT 25h "drive not ready").
  SectorStatus ReadSectors(std::uint32_t, std::uint32_t, void*) override { return SectorStatus::NotReady; }
  std::uint8_t MediaByte() override { return 0xF8; }

 private:
  Error NotReady() {
    host::NoteFailure(source_->HostPath(), source_->Failure());
    return err::DriveNotReady;
  }

  Error LookUp(std::string_view path, std::int32_t& node) {
    if (!source_->Ready()) return NotReady();
    return source_->Resolve(path, node);
  }

  std::shared_ptr<Source> source_;
  PString<12> label_;
  std::unique_ptr<ReadAheadPool> readAhead_;  ///< after source_: its threads end first
};

}  // namespace

std::unique_ptr<Drive> MakeArchiveDrive(const std::string& hostPath) {
  auto source = std::make_shared<Source>(hostPath);
  if (!source->Mount()) return nullptr;
  return std::make_unique<ArchiveDrive>(std::move(source));
}

namespace host {

bool ArchiveMemberPath(Drive& drive, std::string_view dosPath, std::string& memberPath) {
  auto* archive = dynamic_cast<ArchiveDrive*>(&drive);
  return archive && archive->MemberPathOf(dosPath, memberPath);
}

bool ArchiveMemberPath(Drive& drive, std::string_view dosPath, char* out, std::size_t capacity) {
  auto* archive = dynamic_cast<ArchiveDrive*>(&drive);
  return archive && archive->MemberPathOf(dosPath, out, capacity);
}

}  // namespace host

}  // namespace dos
