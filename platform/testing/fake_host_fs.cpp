// SPDX-License-Identifier: MIT
// The in-memory host file system: nodes shared by the names that lead to
// them (hard links), descriptors that hold their node (a file removed while
// open stays readable), and rules that make chosen calls fail.
#include "platform/testing/fake_host_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::testing {

struct FakeHostFs::Node {
  enum class Kind { File, Folder, Link } kind = Kind::File;
  mode_t mode = 0644;  // permission bits
  ino_t ino = 0;
  nlink_t links = 1;
  std::string data;  // a file's content, a link's target
  std::map<std::string, std::shared_ptr<Node>, std::less<>> children;
  std::map<std::string, std::string, std::less<>> xattrs;
  timespec mtime{};
  timespec ctime{};
  timespec birth{};
};

namespace {

using Node = FakeHostFs::Node;
constexpr dev_t FakeDevice = 0xFA;
constexpr int LinkDepth = 8;

bool Matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return pattern == path;
}

// The next component of a "/" separated path, leaving the rest in path.
std::string_view NextComponent(std::string_view& path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t cut = std::min(path.find('/'), path.size());
  std::string_view component = path.substr(0, cut);
  path.remove_prefix(cut);
  return component;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

int AccessMode(int flags) { return flags & O_ACCMODE; }

}  // namespace

