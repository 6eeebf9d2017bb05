// SPDX-License-Identifier: MIT
#include "collection/pieces.h"

#include <cstdio>

#include "collection/resume.h"
#include "kit_version.h"
#include "platform/text/terminal_escape.h"

namespace collection {

// Links a scan to earlier reports and to a later merge through two values that a report line
// carries: the item's stamp and KIT_VERSION. StampsOf builds a list parallel to the items;
// SkipAnswered compares it with the stamps in the reports and shortens both lists together, so
// that index k keeps meaning the same item. AddRecordFields writes the stamp and the version in
// the form that --resume and --merge read back.
void AddRecordFields(json::Writer& line, const std::optional<Stamp>& stamp) {
  line.Key("size");
  if (stamp) {
    line.Unsigned(stamp->size);
    line.Key("mtime").Integer(stamp->mtimeNs);
  } else {
    line.Null();
    line.Key("mtime").Null();
  }
  line.Key("version").String(KIT_VERSION);
}

void NoteRemoteRequirements(std::size_t items) {
  std::fprintf(stderr,
               "zentrova-collection: %zu item(s) listed. To scan the list on other hosts, each needs the same paths "
               "(a shared mount) and zentrova-collection and zentrova of version %s on its PATH; --merge takes "
               "only lines of this version (--any-version takes others).\n",
               items, KIT_VERSION);
}

std::vector<std::optional<Stamp>> StampsOf(const std::vector<Item>& items) {
  std::vector<std::optional<Stamp>> stamps;
  stamps.reserve(items.size());
  for (const Item& item : items) stamps.push_back(StampOfItem(item.name, item.kind == Kind::Folder));
  return stamps;
}

bool SkipAnswered(const Options& options, std::vector<Item>& items, std::vector<std::optional<Stamp>>& stamps,
                  std::size_t& answered) {
  ReadReports read;
  ReadReportFiles(options.resume, KIT_VERSION, options.anyVersion, read);
  // Returns before items, stamps or answered are touched, so a failed call leaves the caller's
  // values as they were.
  if (read.unreadable) return false;
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const Item& item : items) names.push_back(item.name);
  const std::vector<bool> done = AnsweredItems(names, stamps, read.latest);
  std::vector<Item> keptItems;
  std::vector<std::optional<Stamp>> keptStamps;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (done[k]) continue;
    keptItems.push_back(std::move(items[k]));
    keptStamps.push_back(stamps[k]);
  }
  // items still has its old length here, moved-from entries included, so the difference is the
  // number dropped. The message below adds it back to the new length: 1 of 3 answered, scanning 2.
  answered = items.size() - keptItems.size();
  items = std::move(keptItems);
  stamps = std::move(keptStamps);
  std::fprintf(stderr, "zentrova-collection: %zu of %zu item(s) answered by the reports; scanning %zu\n", answered,
               answered + items.size(), items.size());
  return true;
}

MergeSettings MergeSettingsOf(const Options& options) {
  MergeSettings settings;
  settings.reports = options.paths;
  settings.itemsFile = options.itemsFile;
  settings.jsonFile = options.jsonFile;
  settings.anyVersion = options.anyVersion;
  settings.findsExit = options.findsExit;
  return settings;
}

}  // namespace collection
