// SPDX-License-Identifier: MIT
#include "platform/dos/host_options.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos_host.h"
#include "platform/dos/platform.h"
#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace platform {
namespace {

bool Is(const char* argument, std::string_view spelling) { return argument && spelling == argument; }

std::vector<std::string> SortedEntries(DIR* dir) {
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

HostOption FindHostOption(int argc, char** argv) {
  if (argc < 2) return HostOption::None;
  if (Is(argv[1], "--help")) return HostOption::Help;
  if (Is(argv[1], "--version")) return HostOption::Version;
  if (Is(argv[1], "--dir")) return HostOption::Dir;
  return HostOption::None;
}

int WriteHostText(std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok)
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program_invocation_short_name,
                 std::strerror(errno));
  return ok ? 0 : 1;
}

int ListDosNames(const char* hostDir) {
  DIR* dir = opendir(hostDir);
  if (!dir) {
    std::fprintf(stderr, "%s: --dir: %s: %s\n", program_invocation_short_name, text::TerminalEscape(hostDir).c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::vector<std::string> names = SortedEntries(dir);
  closedir(dir);
  std::string listing;
  for (const std::string& name : names) {
    Text dosPath;
    std::string shown = dos::host::DosPathOfHostFile(std::string(hostDir) + "/" + name, dosPath)
                            ? cp437::ToUtf8(dosPath.View())
                            : std::string("-");
    listing += shown;
    listing += "  ";
    // One entry a line, whatever its name holds (platform/text/terminal_escape.h).
    listing += text::TerminalEscape(name);
    listing += '\n';
  }
  return WriteHostText(listing);
}

bool RunHostOption(int argc, char** argv, std::string_view helpText, std::string_view versionText, int& exitCode) {
  switch (FindHostOption(argc, argv)) {
    case HostOption::None: return false;
    case HostOption::Help: exitCode = WriteHostText(helpText); return true;
    case HostOption::Version: exitCode = WriteHostText(versionText); return true;
    case HostOption::Dir: break;
  }
  // The drive table decides the DOS names; the listing is plain text, so
  // the console never takes the terminal.
  Needs needs;
  needs.face = Config::Face::Transcript;
  Startup(argv[0], needs);
  exitCode = ListDosNames(argc > 2 ? argv[2] : ".");
  Shutdown();
  return true;
}

}  // namespace platform
