// SPDX-License-Identifier: MIT
#include "collection/kind.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace collection {
namespace {

using kinds::FileSource;

// The packed bytes a stream's first unpacked kilobytes need (every filter
// gives its first blocks from far fewer).
constexpr std::size_t PackedWindow = 1 << 20;

}  // namespace

std::string_view ViewName(Kind kind) { return kinds::IsDiskImage(kind) ? "fat" : KindName(kind); }

std::size_t LibraryUnpacker::UnpackedHead(kinds::Source& packed, std::uint8_t* out, std::size_t capacity) {
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min<std::uint64_t>(packed.Size(), PackedWindow)));
  window.resize(packed.ReadAt(0, window.data(), window.size()));
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_raw(a);
  std::size_t done = 0;
  struct archive_entry* entry = nullptr;
  if (archive_read_open_memory(a, window.data(), window.size()) == ARCHIVE_OK &&
      archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    while (done < capacity) {
      const la_ssize_t n = archive_read_data(a, out + done, capacity - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  archive_read_free(a);
  return done;
}

kinds::Identity IdentifyHostFile(const std::string& path, std::string_view name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    kinds::MemorySource nothing(nullptr, 0, 0);
    return kinds::Identify(nothing, name, nullptr);
  }
  FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
  LibraryUnpacker unpacker;
  kinds::Identity identity = kinds::Identify(source, name, &unpacker);
  ::close(fd);
  return identity;
}

kinds::Identity IdentifyBytes(const std::uint8_t* data, std::size_t count, std::uint64_t size, std::string_view name) {
  kinds::MemorySource source(data, count, size);
  LibraryUnpacker unpacker;
  return kinds::Identify(source, name, &unpacker);
}

}  // namespace collection
