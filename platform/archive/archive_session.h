// SPDX-License-Identifier: MIT
#pragma once
// One libarchive reader over an archive's host file: the callbacks that
// read the file (pread at a position of the session's own, so several
// sessions read one file at once), the formats and filters enabled, and the
// number of the entry whose header was read last, so a caller can tell
// whether the reader stands before an entry or must start over.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <functional>
#include <string>

namespace dos::archive {

/// Runs libarchive under a UTF-8 locale for the calling thread while it
/// lives: libarchive converts names to the thread's locale.
class Utf8Locale {
 public:
  Utf8Locale();
  ~Utf8Locale();
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

/// libarchive's reason for the last failure on a, else fallback.
std::string ReasonOf(::archive* a, const char* fallback);

/// Receives a member's data in order; false (with the reason) stops.
using AppendData = std::function<bool(const void* data, std::size_t count, std::string& reason)>;

/// The data of the entry whose header a read last, through append, at most
/// limit bytes (HoldsMore past it); length counts what was appended (a
/// sparse member's holes as zeros, and zeros up to holeUpTo at its end: a
/// sparse member's stated size, else 0). False with the reason.
bool CopyData(::archive* a, std::uint64_t limit, std::uint64_t holeUpTo, std::uint64_t& length,
              const AppendData& append, std::string& reason);

/// The name of the filter whose stream head begins with ("lzop") when the
/// loaded libarchive reads that filter only through an external program,
/// which the drive never starts; else nullptr.
const char* ProgramOnlyFilter(const std::uint8_t* head, std::size_t length);

class Session {
 public:
  explicit Session(std::string path);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Starts at the archive's beginning. False with libarchive's reason,
  /// which for a file that is no archive is "Unrecognized archive format".
  bool Open(std::string& reason);
  /// Keeps the reader when it stands before entry number index, else starts
  /// over at the archive's beginning.
  bool Open(long index, std::string& reason);

  /// Reads the next header: ARCHIVE_OK, ARCHIVE_WARN (an entry read, with a
  /// warning in reason), ARCHIVE_EOF at the end, else a failure with its
  /// reason (ARCHIVE_FAILED: this entry is lost but counted, the next may be
  /// read; ARCHIVE_FATAL: nothing more can be read).
  int Next(archive_entry*& entry, std::string& reason);
  /// Reads the next header (an entry lost to damage counts); false (and
  /// closed) at the end or on damage that ends the archive.
  bool Next(std::string& reason);

  /// The number of the entry whose header was read last (-1: none yet).
  long Current() const { return current_; }
  ::archive* Handle() const { return a_; }
  void Close();

  /// Whether Next(reason) failed on damage since the last Open (the data
  /// skipped to reach the header, or the header itself): its reason then
  /// tells of the archive, not of a limit or the host. Stays after Close.
  bool ReaderFailed() const;

  /// How many times any session opened its archive (for tests).
  static unsigned long OpensForTest();

 private:
  std::string path_;
  ::archive* a_ = nullptr;
  long current_ = -1;
  bool readerFailed_ = false;
};

}  // namespace dos::archive
