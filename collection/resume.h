// SPDX-License-Identifier: MIT
#pragma once
// --resume: a scan that skips what earlier reports already answer.
//
// An item is answered when the latest line of it in the reports (see
// report_lines.h) is "clean" or "infected" and carries the same stamp as
// the item has now: a failed item is scanned again, and so is one that
// changed (size or time) since its line was written, or whose line has no
// stamp. Only the items scanned now get lines, so appending them to the
// report completes it.

#include <optional>
#include <string>
#include <vector>

#include "collection/report_lines.h"

namespace collection {

/// For each item name (with its stamp now, empty when it cannot be looked
/// at), whether latest answers it.
std::vector<bool> AnsweredItems(const std::vector<std::string>& names, const std::vector<std::optional<Stamp>>& stamps,
                                const LatestLines& latest);

}  // namespace collection
