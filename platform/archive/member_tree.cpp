// SPDX-License-Identifier: MIT
// The member tree: the catalogue as folders and members with DOS names.
//
// Paths split at "/" and "\\" (DOS archivers wrote either); "", "." and ".."
// parts are dropped, so nothing leaves the archive's root. A member whose
// path has no part left (an empty name, ".", "..", "../..", "\\") or whose
// name could not be converted keeps its data: it goes into its folder (the
// root for a path with no part left) under the name as stored, marked
// unusable, and naming gives it a generated "~N" name like any host name DOS
// cannot show.
//
// Hard links: formats store a link set's data with one of its names, not
// always the first (tar and odc cpio with the first, newc cpio with the
// last, an ISO image with the entry that comes first on the disc, which need
// not be the first listed). Once every entry is in, each set of names joined
// by links reads the data of its member that states the most bytes; a
// member without data of its own (no stated size, or none) takes it.
//
// Names: each folder's members are named by the folder-drive rules, which
// depend only on the set of names in the folder, not on the order the
// archive stores them in.
#include "platform/archive/member_tree.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/drives/folder_drive.h"
#include "platform/text/cp437.h"
#include "platform/text/shortname.h"

namespace dos::archive {
namespace {

constexpr std::uint8_t StoredBits = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;

std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) joined.append(joined.empty() ? "" : "/").append(part);
  return joined;
}

}  // namespace

void SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  while (!path.empty()) {
    std::size_t cut = path.find_first_of("/\\");
    std::string_view part = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    if (part.empty() || part == "." || part == "..") continue;
    parts.push_back(part);
  }
}

void MemberTree::Reset(std::uint32_t rootTime) {
  nodes_.assign(1, Node{});
  nodes_[0].isDir = true;
  nodes_[0].attr = attr::Directory;
  nodes_[0].packedTime = rootTime;
  unusableNames_ = 0;
  folders_.clear();
  files_.clear();
  links_.clear();
}

std::int32_t MemberTree::Add(const CatalogueEntry& entry, long index, std::uint32_t fileTime) {
  using Type = CatalogueEntry::Type;
  const bool isDir = entry.type == Type::Folder;
  if (entry.type == Type::Other && entry.hardLink.empty()) return -1;  // a DOS disk has no devices or symlinks
  std::vector<std::string_view> parts;
  SplitPath(entry.path, parts);
  if (parts.empty() && isDir) return -1;  // the archive's root itself
  const bool unusable = parts.empty() || !entry.nameConverted;
  std::int32_t dir = 0;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) dir = Folder(dir, parts[k], fileTime);
  const std::string_view name = parts.empty() ? std::string_view(entry.path) : parts.back();
  std::int32_t node = isDir && !unusable ? Folder(dir, name, fileTime) : NewNode(dir, name);
  Node& n = nodes_[static_cast<std::size_t>(node)];
  n.isDir = isDir;
  n.unusableName = unusable;
  n.packedTime = entry.timeSet        ? host::PackHostTime(static_cast<std::time_t>(entry.mtime))
                 : entry.dosTime != 0 ? entry.dosTime
                                      : fileTime;
  if (isDir) {
    n.attr = attr::Directory;
  } else {
    if (unusable) ++unusableNames_;
    n.attr = attr::Archive;
    if (entry.readOnly) n.attr |= attr::ReadOnly;
    n.encrypted = entry.encrypted;
    n.sizeStated = entry.sizeStated;
    n.statedSize = entry.sizeStated ? entry.size : 0;
    n.dataEntry = entry.dataEntry >= 0 ? entry.dataEntry : index;
    if (!entry.hardLink.empty()) links_.emplace_back(node, entry.hardLink);
    if (!unusable) files_.emplace(JoinPath(parts), node);
  }
  if (!n.hostName.empty() && n.hostName[0] == '.' && !unusable) n.attr |= attr::Hidden;
  if (entry.hasDosBits)
    n.attr = static_cast<std::uint8_t>((isDir ? attr::Directory : 0) | (entry.dosBits & StoredBits));
  return node;
}

void MemberTree::Finish() {
  ResolveLinks();
  NameAll();
  std::unordered_map<std::string, std::int32_t>().swap(folders_);
  std::unordered_map<std::string, std::int32_t>().swap(files_);
  std::vector<std::pair<std::int32_t, std::string>>().swap(links_);
}

void MemberTree::ResolveLinks() {
  if (links_.empty()) return;
  std::vector<std::int32_t> root(nodes_.size());
  std::iota(root.begin(), root.end(), 0);
  auto find = [&](std::int32_t k) {
    while (root[static_cast<std::size_t>(k)] != k)
      k = root[static_cast<std::size_t>(k)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(k)])];
    return k;
  };
  std::vector<std::string_view> parts;
  for (const auto& [node, target] : links_) {
    SplitPath(target, parts);
    auto it = files_.find(JoinPath(parts));
    if (it == files_.end()) continue;  // a link to nothing reads as stored (empty)
    root[static_cast<std::size_t>(find(node))] = find(it->second);
  }
  // The member of each set that states the most bytes holds its data.
  std::vector<std::int32_t> holder(nodes_.size(), -1);
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    const Node& n = nodes_[k];
    if (n.isDir || n.dataEntry < 0) continue;
    std::int32_t& h = holder[static_cast<std::size_t>(find(static_cast<std::int32_t>(k)))];
    if (n.sizeStated && n.statedSize > 0 && (h < 0 || n.statedSize > At(h).statedSize))
      h = static_cast<std::int32_t>(k);
  }
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    Node& n = nodes_[k];
    const std::int32_t h = holder[static_cast<std::size_t>(find(static_cast<std::int32_t>(k)))];
    if (n.isDir || h < 0 || h == static_cast<std::int32_t>(k) || (n.sizeStated && n.statedSize > 0)) continue;
    const Node& from = At(h);
    n.dataEntry = from.dataEntry;
    n.statedSize = from.statedSize;
    n.sizeStated = from.sizeStated;
    n.encrypted = from.encrypted;
  }
}

