// SPDX-License-Identifier: MIT
#include "platform/text/exclusion_rules.h"

#include <fnmatch.h>

namespace text {
namespace {

bool GlobMatches(const std::string& glob, const std::string& subject, bool foldCase) {
  return ::fnmatch(glob.c_str(), subject.c_str(), foldCase ? FNM_CASEFOLD : 0) == 0;
}

const std::string* FirstMatch(const std::vector<std::string>& globs, const std::string& name, const std::string& path,
                              bool foldCase) {
  for (const std::string& glob : globs)
    if (GlobMatches(glob, name, foldCase) || GlobMatches(glob, path, foldCase)) return &glob;
  return nullptr;
}

const std::string* Rule(const ExclusionRules& rules, std::string_view relativePath, bool directory, bool foldCase,
                        bool& forDirectories) {
  const std::size_t slash = relativePath.rfind('/');
  const std::string name(slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1));
  const std::string path =
      rules.root.empty() ? std::string(relativePath) : rules.root + "/" + std::string(relativePath);
  forDirectories = false;
  if (const std::string* glob = FirstMatch(rules.any, name, path, foldCase)) return glob;
  forDirectories = true;
  return directory ? FirstMatch(rules.directories, name, path, foldCase) : nullptr;
}

}  // namespace

bool ParseExclusionRules(std::string_view text, ExclusionRules& rules, std::string& error) {
  rules = ExclusionRules{};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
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

bool ExclusionRulesText(const ExclusionRules& rules, std::string& text) {
  text.clear();
  auto add = [&](const char* key, const std::string& value) {
    if (value.find('\n') != std::string::npos) return false;
    text += key;
    text += value;
    text += '\n';
    return true;
  };
  for (const std::string& glob : rules.any)
    if (!add("exclude=", glob)) return false;
  for (const std::string& glob : rules.directories)
    if (!add("exclude-dir=", glob)) return false;
  return rules.root.empty() || add("root=", rules.root);
}

bool ExcludedByRules(const ExclusionRules& rules, std::string_view relativePath, bool directory, bool foldCase) {
  if (rules.Empty()) return false;
  bool forDirectories = false;
  return Rule(rules, relativePath, directory, foldCase, forDirectories) != nullptr;
}

std::string ExcludingRule(const ExclusionRules& rules, std::string_view relativePath, bool directory, bool foldCase) {
  bool forDirectories = false;
  const std::string* glob = Rule(rules, relativePath, directory, foldCase, forDirectories);
  if (glob == nullptr) return {};
  return (forDirectories ? "--exclude-dir " : "--exclude ") + *glob;
}

}  // namespace text
