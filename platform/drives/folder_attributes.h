// SPDX-License-Identifier: MIT
#pragma once
// The folder drive's attribute store: the DOS attributes of host files.
//
// Read-only is the owner's write permission of a file; hidden, system and
// archive live in the extended attribute user.DOSATTRIB as "0xHH". Where the
// host refuses to store them (EPERM, ENOTSUP, a read-only file system), they
// are remembered for the rest of the run in a fixed table keyed by device
// and inode, and the change still succeeds. The first change of a file's
// attributes in a run notes its mode and xattr bytes, and setting the
// attributes it had then gives back exactly those. A stored attribute that
// cannot be read (no read permission) makes the attributes unknown.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/drives/dos_types.h"
#include "platform/drives/host_fs.h"

namespace dos::folder {

/// The attribute bits of a stored-attributes text ("0xHH", the extended
/// attribute user.DOSATTRIB); false when the text is not of that form.
bool ParseStoredAttributes(const char* text, std::size_t length, std::uint8_t& value);

/// The bits the store keeps; the others (directory, volume) the drive tells.
constexpr std::uint8_t StoredBits = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;

/// Where the stored attributes of an entry are read: by host path, or
/// through a descriptor of the entry (fd >= 0). Neither (a path too long to
/// name): none are stored.
struct StoredAt {
  const char* hostPath = nullptr;
  int fd = -1;
  bool Readable() const { return hostPath || fd >= 0; }
};

class AttributeStore {
 public:
  explicit AttributeStore(hostfs::HostFs& fs) : fs_(fs) {}

  /// The DOS attributes of an entry st describes (isDir: a folder; dotName:
  /// its host name starts with a dot, which makes it hidden). known, when
  /// given, becomes false when stored attributes exist but cannot be read:
  /// the result is then only the default.
  std::uint8_t Of(const StoredAt& at, const struct stat& st, bool isDir, bool dotName, bool* known = nullptr);

  /// Writes bits (StoredBits only) through fd, an O_PATH descriptor of the
  /// entry itself (hostPath and hostName name it for notes and the dot
  /// rule). Errors: err::AccessDenied for a link (never followed) and for
  /// a file whose present attributes cannot be read (both noted),
  /// err::FileNotFound when the entry changed kind. A host that will not
  /// store them makes the store remember them: that is no error.
  Error StoreThrough(int fd, const char* hostPath, std::string_view hostName, bool isDir, std::uint8_t bits);

  /// The stored attributes of a file just created through fd: a fresh file
  /// reads as archive only, so anything else is written (or remembered).
  void StoreOnNewFile(int fd, std::uint8_t bits);

 private:
  struct Remembered {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint8_t attr = 0;
    bool used = false;
  };
  // What a file was before this run first changed its attributes: DOS
  // attributes, mode and the stored bytes, so they can be given back exactly.
  struct Original {
    dev_t dev = 0;
    ino_t ino = 0;
    bool used = false;
    std::uint8_t dosAttr = 0;
    mode_t mode = 0;
    bool hadXattr = false;
    std::uint8_t xattrLength = 0;
    char xattr[62] = {};
  };

  long ReadStored(const StoredAt& at, char* text, std::size_t size);
  Original* OriginalOf(const struct stat& st, int fd, std::string_view hostName, bool isDir);
  Remembered* Find(dev_t dev, ino_t ino);
  void Remember(dev_t dev, ino_t ino, std::uint8_t bits);

  hostfs::HostFs& fs_;
  std::array<Remembered, 256> remembered_{};
  std::array<Original, 64> originals_{};
  std::size_t nextOriginal_ = 0;
  std::size_t rememberedCount_ = 0;
  std::size_t nextRemembered_ = 0;
};

/// DOS sets the archive bit of a file that is written to: a file (open as
/// fd) whose stored attributes lack it gets it back; one with none stored
/// reads as archive already.
void MarkArchive(hostfs::HostFs& fs, int fd);

}  // namespace dos::folder
