// SPDX-License-Identifier: MIT
// DOS names for host entries.
//
// A DOS directory entry holds an 11-byte name: 8 for the name, 3 for the
// extension, blank padded, with no dot stored. "README.TXT" is
// "README  TXT". Search masks are turned into the same form, with "*"
// filling the rest of its part with "?", so "*.C?M" is "????????C?M" and
// matching is one byte-for-byte pass in which "?" matches anything, blanks
// included. That is why "*.*" also matches "MAKEFILE" (extension "   ") and
// why "A?.COM" matches "A.COM".
//
// Host names that are not 8.3 names get generated short names. The folder's
// host names are sorted first, so the numbers do not depend on the order the
// host lists them in: host names "Makefile.am", "makefile.in" and
// "notes for later.txt" become "MAKEFI~1.AM", "MAKEFI~2.IN" and
// "NOTESF~1.TXT". A name with a blank ("inf lead.com") is valid in a DOS
// directory but cannot be typed as a parameter, so it is generated too
// ("INFLEA~1.COM"). A valid name is never displaced by a generated one: all
// valid names are taken first, then each other entry gets the lowest free N.
// A folder listed again in the same run keeps the names it gave before (see
// EarlierNames): deleting "MAKEFI~1.AM" leaves "makefile.in" "MAKEFI~2.IN",
// so a name a program saw a moment ago never moves to another file.
#include "platform/text/shortname.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/text/cp437.h"

namespace dos::shortname {

void UpCaseInPlace(std::string& text) {
  for (char& c : text) c = UpCase(c);
}

namespace {

bool ValidPart(std::string_view part, std::size_t maxLength) {
  if (part.empty() || part.size() > maxLength) return false;
  if (part.front() == ' ' || part.back() == ' ') return false;
  return std::none_of(part.begin(), part.end(), IsForbiddenChar);
}

// Fills one FCB part from a mask part; false when it does not fit.
bool FcbPart(std::string_view part, char* out, std::size_t width) {
  std::size_t k = 0;
  for (char c : part) {
    if (c == '*') {
      while (k < width) out[k++] = '?';
      return true;
    }
    if (k == width) return false;
    if (c != '?' && IsForbiddenChar(c)) return false;
    out[k++] = c;
  }
  while (k < width) out[k++] = ' ';
  return true;
}

// Keeps the characters a generated name may hold; bytes from a host name
// that is not valid UTF-8 carry no known characters, so only ASCII stays.
std::string CleanForShortName(std::string_view text, bool asciiOnly) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (c == ' ' || c == '.' || b < 0x20 || (asciiOnly && b >= 0x80)) continue;
    out.push_back(IsForbiddenChar(c) ? '_' : UpCase(c));
  }
  return out;
}

void SplitForShortName(const HostName& entry, std::string& base, std::string& ext) {
  std::string_view name = entry.convertible ? std::string_view(entry.cp437) : std::string_view(entry.host);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view tail = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  base = CleanForShortName(stem, !entry.convertible);
  ext = CleanForShortName(tail, !entry.convertible).substr(0, 3);
  if (base.empty()) base = "_";
}

// The names given so far while a folder is named: an open-addressing table
// of indices into the output, whose entries hold the names themselves, so
// the set costs 4 bytes a slot, at most two thirds of the slots in use,
// and no string. Every name taken is the name of one output
// entry, and each entry takes at most one, so the table never fills.
class TakenNames {
 public:
  TakenNames(const std::vector<PString<12>>& names, std::size_t capacity) : names_(names) {
    std::size_t size = 16;
    while (size < capacity + capacity / 2 + 16) size *= 2;
    slots_.assign(size, 0);
  }
  bool Contains(std::string_view name) const {
    for (std::size_t at = Hash(name) & Mask();; at = (at + 1) & Mask()) {
      const std::uint32_t slot = slots_[at];
      if (slot == 0) return false;
      if (names_[slot - 1].View() == name) return true;
    }
  }
  /// names[index] now holds a name not in the set.
  void Insert(std::size_t index) {
    std::size_t at = Hash(names_[index].View()) & Mask();
    while (slots_[at] != 0) at = (at + 1) & Mask();
    slots_[at] = static_cast<std::uint32_t>(index + 1);
  }

