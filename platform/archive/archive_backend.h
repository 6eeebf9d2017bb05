// SPDX-License-Identifier: MIT
#pragma once
// The seam between the archive drive and what reads an archive: a backend
// lists the archive's catalogue once, entry after entry in archive order,
// and reads one entry's data on request into a member's content. The drive
// builds its tree and DOS names from the catalogue and never asks how the
// archive is stored. Two backends exist: libarchive's (libarchive_backend.h)
// and the DOS-era readers' of formats/ (formats_backend.h).

#include <cstdint>
#include <functional>
#include <string>

#include "platform/archive/content_store.h"

namespace dos::archive {

/// One entry of an archive's catalogue.
struct CatalogueEntry {
  enum class Type { File, Folder, Other };
  Type type = Type::File;     ///< Other: a device, symbolic link, ... (a DOS disk has none)
  std::string path;           ///< UTF-8, "/" or "\\" between folders, as the archive names it
  bool nameConverted = true;  ///< false: the stored name had no usable conversion
  std::string hardLink;       ///< a hard link: the path of the member it shares data with
  long dataEntry = -1;        ///< >= 0: the entry whose data this one reads (not its own)
  bool timeSet = false;
  std::int64_t mtime = 0;     ///< host time, when timeSet
  std::uint32_t dosTime = 0;  ///< DOS date and time, when timeSet is false and it is known
  bool readOnly = false;
  bool encrypted = false;
  bool sizeStated = false;
  std::uint64_t size = 0;
  bool hasDosBits = false;  ///< dosBits hold the stored read-only, hidden, system, archive bits
  std::uint8_t dosBits = 0;
};

/// Where an entry's bytes lie in the archive's host file, so that the drive
/// reads them there instead of through the backend.
struct Extent {
  enum class Coding { Stored, Deflated };
  Coding coding = Coding::Stored;
  std::uint64_t offset = 0;  ///< the host file's offset of the data
  std::uint64_t packed = 0;  ///< the data's bytes there
  std::uint64_t size = 0;    ///< the member's bytes
  bool crcKnown = false;     ///< crc is the member's CRC-32, checked as it is read
  std::uint32_t crc = 0;
};

/// How a listing ended.
enum class ListingEnd {
  NotArchive,  ///< the file is none of this backend's archives: nothing was added
  Complete,    ///< the reader reached the archive's end without a failure
  Incomplete,  ///< damage or a reader's warning: the reason says what was not listed
  Stopped,     ///< the drive's add refused an entry
};

class Backend {
 public:
  virtual ~Backend() = default;
  /// Reads the catalogue: add gets each entry in archive order (entry
  /// numbers count from 0); add returning false stops the listing. The
  /// reason is set for Incomplete (and NotArchive when the file is an
  /// archive that cannot be opened at all: then the drive is not ready).
  virtual ListingEnd List(const std::function<bool(const CatalogueEntry&)>& add, std::string& reason) = 0;
  /// Reads entry's data into content: at most limit bytes, and when exact
  /// exactly limit of them ("the member ends after N of its M bytes"
  /// otherwise). spares gives the memory of earlier members. False with the
  /// reason.
  virtual bool Read(long entry, std::uint64_t limit, bool exact, Content& content, SpareBuffers& spares,
                    std::string& reason) = 0;
  /// Where entry's data lies as it is, or deflated, in the host file: true
  /// only when its bytes there are certainly the member's (no hard link, no
  /// sparse map, no filter, compression or encryption but the one the
  /// extent names). False: the member is read through Read.
  virtual bool Locate(long /*entry*/, Extent& /*extent*/) { return false; }
};

/// The reason for a member that ends before its stated size.
std::string EndsEarly(std::uint64_t length, std::uint64_t stated);
/// The reason for a member that holds more than limit bytes.
std::string HoldsMore(std::uint64_t limit);

}  // namespace dos::archive
