// SPDX-License-Identifier: MIT
#include "collection/exclude.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "collection/members.h"

namespace collection {

namespace {

// The rule that leaves a member out: by its own path, else by a folder on
// its way (which leaves out all it holds); empty when none.
std::string PathRule(const text::ExclusionRules& rules, const std::string& memberPath, bool directory) {
  std::string rule = text::ExcludingRule(rules, memberPath, directory, false);
  for (std::size_t slash = memberPath.find('/'); rule.empty() && slash != std::string::npos;
       slash = memberPath.find('/', slash + 1))
    rule = text::ExcludingRule(rules, std::string_view(memberPath).substr(0, slash), true, false);
  return rule;
}

}  // namespace

bool MemberExcluded(const text::ExclusionRules& rules, const std::string& memberPath) {
  return !rules.Empty() && !PathRule(rules, memberPath, false).empty();
}

std::string ListedItemExclusion(const Item& item, const text::ExclusionRules& rules) {
  if (rules.Empty()) return {};
  std::string host, rest;
  SplitItemName(item.name, host, rest);
  const std::size_t slash = host.rfind('/');
  const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  // A host path counts by its name (a list has no path it is relative to),
  // a folder of a walk by its path below the path walked (its root field)
  // and the folders on that path, as the walk would have left it out.
  const bool folder = item.kind == Kind::Folder && rest.empty();
  std::string rule =
      folder && !item.root.empty() ? PathRule(rules, item.root, true) : text::ExcludingRule(rules, name, folder, false);
  while (rule.empty() && !rest.empty()) {
    std::string member, deeper;
    SplitItemName(rest, member, deeper);
    rule = PathRule(rules, member, false);
    rest = deeper;
  }
  return rule;
}

std::vector<std::string> FolderExclusions(const Item& folder, const text::ExclusionRules& rules) {
  std::vector<std::string> excluded;
  if (rules.Empty() || folder.kind != Kind::Folder) return excluded;
  text::ExclusionRules own = rules;
  own.root = folder.root;
  DIR* stream = ::opendir(folder.name.c_str());
  if (!stream) return excluded;  // the scan reports the folder that cannot be read
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool directory = ::stat((folder.name + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (text::ExcludedByRules(own, name, directory, false)) excluded.push_back(name);
  }
  ::closedir(stream);
  std::sort(excluded.begin(), excluded.end());
  return excluded;
}

std::string PathInsideItem(const std::string& itemName, const std::string& hostPath) {
  if (hostPath.size() <= itemName.size() || hostPath.compare(0, itemName.size(), itemName) != 0) return hostPath;
  const std::size_t start = hostPath.find_first_not_of("/:\\", itemName.size());
  return start == std::string::npos ? hostPath : hostPath.substr(start);
}

void Deduplicate(std::vector<std::string>& excluded) {
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
}

}  // namespace collection
