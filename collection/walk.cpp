#include "collection/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "collection/members.h"

namespace collection {
namespace {

std::string Reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// An absolute path without symbolic links, or the path as given made
// absolute when it does not exist (the item then fails with the reason).
std::string Absolute(const std::string& path, int& error) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) {
    error = 0;
    return resolved;
  }
  error = errno;
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) ? Join(cwd, path) : path;
}

// The members of one archive that are images or archives, and theirs in
// turn down to MaxNesting levels (each inner archive is copied to a private
// file for that, and the copy removed at once).
void WalkMembers(const std::string& itemName, const std::string& hostFile, int level, const std::string& scratch,
                 std::vector<Item>& items) {
  ArchiveReader reader;
  std::string error;
  if (!reader.Open(hostFile, error)) return;  // the item's own scan reports it
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> head(HeadBytes);
  while (reader.Next(name, size, error)) {
    const std::size_t count = reader.ReadHead(head.data(), head.size());
    const Kind kind = KindOfContent(head.data(), count, std::max<std::uint64_t>(size, count));
    if (kind == Kind::None) continue;
    std::string memberItem = itemName;
    memberItem += MemberSeparator;
    memberItem += name;
    items.push_back(Item{memberItem, kind, {}});
    if (!HoldsMembers(kind) || level >= MaxNesting || size > LargestCopiedMember) continue;
    const std::string copy = scratch + "/walk-level" + std::to_string(level);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    std::string copyError;
    const bool copied = reader.CopyRest(head.data(), count, fd, copyError);
    ::close(fd);
    if (copied) WalkMembers(memberItem, copy, level + 1, scratch, items);
    ::unlink(copy.c_str());
  }
}

void AddFileItem(const std::string& path, Kind kind, const std::string& scratch, std::vector<Item>& items) {
  items.push_back(Item{path, kind, {}});
  if (HoldsMembers(kind)) WalkMembers(path, path, 1, scratch, items);
}

void WalkFolder(const std::string& dir, const std::string& scratch, std::vector<Item>& items) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) {
    items.push_back(Item{dir, Kind::Folder, Reason("cannot read the folder", errno)});
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());

  bool looseFiles = false;
  std::vector<Item> fileItems;
  std::vector<std::string> folders;
  for (const std::string& name : names) {
    const std::string path = Join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(path);
    } else if (S_ISREG(st.st_mode)) {
      const Kind kind = KindOfHostFile(path);
      if (kind == Kind::None) looseFiles = true;
      else fileItems.push_back(Item{path, kind, {}});
    } else if (S_ISLNK(st.st_mode)) {
      // The scanner reads through a link to a file like any file; a link to
      // a folder is not followed (it could loop).
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) looseFiles = true;
    }
  }
  if (looseFiles) items.push_back(Item{dir, Kind::Folder, {}});
  for (const Item& item : fileItems) AddFileItem(item.name, item.kind, scratch, items);
  for (const std::string& folder : folders) WalkFolder(folder, scratch, items);
}

}  // namespace

Kind KindOfHostFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Kind::None;
  struct stat st {};
  std::vector<std::uint8_t> head(HeadBytes);
  std::size_t count = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (count < head.size()) {
      const ssize_t n = ::read(fd, head.data() + count, head.size() - count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      count += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return KindOfContent(head.data(), count, static_cast<std::uint64_t>(st.st_size));
}

void WalkPaths(const std::vector<std::string>& paths, const std::string& scratch, std::vector<Item>& items) {
  for (const std::string& given : paths) {
    int error = 0;
    const std::string path = Absolute(given, error);
    struct stat st {};
    if (error != 0 || ::stat(path.c_str(), &st) != 0) {
      items.push_back(Item{path, Kind::None, Reason("cannot read", error != 0 ? error : errno)});
    } else if (S_ISDIR(st.st_mode)) {
      WalkFolder(path, scratch, items);
    } else if (S_ISREG(st.st_mode)) {
      const Kind kind = KindOfHostFile(path);
      AddFileItem(path, kind == Kind::None ? Kind::File : kind, scratch, items);
    } else {
      items.push_back(Item{path, Kind::None, "neither a folder nor a regular file"});
    }
  }
}

Item ItemOfListLine(const std::string& line) {
  std::string hostFile, member;
  SplitItemName(line, hostFile, member);
  struct stat st {};
  if (::stat(hostFile.c_str(), &st) != 0) return Item{line, Kind::None, Reason("cannot read", errno)};
  if (!member.empty()) {
    if (!S_ISREG(st.st_mode)) return Item{line, Kind::None, "not an archive"};
    return Item{line, Kind::None, {}};  // the kind is known once the member is copied
  }
  if (S_ISDIR(st.st_mode)) return Item{line, Kind::Folder, {}};
  if (!S_ISREG(st.st_mode)) return Item{line, Kind::None, "neither a folder nor a regular file"};
  const Kind kind = KindOfHostFile(line);
  return Item{line, kind == Kind::None ? Kind::File : kind, {}};
}

}  // namespace collection
