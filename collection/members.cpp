/*
 * Walks the regular files of an archive with libarchive and streams a chosen one to a descriptor,
 * within a size limit. CopyNestedMember peels an item name level by level; for each level
 * CopyMember opens a fresh ArchiveReader, steps with Next to the wanted name and hands over to
 * CopyRest. A reader only moves forward: ReadHead uses up the bytes it returns, so a caller that
 * has read a head must pass it to CopyRest. Failures travel as text in error, which callers should
 * pass in empty.
 */
#include "collection/members.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace collection {
namespace {

// Turns "./a//b/" into "a/b" and "/" into an empty name. Parts named ".." stay as they are;
// CopyMember only compares the result with the wanted name and never uses it as a host path.
std::string Normalise(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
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

// Copies member memberName of the host file archivePath to target.
bool CopyMember(const std::string& archivePath, const std::string& memberName, const std::string& target,
                std::string& error) {
  ArchiveReader reader;
  if (!reader.Open(archivePath, error)) return false;
  std::string name;
  std::uint64_t size = 0;
  while (reader.Next(name, size, error)) {
    if (name != memberName) continue;
    // Refuses by the claimed size before target is created. A size the archive does not state
    // arrives as 0 and passes, so CopyRest counts the real bytes as well.
    if (size > LargestCopiedMember) {
      error = "member larger than 2 GiB";
      return false;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = std::string("cannot make a private copy: ") + std::strerror(errno);
      return false;
    }
    const bool copied = reader.CopyRest(nullptr, 0, fd, error);
    // A close error is reported only after a good copy, so that it does not overwrite the reason
    // CopyRest gave.
    if (::close(fd) != 0 && copied) {
      error = std::string("cannot write a private copy: ") + std::strerror(errno);
      return false;
    }
    return copied;
  }
  // Next leaves error alone at the plain end of the archive, so an empty text here means that the
  // name was not found rather than that the archive is damaged.
  if (error.empty()) error = "no member " + memberName;
  return false;
}

}  // namespace

ArchiveReader::ArchiveReader() : archive_(archive_read_new()) {
  archive_read_support_filter_all(archive_);
  archive_read_support_format_all(archive_);
}

ArchiveReader::~ArchiveReader() { archive_read_free(archive_); }

bool ArchiveReader::Open(const std::string& path, std::string& error) {
  if (archive_read_open_filename(archive_, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* text = archive_error_string(archive_);
    error = text ? text : "not an archive";
    return false;
  }
  return true;
}

bool ArchiveReader::Next(std::string& name, std::uint64_t& size, std::string& error) {
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(archive_, &entry);
    if (status == ARCHIVE_EOF) return false;
    // After ARCHIVE_WARN the entry is still usable, so the walk goes on with it.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      const char* text = archive_error_string(archive_);
      error = text ? text : "damaged archive";
      return false;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // The UTF-8 form is null when the name cannot be converted; the raw bytes then serve as the
    // name.
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = utf8 ? utf8 : archive_entry_pathname(entry);
    name = Normalise(raw ? raw : "");
    if (name.empty()) continue;
    const la_int64_t claimed = archive_entry_size(entry);
    size = claimed > 0 ? static_cast<std::uint64_t>(claimed) : 0;
    return true;
  }
}

// archive_read_data may return less than asked, hence the loop. End of data and a read error both
// just end it, so a short count does not tell which happened.
std::size_t ArchiveReader::ReadHead(std::uint8_t* buffer, std::size_t capacity) {
  std::size_t done = 0;
  while (done < capacity) {
    const la_ssize_t n = archive_read_data(archive_, buffer + done, capacity - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool ArchiveReader::CopyRest(const std::uint8_t* head, std::size_t count, int fd, std::string& error) {
  if (count > 0 && !WriteAll(fd, head, count, error)) return false;
  // The head counts towards the limit, and each block is checked before it is written. Without a
  // head, 8192 full blocks of 262144 bytes make exactly 2 GiB and pass; one byte more is refused.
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
    if (total > LargestCopiedMember) {
      error = "member larger than 2 GiB";
      return false;
    }
    if (!WriteAll(fd, buffer.data(), static_cast<std::size_t>(n), error)) return false;
  }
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

bool CopyNestedMember(const std::string& itemName, const std::string& target, std::string& error) {
  std::string source, rest;
  SplitItemName(itemName, source, rest);
  if (rest.empty()) {
    error = "no member named";
    return false;
  }
  // Each level but the last is copied to a private file of its own, which
  // is the source of the next level.
  std::vector<std::string> intermediates;
  bool ok = true;
  // For "a.zip//x/b.zip//c.img", level 0 copies x/b.zip to target.level0, and level 1 copies c.img
  // from there to target.
  for (int level = 0; ok; ++level) {
    std::string member, deeper;
    SplitItemName(rest, member, deeper);
    const std::string out = deeper.empty() ? target : target + ".level" + std::to_string(level);
    // Noted before the copy starts, so that a half-written file is unlinked too when the copy
    // fails.
    if (!deeper.empty()) intermediates.push_back(out);
    ok = CopyMember(source, member, out, error);
    if (!ok || deeper.empty()) break;
    source = out;
    rest = deeper;
  }
  for (const std::string& path : intermediates) ::unlink(path.c_str());
  return ok;
}

}  // namespace collection
