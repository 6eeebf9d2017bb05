// SPDX-License-Identifier: MIT
#pragma once
// What --exclude and --exclude-dir leave out of a collection, and how each
// exclusion is told, never a silent skip.
//
// The rules (platform/text/exclusion_rules.h) are matched as tar --exclude
// matches: a glob against an entry's name and against its relative path.
// The relative path of a file or folder of the walk counts from the path
// given (the walk of "coll" sees "disks/a.img"); of an archive member, from
// its archive ("Cool Games/readme.txt"); of a file in a disk image, from
// the image's root, by its DOS names (case folded).
//
// Three places apply them:
// - The walk leaves out the files and folders that match (so their items
//   are never made) and the archive members that match or lie in a folder
//   that matches. A folder that held one gets an item of its own, even
//   without loose files, so the exclusion is on a line of the report.
// - Each scanner gets the rules in DOS_EXCLUDE (with root= for a folder
//   item: the folder's path below the path given), and its DOS layer hides
//   the entries that match from every directory search, so the scan of a
//   folder, image or archive neither tests nor enters them; each hidden
//   entry is an "excluded" event of its report.
// - An --items line that matches is not scanned: a line on standard error
//   says so, and it is counted.
// An item's exclusions are its report line's "excluded" list (paths inside
// the item) and the summary's count.

#include <string>
#include <vector>

#include "collection/walk.h"
#include "platform/text/exclusion_rules.h"

namespace collection {

/// Whether the rules leave out an archive member (its path inside its
/// archive), by its own path or a folder it lies in.
bool MemberExcluded(const text::ExclusionRules& rules, const std::string& memberPath);

/// The rule that leaves out an item read from a list (its name, and for a
/// member each level's path inside its container); empty when none.
std::string ListedItemExclusion(const Item& item, const text::ExclusionRules& rules);

/// The entries of a folder item the rules leave out (names, by the rules
/// with the item's root), in name order.
std::vector<std::string> FolderExclusions(const Item& folder, const text::ExclusionRules& rules);

/// An excluded entry's host path (as the scanner reports it, given the
/// item's name) as a path inside the item: "BAD.COM", "Cool Games/x.txt",
/// "GAMES\PAC.COM" in an image.
std::string PathInsideItem(const std::string& itemName, const std::string& hostPath);

/// Sorts a list of exclusions and drops the ones named twice.
void Deduplicate(std::vector<std::string>& excluded);

}  // namespace collection
