// SPDX-License-Identifier: MIT
// Reads ZIP members ahead while the program scans the ones before them.
// Inflating is the cost of an archive member (a loose file is only copied),
// so a few threads, each with its own reader on the archive, inflate the
// members the DOS layer was told are about to be opened (Drive::ReadAhead,
// the files of a directory search in listing order) into memory, and an
// open takes the bytes from here. Only members whose stated size fits
// MemberMemoryLimit are read ahead, and at most ReadAheadBudget bytes are
// held at a time: the oldest finished members that were never opened give
// way to new ones. A member whose read fails is dropped, and its open
// inflates it as without read-ahead, giving the same error; the bytes read
// ahead are those the open would read, so nothing a program sees changes.
// An open also queues the next Lookahead members in archive order: a walk
// of the tree in listing order opens them next, also across the end of a
// folder, where the hints of the next folder's search come too late.
#include "platform/archive/zip_inflate_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/archive/archive_drive.h"
#include "platform/archive/archive_session.h"
#include "platform/drives/read_pipeline.h"
#include "platform/runtime/supervisor.h"
#include "platform/runtime/thread_group.h"

namespace dos::archive {

unsigned ZipInflatePool::Threads() {
  const int set = pipeline::ThreadsFromEnvironment();
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned wanted = set >= 0 ? static_cast<unsigned>(set) : (cores > 1 ? cores - 1 : 1u);
  return std::min(wanted, MostThreads);
}

class ZipInflatePool::Impl {
 public:
  static constexpr std::uint64_t ReadAheadBudget = std::uint64_t{16} << 20;
  static constexpr std::size_t QueueLimit = 64;
  static constexpr std::size_t Lookahead = 24;

