// SPDX-License-Identifier: MIT
#pragma once
// DOS 8.3 names: what a valid name is, the 11-character blank-padded form
// DOS matches search masks against, and the short names a folder drive
// gives host entries that have no valid 8.3 name of their own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/namechars.h"
#include "platform/text/pstring.h"

namespace dos::shortname {

/// The text upper-cased with UpCase.
void UpCaseInPlace(std::string& text);

/// True when name (already upper case) is a valid DOS name: 1-8 characters,
/// optionally one dot and 1-3 characters, no forbidden character, no blank
/// at the start or end of either part. "." and ".." are not names.
bool IsValid83(std::string_view name);

/// True when the base of name (before any dot, any case) is one DOS opens
/// as a device: NUL, CON, AUX, PRN, COM1-COM4, LPT1-LPT3, CLOCK$. A host file
/// of such a name needs a generated short name, or DOS would open the device.
bool IsDeviceName(std::string_view name);

/// The 11-character FCB form of a search mask or name: the name part padded
/// with blanks to 8, the extension to 3; "*" fills the rest of its part with
/// "?" (characters after it in that part are ignored). False when a part is
/// too long or a character is forbidden. "." and ".." give their own forms.
bool ToFcb(std::string_view mask, char out[11]);

/// DOS mask matching on FCB forms: "?" matches any character (a blank too).
bool FcbMatches(const char mask[11], const char name[11]);

/// The volume label a drive shows for a host name (a folder's, or an
/// archive's without its extension): converted to code page 437 as far as it
/// converts, upper-cased with UpCase, bytes below 20h as "_", 11 characters
/// at most, shown with a dot after the eighth as find first shows labels.
PString<12> VolumeLabel(std::string_view hostName);

/// One host entry to be named: its host name and, when the name converts
/// to code page 437, that form (else convertible is false). Both are views
/// of storage the caller keeps for the call (a listing's name arena), so a
/// folder of a million entries is named without a string per entry.
struct HostName {
  std::string_view host;
  std::string_view cp437;
  bool convertible = false;
};

/// Names a folder's entries. hosts must be sorted by host name (byte
/// order); out[k] receives the DOS name of hosts[k]. Entries whose
/// upper-cased code page 437 name is valid, no device name and without a
/// blank keep it (the first in host order
/// when several upper-case alike); all others get "BASE~N.EXT", N counting
/// from 1 past every name already taken. The result depends only on the set
/// of host names, so it is the same on every listing of the same folder.
void NameFolder(const std::vector<HostName>& hosts, std::vector<PString<12>>& out);

/// The 64-bit hash a host name is held by in HeldNames (FNV-1a, mixed).
std::uint64_t HashHostName(std::string_view host);

/// Host name -> the DOS name it had, 24 bytes a name: the host name is
/// kept as its 64-bit hash, not as text, so the record of a folder of long
/// names costs a fixed size per entry. Two host names of one folder with
/// the same hash (under one chance in ten million for a folder of a
/// million names) share a record: the first in host order keeps the name and the
/// other is named as a new entry, as after a rename.
class HeldNames {
 public:
  struct Held {
    std::uint64_t hostHash = 0;
    PString<12> dosName;
  };
  /// Adds a record; a hash already added keeps its first DOS name. Lookups
  /// see it after Seal().
  void Add(std::string_view host, const PString<12>& dosName) { AddHashed(HashHostName(host), dosName); }
  void AddHashed(std::uint64_t hostHash, const PString<12>& dosName);
  /// Orders the records for lookups (the first added of a hash stays).
  void Seal();
  /// The DOS name held for a host name (by hash); null when none is.
  const PString<12>* Find(std::string_view host) const { return FindHashed(HashHostName(host)); }
  const PString<12>* FindHashed(std::uint64_t hostHash) const;
  const std::vector<Held>& Records() const { return records_; }
  bool Empty() const { return records_.empty(); }
  void Clear() { records_.clear(); }
  void Swap(HeldNames& other) noexcept {
    records_.swap(other.records_);
    std::swap(sealed_, other.sealed_);
  }

 private:
  std::vector<Held> records_;
  std::size_t sealed_ = 0;  // records_[0, sealed_) are in hash order
};

/// A set of DOS names (at most 12 characters each) as fixed 12-byte keys in
/// sorted order: 12 bytes a name, no allocation per name.
class DosNameSet {
 public:
  /// Adds a name; lookups see it after Seal().
  void Add(std::string_view dosName);
  /// Orders the keys for lookups and drops duplicates.
  void Seal();
  bool Contains(std::string_view dosName) const;
  std::size_t Size() const { return keys_.size(); }
  void Swap(DosNameSet& other) noexcept {
    keys_.swap(other.keys_);
    std::swap(sealed_, other.sealed_);
  }

 private:
  using Key = std::array<char, 12>;
  std::vector<Key> keys_;
  std::size_t sealed_ = 0;  // keys_[0, sealed_) are sorted and unique
};

/// What earlier listings of a folder gave out in this run (both sealed
/// before NameFolder reads them).
struct EarlierNames {
  /// Host name -> the DOS name it had; it keeps that name while it exists.
  HeldNames held;
  /// Every name generated for the folder in this run, also for entries that
  /// are gone since: a freed ~N is not generated again.
  DosNameSet generated;
};

/// NameFolder for a folder listed before in this run: every host name in
/// earlier.held keeps its DOS name (the first in host order when two hold
/// the same one); then entries whose own 8.3 name is free take it; all
/// others get "BASE~N.EXT" with an N neither taken nor in earlier.generated.
/// So creating, deleting or renaming an entry never renames another one.
/// generatedOut[k] tells whether out[k] was generated.
void NameFolder(const std::vector<HostName>& hosts, const EarlierNames& earlier, std::vector<PString<12>>& out,
                std::vector<bool>& generatedOut);

}  // namespace dos::shortname