 private:
  std::size_t Mask() const { return slots_.size() - 1; }
  static std::size_t Hash(std::string_view name) { return static_cast<std::size_t>(HashHostName(name)); }

  const std::vector<PString<12>>& names_;
  std::vector<std::uint32_t> slots_;  // index + 1; 0 is free
};

// The lowest ~N not taken yet. A candidate with a d-digit number keeps the
// first 7 - d characters of the base, so names whose bases share that prefix
// compete for the same candidates. firstFree remembers, per prefix,
// extension and digit count, where the last search ended: every lower
// number was taken then and the taken set only grows, so the result is the
// same as counting from 1, and a folder of thousands of look-alike long
// names is named in linear time. A search that ended at the first number
// of its range is not remembered (the next one starts there anyway), so
// a folder of unlike long names keeps no record per name.
std::string Generate(const std::string& base, const std::string& ext, const TakenNames& taken,
                     const DosNameSet& retired, std::map<std::string, unsigned>& firstFree) {
  std::string dotExt = ext.empty() ? std::string{} : "." + ext;
  unsigned low = 1, high = 10;
  for (std::size_t digits = 1; digits <= 7; ++digits, low = high, high *= 10) {
    std::string prefix = base.substr(0, 7 - digits);
    std::string key = prefix + dotExt + '#' + static_cast<char>('0' + digits);
    auto known = firstFree.find(key);
    unsigned n = known != firstFree.end() ? known->second : low;
    std::string candidate;
    for (; n < high; ++n) {
      candidate = prefix;
      candidate += '~';
      candidate += std::to_string(n);
      candidate += dotExt;
      if (!taken.Contains(candidate) && !retired.Contains(candidate)) break;
    }
    if (n != low) {
      if (known != firstFree.end()) known->second = n;
      else firstFree.emplace(std::move(key), n);
    }
    if (n < high) return candidate;
  }
  return "~9999999" + dotExt;  // past ten million names in one folder
}

// A host name keeps its own upper-cased form as its DOS name only when DOS
// can both show and be given it: a valid 8.3 name, no device, and no blank,
// which DOS allows inside a directory entry but which ends a parameter on
// every command line ("INF LEAD.COM" could never be named to a program).
bool KeepsItsOwnName(const std::string& upper) {
  return IsValid83(upper) && !IsDeviceName(upper) && upper.find(' ') == std::string::npos;
}

}  // namespace

bool IsValid83(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return ValidPart(name, 8);
  return ValidPart(name.substr(0, dot), 8) && ValidPart(name.substr(dot + 1), 3);
}

