// SPDX-License-Identifier: MIT
#pragma once
// Test support: what a host file is, as the host sees it (permission bits,
// stored DOS attributes, bytes), so that a test can show that an operation
// left a file exactly as it was.

#include <ostream>
#include <string>

namespace platform::testing {

/// A host file's permission bits, its "user.DOSATTRIB" value ("<none>" when
/// none is stored or it cannot be read) and its bytes ("" when unreadable).
struct HostState {
  unsigned mode = 0;
  std::string xattr = "<none>";
  std::string content;
  bool operator==(const HostState&) const = default;
};

/// The state of path, read without following a final link for the mode and
/// the attributes. Never fails: what cannot be read keeps its default.
/// Read as root, an unreadable file shows its contents too.
HostState StateOf(const std::string& path);

std::ostream& operator<<(std::ostream& out, const HostState& s);

}  // namespace platform::testing
