// SPDX-License-Identifier: MIT
// DOS path resolution over the drive table.
//
// Path resolution turns what a program passes ("..\SUB\X.COM" on the
// current drive, "D:/UTIL/", "c:\util\.\x.com") into a drive and an
// absolute upper-case path inside it ("\UTIL\X.COM"), so a drive never sees
// "." or "..", relative paths or lower case. Every component must be an
// 8.3 name: a bad or wild component on the way is "path not found" (3), a
// bad final name "file not found" (2), as DOS reports them.
#include "platform/dos/dos_paths.h"

#include <cstring>

#include "platform/dos/dos_state.h"
#include "platform/text/shortname.h"

namespace dos::detail {

namespace {

constexpr std::size_t MaxPath = 255;
constexpr int MaxComponents = 128;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

struct Components {
  std::string_view items[MaxComponents];
  int count = 0;
};

// Splits a drive-relative path into the component list, applying "." and
// "..". A component that is empty in the middle is invalid.
bool Walk(std::string_view text, Components& c, bool keepLast, std::string_view& last, bool& endsWithSeparator) {
  std::size_t pos = 0;
  endsWithSeparator = !text.empty() && IsSeparator(text.back());
  while (pos <= text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view comp = text.substr(pos, end - pos);
    bool isLast = end >= text.size();
    pos = end + 1;
    if (comp.empty()) {
      if (isLast) break;
      return false;
    }
    if (isLast && keepLast) {
      last = comp;
      break;
    }
    // "NAME." names NAME, as a search for it finds it: an empty extension.
    if (comp.size() > 1 && comp.back() == '.' && comp.find('.') == comp.size() - 1) comp.remove_suffix(1);
    if (comp == ".") continue;
    if (comp == "..") {
      if (c.count == 0) return false;
      --c.count;
      continue;
    }
    if (c.count == MaxComponents) return false;
    c.items[c.count++] = comp;
  }
  return true;
}

// The upper-case text of a path being resolved: the current directory and a
// relative input of up to MaxPath characters each, so the component views
// stay valid while the resolved path is built.
struct PathText {
  char chars[2 * MaxPath + 2];
  std::size_t length = 0;
  void Append(std::string_view text) {
    std::memcpy(chars + length, text.data(), text.size());
    length += text.size();
  }
  std::string_view View() const { return {chars, length}; }
};

}  // namespace

Error Resolve(std::string_view input, Want want, Resolved& out) {
  const Error badName = want == Want::Directory ? err::PathNotFound : err::FileNotFound;
  if (input.size() > MaxPath) return err::PathNotFound;
  std::uint8_t drive = S().currentDrive;
  if (input.size() >= 2 && input[1] == ':') {
    char letter = shortname::UpCase(input[0]);
    if (letter < 'A' || letter > 'Z') return err::InvalidDrive;
    drive = static_cast<std::uint8_t>(letter - 'A');
    input.remove_prefix(2);
  }
  if (Error e = CheckDrive(drive, out.impl)) return e;
  out.drive = drive;
  out.bare = input.empty();

  // A path of up to MaxPath characters is taken as it is, with or without
  // a drive letter; only the resolved path must fit (checked below).
  PathText buffer;
  bool absolute = !input.empty() && IsSeparator(input.front());
  if (!absolute) {
    buffer.Append(S().drives[drive].currentDir.View());
    buffer.Append("\\");
  }
  buffer.Append(input);
  for (std::size_t k = 0; k < buffer.length; ++k) buffer.chars[k] = shortname::UpCase(buffer.chars[k]);

  Components comps;
  std::string_view last;
  bool trailing = false;
  std::string_view text = buffer.View();
  while (!text.empty() && IsSeparator(text.front())) text.remove_prefix(1);
  // A path that only named the root keeps no components.
  if (!Walk(text, comps, want == Want::Pattern, last, trailing)) return err::PathNotFound;

  // The full path named must fit in MaxPath characters, as the drive's
  // current directory must.
  std::size_t resolvedLength = 0;
  for (int k = 0; k < comps.count; ++k) resolvedLength += 1 + comps.items[k].size();
  if (resolvedLength > MaxPath) return err::PathNotFound;
  for (int k = 0; k < comps.count; ++k) {
    std::string_view comp = comps.items[k];
    bool final = k == comps.count - 1 && want == Want::File && !trailing;
    if (shortname::HasWildcards(comp) || !shortname::IsValid83(comp)) return final ? badName : err::PathNotFound;
  }
  if (want == Want::File && trailing) return err::FileNotFound;

  out.path.Clear();
  for (int k = 0; k < comps.count; ++k) {
    out.path.Append('\\');
    out.path.Append(comps.items[k]);
  }
  if (out.path.Empty()) out.path.Append('\\');
  out.lastName.Assign(last);
  return err::None;
}

Error ResolveFile(std::string_view name, Resolved& r) {
  if (name.empty()) return err::FileNotFound;
  return Resolve(name, Want::File, r);
}

bool NamesNulDevice(std::string_view name) {
  std::size_t cut = name.find_last_of("\\/:");
  std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::size_t dot = base.find('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  if (base.size() != 3) return false;
  return shortname::UpCase(base[0]) == 'N' && shortname::UpCase(base[1]) == 'U' && shortname::UpCase(base[2]) == 'L';
}

}  // namespace dos::detail
