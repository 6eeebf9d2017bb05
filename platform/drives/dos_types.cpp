// SPDX-License-Identifier: MIT
#include "platform/drives/dos_types.h"

#include <algorithm>

namespace dos {

std::uint32_t PackTime(const DateTime& t) {
  std::uint32_t year = t.year < 1980 ? 0u : std::min<std::uint32_t>(t.year - 1980u, 127u);
  std::uint32_t date = year << 9 | (t.month & 15u) << 5 | (t.day & 31u);
  std::uint32_t time = (t.hour & 31u) << 11 | (t.minute & 63u) << 5 | ((t.second / 2u) & 31u);
  return date << 16 | time;
}

DateTime UnpackTime(std::uint32_t packed) {
  std::uint32_t date = packed >> 16, time = packed & 0xFFFF;
  DateTime t;
  t.year = static_cast<std::uint16_t>(1980 + (date >> 9));
  t.month = static_cast<std::uint16_t>((date >> 5) & 15);
  t.day = static_cast<std::uint16_t>(date & 31);
  t.hour = static_cast<std::uint16_t>(time >> 11);
  t.minute = static_cast<std::uint16_t>((time >> 5) & 63);
  t.second = static_cast<std::uint16_t>((time & 31) * 2);
  return t;
}

}  // namespace dos
