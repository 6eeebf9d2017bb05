// SPDX-License-Identifier: MIT
#pragma once
// The threads that inflate a ZIP's members ahead of their open, while the
// program scans the ones before them (see the essay in the source).

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/archive/content_store.h"
#include "platform/archive/libarchive_backend.h"
#include "platform/archive/member_tree.h"

namespace dos::archive {

class ZipInflatePool {
 public:
  static constexpr unsigned MostThreads = 8;

  /// How many threads may inflate: one fewer than the processors, at most
  /// MostThreads, or as DOS_READ_AHEAD_THREADS says (0: no read-ahead).
  static unsigned Threads();

  /// A pool over the members of tree in the ZIP zip describes; the tree,
  /// the spare buffers and the view outlive the pool.
  ZipInflatePool(const MemberTree& tree, SpareBuffers& spares, const ZipView& zip);
  ~ZipInflatePool();
  ZipInflatePool(const ZipInflatePool&) = delete;
  ZipInflatePool& operator=(const ZipInflatePool&) = delete;

  /// Queues member node to be read ahead; a member that cannot be (a
  /// folder, too large, encrypted), one already queued or read, and one
  /// that finds the queue full are passed over. Starts the threads on
  /// first use.
  void Hint(std::int32_t node);

  /// Moves member node's bytes into bytes when they were read ahead (waits
  /// when a thread is reading them now), or inflates a plain member here
  /// when no thread has it; false when neither (the open then reads it
  /// through the backend), and then the member is no longer queued.
  bool Take(std::int32_t node, std::vector<std::uint8_t>& bytes);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dos::archive
