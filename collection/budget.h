// SPDX-License-Identifier: MIT
#pragma once
// The temporary-disk budget: the bytes of private copies (archive members
// copied out to be scanned or looked into) that may exist at once, shared
// by every worker of a run. A worker that holds nothing waits for room; one
// that already holds a copy (an outer archive while it looks at an inner
// one) never waits, so two workers cannot wait for each other: it is told
// there is no room now and tries again later, alone.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace collection {

class TempBudget {
 public:
  /// A budget of limit bytes.
  explicit TempBudget(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t Limit() const { return limit_; }
  /// Reserves bytes (at most Limit()): waits for room when the caller holds
  /// nothing yet (holding 0); otherwise false at once when there is none.
  bool Acquire(std::uint64_t bytes, std::uint64_t holding);
  /// Gives reserved bytes back.
  void Release(std::uint64_t bytes);
  /// The bytes reserved now.
  std::uint64_t Reserved();

 private:
  std::uint64_t limit_;
  std::uint64_t reserved_ = 0;
  std::mutex mutex_;
  std::condition_variable room_;
};

/// The default budget: a quarter of the free space of the file system that
/// holds folder, at most 16 GiB (16 GiB when the free space cannot be read).
std::uint64_t DefaultTempBudget(const std::string& folder);

/// Parses a size: digits with an optional K, M, G or T (powers of 1024,
/// "KiB" and "KB" spellings too). False for anything else or 0.
bool ParseSize(const std::string& text, std::uint64_t& bytes);

/// A size as people read it: "512 MiB", "3.5 GiB", "1000 bytes".
std::string SizeText(std::uint64_t bytes);

/// The reason of an item that alone needs more than the budget.
std::string OverBudgetReason(std::uint64_t needed, std::uint64_t limit);

}  // namespace collection
