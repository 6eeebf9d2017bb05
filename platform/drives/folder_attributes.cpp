// SPDX-License-Identifier: MIT
#include "platform/drives/folder_attributes.h"

#include <cerrno>
#include <cstdio>

#include "platform/runtime/failure_note.h"

namespace dos::folder {
namespace {

constexpr const char* AttrXattr = "user.DOSATTRIB";

// Parses "0xHH" as written by this layer (and by file servers).
bool ParseStoredAttr(const char* text, std::size_t length, std::uint8_t& value) {
  if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  unsigned v = 0;
  for (std::size_t k = 2; k < length && text[k] != '\0'; ++k) {
    char c = text[k];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    v = (v << 4) | digit;
    if (v > 0xFFFF) return false;
  }
  value = static_cast<std::uint8_t>(v);
  return true;
}

// The text of stored attributes, "0xHH": four bytes and a terminator.
struct StoredAttrText {
  char text[8];
  explicit StoredAttrText(std::uint8_t bits) {
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(bits));
  }
  static constexpr std::size_t Length = 4;
};

// The errors of an xattr read that mean "none stored", not "unreadable".
bool NothingStored(int e) { return e == ENODATA || e == ENOTSUP || e == EOPNOTSUPP || e == ERANGE; }

}  // namespace

bool ParseStoredAttributes(const char* text, std::size_t length, std::uint8_t& value) {
  return ParseStoredAttr(text, length, value);
}

long AttributeStore::ReadStored(const StoredAt& at, char* text, std::size_t size) {
  return at.fd >= 0 ? fs_.FGetXattr(at.fd, AttrXattr, text, size) : fs_.GetXattr(at.hostPath, AttrXattr, text, size);
}

std::uint8_t AttributeStore::Of(const StoredAt& at, const struct stat& st, bool isDir, bool dotName, bool* known) {
  std::uint8_t stored = 0;
  bool have = false;
  const Remembered* remembered = Find(st.st_dev, st.st_ino);
  if (known) *known = true;
  if (remembered) {
    stored = remembered->attr;
    have = true;
  } else if (at.Readable()) {
    char text[32];
    long n = ReadStored(at, text, sizeof text - 1);
    if (n > 0 && ParseStoredAttr(text, static_cast<std::size_t>(n), stored)) have = true;
    if (n < 0 && known && !NothingStored(errno)) *known = false;
  }
  std::uint8_t a = 0;
  if (isDir) {
    a = attr::Directory;
    if (have) a |= stored & StoredBits;
  } else {
    a = have ? (stored & (attr::Hidden | attr::System | attr::Archive)) : attr::Archive;
    bool readOnly = remembered ? (stored & attr::ReadOnly) : !(st.st_mode & S_IWUSR);
    if (readOnly) a |= attr::ReadOnly;
  }
  if (dotName) a |= attr::Hidden;
  return a;
}

Error AttributeStore::StoreThrough(int fd, const char* hostPath, std::string_view hostName, bool isDir,
                                   std::uint8_t bits) {
  struct stat st {};
  if (fs_.FStat(fd, st) != 0) return err::AccessDenied;
  if (S_ISLNK(st.st_mode)) {
    host::NoteFailure(hostPath, "is a symbolic link: its attributes are not changed");
    return err::AccessDenied;
  }
  if (S_ISDIR(st.st_mode) != isDir) return err::FileNotFound;
  // Calls on the O_PATH handle reach the inode it holds, whatever happens
  // to the folder meanwhile.
  Original* original = OriginalOf(st, fd, hostName, isDir);
  if (!original) {
    host::NoteFailure(hostPath, "its attributes cannot be read");
    return err::AccessDenied;
  }
  const bool givingBack = bits == original->dosAttr;
  bool stored = true;
  if (!isDir) {
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = givingBack                   ? original->mode
                    : (bits & attr::ReadOnly)    ? (original->mode & ~mode_t{0222})
                    : (original->mode & S_IWUSR) ? original->mode
                                                 : (original->mode | S_IWUSR);
    if (wanted != mode && fs_.FChmod(fd, wanted) != 0) stored = false;
  }
  if (givingBack && !original->hadXattr) {
    if (fs_.FRemoveXattr(fd, AttrXattr) != 0 && errno != ENODATA) stored = false;
  } else if (givingBack) {
    if (fs_.FSetXattr(fd, AttrXattr, original->xattr, original->xattrLength) != 0) stored = false;
  } else {
    StoredAttrText text(bits);
    if (fs_.FSetXattr(fd, AttrXattr, text.text, StoredAttrText::Length) != 0) stored = false;
  }
  if (!stored && !givingBack) {
    Remember(st.st_dev, st.st_ino, bits);
  } else if (Remembered* r = Find(st.st_dev, st.st_ino)) {
    r->used = false;
    --rememberedCount_;
  }
  return err::None;
}