  Impl(const MemberTree& tree, SpareBuffers& spares, const ZipView& zip)
      : tree_(tree), spares_(spares), zip_(zip), place_(tree.NodeCount(), -1) {
    for (std::size_t k = 0; k < tree.NodeCount(); ++k)
      if (Readable(static_cast<std::int32_t>(k))) inArchiveOrder_.push_back(static_cast<std::int32_t>(k));
    std::stable_sort(inArchiveOrder_.begin(), inArchiveOrder_.end(),
                     [&](std::int32_t a, std::int32_t b) { return tree.At(a).dataEntry < tree.At(b).dataEntry; });
    for (std::size_t k = 0; k < inArchiveOrder_.size(); ++k)
      place_[static_cast<std::size_t>(inArchiveOrder_[k])] = static_cast<std::int64_t>(k);
    direct_ = ReadZipDirectory();
  }
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    threads_.Join();
    if (zipFd_ >= 0) ::close(zipFd_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Queues member node to be read ahead; a member that cannot be (a
  /// folder, too large, encrypted), one already queued or read, and one
  /// that finds the queue full are passed over. Starts the threads on
  /// first use.
  void Hint(std::int32_t node) {
    if (!Readable(node)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Queue(node);
  }

  /// Moves member node's bytes into bytes when they were read ahead (waits
  /// when a thread is reading them now), or inflates a plain member here
  /// when no thread has it; false when neither (the open then reads it
  /// through libarchive), and then the member is no longer queued.
  bool Take(std::int32_t node, std::vector<std::uint8_t>& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    QueueFollowing(node);
    if (auto q = std::find(queue_.begin(), queue_.end(), node); q != queue_.end()) {
      queue_.erase(q);
      lock.unlock();  // no thread has begun it: inflated here, when it is plain
      return InflateDirect(ownInflater_, node, bytes);
    }
    auto slot = FindSlot(node);
    while (slot != slots_.end() && !slot->ready) {
      WaitBriefly(lock);
      slot = FindSlot(node);
    }
    if (slot == slots_.end()) {  // never asked for, dropped, or its read failed
      lock.unlock();
      return InflateDirect(ownInflater_, node, bytes);
    }
    bytes = std::move(slot->bytes);
    held_ -= slot->size;
    slots_.erase(slot);
    work_.notify_one();
    return true;
  }

 private:
  // Under the lock: waits for the next member a thread finishes. A member
  // takes a thread some microseconds, waking a sleeper longer than that,
  // so the wait spins for a moment before it sleeps.
  void WaitBriefly(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t seen = finished_.load();
    lock.unlock();
    pipeline::SpinUntil(std::chrono::microseconds(50),
                        [this, seen] { return finished_.load(std::memory_order_relaxed) != seen; });
    lock.lock();
    if (finished_.load() == seen) done_.wait(lock);
  }

  struct Slot {
    std::int32_t node = -1;
    std::uint64_t size = 0;
    bool ready = false;
    std::vector<std::uint8_t> bytes;
  };

  // The archive's own directory, for inflating plain members without
  // libarchive (zip_directory.h), when it tells of exactly the members
  // libarchive read, in the same order: the same sizes, and the same paths
  // where they are plain ASCII (libarchive's are converted). Otherwise every
  // member goes through libarchive.
  bool ReadZipDirectory() {
    zipFd_ = ::open(zip_.hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (zipFd_ < 0 || zip_.byEntry.empty()) return false;
    for (std::int32_t node : inArchiveOrder_) {
      const Node& n = tree_.At(node);
      const zip::Member& m = zip_.byEntry[static_cast<std::size_t>(n.dataEntry)];
      if (m.size != n.statedSize) return false;
      const bool ascii = std::all_of(m.name.begin(), m.name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
      if (ascii && m.name != tree_.MemberPath(node)) return false;
    }
    return true;
  }

  bool Readable(std::int32_t node) const {
    const Node& n = tree_.At(node);
    return !n.isDir && !n.encrypted && n.dataEntry >= 0 && n.dataEntry < zip_.libarchiveEntries && n.sizeStated &&
           n.statedSize <= MemberMemoryLimit && !ReadInPlace(n);
  }

  // A stored member is read where it lies (member_reader.h): a copy ahead
  // would only cost memory.
  bool ReadInPlace(const Node& n) const {
    const auto entry = static_cast<std::size_t>(n.dataEntry);
    return n.statedSize > 0 && entry < zip_.byEntry.size() && zip::StoredPlainly(zip_.byEntry[entry]);
  }

  // Under the lock: node into the queue unless it is there or read already.
  void Queue(std::int32_t node) {
    if (queue_.size() >= QueueLimit || Queued(node) || FindSlot(node) != slots_.end()) return;
    queue_.push_back(node);
    StartAnother();
    work_.notify_one();
  }

  // Under the lock: the Lookahead members after node in archive order.
  void QueueFollowing(std::int32_t node) {
    const std::int64_t at = place_[static_cast<std::size_t>(node)];
    if (at < 0) return;
    const std::size_t first = static_cast<std::size_t>(at) + 1;
    for (std::size_t k = first; k < inArchiveOrder_.size() && k < first + Lookahead; ++k) Queue(inArchiveOrder_[k]);
  }

  // Under the lock: one more thread while every thread is busy and the
  // limit allows, so that a small archive starts no more than it has
  // members to read.
  void StartAnother() {
    if (idle_ > 0 || threads_.Size() >= threadLimit_) return;
    // At the host's thread limit none starts: the threads there are do the work.
    threads_.Start(1, [this](unsigned) { Work(); });
  }

  bool Queued(std::int32_t node) const { return std::find(queue_.begin(), queue_.end(), node) != queue_.end(); }

  std::deque<Slot>::iterator FindSlot(std::int32_t node) {
    return std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.node == node; });
  }

  // The queued member a reader standing at entry number current reaches
  // soonest: the first one after it in archive order, else the first of
  // all (the reader then starts over). The queue is in the order members
  // were asked for, which is the listing's, not always the archive's; a
  // reader that took them in that order would start over at the archive's
  // beginning for each one that lies behind it, reading every header again.
  std::size_t Pick(long current) const {
    std::size_t ahead = queue_.size(), first = 0;
    for (std::size_t k = 0; k < queue_.size(); ++k) {
      const long entry = tree_.At(queue_[k]).dataEntry;
      if (entry > current && (ahead == queue_.size() || entry < tree_.At(queue_[ahead]).dataEntry)) ahead = k;
      if (entry < tree_.At(queue_[first]).dataEntry) first = k;
    }
    return ahead < queue_.size() ? ahead : first;
  }

  // Room for queued member number pick, made by dropping the oldest
  // finished members; false while the members being read fill the budget.
  bool MakeRoom(std::size_t pick) {
    const std::uint64_t size = tree_.At(queue_[pick]).statedSize;
    while (held_ + size > ReadAheadBudget) {
      auto oldest = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ready; });
      if (oldest == slots_.end()) return false;
      held_ -= oldest->size;
      spares_.Return(std::move(oldest->bytes));
      slots_.erase(oldest);
    }
    return true;
  }

  void Work() {
    Utf8Locale utf8;
    Session reader(zip_.hostPath);
    zip::Inflater inflater;
    std::vector<std::uint8_t> bytes;
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t pick = 0;
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stop_ || (!queue_.empty() && MakeRoom(pick = Pick(reader.Current()))); });
      --idle_;
      if (stop_) return;
      const std::int32_t node = queue_[pick];
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
      const std::uint64_t size = tree_.At(node).statedSize;
      slots_.push_back(Slot{node, size, false, {}});
      held_ += size;
      lock.unlock();
      const bool ok = InflateDirect(inflater, node, bytes) || Inflate(reader, tree_.At(node), bytes);
      lock.lock();
      auto slot = FindSlot(node);
      if (ok) {
        // The budget counts the memory held, which a buffer's spare room adds to.
        held_ += bytes.capacity() - slot->size;
        slot->size = bytes.capacity();
        slot->bytes = std::move(bytes);
        slot->ready = true;
      } else {
        held_ -= slot->size;
        slots_.erase(slot);
        spares_.Return(std::move(bytes));
      }
      bytes = {};
      finished_.fetch_add(1);
      done_.notify_all();
      work_.notify_one();
    }
  }

  // The member's data from the archive's own directory (see
  // ReadZipDirectory); false when it is no plain member or does not
  // inflate to its size and checksum.
  // Only members that can be read ahead (Readable), whose entries in the
  // directory ReadZipDirectory checked.
  bool InflateDirect(zip::Inflater& inflater, std::int32_t node, std::vector<std::uint8_t>& bytes) {
    if (!direct_ || !Readable(node)) return false;
    const Node& n = tree_.At(node);
    const zip::Member& m = zip_.byEntry[static_cast<std::size_t>(n.dataEntry)];
    bytes = spares_.Take(n.statedSize);
    return zip::Plain(m, MemberMemoryLimit) && inflater.Inflate(zipFd_, m, bytes);
  }

  // The member's data as an open reads it (the backend's Read): exactly its
  // stated size, else nothing.
  bool Inflate(Session& reader, const Node& n, std::vector<std::uint8_t>& bytes) {
    supervisor::ArchiveScope reading(zip_.hostPath);
    std::string reason;
    if (!reader.Open(n.dataEntry, reason)) return false;
    while (reader.Current() < n.dataEntry)
      if (!reader.Next(reason)) return false;
    bytes = spares_.Take(n.statedSize);
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(n.statedSize));
    std::uint64_t length = 0;
    const bool ok = CopyData(
        reader.Handle(), n.statedSize, 0, length,
        [&](const void* block, std::size_t count, std::string&) {
          if (stop_) return false;  // the drive closes
          const auto* p = static_cast<const std::uint8_t*>(block);
          bytes.insert(bytes.end(), p, p + count);
          return true;
        },
        reason);
    if (!ok) reader.Close();
    return ok && length == n.statedSize;
  }

  const MemberTree& tree_;
  SpareBuffers& spares_;
  const ZipView& zip_;
  std::mutex mutex_;
  std::condition_variable work_;  ///< a member queued, room made, or stop
  std::condition_variable done_;  ///< a member read or dropped
  std::deque<std::int32_t> queue_;
  std::deque<Slot> slots_;          ///< members being read and read, oldest first
  std::uint64_t held_ = 0;          ///< the stated bytes of slots_
  std::atomic<bool> stop_ = false;  ///< set under the lock, read also while inflating
  workers::ThreadGroup threads_;
  std::vector<std::int32_t> inArchiveOrder_;  ///< the members read ahead, by entry number
  std::vector<std::int64_t> place_;           ///< each node's place in inArchiveOrder_, or -1
  std::size_t idle_ = 0;                      ///< threads waiting for work
  std::atomic<std::uint64_t> finished_ = 0;   ///< members read or dropped, in all
  zip::Inflater ownInflater_;                 ///< for members the program's thread inflates
  const unsigned threadLimit_ = ZipInflatePool::Threads();
  int zipFd_ = -1;
  bool direct_ = false;
};

ZipInflatePool::ZipInflatePool(const MemberTree& tree, SpareBuffers& spares, const ZipView& zip)
    : impl_(std::make_unique<Impl>(tree, spares, zip)) {}
ZipInflatePool::~ZipInflatePool() = default;
void ZipInflatePool::Hint(std::int32_t node) { impl_->Hint(node); }
bool ZipInflatePool::Take(std::int32_t node, std::vector<std::uint8_t>& bytes) { return impl_->Take(node, bytes); }

}  // namespace dos::archive