class FakeHostFs::Reader : public dos::hostfs::DirReader {
 public:
  Reader(FakeHostFs& fs, int fd, std::vector<std::string> names) : fs_(fs), fd_(fd), names_(std::move(names)) {}
  ~Reader() override { fs_.Close(fd_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const char* Next() override { return next_ < names_.size() ? names_[next_++].c_str() : nullptr; }
  int Fd() override { return fd_; }

 private:
  FakeHostFs& fs_;
  int fd_;
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

FakeHostFs::FakeHostFs() : root_(std::make_shared<Node>()) {
  clock_.tv_sec = 1767225600;  // 1 January 2026
  root_->kind = Node::Kind::Folder;
  root_->mode = 0755;
  root_->ino = NewIno();
  root_->mtime = root_->ctime = root_->birth = clock_;
}

FakeHostFs::~FakeHostFs() = default;

// ---- building the tree ---------------------------------------------------

std::shared_ptr<Node> FakeHostFs::ForceDirs(std::string_view path) {
  std::shared_ptr<Node> at = root_;
  while (true) {
    std::string_view component = NextComponent(path);
    if (component.empty()) return at;
    auto it = at->children.find(component);
    if (it == at->children.end()) {
      auto folder = std::make_shared<Node>();
      folder->kind = Node::Kind::Folder;
      folder->mode = 0755;
      folder->ino = NewIno();
      folder->mtime = folder->ctime = folder->birth = clock_;
      it = at->children.emplace(std::string(component), folder).first;
      Touch(*at);
    }
    at = it->second;
  }
}

void FakeHostFs::MakeDir(std::string_view path, mode_t mode) { ForceDirs(path)->mode = mode & 07777; }

void FakeHostFs::WriteFile(std::string_view path, std::string_view content, mode_t mode) {
  std::size_t slash = path.rfind('/');
  std::shared_ptr<Node> folder = ForceDirs(path.substr(0, slash == std::string_view::npos ? 0 : slash));
  std::string name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  std::shared_ptr<Node>& file = folder->children[name];
  if (!file) {
    file = std::make_shared<Node>();
    file->ino = NewIno();
    file->birth = clock_;
    Touch(*folder);
  }
  file->kind = Node::Kind::File;
  file->mode = mode & 07777;
  file->data.assign(content);
  Touch(*file);
}

void FakeHostFs::MakeLink(std::string_view path, std::string_view target) {
  std::size_t slash = path.rfind('/');
  std::shared_ptr<Node> folder = ForceDirs(path.substr(0, slash));
  auto link = std::make_shared<Node>();
  link->kind = Node::Kind::Link;
  link->mode = 0777;
  link->ino = NewIno();
  link->data.assign(target);
  link->birth = clock_;
  Touch(*link);
  folder->children[std::string(path.substr(slash + 1))] = link;
  Touch(*folder);
}

void FakeHostFs::MakeHardLink(std::string_view existing, std::string_view path) {
  std::shared_ptr<Node> file = Find(existing, false);
  std::string name;
  std::shared_ptr<Node> folder = ParentOf(path, name);
  if (!file || !folder) return;
  folder->children[name] = file;
  ++file->links;
  Changed(*file);
  Touch(*folder);
}

void FakeHostFs::Remove(std::string_view path) {
  std::string name;
  std::shared_ptr<Node> folder = ParentOf(path, name);
  if (!folder) return;
  auto it = folder->children.find(name);
  if (it == folder->children.end()) return;
  --it->second->links;
  Unlinked(*it->second);
  folder->children.erase(it);
  Touch(*folder);
}

void FakeHostFs::ReuseInodes() { reuseInodes_ = true; }

ino_t FakeHostFs::NewIno() {
  if (freeInos_.empty()) return nextIno_++;
  const ino_t reused = freeInos_.back();
  freeInos_.pop_back();
  return reused;
}

void FakeHostFs::Unlinked(const Node& node) {
  if (reuseInodes_ && node.links == 0 && node.kind != Node::Kind::Folder) freeInos_.push_back(node.ino);
}

void FakeHostFs::SetModified(std::string_view path, std::time_t seconds) {
  if (std::shared_ptr<Node> node = Find(path, false)) node->mtime = timespec{seconds, 0};
}

void FakeHostFs::SetMode(std::string_view path, mode_t mode) {
  if (std::shared_ptr<Node> node = Find(path, false)) {
    node->mode = mode & 07777;
    Changed(*node);
  }
}

void FakeHostFs::SetXattr(std::string_view path, std::string_view name, std::string_view value) {
  if (std::shared_ptr<Node> node = Find(path, true)) {
    node->xattrs[std::string(name)] = std::string(value);
    Changed(*node);
  }
}

bool FakeHostFs::Exists(std::string_view path) const { return Find(path, false) != nullptr; }

std::string FakeHostFs::Content(std::string_view path) const {
  std::shared_ptr<Node> node = Find(path, true);
  return node && node->kind == Node::Kind::File ? node->data : std::string{};
}

mode_t FakeHostFs::Mode(std::string_view path) const {
  std::shared_ptr<Node> node = Find(path, false);
  return node ? node->mode : 0;
}

bool FakeHostFs::Xattr(std::string_view path, std::string_view name, std::string& value) const {
  std::shared_ptr<Node> node = Find(path, true);
  if (!node) return false;
  auto it = node->xattrs.find(name);
  if (it == node->xattrs.end()) return false;
  value = it->second;
  return true;
}

std::vector<std::string> FakeHostFs::Names(std::string_view path) const {
  std::vector<std::string> names;
  if (std::shared_ptr<Node> node = Find(path, true))
    for (const auto& [name, child] : node->children) names.push_back(name);
  return names;
}

// ---- failures and the record ---------------------------------------------

void FakeHostFs::Fail(std::string_view call, std::string_view path, int errnoValue, int times) {
  rules_.push_back(Rule{std::string(call), std::string(path), errnoValue, times, nullptr});
}

void FakeHostFs::Before(std::string_view call, std::string_view path, std::function<void()> change) {
  rules_.push_back(Rule{std::string(call), std::string(path), 0, 1, std::move(change)});
}

void FakeHostFs::ClearFailures() { rules_.clear(); }

bool FakeHostFs::Called(std::string_view call, std::string_view path) const {
  for (const std::string& c : calls_) {
    std::string_view made = c;
    std::size_t space = made.find(' ');
    if (made.substr(0, space) != call) continue;
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : made.substr(space + 1);
    std::size_t arrow = rest.find(" -> ");
    if (Matches(path, rest.substr(0, arrow)) ||
        (arrow != std::string_view::npos && Matches(path, rest.substr(arrow + 4))))
      return true;
  }
  return false;
}

bool FakeHostFs::Refused(std::string_view call, std::string_view path, std::string_view otherPath) {
  std::string entry(call);
  entry += ' ';
  entry += path;
  if (!otherPath.empty()) entry.append(" -> ").append(otherPath);
  calls_.push_back(std::move(entry));
  for (std::size_t k = rules_.size(); k-- > 0;) {
    Rule& rule = rules_[k];
    if (rule.call != call || rule.times == 0) continue;
    if (!Matches(rule.path, path) && (otherPath.empty() || !Matches(rule.path, otherPath))) continue;
    if (rule.times > 0) --rule.times;
    if (rule.before) {
      std::function<void()> change = std::move(rule.before);
      rule.before = nullptr;
      change();  // may add rules: rule is not used after this
      continue;
    }
    errno = rule.errnoValue;
    return true;
  }
  return false;
}

// ---- finding entries -----------------------------------------------------

std::shared_ptr<Node> FakeHostFs::Find(std::string_view path, bool followLast) const {
  if (path.empty() || path.front() != '/') {
    errno = ENOENT;
    return nullptr;
  }
  return FindFrom(root_, path, followLast, 0);
}

std::shared_ptr<Node> FakeHostFs::FindFrom(std::shared_ptr<Node> from, std::string_view path, bool followLast,
                                           int depth) const {
  // The folders passed, so ".." and a relative link target can go back.
  std::vector<std::shared_ptr<Node>> trail{std::move(from)};
  if (!path.empty() && path.front() == '/') trail = {root_};
  while (true) {
    std::string_view component = NextComponent(path);
    if (component.empty()) return trail.back();
    std::string_view rest = path;
    const bool last = NextComponent(rest).empty();
    Node& folder = *trail.back();
    if (folder.kind != Node::Kind::Folder) {
      errno = ENOTDIR;
      return nullptr;
    }
    if (component == ".") continue;
    if (component == "..") {
      if (trail.size() > 1) trail.pop_back();
      continue;
    }
    if (component.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    auto it = folder.children.find(component);
    if (it == folder.children.end()) {
      errno = ENOENT;
      return nullptr;
    }
    std::shared_ptr<Node> next = it->second;
    if (next->kind == Node::Kind::Link && (!last || followLast)) {
      if (depth >= LinkDepth) {
        errno = ELOOP;
        return nullptr;
      }
      next = FindFrom(trail.back(), next->data, true, depth + 1);
      if (!next) return nullptr;
    }
    trail.push_back(std::move(next));
  }
}

std::shared_ptr<Node> FakeHostFs::ParentOf(std::string_view path, std::string& name) const {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    errno = ENOENT;
    return nullptr;
  }
  name.assign(path.substr(slash + 1));
  std::shared_ptr<Node> folder = Find(slash == 0 ? std::string_view("/") : path.substr(0, slash), true);
  if (folder && folder->kind != Node::Kind::Folder) {
    errno = ENOTDIR;
    return nullptr;
  }
  return folder;
}

FakeHostFs::OpenFile* FakeHostFs::Descriptor(int fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

std::string FakeHostFs::PathAt(int dirFd, std::string_view name) {
  OpenFile* dir = Descriptor(dirFd);
  std::string base = dir ? dir->path : std::string("?");
  return name.empty() ? base : Join(base, name);
}

int FakeHostFs::Adopt(std::shared_ptr<Node> node, std::string path, int flags) {
  int fd = nextFd_++;
  fds_.emplace(fd, OpenFile{std::move(node), std::move(path), flags});
  return fd;
}

void FakeHostFs::Touch(Node& node) {
  ++clock_.tv_sec;
  node.mtime = node.ctime = clock_;
}

void FakeHostFs::Changed(Node& node) {
  ++clock_.tv_sec;
  node.ctime = clock_;
}

void FakeHostFs::Fill(const Node& node, struct stat& st) const {
  st = {};
  st.st_dev = FakeDevice;
  st.st_ino = node.ino;
  st.st_nlink = node.links;
  st.st_mode = node.mode | (node.kind == Node::Kind::Folder ? S_IFDIR
                            : node.kind == Node::Kind::Link ? S_IFLNK
                                                            : S_IFREG);
  st.st_size = node.kind == Node::Kind::Folder ? static_cast<off_t>(4096 + 32 * node.children.size())
                                               : static_cast<off_t>(node.data.size());
  st.st_blksize = 4096;
  st.st_mtim = node.mtime;
  st.st_ctim = node.ctime;
  st.st_atim = node.mtime;
}

long FakeHostFs::ReadXattr(const Node& node, const char* name, void* value, std::size_t size) const {
  auto it = node.xattrs.find(std::string_view(name));
  if (it == node.xattrs.end()) {
    errno = ENODATA;
    return -1;
  }
  if (size == 0) return static_cast<long>(it->second.size());
  if (it->second.size() > size) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(value, it->second.data(), it->second.size());
  return static_cast<long>(it->second.size());
}

// ---- by path ---------------------------------------------------------------

bool FakeHostFs::RealPath(const char* path, std::string& resolved) {
  if (Refused("realpath", path)) return false;
  if (!Find(path, true)) return false;
  // Lexically cleaned: the fake's tests name no links on the way.
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  for (std::string_view c = NextComponent(rest); !c.empty(); c = NextComponent(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  resolved.clear();
  for (std::string_view c : parts) resolved.append("/").append(c);
  if (resolved.empty()) resolved = "/";
  return true;
}

int FakeHostFs::Stat(const char* path, struct stat& st) {
  if (Refused("stat", path)) return -1;
  std::shared_ptr<Node> node = Find(path, true);
  if (!node) return -1;
  Fill(*node, st);
  return 0;
}

int FakeHostFs::Access(const char* path, int) {
  if (Refused("access", path)) return -1;
  return Find(path, true) ? 0 : -1;
}

int FakeHostFs::Open(const char* path, int flags) {
  if (Refused("open", path)) return -1;
  if (flags & O_CREAT) {
    errno = EINVAL;  // the drive creates only through openat
    return -1;
  }
  std::shared_ptr<Node> node = Find(path, !(flags & O_NOFOLLOW));
  if (!node) return -1;
  return OpenFound(std::move(node), path, flags);
}

int FakeHostFs::OpenFound(std::shared_ptr<Node> node, std::string path, int flags) {
  if (node->kind == Node::Kind::Link && !(flags & O_PATH)) {
    errno = ELOOP;
    return -1;
  }
  if ((flags & O_DIRECTORY) && node->kind != Node::Kind::Folder) {
    errno = ENOTDIR;
    return -1;
  }
  if (node->kind == Node::Kind::Folder && AccessMode(flags) != O_RDONLY) {
    errno = EISDIR;
    return -1;
  }
  if ((flags & O_TRUNC) && AccessMode(flags) != O_RDONLY) {
    node->data.clear();
    Touch(*node);
  }
  return Adopt(std::move(node), std::move(path), flags);
}

long FakeHostFs::GetXattr(const char* path, const char* name, void* value, std::size_t size) {
  if (Refused("getxattr", path)) return -1;
  std::shared_ptr<Node> node = Find(path, true);
  if (!node) return -1;
  return ReadXattr(*node, name, value, size);
}

std::unique_ptr<dos::hostfs::DirReader> FakeHostFs::OpenDir(const char* path) {
  if (Refused("opendir", path)) return nullptr;
  std::shared_ptr<Node> node = Find(path, true);
  if (!node) return nullptr;
  if (node->kind != Node::Kind::Folder) {
    errno = ENOTDIR;
    return nullptr;
  }
  std::vector<std::string> names{".", ".."};
  for (const auto& [name, child] : node->children) names.push_back(name);
  // The host gives no order: the newest names come first here, so a drive
  // that relied on the order would show it.
  std::reverse(names.begin() + 2, names.end());
  int fd = Adopt(node, path, O_RDONLY | O_DIRECTORY);
  return std::make_unique<Reader>(*this, fd, std::move(names));
}

void FakeHostFs::ReadAhead(const char* path) { Refused("readahead", path); }
void FakeHostFs::ReadAheadFolder(const char* path) { Refused("readahead-folder", path); }

// ---- relative to an open folder ------------------------------------------

int FakeHostFs::OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  const std::string path = PathAt(dirFd, name);
  if (Refused("openat", path)) return -1;
  OpenFile* dir = Descriptor(dirFd);
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  if (dir->node->kind != Node::Kind::Folder) {
    errno = ENOTDIR;
    return -1;
  }
  std::shared_ptr<Node> folder = dir->node;
  auto it = folder->children.find(std::string_view(name));
  if (it == folder->children.end()) {
    if (!(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    auto file = std::make_shared<Node>();
    file->ino = NewIno();
    file->mode = mode & 07777 & ~mode_t{022};
    file->birth = clock_;
    Touch(*file);
    folder->children.emplace(name, file);
    Touch(*folder);
    return Adopt(file, path, flags);
  }
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  std::shared_ptr<Node> node = FindFrom(folder, name, !(flags & O_NOFOLLOW), 0);
  if (!node) return -1;
  return OpenFound(std::move(node), path, flags & ~O_CREAT);
}

int FakeHostFs::StatAt(int dirFd, const char* name, struct stat& st, int flags) {
  const std::string path = PathAt(dirFd, name);
  if (Refused("fstatat", path)) return -1;
  OpenFile* dir = Descriptor(dirFd);
  if (!dir) {
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<Node> node = FindFrom(dir->node, name, !(flags & AT_SYMLINK_NOFOLLOW), 0);
  if (!node) return -1;
  Fill(*node, st);
  return 0;
}

std::uint64_t FakeHostFs::BirthAt(int dirFd, const char* name, int flags) {
  const std::string path = PathAt(dirFd, name);
  if (Refused("statx", path)) return 0;
  OpenFile* dir = Descriptor(dirFd);
  if (!dir) return 0;
  std::shared_ptr<Node> node = (flags & AT_EMPTY_PATH) && name[0] == '\0'
                                   ? dir->node
                                   : FindFrom(dir->node, name, !(flags & AT_SYMLINK_NOFOLLOW), 0);
  if (!node) return 0;
  return static_cast<std::uint64_t>(node->birth.tv_sec) * 1000000000u + static_cast<std::uint64_t>(node->birth.tv_nsec);
}

int FakeHostFs::UnlinkAt(int dirFd, const char* name) {
  const std::string path = PathAt(dirFd, name);
  if (Refused("unlinkat", path)) return -1;
  OpenFile* dir = Descriptor(dirFd);
  if (!dir || dir->node->kind != Node::Kind::Folder) {
    errno = dir ? ENOTDIR : EBADF;
    return -1;
  }
  auto it = dir->node->children.find(std::string_view(name));
  if (it == dir->node->children.end()) {
    errno = ENOENT;
    return -1;
  }
  if (it->second->kind == Node::Kind::Folder) {
    errno = EISDIR;
    return -1;
  }
  --it->second->links;
  Changed(*it->second);
  Unlinked(*it->second);
  dir->node->children.erase(it);
  Touch(*dir->node);
  return 0;
}

int FakeHostFs::RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  const std::string fromPath = PathAt(fromDirFd, from);
  const std::string toPath = PathAt(toDirFd, to);
  if (Refused("renameat", fromPath, toPath)) return -1;
  OpenFile* fromDir = Descriptor(fromDirFd);
  OpenFile* toDir = Descriptor(toDirFd);
  if (!fromDir || !toDir) {
    errno = EBADF;
    return -1;
  }
  auto it = fromDir->node->children.find(std::string_view(from));
  if (it == fromDir->node->children.end()) {
    errno = ENOENT;
    return -1;
  }
  std::shared_ptr<Node> moved = it->second;
  auto old = toDir->node->children.find(std::string_view(to));
  if (old != toDir->node->children.end()) {
    if (old->second == moved) return 0;
    if (old->second->kind == Node::Kind::Folder) {
      errno = EISDIR;
      return -1;
    }
    --old->second->links;
    Changed(*old->second);
  }
  fromDir->node->children.erase(it);
  toDir->node->children[std::string(to)] = moved;
  Changed(*moved);
  Touch(*fromDir->node);
  Touch(*toDir->node);
  return 0;
}

// ---- by descriptor -----------------------------------------------------------

int FakeHostFs::Close(int fd) {
  OpenFile* file = Descriptor(fd);
  if (Refused("close", file ? file->path : std::string("?"))) {
    fds_.erase(fd);  // as on the host, the descriptor is gone even then
    return -1;
  }
  if (!file) {
    errno = EBADF;
    return -1;
  }
  fds_.erase(fd);
  return 0;
}

int FakeHostFs::FStat(int fd, struct stat& st) {
  OpenFile* file = Descriptor(fd);
  if (Refused("fstat", file ? file->path : std::string("?"))) return -1;
  if (!file) {
    errno = EBADF;
    return -1;
  }
  Fill(*file->node, st);
  return 0;
}

int FakeHostFs::FChmod(int fd, mode_t mode) {
  OpenFile* file = Descriptor(fd);
  if (Refused("fchmod", file ? file->path : std::string("?"))) return -1;
  if (!file || file->node->kind == Node::Kind::Link) {
    errno = file ? EOPNOTSUPP : EBADF;
    return -1;
  }
  file->node->mode = mode & 07777;
  Changed(*file->node);
  return 0;
}

long FakeHostFs::FGetXattr(int fd, const char* name, void* value, std::size_t size) {
  OpenFile* file = Descriptor(fd);
  if (Refused("fgetxattr", file ? file->path : std::string("?"))) return -1;
  if (!file) {
    errno = EBADF;
    return -1;
  }
  return ReadXattr(*file->node, name, value, size);
}

int FakeHostFs::FSetXattr(int fd, const char* name, const void* value, std::size_t size) {
  OpenFile* file = Descriptor(fd);
  if (Refused("fsetxattr", file ? file->path : std::string("?"))) return -1;
  if (!file || file->node->kind == Node::Kind::Link) {
    errno = file ? EPERM : EBADF;  // user attributes are not kept on links
    return -1;
  }
  file->node->xattrs[name] = std::string(static_cast<const char*>(value), size);
  Changed(*file->node);
  return 0;
}

int FakeHostFs::FRemoveXattr(int fd, const char* name) {
  OpenFile* file = Descriptor(fd);
  if (Refused("fremovexattr", file ? file->path : std::string("?"))) return -1;
  if (!file) {
    errno = EBADF;
    return -1;
  }
  if (file->node->xattrs.erase(std::string(name)) == 0) {
    errno = ENODATA;
    return -1;
  }
  Changed(*file->node);
  return 0;
}

int FakeHostFs::FTruncate(int fd, off_t length) {
  OpenFile* file = Descriptor(fd);
  if (Refused("ftruncate", file ? file->path : std::string("?"))) return -1;
  if (!file || AccessMode(file->flags) == O_RDONLY || (file->flags & O_PATH)) {
    errno = file ? EINVAL : EBADF;
    return -1;
  }
  file->node->data.resize(static_cast<std::size_t>(length));
  Touch(*file->node);
  return 0;
}

long FakeHostFs::PRead(int fd, void* buffer, std::size_t count, off_t position) {
  OpenFile* file = Descriptor(fd);
  if (Refused("pread", file ? file->path : std::string("?"))) return -1;
  if (!file || AccessMode(file->flags) == O_WRONLY || (file->flags & O_PATH)) {
    errno = EBADF;
    return -1;
  }
  const std::string& data = file->node->data;
  const auto at = static_cast<std::size_t>(position);
  if (at >= data.size()) return 0;
  std::size_t n = std::min(count, data.size() - at);
  std::memcpy(buffer, data.data() + at, n);
  return static_cast<long>(n);
}

long FakeHostFs::PWrite(int fd, const void* buffer, std::size_t count, off_t position) {
  OpenFile* file = Descriptor(fd);
  if (Refused("pwrite", file ? file->path : std::string("?"))) return -1;
  if (!file || AccessMode(file->flags) == O_RDONLY || (file->flags & O_PATH)) {
    errno = EBADF;
    return -1;
  }
  std::string& data = file->node->data;
  const auto at = static_cast<std::size_t>(position);
  if (data.size() < at + count) data.resize(at + count);
  std::memcpy(data.data() + at, buffer, count);
  Touch(*file->node);
  return static_cast<long>(count);
}

int FakeHostFs::FUtimens(int fd, const timespec times[2]) {
  OpenFile* file = Descriptor(fd);
  if (Refused("futimens", file ? file->path : std::string("?"))) return -1;
  if (!file) {
    errno = EBADF;
    return -1;
  }
  if (times[1].tv_nsec != UTIME_OMIT) file->node->mtime = times[1];
  Changed(*file->node);
  return 0;
}

std::size_t FakeHostFs::PathOf(int fd, char* buffer, std::size_t capacity) {
  OpenFile* file = Descriptor(fd);
  if (capacity == 0) return 0;
  std::size_t n = file ? std::min(file->path.size(), capacity - 1) : 0;
  if (file) std::memcpy(buffer, file->path.data(), n);
  buffer[n] = '\0';
  return n;
}

timespec FakeHostFs::Now() {
  timespec now = clock_;
  ++now.tv_sec;
  return now;
}

}  // namespace platform::testing
