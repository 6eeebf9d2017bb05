// Country information from the host locale's time formats.
//
// The date order is the order in which day, month and year conversions
// appear in the locale's date format ("%d.%m.%Y" gives day-month-year and
// "."), the separators are the first characters after the first
// conversion, and a 12-hour clock is one whose time format uses %I, %l or
// %r. The C and POSIX locales stand for the United States settings.
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dos/dos_host.h"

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
      if (c == 'D') { out += "%m/%d/%y"; ++k; continue; }
      if (c == 'F') { out += "%Y-%m-%d"; ++k; continue; }
      if (c == 'T') { out += "%H:%M:%S"; ++k; continue; }
      if (c == 'R') { out += "%H:%M"; ++k; continue; }
      if (c == 'r') { out += "%I:%M:%S %p"; ++k; continue; }
    }
    out.push_back(format[k]);
  }
  return out;
}

// The first character after the first conversion that is not part of a
// conversion (modifiers such as "%-d" and "%Ey" are skipped).
char SeparatorOf(const std::string& format, char fallback) {
  for (std::size_t k = 0; k < format.size(); ++k) {
    if (format[k] != '%') continue;
    std::size_t j = k + 1;
    while (j < format.size() && (format[j] == '-' || format[j] == '_' || format[j] == '0' || format[j] == 'E' || format[j] == 'O')) ++j;
    if (j + 1 < format.size() && format[j + 1] != '%') return format[j + 1];
    return fallback;
  }
  return fallback;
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
  info.dateFormat = DateOrder(date);
  info.dateSeparator = SeparatorOf(date, '/');
  info.timeSeparator = SeparatorOf(time, ':');
  bool twelveHour = time.find("%I") != std::string::npos || time.find("%l") != std::string::npos;
  info.timeFormat = twelveHour ? 0 : 1;
  return info;
}

}  // namespace dos::host
