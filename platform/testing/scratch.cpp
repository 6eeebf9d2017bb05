// SPDX-License-Identifier: MIT
// Scratch folders for tests and a platform started on them.
#include "platform/testing/scratch.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform::testing {
namespace {

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) ::rmdir(path);
  else ::unlink(path);
  return 0;  // go on whatever one entry does
}

// Folders a test made unreadable must be removable.
int RestoreAccess(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

void MakeDirs(const std::string& path) {
  for (std::size_t k = 1; k <= path.size(); ++k) {
    if (k == path.size() || path[k] == '/') {
      std::string prefix = path.substr(0, k);
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return;
    }
  }
}

// The newest scratch folder of a process, as "PID:PATH" in the environment,
// which a death test's child process inherits.
constexpr const char* ParentNote = "KIT_SCRATCH_PARENT";

// The folder new scratch folders go into: a scratch folder of the parent
// process in a child process (a death test's), else the temporary folder.
std::string ScratchBase() {
  const char* note = std::getenv(ParentNote);
  if (note && *note) {
    std::string_view text(note);
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.substr(0, colon) != std::to_string(::getpid()))
      return std::string(text.substr(colon + 1));
  }
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? tmp : "/tmp";
}

// The scratch folders of this process that exist now, oldest first; the
// note names the newest.
std::vector<std::string>& LiveFolders() {
  static std::vector<std::string> folders;
  return folders;
}

void UpdateParentNote() {
  const auto& live = LiveFolders();
  if (live.empty()) ::unsetenv(ParentNote);
  else ::setenv(ParentNote, (std::to_string(::getpid()) + ":" + live.back()).c_str(), 1);
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string base = ScratchBase();
  std::string templ = base + "/kit-scratch-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a scratch folder under " << base;
    return;
  }
  path_ = templ;
  LiveFolders().push_back(path_);
  UpdateParentNote();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  auto& live = LiveFolders();
  live.erase(std::find(live.begin(), live.end(), path_));
  UpdateParentNote();
  ::nftw(path_.c_str(), RestoreAccess, 16, FTW_PHYS);
  ::chmod(path_.c_str(), 0700);
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::HostPath(std::string_view relative) const {
  if (relative.empty()) return path_;
  return path_ + "/" + std::string(relative);
}

void ScratchDir::MakeDir(std::string_view relative) const { MakeDirs(HostPath(relative)); }

std::string ScratchDir::WriteFile(std::string_view relative, std::string_view bytes) const {
  std::string path = HostPath(relative);
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return path;
}

std::string ScratchDir::ReadFile(std::string_view relative) const {
  std::ifstream in(HostPath(relative), std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ScratchDir::Exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat(HostPath(relative).c_str(), &st) == 0;
}

void StartForTest(platform::Config config) {
  config.face = platform::Config::Face::Memory;
  std::string error;
  if (!platform::Start(config, error)) ADD_FAILURE() << "platform refused the test configuration: " << error;
}

void StartWithDriveC(const ScratchDir& dir) {
  platform::Config config;
  config.drives = "C=" + dir.Path();
  config.hostCurrentDir = dir.Path();
  StartForTest(config);
}

}  // namespace platform::testing
