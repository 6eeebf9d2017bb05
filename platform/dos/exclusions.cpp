// SPDX-License-Identifier: MIT
#include "platform/dos/exclusions.h"

#include <fnmatch.h>

#include <unordered_set>

namespace exclusions {
namespace {

// Parse turns the rule text into a Rules value, Install makes one the process-wide set, and
// Matches tests an entry against whatever rules it is handed. The installed rules and the set of
// reported paths are plain globals without a lock, and Install replaces both together.
Rules installed;
std::unordered_set<std::string> reported;
// Far more than the entries a collection's item leaves out; past it a
// walk that lists a folder again reports its entries again.
constexpr std::size_t MostRemembered = 1u << 16;

bool GlobMatches(const std::string& glob, std::string_view text, bool foldCase) {
  const std::string subject(text);
  // fnmatch must cover the whole text, and its error results count as no match. Without
  // FNM_PERIOD, a leading "*" also matches a dot file.
  return ::fnmatch(glob.c_str(), subject.c_str(), foldCase ? FNM_CASEFOLD : 0) == 0;
}

bool AnyMatches(const std::vector<std::string>& globs, std::string_view name, std::string_view path, bool foldCase) {
  for (const std::string& glob : globs)
    if (GlobMatches(glob, name, foldCase) || GlobMatches(glob, path, foldCase)) return true;
  return false;
}

}  // namespace

bool Parse(std::string_view text, Rules& rules, std::string& error) {
  // Earlier contents are dropped even when parsing fails; after a failure, rules holds the lines
  // read before the bad one.
  rules = Rules{};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    // Only the first "=" splits, so "exclude=A=B" gives the glob "A=B".
    const std::size_t equals = line.find('=');
    const std::string_view key = line.substr(0, equals);
    const std::string value(equals == std::string_view::npos ? std::string_view{} : line.substr(equals + 1));
    if (equals == std::string_view::npos || (key != "root" && value.empty())) {
      error = "DOS_EXCLUDE: a rule needs a value: \"" + std::string(line) + "\"";
      return false;
    }
    if (key == "exclude") {
      rules.any.push_back(value);
    } else if (key == "exclude-dir") {
      rules.directories.push_back(value);
    } else if (key == "root") {
      rules.root = value;
      while (!rules.root.empty() && rules.root.back() == '/') rules.root.pop_back();
    } else {
      error = "DOS_EXCLUDE: no such rule \"" + std::string(key) + "\" (exclude=, exclude-dir=, root=)";
      return false;
    }
  }
  return true;
}

bool Matches(const Rules& rules, std::string_view relativePath, bool directory, bool foldCase) {
  const std::size_t slash = relativePath.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
  // With root "SUB", "GAMES/A.TXT" is tested as "SUB/GAMES/A.TXT", while its name stays "A.TXT".
  const std::string path = rules.root.empty() ? std::string(relativePath) : rules.root + "/" + std::string(relativePath);
  if (AnyMatches(rules.any, name, path, foldCase)) return true;
  return directory && AnyMatches(rules.directories, name, path, foldCase);
}

void Install(Rules rules) {
  installed = std::move(rules);
  reported.clear();
}

// A root alone leaves nothing out, so it does not count.
bool Active() { return !installed.any.empty() || !installed.directories.empty(); }

const Rules& Current() { return installed; }

bool FirstTime(const std::string& hostPath) {
  if (reported.count(hostPath) != 0) return false;
  // Once the set is full, paths already in it still return false; new ones return true on each
  // call.
  if (reported.size() < MostRemembered) reported.insert(hostPath);
  return true;
}

}  // namespace exclusions
