// SPDX-License-Identifier: MIT
// libarchive's side of an archive drive: its callbacks over the host file
// and one reader.
//
// Formats: those of DOS-era collections. Filters: every one libarchive runs
// in-process; libarchive runs some filters through an external program when
// it was built without their library (lzop, grzip, lrzip here), which its
// support call tells by a warning. Those are probed once on a throw-away
// reader and left out, so reading an archive never starts a program. A
// stream that some filter unpacks but that holds no archive (a gzip file of
// one program) is read as the raw format: one member, the stream's bytes.
// A file no filter unpacks is never raw (every file would be an archive).
//
// The ISO reader reads zisofs (transparently compressed) files itself;
// the tar reader reads the GNU sparse formats and pax hole maps, and the
// holes arrive as offsets in the data blocks, filled here with zeros, a
// hole at the member's end too (up to its stated size).
#include "platform/archive/archive_session.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/archive/archive_backend.h"
#include "platform/archive/archive_drive.h"
#include "platform/archive/archive_library.h"
#include "platform/runtime/supervisor.h"

namespace dos::archive {
namespace {

const archive_library::Functions& Lib() { return archive_library::Loaded(); }

/// libarchive reads through these callbacks: a read after a seek or skip is
/// small (the next header is usually all that is wanted), and consecutive
/// reads double up to the largest block (the data of one member).
constexpr std::size_t FirstReadBlock = 4 * 1024;
constexpr std::size_t LargestReadBlock = 256 * 1024;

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

  static la_ssize_t Read(::archive* a, void* data, const void** block) {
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

  static la_int64_t Skip(::archive*, void* data, la_int64_t request) {
    auto* s = static_cast<HostStream*>(data);
    la_int64_t room = std::max<la_int64_t>(s->size_ - s->position_, 0);
    la_int64_t skipped = std::clamp<la_int64_t>(request, 0, room);
    s->position_ += skipped;
    s->next_ = FirstReadBlock;
    return skipped;
  }

  static la_int64_t Seek(::archive*, void* data, la_int64_t offset, int whence) {
    auto* s = static_cast<HostStream*>(data);
    la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position_ : s->size_;
    if (base + offset < 0) return ARCHIVE_FATAL;
    s->position_ = base + offset;
    s->next_ = FirstReadBlock;
    return s->position_;
  }

  static int Close(::archive*, void* data) {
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

using SupportCall = int (*)(::archive*);

// The filters to enable: the in-process ones of the loaded library.
const std::vector<SupportCall>& InProcessFilters() {
  static const std::vector<SupportCall> filters = [] {
    const archive_library::Functions& f = Lib();
    const SupportCall all[] = {
        f.archive_read_support_filter_gzip,  f.archive_read_support_filter_bzip2,    f.archive_read_support_filter_xz,
        f.archive_read_support_filter_lzma,  f.archive_read_support_filter_compress, f.archive_read_support_filter_lz4,
        f.archive_read_support_filter_lzip,  f.archive_read_support_filter_zstd,     f.archive_read_support_filter_lzop,
        f.archive_read_support_filter_grzip, f.archive_read_support_filter_lrzip,    f.archive_read_support_filter_uu,
        f.archive_read_support_filter_rpm,
    };
    std::vector<SupportCall> kept;
    for (SupportCall call : all) {
      ::archive* probe = f.archive_read_new();
      if (!probe) continue;
      if (call(probe) == ARCHIVE_OK) kept.push_back(call);  // a warning: an external program
      f.archive_read_free(probe);
    }
    return kept;
  }();
  return filters;
}

// The filters a build of libarchive may run only through a program, and
// the bytes their streams begin with.
struct ProgramFilter {
  const char* name;
  const char* magic;
  std::size_t length;
  SupportCall archive_library::Functions::*call;
};
constexpr ProgramFilter ProgramFilters[] = {
    {"lzop", "\x89LZO\0\r\n\x1a\n", 9, &archive_library::Functions::archive_read_support_filter_lzop},
    {"grzip", "GRZipII", 7, &archive_library::Functions::archive_read_support_filter_grzip},
    {"lrzip", "LRZI", 4, &archive_library::Functions::archive_read_support_filter_lrzip},
};

// Reading headers converts their DOS times with mktime, which while TZ
// is unset reads the host's time zone anew each time; the C library
// guards that with a lock of its own that a thread sanitizer cannot see,
// so readers in several threads (ZIP read-ahead) read headers one at a
// time under this one. Headers are small; data is read in parallel.
std::mutex& HeaderLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

const char* ProgramOnlyFilter(const std::uint8_t* head, std::size_t length) {
  for (const ProgramFilter& filter : ProgramFilters) {
    if (length < filter.length || std::memcmp(head, filter.magic, filter.length) != 0) continue;
    const std::vector<SupportCall>& kept = InProcessFilters();
    if (std::find(kept.begin(), kept.end(), Lib().*filter.call) == kept.end()) return filter.name;
  }
  return nullptr;
}

Utf8Locale::Utf8Locale() {
  static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) previous_ = ::uselocale(utf8);
}

Utf8Locale::~Utf8Locale() {
  if (previous_) ::uselocale(previous_);
}

std::string ReasonOf(::archive* a, const char* fallback) {
  const char* text = a ? Lib().archive_error_string(a) : nullptr;
  return text && *text ? text : fallback;
}

bool CopyData(::archive* a, std::uint64_t limit, std::uint64_t holeUpTo, std::uint64_t& length,
              const AppendData& append, std::string& reason) {
  static const std::uint8_t zeros[4096] = {};
  length = 0;
  auto zerosUpTo = [&](std::uint64_t end) {
    while (length < end) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, end - length));
      if (!append(zeros, n, reason)) return false;
      length += n;
    }
    return true;
  };
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = Lib().archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      // A sparse member's hole at its end has no block: the stated size
      // says where the file ends.
      return holeUpTo <= length || holeUpTo > limit || zerosUpTo(holeUpTo);
    }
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
      reason = HoldsMore(limit);
      return false;
    }
    if (!zerosUpTo(static_cast<std::uint64_t>(offset))) return false;
    if (size > 0 && !append(block, size, reason)) return false;
    length += size;
  }
}

