// SPDX-License-Identifier: MIT
#pragma once
// Test support: scratch host folders that are removed when the test ends
// (also when it fails), and a platform started for a test with its own drive
// table and the in-memory console.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos/platform.h"

namespace platform::testing {

/// A fresh host folder under the temporary directory (TMPDIR, else /tmp);
/// removed with everything below it when the object goes away. A death
/// test's child process, which ends without running destructors, makes its
/// folders inside a scratch folder of the test's parent process, so that the
/// parent removes them with its own.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  /// Host path of a relative name ("UTIL/A.COM").
  std::string HostPath(std::string_view relative) const;
  /// Creates the folders of relative (and relative itself).
  void MakeDir(std::string_view relative) const;
  /// Writes a file (creating its folders); returns its host path.
  std::string WriteFile(std::string_view relative, std::string_view bytes) const;
  /// Reads a whole host file ("" when missing).
  std::string ReadFile(std::string_view relative) const;
  bool Exists(std::string_view relative) const;

 private:
  std::string path_;
};

/// Starts the platform for a test: config.face is forced to Memory. Fails
/// the test (ADD_FAILURE) when the configuration is refused.
void StartForTest(platform::Config config);
/// Shortcut: drive C: is dir, C:\ is current.
void StartWithDriveC(const ScratchDir& dir);

}  // namespace platform::testing
