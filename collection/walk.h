#pragma once
// The items of a collection: the walk over the paths given, in sorted
// order, and the item list that --list writes and --items reads.
//
// A folder with loose files (anything that is no image or archive) is one
// item, scanned without its subfolders; each image and archive is one item,
// and so is each image or archive inside an archive, down to MaxNesting
// levels. A file given as a path on its own that is no image or archive is
// an item of kind "file". A path or folder that cannot be read is an item
// that failed (its reason in walkError).

#include <string>
#include <vector>

#include "collection/kind.h"

namespace collection {

/// Levels of archives inside archives whose members are looked at.
constexpr int MaxNesting = 3;

struct Item {
  std::string name;  ///< host path, "ARCHIVE//MEMBER" for members
  Kind kind = Kind::None;
  std::string walkError;  ///< non-empty: the item cannot be scanned
};

/// Walks each path (made absolute, without links) and appends the items in
/// order; inner archives are copied to private files in scratch on the way.
void WalkPaths(const std::vector<std::string>& paths, const std::string& scratch, std::vector<Item>& items);

/// The kind of the item a list line names: a folder (its loose files), an
/// archive member (looked up at scan time), or a host file by its content.
/// A line that names nothing readable gives an item with walkError set.
Item ItemOfListLine(const std::string& line);

/// The kind of a host file by its content; Kind::None for loose files and
/// files that cannot be read.
Kind KindOfHostFile(const std::string& path);

}  // namespace collection