Session::Session(std::string path) : path_(std::move(path)) {}
Session::~Session() { Close(); }

namespace {
std::atomic<unsigned long> Opens{0};
}  // namespace

unsigned long Session::OpensForTest() { return Opens.load(); }

bool Session::ReaderFailed() const { return readerFailed_; }

bool Session::Open(std::string& reason) {
  Close();
  readerFailed_ = false;
  Opens.fetch_add(1);
  const archive_library::Functions& f = Lib();
  a_ = f.archive_read_new();
  if (!a_) {
    reason = "out of memory";
    return false;
  }
  for (SupportCall filter : InProcessFilters()) filter(a_);
  f.archive_read_support_format_zip(a_);
  f.archive_read_support_format_lha(a_);
  f.archive_read_support_format_7zip(a_);
  f.archive_read_support_format_rar(a_);
  f.archive_read_support_format_rar5(a_);
  f.archive_read_support_format_cab(a_);
  f.archive_read_support_format_tar(a_);
  f.archive_read_support_format_cpio(a_);
  f.archive_read_support_format_iso9660(a_);
  f.archive_read_support_format_raw(a_);
  f.archive_read_set_options(a_, "zip:hdrcharset=CP437,lha:hdrcharset=CP437");
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    Close();
    return false;
  }
  // The stream is freed by its close callback, also when the open fails.
  auto* stream = new HostStream(fd);
  f.archive_read_set_callback_data(a_, stream);
  f.archive_read_set_read_callback(a_, HostStream::Read);
  f.archive_read_set_skip_callback(a_, HostStream::Skip);
  f.archive_read_set_seek_callback(a_, HostStream::Seek);
  f.archive_read_set_close_callback(a_, HostStream::Close);
  std::unique_lock<std::mutex> headers(HeaderLock());
  if (f.archive_read_open1(a_) != ARCHIVE_OK) {
    headers.unlock();
    reason = ReasonOf(a_, "cannot be read");
    Close();
    return false;
  }
  current_ = -1;
  return true;
}

bool Session::Open(long index, std::string& reason) { return (a_ && current_ < index) || Open(reason); }

int Session::Next(archive_entry*& entry, std::string& reason) {
  std::unique_lock<std::mutex> headers(HeaderLock());
  int r = Lib().archive_read_next_header(a_, &entry);
  headers.unlock();
  // An entry lost to damage still counts in the listing's numbers.
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_FAILED) ++current_;
  if (r == ARCHIVE_WARN) reason = ReasonOf(a_, "a warning");
  else if (r != ARCHIVE_OK && r != ARCHIVE_EOF) reason = ReasonOf(a_, "damaged header");
  return r;
}

bool Session::Next(std::string& reason) {
  archive_entry* entry = nullptr;
  int r = Next(entry, reason);
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN || r == ARCHIVE_FAILED) return true;
  if (r == ARCHIVE_EOF) reason = "the member is gone from the archive";
  readerFailed_ = r != ARCHIVE_EOF;
  Close();
  return false;
}

void Session::Close() {
  if (a_) Lib().archive_read_free(a_);
  a_ = nullptr;
  current_ = -1;
}

}  // namespace dos::archive
