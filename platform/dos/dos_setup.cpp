// SPDX-License-Identifier: MIT
// How start-up fills the DOS services' state: the drive table, the
// standard handles the host gave, the version, PATH and country; and the
// reset that empties it again at shut-down.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/dos/dos_host.h"
#include "platform/dos/dos_state.h"
#include "platform/dos/dos_streams.h"

namespace dos::host {

using namespace detail;

void Reset() {
  FlushPendingCr();
  auto& s = S();
  for (auto& d : s.drives) d = DriveSlot{};
  for (auto& snap : s.snapshots) {
    snap.used = false;
    snap.entries.clear();
    snap.entries.shrink_to_fit();
  }
  s.currentDrive = 2;
  s.version = 0x0500;
  s.dosPath.Clear();
  s.country = CountryInfo{};
  ResetHandles();
}

void SetClosedStandardHandles(unsigned mask) { SetClosedHandleMask(mask); }

void InstallDrive(std::uint8_t drive, const std::string& hostPath, std::unique_ptr<Drive> impl) {
  if (drive >= DriveCount) return;
  auto& slot = S().drives[drive];
  slot.mapped = true;
  slot.hostPath = hostPath;
  slot.impl = std::move(impl);
  slot.currentDir.Assign("\\");
}

void SetVersion(std::uint16_t version) { S().version = version; }
void SetDosPath(std::string_view path) { S().dosPath.Assign(path); }

bool ParseVersion(std::string_view text, std::uint16_t& version) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 2) return false;
  std::string_view major = text.substr(0, dot), minor = text.substr(dot + 1);
  if (minor.empty() || minor.size() > 2) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(major) || !digits(minor)) return false;
  int ma = std::atoi(std::string(major).c_str());
  int mi = std::atoi(std::string(minor).c_str());
  if (minor.size() == 1) mi *= 10;  // "3.3" is 3.30
  if (ma < 1) return false;
  version = static_cast<std::uint16_t>(ma << 8 | mi);
  return true;
}

void SetCountryInfo(const CountryInfo& info) { S().country = info; }

}  // namespace dos::host
