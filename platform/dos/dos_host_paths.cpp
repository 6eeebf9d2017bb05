// SPDX-License-Identifier: MIT
// Between host paths and DOS paths: the start directory of the host's
// current folder, the DOS path of a host file, the host file (or image and
// path inside it) of a DOS path, for the program's messages.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/archive/archive_drive.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/dos_state.h"
#include "platform/drives/folder_drive.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos::host {

using namespace detail;

namespace {
bool ContainsHostPath(const std::string& root, const std::string& path, std::string& relative) {
  if (root.empty()) return false;
  if (path == root) {
    relative.clear();
    return true;
  }
  std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  relative = path.substr(prefix.size());
  return true;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string{};
}

// The mapped folder drive with the deepest root that holds a real host
// path, and the path relative to that root; -1 when none does. A root that
// is the path itself counts only when allowRoot.
int DeepestFolderDrive(const std::string& path, bool allowRoot, std::string& relative) {
  int best = -1;
  std::size_t bestDepth = 0;
  for (int d = 0; d < DriveCount; ++d) {
    auto& slot = S().drives[d];
    if (!slot.mapped || !slot.impl) continue;
    std::string root = FolderRoot(*slot.impl);
    std::string inside;
    if (!ContainsHostPath(root, path, inside) || (inside.empty() && !allowRoot)) continue;
    if (best < 0 || root.size() > bestDepth) {
      best = d;
      bestDepth = root.size();
      relative = inside;
    }
  }
  return best;
}
}  // namespace

bool ChooseStartDirectory(const std::string& hostDir) {
  std::string here = RealPath(hostDir);
  std::string relative;
  int best = here.empty() ? -1 : DeepestFolderDrive(here, true, relative);
  if (best >= 0) {
    Text dir;
    auto& slot = S().drives[best];
    if (FolderDosPath(*slot.impl, relative, dir)) slot.currentDir = dir;
    S().currentDrive = static_cast<std::uint8_t>(best);
    return true;
  }
  for (int d = 2; d < DriveCount; ++d) {
    if (S().drives[d].mapped) {
      S().currentDrive = static_cast<std::uint8_t>(d);
      return true;
    }
  }
  for (int d = 0; d < 2; ++d) {
    if (S().drives[d].mapped) {
      S().currentDrive = static_cast<std::uint8_t>(d);
      return true;
    }
  }
  return false;
}

bool DosPathOfHostFile(const std::string& hostFile, Text& dosPath) {
  std::string file = RealPath(hostFile);
  if (file.empty()) return false;
  std::string relative;
  int best = DeepestFolderDrive(file, false, relative);
  if (best < 0) return false;
  Text inside;
  if (!FolderDosPath(*S().drives[best].impl, relative, inside)) return false;
  dosPath.Clear();
  dosPath.Append(static_cast<char>('A' + best));
  dosPath.Append(':');
  dosPath.Append(inside.View());
  return true;
}

int DriveOfHostFile(const std::string& hostFile) {
  const std::string file = RealPath(hostFile);
  if (file.empty()) return -1;
  for (int d = 0; d < DriveCount; ++d) {
    const auto& slot = S().drives[d];
    if (slot.mapped && slot.impl && FolderRoot(*slot.impl).empty() && RealPath(slot.hostPath) == file) return d;
  }
  return -1;
}

int FreeDriveFrom(std::uint8_t first) {
  for (int d = first; d < DriveCount; ++d)
    if (!S().drives[d].mapped) return d;
  return -1;
}

bool LocateOnHost(std::string_view dosPath, HostLocation& out) {
  out.host[0] = '\0';
  out.inside = {};
  if (dosPath.size() < 2 || dosPath[1] != ':') return false;
  const char letter = shortname::UpCase(dosPath[0]);
  if (letter < 'A' || letter > 'Z') return false;
  DriveSlot& slot = S().drives[static_cast<std::size_t>(letter - 'A')];
  if (!slot.mapped) return false;
  std::string_view inside = dosPath.substr(2);
  if (inside.empty()) inside = "\\";
  if (slot.impl && slot.impl->CheckReady() == err::None &&
      FolderHostPath(*slot.impl, inside, out.host, HostLocation::Capacity))
    return true;
  // An image, an archive, or a folder name the drive cannot name: the mapped
  // file with the path inside it; a member of an archive is the archive,
  // "//" and the member's own path, built in place (a find allocates nothing).
  const std::size_t n = std::min(slot.hostPath.size(), HostLocation::Capacity - 1);
  std::memcpy(out.host, slot.hostPath.data(), n);
  out.host[n] = '\0';
  if (inside != "\\" && slot.impl && n + 3 < HostLocation::Capacity &&
      ArchiveMemberPath(*slot.impl, inside, out.host + n + 2, HostLocation::Capacity - n - 2) &&
      out.host[n + 2] != '\0') {
    out.host[n] = '/';
    out.host[n + 1] = '/';
    return true;
  }
  out.host[n] = '\0';
  if (inside != "\\") out.inside = inside;
  return true;
}

bool HostPathOf(std::string_view dosPath, std::string& hostPath) {
  hostPath.clear();
  if (dosPath.size() < 2 || dosPath[1] != ':') return false;
  char letter = shortname::UpCase(dosPath[0]);
  if (letter < 'A' || letter > 'Z') return false;
  const auto& slot = S().drives[static_cast<std::size_t>(letter - 'A')];
  if (!slot.mapped) return false;
  std::string_view inside = dosPath.substr(2);
  if (inside.empty()) inside = "\\";
  if (slot.impl && FolderHostPath(*slot.impl, inside, hostPath)) return true;
  std::string member;
  if (slot.impl && ArchiveMemberPath(*slot.impl, inside, member) && !member.empty()) {
    hostPath = slot.hostPath + "//" + member;
    return true;
  }
  // An image (or a folder that cannot be read): the file the table names and
  // the path inside it.
  hostPath = slot.hostPath;
  if (inside != "\\") {
    hostPath += ':';
    hostPath += cp437::ToUtf8(inside);
  }
  return true;
}

}  // namespace dos::host
