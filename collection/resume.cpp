// SPDX-License-Identifier: MIT
#include "collection/resume.h"

namespace collection {

std::vector<bool> AnsweredItems(const std::vector<std::string>& names, const std::vector<std::optional<Stamp>>& stamps,
                                const LatestLines& latest) {
  std::vector<bool> answered(names.size(), false);
  for (std::size_t k = 0; k < names.size() && k < stamps.size(); ++k) {
    const ReportLine* line = latest.Find(names[k]);
    answered[k] = line && (line->status == "clean" || line->status == "infected") && line->stamp && stamps[k] &&
                  *line->stamp == *stamps[k];
  }
  return answered;
}

}  // namespace collection
