// SPDX-License-Identifier: MIT
#pragma once
// What a scan adds for a collection scanned in pieces: each line's record
// fields, the item failures on standard error (a job engine keeps standard
// error apart from the report), the note on what remote hosts need, and
// the items --resume skips.

#include <optional>
#include <string>
#include <vector>

#include "collection/merge.h"
#include "collection/options.h"
#include "collection/report_lines.h"
#include "collection/scan.h"
#include "platform/json/json_writer.h"

namespace collection {

/// Adds "size", "mtime" (null when unknown) and "version" to an item line.
void AddRecordFields(json::Writer& line, const std::optional<Stamp>& stamp);

/// After --list: what scanning the list on other hosts needs.
void NoteRemoteRequirements(std::size_t items);

/// The stamp of each item now.
std::vector<std::optional<Stamp>> StampsOf(const std::vector<Item>& items);

/// Drops the items the --resume reports answer (items and stamps alike),
/// counting them in answered; false (with a line on standard error) when a
/// report cannot be read, since then nothing says what is answered.
bool SkipAnswered(const Options& options, std::vector<Item>& items, std::vector<std::optional<Stamp>>& stamps,
                  std::size_t& answered);

/// The merge's settings from the command line.
MergeSettings MergeSettingsOf(const Options& options);

}  // namespace collection
