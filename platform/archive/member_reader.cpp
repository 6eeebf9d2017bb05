// SPDX-License-Identifier: MIT
// Members read where they lie.
//
// A member stored as it is (an ISO 9660 extent, a tar or cpio member of an
// uncompressed archive, a stored ZIP member) is a run of the archive's host
// file: its reads go to the read-ahead pipeline with the run's offset as
// the file's start, exactly as a folder drive's file, and whatever the
// pipeline leaves is read from the host file here. Nothing is copied into
// memory or a temporary file at the open, so a scan of a CD image costs
// what a scan of the same files in a folder does. A ZIP member's CRC is
// still checked: over the bytes as they are read in order, or, when a read
// skips ahead of what was checked, by one pass over the rest at that read;
// the read that completes the check and every later one report the damage.
//
// A deflated member too large to inflate whole in memory is inflated as it
// is read, with Debian's ISA-L (its streaming inflater decodes about 1.7
// times as fast as zlib's, measured on program-like data; libdeflate has
// no streaming). A scan reads a file forward in chunks, each beginning a little
// before the last one ended: a window of the output keeps StepBackKept
// bytes before the last read position, so every such read is served from
// the window, and a read further ahead inflates on up to it. A read before
// the window (the file opened for its header again after a scan of its
// end, or read backward) is not served here: the open file then reads the
// member through the backend as it did before streaming. The stream's CRC
// and length are checked when its last byte is produced; packed data that
// does not inflate, ends early, or runs past the stated size is damage, and
// the open file asks the backend for the member, whose reason is the one
// the program has always reported.
#include "platform/archive/member_reader.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/drives/host_fs.h"
#include "platform/drives/read_pipeline.h"
#include "platform/runtime/supervisor.h"

namespace dos::archive {
namespace {

// Reads count bytes at offset of fd; the bytes read, or -1 with errno.
long ReadFully(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < count) {
    const long n =
        hostfs::Posix().PRead(fd, static_cast<char*>(buffer) + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

std::string HostReadFailure(int error) { return std::string("the archive cannot be read: ") + std::strerror(error); }

constexpr const char* EndsInside = "the archive ends inside the member";

class StoredReader final : public MemberReader {
 public:
  StoredReader(int fd, const Extent& extent)
      : fd_(fd), extent_(extent), size_(static_cast<std::uint32_t>(extent.size)) {}
  ~StoredReader() override { pipeline::Release(this); }
  StoredReader(const StoredReader&) = delete;
  StoredReader& operator=(const StoredReader&) = delete;

  PlaceRead Read(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t** lent,
                 std::uint32_t& done, std::string& reason) override {
    done = 0;
    if (damaged_) return Damage(reason);
    if (position >= size_) return PlaceRead::Done;
    count = std::min(count, size_ - position);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const pipeline::Served served =
        lent ? pipeline::Lend(this, hostfs::Posix(), fd_, size_, position, out, count, *lent, done, extent_.offset)
             : pipeline::Read(this, hostfs::Posix(), fd_, size_, position, out, count, done, extent_.offset);
    if (served == pipeline::Served::Partly) {
      if (lent) *lent = out;
      const long n = ReadFully(fd_, out + done, count - done, extent_.offset + position + done);
      if (n < 0) {
        reason = HostReadFailure(errno);
        return PlaceRead::Fault;
      }
      done += static_cast<std::uint32_t>(n);
      if (done < count) {
        reason = EndsInside;
        return PlaceRead::Fault;
      }
    }
    return Check(position, lent ? *lent : out, done, reason);
  }

 private:
  // The CRC over the bytes read in order; a read past what was checked
  // checks the rest first.
  PlaceRead Check(std::uint32_t position, const std::uint8_t* bytes, std::uint32_t done, std::string& reason) {
    if (!extent_.crcKnown || checked_ || done == 0) return PlaceRead::Done;
    if (position > crcAt_) {
      if (!Pass(reason)) return PlaceRead::Fault;
    } else if (position + done > crcAt_) {
      crc_ = libdeflate_crc32(crc_, bytes + (crcAt_ - position), position + done - crcAt_);
      crcAt_ = position + done;
    }
    if (crcAt_ < size_) return PlaceRead::Done;
    checked_ = true;
    damaged_ = crc_ != extent_.crc;
    return damaged_ ? Damage(reason) : PlaceRead::Done;
  }

  bool Pass(std::string& reason) {
    std::vector<std::uint8_t> scratch(64u << 10);
    while (crcAt_ < size_) {
      const std::size_t want = std::min<std::size_t>(scratch.size(), size_ - crcAt_);
      const long n = ReadFully(fd_, scratch.data(), want, extent_.offset + crcAt_);
      if (n != static_cast<long>(want)) {
        reason = n < 0 ? HostReadFailure(errno) : EndsInside;
        return false;
      }
      crc_ = libdeflate_crc32(crc_, scratch.data(), want);
      crcAt_ += static_cast<std::uint32_t>(want);
    }
    return true;
  }

  static PlaceRead Damage(std::string& reason) {
    reason = "the member's CRC does not match";
    return PlaceRead::Damaged;
  }

  int fd_;
  Extent extent_;
  std::uint32_t size_;
  std::uint32_t crcAt_ = 0;  // the bytes before it are in crc_
  std::uint32_t crc_ = 0;
  bool checked_ = false;
  bool damaged_ = false;
};

class InflatingReader final : public MemberReader {
 public:
  static constexpr std::size_t Window = std::size_t{2} << 20;
  static constexpr std::size_t InputBlock = std::size_t{256} << 10;

  InflatingReader(int fd, const Extent& extent, std::string_view hostPath)
      : fd_(fd),
        extent_(extent),
        hostPath_(hostPath),
        window_(Window),
        input_(InputBlock),
        state_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;  // raw deflate; the CRC is taken here
  }

  PlaceRead Read(std::uint32_t position, void* buffer, std::uint32_t count, const std::uint8_t** lent,
                 std::uint32_t& done, std::string& reason) override {
    done = 0;
    if (failed_ != PlaceRead::Done) {
      reason = failure_;
      return failed_;
    }
    if (position >= extent_.size) return PlaceRead::Done;
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, extent_.size - position));
    if (position < windowStart_ || count > Window - StepBackKept) return PlaceRead::Fallback;
    if (windowEnd_ < position + count) {
      supervisor::ArchiveScope reading(hostPath_);
      while (windowEnd_ < position + count)
        if (PlaceRead r = Produce(position); r != PlaceRead::Done) {
          failed_ = r;
          reason = failure_;
          return r;
        }
    }
    const std::uint8_t* at = window_.data() + (position - windowStart_);
    if (lent) *lent = at;
    else std::memcpy(buffer, at, count);
    done = count;
    return PlaceRead::Done;
  }