void AttributeStore::StoreOnNewFile(int fd, std::uint8_t bits) {
  if (bits == attr::Archive) return;
  struct stat st {};
  if (fs_.FStat(fd, st) != 0) return;
  StoredAttrText text(bits);
  bool stored = fs_.FSetXattr(fd, AttrXattr, text.text, StoredAttrText::Length) == 0;
  if ((bits & attr::ReadOnly) && fs_.FChmod(fd, st.st_mode & 07777 & ~mode_t{0222}) != 0) stored = false;
  if (!stored) Remember(st.st_dev, st.st_ino, bits);
}

// The state before this run's first change of the file, noted now if this
// is that change; null when its stored attributes cannot be read.
AttributeStore::Original* AttributeStore::OriginalOf(const struct stat& st, int fd, std::string_view hostName,
                                                     bool isDir) {
  for (Original& o : originals_)
    if (o.used && o.dev == st.st_dev && o.ino == st.st_ino) return &o;
  Original noted;
  noted.dev = st.st_dev;
  noted.ino = st.st_ino;
  noted.used = true;
  noted.mode = st.st_mode & 07777;
  long n = fs_.FGetXattr(fd, AttrXattr, noted.xattr, sizeof noted.xattr);
  if (n < 0 && !NothingStored(errno)) return nullptr;
  if (n < 0 && errno == ERANGE) return nullptr;  // too long to give back
  noted.hadXattr = n >= 0;
  noted.xattrLength = static_cast<std::uint8_t>(n > 0 ? n : 0);
  bool known = true;
  noted.dosAttr = Of(StoredAt{nullptr, fd}, st, isDir, !hostName.empty() && hostName[0] == '.', &known);
  if (!known) return nullptr;
  noted.dosAttr &= StoredBits;
  Original& slot = originals_[nextOriginal_++ % originals_.size()];
  slot = noted;
  return &slot;
}

AttributeStore::Remembered* AttributeStore::Find(dev_t dev, ino_t ino) {
  if (rememberedCount_ == 0) return nullptr;
  for (Remembered& r : remembered_)
    if (r.used && r.dev == dev && r.ino == ino) return &r;
  return nullptr;
}

void AttributeStore::Remember(dev_t dev, ino_t ino, std::uint8_t bits) {
  Remembered* slot = Find(dev, ino);
  for (std::size_t k = 0; !slot && k < remembered_.size(); ++k)
    if (!remembered_[k].used) slot = &remembered_[k];
  if (!slot) slot = &remembered_[nextRemembered_++ % remembered_.size()];
  if (!slot->used) ++rememberedCount_;
  *slot = Remembered{dev, ino, bits, true};
}

void MarkArchive(hostfs::HostFs& fs, int fd) {
  char text[32];
  long n = fs.FGetXattr(fd, AttrXattr, text, sizeof text - 1);
  std::uint8_t stored = 0;
  if (n <= 0 || !ParseStoredAttr(text, static_cast<std::size_t>(n), stored) || (stored & attr::Archive)) return;
  StoredAttrText updated(static_cast<std::uint8_t>((stored | attr::Archive) & StoredBits));
  fs.FSetXattr(fd, AttrXattr, updated.text, StoredAttrText::Length);
}

}  // namespace dos::folder
