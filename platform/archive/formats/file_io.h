// SPDX-License-Identifier: MIT
#pragma once
// Whole reads and writes at an offset of a host file, retried across
// interrupted and short transfers, for the readers that seek in archives.
#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace archive_formats {

/// Reads count bytes at offset of fd into data; false when fewer are there
/// or the read fails.
inline bool ReadAllAt(int fd, std::uint64_t offset, void* data, std::size_t count) {
  auto* to = static_cast<char*>(data);
  while (count > 0) {
    const ssize_t n = ::pread(fd, to, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

/// Writes count bytes of data at offset of fd; false when the write fails.
inline bool WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t count) {
  const auto* from = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, from, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace archive_formats
