// SPDX-License-Identifier: MIT
#include "collection/members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/archive/archive_session.h"
#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/zip_directory.h"

namespace collection {

// One reader of members: libarchive's or the project's own.
class ArchiveReader::Backend {
 public:
  virtual ~Backend() = default;
  virtual bool Next(std::string& name, std::uint64_t& size, std::string& error) = 0;
  virtual std::size_t ReadHead(std::uint8_t* buffer, std::size_t capacity) = 0;
  virtual bool CopyRest(const std::uint8_t* head, std::size_t count, int fd, std::uint64_t limit,
                        std::string& error) = 0;
};

namespace {

std::string Normalise(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\') c = '/';
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out.push_back(c);
  }
  while (out.rfind("./", 0) == 0) out.erase(0, 2);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t count, std::string& error) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot write a private copy: ") + std::strerror(errno);
      return false;
    }
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string TooLarge(std::uint64_t limit) {
  return "member larger than " + std::to_string(limit) + " bytes, the most a private copy may take";
}

// libarchive converts names to the locale's character set: the headers are
// read under a UTF-8 one (for the calling thread only), as the archive
// drive's reader does, so every name that converts arrives, where the
// program's own "C" locale would lose the non-ASCII ones (a UTF-8 ZIP name,
// any 7z or RAR 5 name).
using Utf8Names = dos::archive::Utf8Locale;

class LibraryBackend final : public ArchiveReader::Backend {
 public:
  LibraryBackend() : archive_(archive_read_new()) {}
  ~LibraryBackend() override { archive_read_free(archive_); }

