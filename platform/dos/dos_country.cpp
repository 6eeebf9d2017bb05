// SPDX-License-Identifier: MIT
// Country information from the host locale's time formats.
//
// The date order is the order in which day, month and year conversions
// appear in the locale's date format ("%d.%m.%Y" gives day-month-year and
// "."), the separators are the first characters after the first
// conversion, and a 12-hour clock is one whose time format uses %I, %l or
// %r. The C and POSIX locales stand for the United States settings, and so
// does a locale whose separators have no code page 437 character.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dos/dos_host.h"
#include "platform/text/cp437.h"

namespace dos::host {
namespace {

std::string LocaleName() {
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return value;
  }
  return "C";
}

// Expands the shorthand conversions a locale may use.
std::string Expand(std::string_view format) {
  std::string out;
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] == '%' && k + 1 < format.size()) {
      char c = format[k + 1];
      if (c == 'D') {
        out += "%m/%d/%y";
        ++k;
        continue;
      }
      if (c == 'F') {
        out += "%Y-%m-%d";
        ++k;
        continue;
      }
      if (c == 'T') {
        out += "%H:%M:%S";
        ++k;
        continue;
      }
      if (c == 'R') {
        out += "%H:%M";
        ++k;
        continue;
      }
      if (c == 'r') {
        out += "%I:%M:%S %p";
        ++k;
        continue;
      }
    }
    out.push_back(format[k]);
  }
  return out;
}

// The code page 437 byte of the first character after the first conversion
// that is not part of a conversion (modifiers such as "%-d" and "%Ey" are
// skipped): the fallback when the format has none, -1 when that character
// has no code page 437 form (Japanese "%Y\u5E74%m\u6708%d\u65E5").
int SeparatorOf(const std::string& format, char fallback) {
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] != '%') continue;
    std::size_t j = k + 1;
    while (j < format.size() &&
           (format[j] == '-' || format[j] == '_' || format[j] == '0' || format[j] == 'E' || format[j] == 'O'))
      ++j;
    if (j + 1 >= format.size() || format[j + 1] == '%') return static_cast<unsigned char>(fallback);
    auto lead = static_cast<unsigned char>(format[j + 1]);
    if (lead < 0x80) return lead;
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::string byte;
    if (!cp437::FromUtf8(std::string_view(format).substr(j + 1, length), byte) || byte.size() != 1) return -1;
    return static_cast<unsigned char>(byte[0]);
  }
  return static_cast<unsigned char>(fallback);
}

std::uint16_t DateOrder(const std::string& format) {
  std::size_t day = format.find("%d"), month = format.find("%m"), year = format.find_first_of("yY");
  if (day == std::string::npos) day = format.find("%e");
  if (day == std::string::npos || month == std::string::npos || year == std::string::npos) return 0;
  if (year < month && month < day) return 2;
  if (day < month) return 1;
  return 0;
}

}  // namespace

CountryInfo CountryFromLocale() {
  CountryInfo us;
  std::string name = LocaleName();
  if (name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) return us;
  locale_t loc = ::newlocale(LC_TIME_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return us;
  std::string date = ::nl_langinfo_l(D_FMT, loc);
  std::string time = ::nl_langinfo_l(T_FMT, loc);
  ::freelocale(loc);
  return CountryFromFormats(date, time);
}

CountryInfo CountryFromFormats(std::string_view dateFormat, std::string_view timeFormat) {
  std::string date = Expand(dateFormat);
  std::string time = Expand(timeFormat);
  CountryInfo info;
  int dateSeparator = SeparatorOf(date, '/');
  int timeSeparator = SeparatorOf(time, ':');
  // A separator DOS cannot show as one character makes the whole setting
  // foreign to DOS: the United States settings stand in for it.
  if (dateSeparator < 0 || timeSeparator < 0) return CountryInfo{};
  info.dateFormat = DateOrder(date);
  info.dateSeparator = static_cast<char>(dateSeparator);
  info.timeSeparator = static_cast<char>(timeSeparator);
  bool twelveHour = time.find("%I") != std::string::npos || time.find("%l") != std::string::npos;
  info.timeFormat = twelveHour ? 0 : 1;
  return info;
}

}  // namespace dos::host
