// SPDX-License-Identifier: MIT
#include "platform/dos/exclusions.h"

#include <unordered_set>

namespace exclusions {
namespace {

text::ExclusionRules installed;
std::unordered_set<std::string> reported;
// Far more than the entries an item leaves out.
constexpr std::size_t MostRemembered = 1u << 16;

}  // namespace

void Install(text::ExclusionRules rules) {
  installed = std::move(rules);
  reported.clear();
}

bool Active() { return !installed.Empty(); }

const text::ExclusionRules& Current() { return installed; }

bool FirstTime(const std::string& dosPath) {
  if (reported.contains(dosPath)) return false;
  if (reported.size() < MostRemembered) reported.insert(dosPath);
  return true;
}

}  // namespace exclusions