bool IsDeviceName(std::string_view name) {
  static constexpr std::string_view Devices[] = {"NUL",  "CON",  "AUX",  "PRN",  "COM1", "COM2",
                                                 "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
  std::string_view base = name.substr(0, name.find('.'));
  if (base.size() < 3 || base.size() > 6) return false;
  char upper[6];
  for (std::size_t k = 0; k < base.size(); ++k) upper[k] = UpCase(base[k]);
  std::string_view upperBase(upper, base.size());
  for (std::string_view device : Devices)
    if (upperBase == device) return true;
  return false;
}

bool ToFcb(std::string_view mask, char out[11]) {
  if (mask == "." || mask == "..") {
    std::memset(out, ' ', 11);
    std::memcpy(out, mask.data(), mask.size());
    return true;
  }
  std::size_t dot = mask.find('.');
  std::string_view stem = dot == std::string_view::npos ? mask : mask.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : mask.substr(dot + 1);
  if (stem.empty()) return false;
  return FcbPart(stem, out, 8) && FcbPart(ext, out + 8, 3);
}

bool FcbMatches(const char mask[11], const char name[11]) {
  for (int k = 0; k < 11; ++k)
    if (mask[k] != '?' && mask[k] != name[k]) return false;
  return true;
}

PString<12> VolumeLabel(std::string_view hostName) {
  std::string text;
  cp437::FromUtf8(hostName, text);
  UpCaseInPlace(text);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = '_';
  text = text.substr(0, 11);
  if (text.size() > 8) text.insert(8, ".");
  return PString<12>(text);
}

void NameFolder(const std::vector<HostName>& hosts, std::vector<PString<12>>& out) {
  std::vector<bool> generated;
  NameFolder(hosts, EarlierNames{}, out, generated);
}

void NameFolder(const std::vector<HostName>& hosts, const EarlierNames& earlier, std::vector<PString<12>>& out,
                std::vector<bool>& generatedOut) {
  out.assign(hosts.size(), PString<12>{});
  generatedOut.assign(hosts.size(), false);
  TakenNames taken(out, hosts.size());
  std::vector<bool> named(hosts.size(), false);
  // Names given earlier in the run come first: a name once shown stays.
  if (!earlier.held.Empty()) {
    for (std::size_t k = 0; k < hosts.size(); ++k) {
      const PString<12>* held = earlier.held.Find(hosts[k].host);
      if (!held) continue;
      std::string name(held->View());
      if (name.empty() || taken.Contains(name)) continue;
      out[k] = *held;
      taken.Insert(k);
      named[k] = true;
      generatedOut[k] = earlier.generated.Contains(name);
    }
  }
  for (std::size_t k = 0; k < hosts.size(); ++k) {
    if (named[k] || !hosts[k].convertible) continue;
    std::string upper(hosts[k].cp437);
    UpCaseInPlace(upper);
    if (!KeepsItsOwnName(upper) || taken.Contains(upper)) continue;
    out[k].Assign(upper);
    taken.Insert(k);
    named[k] = true;
  }
  std::map<std::string, unsigned> firstFree;
  for (std::size_t k = 0; k < hosts.size(); ++k) {
    if (named[k]) continue;
    std::string base, ext;
    SplitForShortName(hosts[k], base, ext);
    std::string name = Generate(base, ext, taken, earlier.generated, firstFree);
    out[k].Assign(name);
    taken.Insert(k);
    generatedOut[k] = true;
  }
}

std::uint64_t HashHostName(std::string_view host) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : host) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // A final mix, so the low bits a table indexes by depend on every byte.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void HeldNames::AddHashed(std::uint64_t hostHash, const PString<12>& dosName) {
  records_.push_back(Held{hostHash, dosName});
}

void HeldNames::Seal() {
  std::stable_sort(records_.begin(), records_.end(),
                   [](const Held& a, const Held& b) { return a.hostHash < b.hostHash; });
  records_.erase(std::unique(records_.begin(), records_.end(),
                             [](const Held& a, const Held& b) { return a.hostHash == b.hostHash; }),
                 records_.end());
  sealed_ = records_.size();
}

const PString<12>* HeldNames::FindHashed(std::uint64_t hostHash) const {
  const auto end = records_.begin() + static_cast<std::ptrdiff_t>(sealed_);
  auto at =
      std::lower_bound(records_.begin(), end, hostHash, [](const Held& h, std::uint64_t v) { return h.hostHash < v; });
  return at != end && at->hostHash == hostHash ? &at->dosName : nullptr;
}

namespace {
std::array<char, 12> KeyOf(std::string_view dosName) {
  std::array<char, 12> key{};
  std::memcpy(key.data(), dosName.data(), std::min(dosName.size(), key.size()));
  return key;
}
}  // namespace

void DosNameSet::Add(std::string_view dosName) {
  if (dosName.size() <= 12) keys_.push_back(KeyOf(dosName));
}

void DosNameSet::Seal() {
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  sealed_ = keys_.size();
}

bool DosNameSet::Contains(std::string_view dosName) const {
  if (dosName.size() > 12) return false;
  const auto end = keys_.begin() + static_cast<std::ptrdiff_t>(sealed_);
  return std::binary_search(keys_.begin(), end, KeyOf(dosName));
}

}  // namespace dos::shortname