  bool Open(const std::string& path, Kind kind, const std::string& streamName, std::string& error) {
    // libarchive takes the locale's character set when it makes its first
    // converter (the option below), and keeps it.
    Utf8Names utf8;
    archive_read_support_filter_all(archive_);
    if (kind == Kind::Compressed) {
      archive_read_support_format_raw(archive_);
      streamMember_ = StreamMemberName(streamName);
    } else {
      archive_read_support_format_all(archive_);
      // Names of ZIP and LZH archives that state no character set are the
      // DOS archivers' code page 437, as on the archive drive.
      archive_read_set_options(archive_, "zip:hdrcharset=CP437,lha:hdrcharset=CP437");
    }
    if (kind == Kind::Zip) ReadZipDirectory(path);
    if (archive_read_open_filename(archive_, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
      const char* text = archive_error_string(archive_);
      error = text ? text : "not an archive";
      return false;
    }
    return true;
  }

  bool Next(std::string& name, std::uint64_t& size, std::string& error) override {
    Utf8Names utf8;
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(archive_, &entry);
      if (status == ARCHIVE_EOF) return false;
      const std::size_t index = headers_++;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        const char* text = archive_error_string(archive_);
        error = text ? text : "damaged archive";
        return false;
      }
      if (!streamMember_.empty()) {
        name = streamMember_;
        size = 0;  // a stream states no size
        return true;
      }
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      const char* converted = archive_entry_pathname_utf8(entry);
      const char* raw = converted ? converted : archive_entry_pathname(entry);
      name = Normalise(ZipName(index, raw));
      if (name.empty()) continue;
      const la_int64_t claimed = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      size = claimed > 0 ? static_cast<std::uint64_t>(claimed) : 0;
      return true;
    }
  }

  // The ZIP's own central directory, which names its members by the kit's
  // rule (formats/zip_names.h) where libarchive does not.
  void ReadZipDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) dos::zip::ReadDirectory(fd, static_cast<std::uint64_t>(st.st_size), central_);
    ::close(fd);
    for (std::size_t k = 0; k < central_.size(); ++k)
      if (k == 0 || central_[k].headerOffset != central_[k - 1].headerOffset) firstAt_.push_back(k);
  }

  // Header number index of a ZIP is the directory's member at the
  // index-th local header, in the order both go: its name by the kit's
  // rule when libarchive's (name, maybe none) is one of its readings.
  std::string ZipName(std::size_t index, const char* name) const {
    if (index < firstAt_.size() && dos::zip::ReadAlike(central_[firstAt_[index]], name))
      return dos::zip::NameUtf8(central_[firstAt_[index]]);
    return name ? name : "";
  }

  std::size_t ReadHead(std::uint8_t* buffer, std::size_t capacity) override {
    std::size_t done = 0;
    while (done < capacity) {
      const la_ssize_t n = archive_read_data(archive_, buffer + done, capacity - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  bool CopyRest(const std::uint8_t* head, std::size_t count, int fd, std::uint64_t limit, std::string& error) override {
    if (count > limit) {
      error = TooLarge(limit);
      return false;
    }
    if (count > 0 && !WriteAll(fd, head, count, error)) return false;
    std::uint64_t total = count;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
      const la_ssize_t n = archive_read_data(archive_, buffer.data(), buffer.size());
      if (n == 0) return true;
      if (n < 0) {
        const char* text = archive_error_string(archive_);
        error = text ? text : "damaged member";
        return false;
      }
      total += static_cast<std::uint64_t>(n);
      if (total > limit) {
        error = TooLarge(limit);
        return false;
      }
      if (!WriteAll(fd, buffer.data(), static_cast<std::size_t>(n), error)) return false;
    }
  }

 private:
  struct archive* archive_;
  std::string streamMember_;
  std::size_t headers_ = 0;                ///< headers read so far
  std::vector<dos::zip::Member> central_;  ///< a ZIP's central directory, by local header offset
  std::vector<std::size_t> firstAt_;       ///< index into central_ of each distinct local header
};

// Collects a member's first bytes, then stops the decoding.
class HeadSink final : public archive_formats::Sink {
 public:
  HeadSink(std::uint8_t* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  bool Write(const std::uint8_t* data, std::size_t count) override {
    const std::size_t n = std::min(count, capacity_ - done_);
    std::memcpy(out_ + done_, data, n);
    done_ += n;
    return done_ < capacity_;
  }
  std::size_t Done() const { return done_; }

 private:
  std::uint8_t* out_;
  std::size_t capacity_, done_ = 0;
};

class FileSink final : public archive_formats::Sink {
 public:
  FileSink(int fd, std::string& error) : fd_(fd), error_(error) {}
  bool Write(const std::uint8_t* data, std::size_t count) override { return WriteAll(fd_, data, count, error_); }

 private:
  int fd_;
  std::string& error_;
};

class DosEraBackend final : public ArchiveReader::Backend {
 public:
  explicit DosEraBackend(std::unique_ptr<archive_formats::Archive> archive) : archive_(std::move(archive)) {}

  bool Next(std::string& name, std::uint64_t& size, std::string& error) override {
    const auto& members = archive_->Members();
    consumed_ = 0;
    while (++current_ < members.size()) {
      const archive_formats::Member& m = members[current_];
      if (m.folder) continue;
      name = Normalise(m.name);
      if (name.empty()) continue;
      size = m.size;
      return true;
    }
    std::string reason;
    if (!archive_->Complete(reason)) error = reason;
    return false;
  }

  // Each call decodes the member from its start again, up to the bytes
  // read so far and capacity more, and gives those more.
  std::size_t ReadHead(std::uint8_t* buffer, std::size_t capacity) override {
    std::vector<std::uint8_t> start(consumed_ + capacity);
    HeadSink sink(start.data(), start.size());
    std::string reason;
    archive_->Extract(current_, LargestCopiedMember, sink, reason);
    const std::size_t got = sink.Done() > consumed_ ? sink.Done() - consumed_ : 0;
    std::memcpy(buffer, start.data() + consumed_, got);
    consumed_ += got;
    return got;
  }

  bool CopyRest(const std::uint8_t*, std::size_t, int fd, std::uint64_t limit, std::string& error) override {
    // The member is decoded again from its start: the head was only looked at.
    FileSink sink(fd, error);
    std::string reason;
    if (archive_->Extract(current_, limit, sink, reason)) return true;
    if (error.empty()) error = reason;
    return false;
  }

 private:
  std::unique_ptr<archive_formats::Archive> archive_;
  std::size_t current_ = static_cast<std::size_t>(-1);
  std::size_t consumed_ = 0;
};

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies member memberName of the host file archivePath (named
// archiveName in the collection) to target.
bool CopyMember(const std::string& archivePath, const std::string& archiveName, const std::string& memberName,
                const std::string& target, std::uint64_t limit, std::string& error) {
  const kinds::Identity identity = IdentifyHostFile(archivePath, archiveName);
  Kind kind = Kind::Unknown;
  for (std::size_t k = 0; k < identity.viewCount; ++k)
    if (HoldsMembers(identity.views[k])) kind = identity.views[k];
  if (kind == Kind::Unknown) {
    error = "not an archive";
    return false;
  }
  // A compressed tar whose inside the walk could not see from the head
  // alone was named as a stream of one member: it is read as one.
  if (identity.filter != kinds::Filter::None && memberName == StreamMemberName(archiveName) &&
      (kind == Kind::Tar || kind == Kind::Cpio))
    kind = Kind::Compressed;
  ArchiveReader reader;
  if (!reader.Open(archivePath, kind, archiveName, error)) return false;
  std::string name;
  std::uint64_t size = 0;
  while (reader.Next(name, size, error)) {
    if (name != memberName) continue;
    if (size > limit) {
      error = TooLarge(limit);
      return false;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = std::string("cannot make a private copy: ") + std::strerror(errno);
      return false;
    }
    const bool copied = reader.CopyRest(nullptr, 0, fd, limit, error);
    if (::close(fd) != 0 && copied) {
      error = std::string("cannot write a private copy: ") + std::strerror(errno);
      return false;
    }
    return copied;
  }
  if (error.empty()) error = "no member " + memberName;
  return false;
}

}  // namespace

std::string StreamMemberName(const std::string& streamName) {
  std::array<char, 256> storage;
  const std::string_view stem = kinds::WithoutCompressionSuffix(BaseName(streamName), storage);
  return stem.empty() ? "data" : std::string(stem);
}

ArchiveReader::ArchiveReader() = default;
ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::Open(const std::string& path, Kind kind, const std::string& streamName, std::string& error) {
  if (kinds::RowOf(kind).reader == kinds::Reader::DosEra) {
    std::string reason;
    if (auto archive = archive_formats::OpenAs(kind, path, reason)) {
      backend_ = std::make_unique<DosEraBackend>(std::move(archive));
      return true;
    }
    if (!reason.empty() || kind != Kind::Lzh) {
      error =
          !reason.empty() ? reason : "no reader in this build takes the " + std::string(KindName(kind)) + " archive";
      return false;
    }
  }
  auto library = std::make_unique<LibraryBackend>();
  if (!library->Open(path, kind, streamName, error)) return false;
  backend_ = std::move(library);
  return true;
}

bool ArchiveReader::Next(std::string& name, std::uint64_t& size, std::string& error) {
  return backend_ && backend_->Next(name, size, error);
}

std::size_t ArchiveReader::ReadHead(std::uint8_t* buffer, std::size_t capacity) {
  return backend_ ? backend_->ReadHead(buffer, capacity) : 0;
}

bool ArchiveReader::CopyRest(const std::uint8_t* head, std::size_t count, int fd, std::uint64_t limit,
                             std::string& error) {
  return backend_ && backend_->CopyRest(head, count, fd, limit, error);
}

// "a.zip//x/b.zip//c.img" gives "a.zip" and "x/b.zip//c.img". The outputs must be strings other
// than itemName, which is read again after hostFile is set.
void SplitItemName(const std::string& itemName, std::string& hostFile, std::string& memberPath) {
  const std::size_t cut = itemName.find(MemberSeparator);
  if (cut == std::string::npos) {
    hostFile = itemName;
    memberPath.clear();
    return;
  }
  hostFile = itemName.substr(0, cut);
  memberPath = itemName.substr(cut + MemberSeparator.size());
}

bool CopyNestedMember(const std::string& itemName, const std::string& target, std::uint64_t limit, std::string& error) {
  std::string source, rest;
  SplitItemName(itemName, source, rest);
  if (rest.empty()) {
    error = "no member named";
    return false;
  }
  // Each level but the last is copied to a private file of its own, which
  // is the source of the next level; each level is told by its own name.
  std::vector<std::string> intermediates;
  std::string sourceName = source;
  bool ok = true;
  for (int level = 0; ok; ++level) {
    std::string member, deeper;
    SplitItemName(rest, member, deeper);
    const std::string out = deeper.empty() ? target : target + ".level" + std::to_string(level);
    if (!deeper.empty()) intermediates.push_back(out);
    ok = CopyMember(source, sourceName, member, out, limit, error);
    if (!ok || deeper.empty()) break;
    source = out;
    sourceName = member;
    rest = deeper;
  }
  for (const std::string& path : intermediates) ::unlink(path.c_str());
  return ok;
}

}  // namespace collection
