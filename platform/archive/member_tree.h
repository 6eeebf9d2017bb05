// SPDX-License-Identifier: MIT
#pragma once
// The tree of an archive drive: a node per folder and member, built from the
// catalogue once at the mount and never changed after. Folders named by a
// member's path but never stored get a node too; each folder's members keep
// archive order (the order DOS programs see) and get DOS names by the
// folder-drive rules once the tree is complete. Names that are no usable
// path (empty, ".", "..", separators only, or unconvertible) still make a
// member, whose DOS name is generated, so its data is never dropped. Hard
// links share one member's data whichever of their names holds it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/archive/archive_backend.h"
#include "platform/drives/drive.h"
#include "platform/text/pstring.h"

namespace dos::archive {

/// One member or folder.
struct Node {
  std::string hostName;  ///< the name inside its folder, UTF-8 (as stored when it is no usable name)
  PString<12> dosName;
  bool isDir = false;
  bool unusableName = false;  ///< the DOS name is generated whatever the host name
  std::uint8_t attr = 0;
  std::uint32_t packedTime = 0;
  std::uint64_t statedSize = 0;
  bool sizeStated = false;
  bool encrypted = false;
  long dataEntry = -1;  ///< the catalogue entry holding the data; -1 for folders
  std::int32_t parent = -1;
  std::vector<std::int32_t> children;  ///< archive order
  std::vector<std::int32_t> byName;    ///< sorted by DOS name
};

class MemberTree {
 public:
  /// An empty tree: the root alone, with this time.
  void Reset(std::uint32_t rootTime);
  /// Adds catalogue entry number index (times default to fileTime); the
  /// node made for it, or -1 for an entry a DOS disk cannot hold (devices,
  /// symbolic links) and for the root itself.
  std::int32_t Add(const CatalogueEntry& entry, long index, std::uint32_t fileTime);
  /// After the last Add: hard links resolved, every folder named.
  void Finish();

  const Node& At(std::int32_t k) const { return nodes_[static_cast<std::size_t>(k)]; }
  std::size_t NodeCount() const { return nodes_.size(); }
  /// Members (not folders) that got a generated name for want of a usable one.
  std::size_t UnusableNames() const { return unusableNames_; }

  /// The node a DOS path names ("\\" is the root, 0).
  Error Resolve(std::string_view path, std::int32_t& node) const;
  /// The member's path inside the archive ("GAMES/Long name.exe").
  std::string MemberPath(std::int32_t k) const;
  /// The same into out (a C string), allocating nothing; false when it does not fit.
  bool MemberPath(std::int32_t node, char* out, std::size_t capacity) const;

 private:
  std::int32_t Folder(std::int32_t dir, std::string_view name, std::uint32_t fileTime);
  std::int32_t NewNode(std::int32_t dir, std::string_view name);
  std::int32_t FindChild(std::int32_t dir, std::string_view name) const;
  void ResolveLinks();
  void NameAll();

  std::vector<Node> nodes_;
  std::size_t unusableNames_ = 0;
  std::unordered_map<std::string, std::int32_t> folders_;    ///< "parent/name" of each folder, while building
  std::unordered_map<std::string, std::int32_t> files_;      ///< member path of each file, while building
  std::vector<std::pair<std::int32_t, std::string>> links_;  ///< hard links and their targets, while building
};

/// A member path in parts: "/" and "\\" separate; "", "." and ".." are
/// dropped (nothing leaves the archive's root).
void SplitPath(std::string_view path, std::vector<std::string_view>& parts);

}  // namespace dos::archive
