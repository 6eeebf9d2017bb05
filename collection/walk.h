// SPDX-License-Identifier: MIT
#pragma once
// The items of a collection: the walk over the paths given, in sorted
// order, and the item list that --list writes and --items reads.
//
// A folder with loose files is one item, scanned without its subfolders;
// each view of an image or archive is one item (a file that is two things,
// a self-extractor or a hybrid CD image, gives an item per view, each
// naming its view), and so is each image or archive inside an archive,
// down to the nesting limit, past which a container is an item that failed.
// A compressed stream is not scanned itself: its one member is an item.
// A file whose name claims a kind its content does not show is an item
// that failed, in a folder and inside an archive alike. A program is always
// also a file of its folder (a self-extractor given alone is a `file` item
// too). Links: a link to a file is the file; a link to a folder is
// followed unless the folder is already on the walk's path (a loop, an
// item that failed); a dangling link is an item that failed.
//
// The item list holds one line per item: its name, and after a tab the
// fields the walk knew (`view=zip`, `temp=BYTES`, `root=PATH`); --items
// reads such lines, and plain names, with the walk's rules.
//
// --exclude and --exclude-dir leave files, folders and archive members out
// of the walk (exclude.h); a folder that held one is an item even without
// loose files, so its report line names what was left out.

#include <cstdint>
#include <string>
#include <vector>

#include "collection/budget.h"
#include "collection/kind.h"
#include "platform/text/exclusion_rules.h"

namespace collection {

/// The nesting limit without --max-depth: a container nested deeper than
/// this many levels (the outermost is level 1) is not opened.
constexpr int DefaultMaxDepth = 8;

struct Item {
  std::string name;  ///< host path, "ARCHIVE//MEMBER" for members
  Kind kind = Kind::Unknown;
  std::string walkError;        ///< non-empty: the item cannot be scanned
  std::string walkNote;         ///< non-empty: scanned, but something of it could not be looked at
  std::string view;             ///< non-empty: one of several views of one file ("file", "fat", "zip", "iso")
  bool behindFat = false;       ///< an archive view of a file that is also a FAT volume: scanned from a copy without it
  std::uint64_t tempBytes = 0;  ///< bytes of private copies its scan needs
  bool tempKnown = true;        ///< false: not known (a plain list line): the scan reserves the whole budget
  bool scanned = true;          ///< false: a compressed stream, whose member is the item
  std::string root;             ///< a folder's path below the path walked (exclusions count from there)
};

struct WalkRules {
  int maxDepth = DefaultMaxDepth;
  TempBudget* budget = nullptr;  ///< null: no budget (tests)
  /// Bytes of memory each child process that looks into archives may
  /// write (the scanner's share); 0: no limit.
  std::uint64_t memoryLimit = 0;
  /// What the walk leaves out (see exclude.h); null: nothing.
  const text::ExclusionRules* exclusions = nullptr;
};

/// Walks each path (made absolute, without links) and appends the items in
/// order; inner archives are copied to private files in scratch on the way.
/// The members of archives are looked at jobs archives at a time, in child
/// processes under rules.memoryLimit: a container whose child does not end
/// well is an item without members (its scan reports why).
void WalkPaths(const std::vector<std::string>& paths, const std::string& scratch, unsigned jobs, const WalkRules& rules,
               std::vector<Item>& items);

/// Appends the items of one list line, by the walk's rules: a folder (its
/// loose files), a file (each of its views), an archive member (its kind
/// is learnt when it is copied at scan time, and so is a nesting past the
/// limit).
void ItemsOfListLine(const std::string& line, std::vector<Item>& items);

/// The list line of an item (its name, and its fields after tabs).
std::string ListLine(const Item& item);

/// The nesting level of an item name: 1 for a host path, one more per
/// member separator.
int NestingLevel(const std::string& itemName);

/// The reason of a container nested past the limit.
std::string TooDeepReason(int maxDepth);

/// The reason of a file whose name claims a kind its content does not show.
std::string MisnamedReason(Kind claimed);

}  // namespace collection
