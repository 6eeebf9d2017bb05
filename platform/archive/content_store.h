// SPDX-License-Identifier: MIT
#pragma once
// A member's bytes while a file is open on it: in memory up to
// MemberMemoryLimit, past that in a temporary file below TMPDIR that no other
// program can open (unnamed, or unlinked at once); or a view of a part of a
// file the backend keeps (its member cache). Closed files give their memory
// back to a small pool of spare buffers, so member after member reuses a few
// allocations.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dos::archive {

/// A file nobody else can open, below TMPDIR (or /tmp); -1 with the reason.
int OpenTemporary(std::string& reason);

/// Writes count bytes at offset of fd; false with the reason ("temporary
/// file: ...").
bool WriteAllAt(int fd, std::uint64_t offset, const void* data, std::size_t count, std::string& reason);

/// Holds one member's data.
class Content {
 public:
  Content() = default;
  ~Content();
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  std::uint64_t Length() const { return length_; }

  /// Takes a buffer to fill (its capacity kept from an earlier member),
  /// emptied, reserving expected bytes when they fit memory.
  void Adopt(std::vector<std::uint8_t>&& buffer, std::uint64_t expected);
  /// Makes the content these bytes (a member read ahead, all in memory).
  void Hold(std::vector<std::uint8_t>&& bytes);
  /// Gives the memory back (emptied) for another member.
  std::vector<std::uint8_t> Release();
  /// Makes the content length bytes of fd from base on; fd stays the
  /// caller's and open while the content lives.
  void View(int fd, std::uint64_t base, std::uint64_t length);
  /// Drops what was appended (a read that failed and is tried another way).
  void Clear();

  /// Appends bytes, moving to a temporary file past MemberMemoryLimit; false
  /// with the reason when the temporary file fails.
  bool Append(const void* data, std::size_t count, std::string& reason);

  /// Bytes at position; false when the temporary file cannot be read.
  bool ReadAt(std::uint64_t position, void* buffer, std::uint32_t count, std::uint32_t& done) const;

 private:
  bool Spill(std::string& reason);

  std::vector<std::uint8_t> memory_;
  int fd_ = -1;
  bool ownsFd_ = true;
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
};

/// The spare member buffers of one drive, shared by its files and its
/// read-ahead threads: at most SpareLimit bytes are kept.
class SpareBuffers {
 public:
  static constexpr std::size_t SpareLimit = std::size_t{8} << 20;

  /// A buffer for a member of about size bytes (capacity at most twice
  /// that), so a small member never holds a large buffer; empty when none.
  std::vector<std::uint8_t> Take(std::uint64_t size);
  /// Keeps buffer for a later member while room is left.
  void Return(std::vector<std::uint8_t>&& buffer);

 private:
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> spares_;
  std::size_t bytes_ = 0;
};

}  // namespace dos::archive