 private:
  // Inflates the next part of the member into the window, first dropping
  // what lies more than StepBackKept before position.
  PlaceRead Produce(std::uint64_t position) {
    std::size_t held = static_cast<std::size_t>(windowEnd_ - windowStart_);
    if (Window - held < InputBlock) {
      std::uint64_t keep = position > StepBackKept ? position - StepBackKept : 0;
      keep = std::clamp(keep, windowStart_, windowEnd_);
      held = static_cast<std::size_t>(windowEnd_ - keep);
      std::memmove(window_.data(), window_.data() + (keep - windowStart_), held);
      windowStart_ = keep;
    }
    if (PlaceRead r = Refill(); r != PlaceRead::Done) return r;
    const std::size_t room = std::min<std::uint64_t>(Window - held, extent_.size - windowEnd_);
    std::uint8_t* to = window_.data() + held;
    state_->next_out = to;
    state_->avail_out = static_cast<std::uint32_t>(room);
    const int r = isal_inflate(state_.get());
    const std::size_t made = room - state_->avail_out;
    crc_ = libdeflate_crc32(crc_, to, made);
    windowEnd_ += made;
    if (r < 0 || r == ISAL_NEED_DICT) return Damage("does not inflate");
    if (Ended() && windowEnd_ < extent_.size) return Damage("ends early");
    // Short of output room the inflater stops only when its input is used
    // up: with none left to give, the data ends early.
    if (made == 0 && !Ended()) {
      if (state_->avail_in > 0) return Damage("does not inflate");
      if (consumed_ == extent_.packed) return Damage("ends early");
    }
    if (windowEnd_ == extent_.size) return Finish();
    return PlaceRead::Done;
  }

  // More packed data when the inflater has used up what it was given and
  // some is left (the inflater may still hold bits of the last).
  PlaceRead Refill() {
    if (state_->avail_in > 0) return PlaceRead::Done;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(InputBlock, extent_.packed - consumed_));
    if (want == 0) return PlaceRead::Done;
    const long n = ReadFully(fd_, input_.data(), want, extent_.offset + consumed_);
    supervisor::ArchiveProgress();
    if (n != static_cast<long>(want)) {
      failure_ = n < 0 ? HostReadFailure(errno) : EndsInside;
      return PlaceRead::Fault;
    }
    consumed_ += want;
    state_->next_in = input_.data();
    state_->avail_in = static_cast<std::uint32_t>(want);
    return PlaceRead::Done;
  }

  // The stated size is produced: the stream must end there, with the CRC.
  PlaceRead Finish() {
    while (!Ended()) {
      if (PlaceRead r = Refill(); r != PlaceRead::Done) return r;
      std::uint8_t extra = 0;
      state_->next_out = &extra;
      state_->avail_out = 1;
      const std::uint32_t before = state_->avail_in;
      const int r = isal_inflate(state_.get());
      if (state_->avail_out == 0) return Damage("holds more than it states");
      if (r < 0 || r == ISAL_NEED_DICT) return Damage("does not inflate");
      // No output room needed and none used: a call that ends nothing and
      // takes no input is stuck (or out of input).
      if (!Ended() && state_->avail_in == before && (before > 0 || consumed_ == extent_.packed))
        return Damage(before > 0 ? "does not inflate" : "ends early");
    }
    return crc_ == extent_.crc ? PlaceRead::Done : Damage("CRC does not match");
  }

  bool Ended() const { return state_->block_state == ISAL_BLOCK_FINISH; }

  PlaceRead Damage(const char* what) {
    failure_ = std::string("the member's data ") + what;
    return PlaceRead::Damaged;
  }

  int fd_;
  Extent extent_;
  std::string hostPath_;
  std::vector<std::uint8_t> window_;  // the output from windowStart_ to windowEnd_
  std::vector<std::uint8_t> input_;
  std::unique_ptr<inflate_state> state_;  // large: on the heap
  std::uint64_t windowStart_ = 0;
  std::uint64_t windowEnd_ = 0;
  std::uint64_t consumed_ = 0;  // packed bytes given to the inflater
  std::uint32_t crc_ = 0;
  PlaceRead failed_ = PlaceRead::Done;
  std::string failure_;
};

}  // namespace

std::unique_ptr<MemberReader> MakeMemberReader(int fd, const Extent& extent, std::string_view hostPath) {
  if (extent.coding == Extent::Coding::Stored) return std::make_unique<StoredReader>(fd, extent);
  if (extent.size <= StreamedFrom || !extent.crcKnown) return nullptr;
  return std::make_unique<InflatingReader>(fd, extent, hostPath);
}

}  // namespace dos::archive
