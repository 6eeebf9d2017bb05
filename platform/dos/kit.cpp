// SPDX-License-Identifier: MIT
// The utility kit's DOS services, built on the DOS layer only.
#include "platform/dos/kit.h"

#include "platform/runtime/runtime.h"
#include "platform/text/namechars.h"

namespace kit {
namespace {

constexpr int MaxNulOpens = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Joins a directory and a name with one "\" between them.
Text Join(std::string_view dir, std::string_view name) {
  Text out(dir);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/' && dir.back() != ':') out.Append('\\');
  out.Append(name);
  return out;
}

// The characters a file specification may hold: those of DOS names plus
// the separators, the drive colon and the wildcards.
bool SpecCharAllowed(char c) {
  if (c == '\\' || c == '.' || c == '*' || c == '?' || c == ':') return true;
  return !dos::shortname::IsForbiddenChar(c);
}

void TwoDigits(PString<12>& out, unsigned v) {
  out.Append(static_cast<char>('0' + (v / 10) % 10));
  out.Append(static_cast<char>('0' + v % 10));
}

}  // namespace

std::uint16_t DosVersion() { return dos::Version(); }

int FreeHandles() {
  std::uint16_t opened[MaxNulOpens];
  int count = 0;
  while (count < MaxNulOpens && dos::Open("NUL", 0, opened[count]) == dos::err::None) ++count;
  for (int k = 0; k < count; ++k) dos::Close(opened[k]);
  return count;
}

bool HandleIsConsole(std::uint16_t handle) {
  std::uint16_t info = 0;
  if (dos::DeviceInfo(handle, info) != dos::err::None) return false;
  return (info & 0x80) && (info & 0x03);
}

namespace {

// A file whose stored attributes the host does not let this user read
// (access denied) is still there: it counts as a plain file.
dos::Error AttributesOfEntry(std::string_view name, std::uint16_t& attributes) {
  dos::Error e = dos::GetAttributes(name, attributes);
  if (e == dos::err::AccessDenied) attributes = dos::attr::Archive;
  return e == dos::err::AccessDenied ? dos::err::None : e;
}

}  // namespace

bool ExistFile(std::string_view name) {
  if (name.empty()) return false;
  std::uint16_t attributes = 0;
  if (AttributesOfEntry(name, attributes) != dos::err::None) return false;
  return (attributes & (dos::attr::Directory | dos::attr::VolumeId)) == 0;
}

bool ExistOnPath(std::string_view name, Text& fullName) {
  fullName.Assign(name);
  if (ExistFile(name)) return true;
  if (dos::Version() >= 0x0300) {
    Text program = rt::ParamStr(0);
    std::string_view p = program.View();
    std::size_t cut = p.find_last_of("\\:");
    if (cut != std::string_view::npos) {
      Text candidate = Join(p.substr(0, cut + 1), name);
      if (ExistFile(candidate.View())) {
        fullName = candidate;
        return true;
      }
    }
  }
  Text path = dos::GetEnv("PATH");
  std::string_view rest = path.View();
  while (!rest.empty()) {
    std::size_t cut = rest.find(';');
    std::string_view dir = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (dir.empty()) continue;
    Text candidate = Join(dir, name);
    if (ExistFile(candidate.View())) {
      fullName = candidate;
      return true;
    }
  }
  return false;
}

std::int32_t TimeMs() {
  dos::Time t = dos::GetTime();
  return t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + t.hundredths * 10;
}

bool ParseFileSpec(std::string_view spec, Text& mask) {
  std::string_view trimmed = Trim(spec);
  if (trimmed.empty() || trimmed.size() > 255) return false;
  Text upper(trimmed);
  for (std::size_t k = 0; k < upper.Size(); ++k) {
    upper[k] = dos::shortname::UpCase(upper[k] == '/' ? '\\' : upper[k]);
    if (!SpecCharAllowed(upper[k])) return false;
  }
  std::string_view s = upper.View();
  // A colon only as the drive's.
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && (colon != 1 || s.find(':', 2) != std::string_view::npos)) return false;
  if (colon == 1 && !dos::DriveExists(static_cast<std::uint8_t>(s[0] - 'A'))) return false;
  std::size_t lastSep = s.find_last_of("\\:");
  std::string_view dirPart = lastSep == std::string_view::npos ? std::string_view{} : s.substr(0, lastSep + 1);
  std::string_view namePart = lastSep == std::string_view::npos ? s : s.substr(lastSep + 1);
  if (dos::shortname::HasWildcards(dirPart)) return false;

  std::uint16_t attributes = 0;
  bool exists = AttributesOfEntry(s, attributes) == dos::err::None;
  if (exists && !(attributes & (dos::attr::Directory | dos::attr::VolumeId))) {
    mask = upper;
    return true;
  }
  bool directoryForm = s.back() == '\\' || s.back() == ':';
  if ((exists && (attributes & dos::attr::Directory)) || directoryForm) {
    mask = Join(s, "*.*");
    return mask.Size() == s.size() + (directoryForm ? 3 : 4);
  }
  if (dos::shortname::HasWildcards(namePart)) {
    mask = upper;
    return true;
  }
  // A name that is missing from a directory that exists is refused; a
  // directory that does not exist leaves the decision to the caller.
  Text dir(dirPart);
  if (dirPart.size() > 1 && dirPart.back() == '\\' && dirPart[dirPart.size() - 2] != ':') dir.Truncate(dir.Size() - 1);
  std::uint16_t dirAttr = 0;
  bool dirExists = dirPart.empty() || dirPart == "\\" || (dirPart.size() == 2 && dirPart[1] == ':') ||
                   (dirPart.size() == 3 && dirPart[1] == ':' && dirPart[2] == '\\') ||
                   (dos::GetAttributes(dir.View(), dirAttr) == dos::err::None && (dirAttr & dos::attr::Directory));
  if (dirExists) return false;
  mask = upper;
  return true;
}

PString<12> DatePicture(std::uint32_t packedTime, const dos::CountryInfo& country) {
  dos::DateTime t = dos::UnpackTime(packedTime);
  PString<12> out;
  char sep = country.dateSeparator;
  auto year = [&] {
    const unsigned y = t.year % 10000u;
    TwoDigits(out, y / 100);
    TwoDigits(out, y % 100);
  };
  switch (country.dateFormat) {
    case 1: TwoDigits(out, t.day), out.Append(sep), TwoDigits(out, t.month), out.Append(sep), year(); break;
    case 2: year(), out.Append(sep), TwoDigits(out, t.month), out.Append(sep), TwoDigits(out, t.day); break;
    default: TwoDigits(out, t.month), out.Append(sep), TwoDigits(out, t.day), out.Append(sep), year(); break;
  }
  return out;
}

PString<12> TimePicture(std::uint32_t packedTime, const dos::CountryInfo& country, bool longMarker) {
  dos::DateTime t = dos::UnpackTime(packedTime);
  bool twelveHour = (country.timeFormat & 1) == 0;
  unsigned hour = t.hour;
  if (twelveHour) hour = hour % 12 == 0 ? 12 : hour % 12;
  PString<12> out;
  TwoDigits(out, hour);
  out.Append(country.timeSeparator);
  TwoDigits(out, t.minute);
  out.Append(country.timeSeparator);
  TwoDigits(out, t.second);
  if (twelveHour) {
    out.Append(t.hour < 12 ? 'a' : 'p');
    if (longMarker) out.Append('m');
  }
  return out;
}

}  // namespace kit
