// SPDX-License-Identifier: MIT
// A member's content: memory first, a private temporary file past the
// memory bound. The file is made with O_TMPFILE where the file system has
// unnamed files, else made and unlinked at once, so no other program ever
// sees a member's bytes and nothing is left behind by a run that is killed.
#include "platform/archive/content_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/archive/archive_drive.h"

namespace dos::archive {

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

Content::~Content() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
}

void Content::Adopt(std::vector<std::uint8_t>&& buffer, std::uint64_t expected) {
  memory_ = std::move(buffer);
  memory_.clear();
  if (expected <= MemberMemoryLimit) memory_.reserve(static_cast<std::size_t>(expected));
}

void Content::Hold(std::vector<std::uint8_t>&& bytes) {
  memory_ = std::move(bytes);
  length_ = memory_.size();
}

std::vector<std::uint8_t> Content::Release() {
  memory_.clear();
  return std::move(memory_);
}

void Content::View(int fd, std::uint64_t base, std::uint64_t length) {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = fd;
  ownsFd_ = false;
  base_ = base;
  length_ = length;
}

void Content::Clear() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
  fd_ = -1;
  ownsFd_ = true;
  base_ = 0;
  length_ = 0;
  memory_.clear();
}

bool Content::Append(const void* data, std::size_t count, std::string& reason) {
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

bool Content::ReadAt(std::uint64_t position, void* buffer, std::uint32_t count, std::uint32_t& done) const {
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

bool Content::Spill(std::string& reason) {
  fd_ = OpenTemporary(reason);
  if (fd_ < 0) return false;
  ownsFd_ = true;
  bool ok = WriteAllAt(fd_, 0, memory_.data(), memory_.size(), reason);
  std::vector<std::uint8_t>().swap(memory_);
  return ok;
}

std::vector<std::uint8_t> SpareBuffers::Take(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(lock_);
  auto best = spares_.end();
  for (auto it = spares_.begin(); it != spares_.end(); ++it)
    if (it->capacity() >= size && it->capacity() <= 2 * size + 4096 &&
        (best == spares_.end() || it->capacity() < best->capacity()))
      best = it;
  if (best == spares_.end()) return {};
  std::vector<std::uint8_t> buffer = std::move(*best);
  spares_.erase(best);
  bytes_ -= buffer.capacity();
  return buffer;
}

void SpareBuffers::Return(std::vector<std::uint8_t>&& buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (buffer.capacity() == 0 || bytes_ + buffer.capacity() > SpareLimit) return;
  bytes_ += buffer.capacity();
  spares_.push_back(std::move(buffer));
}

}  // namespace dos::archive
