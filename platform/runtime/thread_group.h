// SPDX-License-Identifier: MIT
#pragma once
// The one way the kit starts its helper threads: the ZIP members' inflating
// pool, the folder drives' read-ahead, the block pipeline, the collection's
// starters and its walk into archives. Each of them had the same loop
// (start N threads, stop early when the host starts no more, join them at
// the end) and each let an exception escaping a thread end the process
// through std::terminate, with no word of what failed. Here:
//
// - a thread the host refuses (a process at its thread limit, ulimit -u)
//   is not an error: fewer threads run, and the caller sees how many, so
//   the work is done by the threads there are (or by its own thread);
// - an exception out of a thread's function ends the process at once with
//   one line on standard error ("PROGRAM: a helper thread failed: WHAT")
//   and exit code 255. Ending at once is deliberate: the owner of a pool
//   waits on work that the failed thread held, so handing the failure to a
//   later join would hang instead of failing;
// - how the threads are told to stop stays with their owner (its own flag
//   and condition variable, which its work loop already waits on): a group
//   only joins.

#include <functional>
#include <thread>
#include <vector>

namespace workers {

/// Threads running one function each, joined at Join or destruction.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  /// Joins the threads (the owner has told them to stop).
  ~ThreadGroup() { Join(); }

  /// Starts up to count more threads, the k-th running body(k) (k from 0
  /// within this call); stops at the first the host refuses. Returns how
  /// many started.
  unsigned Start(unsigned count, const std::function<void(unsigned)>& body);
  /// Waits for every thread to end; the group is empty afterwards.
  void Join();
  /// The threads started and not yet joined.
  std::size_t Size() const { return threads_.size(); }
  bool Empty() const { return threads_.empty(); }

 private:
  std::vector<std::thread> threads_;
};

/// Starts up to count detached threads running body (for the threads that
/// live as long as the process); stops at the first the host refuses.
/// Returns how many started. An exception out of body fails as above.
unsigned StartDetached(unsigned count, void (*body)());

}  // namespace workers
