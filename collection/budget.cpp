// SPDX-License-Identifier: MIT
#include "collection/budget.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

namespace collection {

bool TempBudget::Acquire(std::uint64_t bytes, std::uint64_t holding) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (bytes > limit_) return false;
  if (holding > 0) {
    if (reserved_ + bytes > limit_) return false;
  } else {
    room_.wait(lock, [&] { return reserved_ + bytes <= limit_; });
  }
  reserved_ += bytes;
  return true;
}

void TempBudget::Release(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= std::min(bytes, reserved_);
  }
  room_.notify_all();
}

std::uint64_t TempBudget::Reserved() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_;
}

std::uint64_t DefaultTempBudget(const std::string& folder) {
  constexpr std::uint64_t Most = 16ull << 30;
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return Most;
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  return std::max<std::uint64_t>(1, std::min(Most, free / 4));
}

bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  std::size_t k = 0;
  std::uint64_t value = 0;
  for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
    if (value > (~0ull) / 10 - 9) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[k] - '0');
  }
  if (k == 0) return false;
  std::string unit = text.substr(k);
  for (char& c : unit)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  unsigned shift = 0;
  if (unit.empty() || unit == "B") shift = 0;
  else if (unit == "K" || unit == "KB" || unit == "KIB") shift = 10;
  else if (unit == "M" || unit == "MB" || unit == "MIB") shift = 20;
  else if (unit == "G" || unit == "GB" || unit == "GIB") shift = 30;
  else if (unit == "T" || unit == "TB" || unit == "TIB") shift = 40;
  else return false;
  if (value == 0 || value > ((~0ull) >> shift)) return false;
  bytes = value << shift;
  return true;
}

std::string SizeText(std::uint64_t bytes) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

std::string OverBudgetReason(std::uint64_t needed, std::uint64_t limit) {
  return "needs " + SizeText(needed) + " of temporary space for its private copies, more than the budget of " +
         SizeText(limit) + " (--temp-budget)";
}

}  // namespace collection
