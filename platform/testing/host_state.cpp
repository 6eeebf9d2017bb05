// SPDX-License-Identifier: MIT
// A host file's state for tests that compare before and after.
#include "platform/testing/host_state.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstddef>
#include <cstdio>

namespace platform::testing {

HostState StateOf(const std::string& path) {
  HostState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) s.mode = st.st_mode & 07777;
  char text[64];
  ssize_t n = ::lgetxattr(path.c_str(), "user.DOSATTRIB", text, sizeof text);
  if (n >= 0) s.xattr.assign(text, static_cast<std::size_t>(n));
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) s.content.push_back(static_cast<char>(c));
    std::fclose(f);
  }
  return s;
}

std::ostream& operator<<(std::ostream& out, const HostState& s) {
  return out << std::oct << s.mode << std::dec << " " << s.xattr << " \"" << s.content << "\"";
}

}  // namespace platform::testing