std::int32_t MemberTree::Folder(std::int32_t dir, std::string_view name, std::uint32_t fileTime) {
  std::string key = std::to_string(dir) + "/" + std::string(name);
  if (auto it = folders_.find(key); it != folders_.end()) return it->second;
  std::int32_t k = NewNode(dir, name);
  folders_.emplace(std::move(key), k);
  Node& n = nodes_[static_cast<std::size_t>(k)];
  n.isDir = true;
  n.attr = attr::Directory;
  n.packedTime = fileTime;
  return k;
}

std::int32_t MemberTree::NewNode(std::int32_t dir, std::string_view name) {
  auto k = static_cast<std::int32_t>(nodes_.size());
  Node n;
  n.hostName = std::string(name);
  n.parent = dir;
  nodes_.push_back(std::move(n));
  nodes_[static_cast<std::size_t>(dir)].children.push_back(k);
  return k;
}

void MemberTree::NameAll() {
  std::vector<std::int32_t> order;
  std::vector<shortname::HostName> hosts;
  std::vector<std::string> cp437Forms;  // what the views of hosts[k].cp437 show
  std::vector<PString<12>> names;
  for (Node& dir : nodes_) {
    if (!dir.isDir || dir.children.empty()) continue;
    order = dir.children;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return At(a).hostName < At(b).hostName; });
    hosts.resize(order.size());
    cp437Forms.resize(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Node& n = At(order[k]);
      hosts[k].host = n.hostName;
      cp437Forms[k].clear();
      hosts[k].convertible = !n.unusableName && cp437::FromUtf8(hosts[k].host, cp437Forms[k]);
      hosts[k].cp437 = cp437Forms[k];
    }
    shortname::NameFolder(hosts, names);
    for (std::size_t k = 0; k < order.size(); ++k) nodes_[static_cast<std::size_t>(order[k])].dosName = names[k];
    dir.byName = dir.children;
    std::sort(dir.byName.begin(), dir.byName.end(),
              [&](std::int32_t a, std::int32_t b) { return At(a).dosName.View() < At(b).dosName.View(); });
  }
}

std::int32_t MemberTree::FindChild(std::int32_t dir, std::string_view name) const {
  if (name.empty() || name.size() > 12) return -1;
  PString<12> upper(name);
  for (std::size_t k = 0; k < upper.Size(); ++k) upper[k] = shortname::UpCase(upper[k]);
  const std::vector<std::int32_t>& sorted = At(dir).byName;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), upper.View(),
                             [&](std::int32_t k, std::string_view n) { return At(k).dosName.View() < n; });
  if (it != sorted.end() && At(*it).dosName == upper) return *it;
  // A member name with a blank is shown under a generated name, as on a
  // folder drive; a path built with its own valid 8.3 form still finds it.
  if (upper.View().find(' ') == std::string_view::npos) return -1;
  std::string own;
  for (std::int32_t k : sorted) {
    if (At(k).unusableName || !cp437::FromUtf8(At(k).hostName, own)) continue;
    shortname::UpCaseInPlace(own);
    if (own == upper.View()) return k;
  }
  return -1;
}

Error MemberTree::Resolve(std::string_view path, std::int32_t& node) const {
  node = 0;
  std::size_t pos = !path.empty() && path[0] == '\\' ? 1 : 0;
  if (pos >= path.size()) return err::None;
  for (;;) {
    std::size_t cut = path.find('\\', pos);
    bool last = cut == std::string_view::npos;
    std::string_view name = path.substr(pos, last ? std::string_view::npos : cut - pos);
    if (!At(node).isDir) return err::PathNotFound;
    std::int32_t child = FindChild(node, name);
    if (child < 0) return last ? err::FileNotFound : err::PathNotFound;
    node = child;
    if (last) return err::None;
    pos = cut + 1;
  }
}

std::string MemberTree::MemberPath(std::int32_t k) const {
  std::string path;
  for (; k > 0; k = At(k).parent) path.insert(0, path.empty() ? At(k).hostName : At(k).hostName + '/');
  return path;
}

// Written from the name back to the root, so a find's report line
// allocates nothing.
bool MemberTree::MemberPath(std::int32_t node, char* out, std::size_t capacity) const {
  if (capacity == 0) return false;
  std::size_t length = 0;
  for (std::int32_t k = node; k > 0; k = At(k).parent) length += At(k).hostName.size() + 1;
  if (length == 0) {
    out[0] = '\0';
    return true;
  }
  if (length > capacity) return false;
  std::size_t end = length - 1;
  out[end] = '\0';
  for (std::int32_t k = node; k > 0; k = At(k).parent) {
    const std::string& name = At(k).hostName;
    end -= name.size();
    std::memcpy(out + end, name.data(), name.size());
    if (end > 0) out[--end] = '/';
  }
  return true;
}

}  // namespace dos::archive
