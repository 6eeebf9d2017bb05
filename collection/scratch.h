// SPDX-License-Identifier: MIT
#pragma once
// The private folder of a run (TMPDIR/zentrova-collection.XXXXXX) for the
// items' reports and copies, removed at the end of the run.
//
// A run killed with SIGKILL cannot remove its folder, and copies of archive
// members can be large: each run holds a lock on a file in its folder for
// as long as it lives (the kernel lets go of it however the run ends), and
// the next run removes every folder of the same name pattern, owned by the
// same user, whose lock nobody holds. The lock file gets its name only once
// it is locked, so a run that is just starting is never taken for a dead
// one.

#include <string>

namespace collection {

class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  /// Removes the folder (when made) and lets go of its lock.
  ~Scratch();

  /// Makes and locks the folder; false with errno set when it cannot.
  bool Make();
  /// The folder (links resolved), once made.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int lockFd_ = -1;
};

/// Removes the private folders of dead runs in folder (see the top); the
/// number removed.
int RemoveStaleScratch(const std::string& folder);

}  // namespace collection
