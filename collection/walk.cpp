#include "collection/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "collection/members.h"
#include "collection/scan.h"
#include "platform/runtime/supervisor.h"

namespace collection {
namespace {

// A collection's disk images and archives are what it is kept for: a file
// named like one whose contents are none the scanner reads (a cut or
// foreign image, an ARJ archive) is an item that failed, never a loose file
// the standard masks pass over in silence.
constexpr std::string_view ContainerExtensions[] = {".img", ".ima", ".dsk", ".vfd", ".flp", ".iso", ".zip", ".lzh",
                                                    ".lha", ".arj", ".7z",  ".rar", ".cab", ".tar", ".tgz"};

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool NamedLikeAContainer(std::string_view name) {
  const std::string lower = LowerCase(name);
  for (std::string_view extension : ContainerExtensions)
    if (lower.size() > extension.size() && lower.ends_with(extension)) return true;
  return false;
}

std::string UnreadableContainerReason(std::string_view name) {
  if (LowerCase(name).ends_with(".arj")) return "ARJ archives are not read; unpack it to a folder first";
  return "named like a disk image or archive, but its contents are none the scanner reads";
}

// Reads up to count bytes at offset; fewer at the end or on an error.
std::size_t ReadAt(int fd, std::size_t offset, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string Reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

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
    // Most members are small programs: their first bytes say enough, and
    // inflating only those keeps the walk quick.
    std::size_t count = reader.ReadHead(head.data(), ShortHeadBytes);
    Kind kind = KindOfContent(head.data(), count, std::max<std::uint64_t>(size, count));
    if (kind == Kind::None && count == ShortHeadBytes && size >= HeadBytes) {
      count += reader.ReadHead(head.data() + count, head.size() - count);
      kind = KindOfContent(head.data(), count, std::max<std::uint64_t>(size, count));
    }
    if (kind == Kind::None) continue;
    std::string memberItem = itemName;
    memberItem += MemberSeparator;
    memberItem += name;
    items.push_back(Item{memberItem, kind, {}});
    if (!HoldsMembers(kind) || level >= MaxNesting || size > LargestCopiedMember) continue;
    const std::string copy = scratch + "-level" + std::to_string(level);
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    std::string copyError;
    const bool copied = reader.CopyRest(head.data(), count, fd, copyError);
    ::close(fd);
    if (copied) WalkMembers(memberItem, copy, level + 1, scratch, items);
    ::unlink(copy.c_str());
  }
}

// A hostile archive can make the library allocate without end, or end the
// process itself: the members are looked at in a child process under the
// same memory share a scanner gets, which hands the items back through a
// pipe: for each item "I", its name, kind and walk error, then "D" and the
// archive's position once an archive is done, each field ended by NUL. One
// child looks at a run of archives (a process per archive would cost more
// than a small archive's walk); when it does not end well, the archive it
// was in is left (its own scan reports why) and a new child goes on with
// the next. Returns the position after the last archive looked at.
std::size_t WalkArchivesBounded(const std::vector<Item>& items, const std::vector<std::size_t>& archives,
                                std::size_t from, std::size_t to, const std::string& scratch, std::uint64_t limitMiB,
                                std::vector<std::vector<Item>>& inside) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return to;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return to;
  }
  if (child == 0) {
    ::close(channel[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The library's own last words belong to the archive's scan, which
    // reports them with the archive's name.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    supervisor::LimitMemory(limitMiB << 20);
    for (std::size_t k = from; k < to; ++k) {
      std::vector<Item> found;
      const std::string& archive = items[archives[k]].name;
      WalkMembers(archive, archive, 1, scratch, found);
      std::string out;
      for (const Item& item : found) {
        out += 'I';
        out += '\0';
        out += item.name + '\0' + std::to_string(static_cast<int>(item.kind)) + '\0' + item.walkError + '\0';
      }
      out += std::string("D") + '\0' + std::to_string(k) + '\0';
      for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(channel[1], out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(1);
        done += static_cast<std::size_t>(n);
      }
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string in;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::size_t at = 0;
  auto field = [&](std::string& out) {
    const std::size_t end = in.find('\0', at);
    if (end == std::string::npos) return false;
    out.assign(in, at, end - at);
    at = end + 1;
    return true;
  };
  std::size_t reached = from;
  std::vector<Item> pending;
  for (std::string tag; field(tag);) {
    std::string a, b, c;
    if (tag == "I" && field(a) && field(b) && field(c)) {
      pending.push_back(Item{a, static_cast<Kind>(std::atoi(b.c_str())), c});
    } else if (tag == "D" && field(a)) {
      const std::size_t k = static_cast<std::size_t>(std::strtoull(a.c_str(), nullptr, 10));
      if (k < from || k >= to) break;
      inside[k] = std::move(pending);
      pending.clear();
      reached = k + 1;
    } else {
      break;
    }
  }
  return reached;
}

// The members are looked at later (FindMembers), many archives at a time.
void AddFileItem(const std::string& path, Kind kind, std::vector<Item>& items) {
  items.push_back(Item{path, kind, {}});
}

// The images and archives inside each archive item, in item order, jobs
// archives at a time: inflating members is most of a walk's work.
void FindMembers(const std::string& scratch, unsigned jobs, std::vector<Item>& items) {
  std::vector<std::size_t> archives;
  for (std::size_t k = 0; k < items.size(); ++k)
    if (items[k].walkError.empty() && HoldsMembers(items[k].kind)) archives.push_back(k);
  if (archives.empty()) return;
  std::vector<std::vector<Item>> inside(archives.size());
  std::atomic<std::size_t> next{0};
  std::uint64_t limitMiB = 1024;
  std::string shareError;
  if (!ArchiveShare(jobs, limitMiB, shareError)) limitMiB = 1024;  // the scan refuses the value
  const unsigned threads = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(archives.size())));
  // Runs of archives for one child each, small enough that every thread
  // gets some.
  const std::size_t run = std::clamp<std::size_t>(archives.size() / (threads * 4u), 1, 32);
  auto work = [&](unsigned worker) {
    const std::string place = scratch + "/walk" + std::to_string(worker);
    for (std::size_t first; (first = next.fetch_add(run)) < archives.size();) {
      const std::size_t last = std::min(first + run, archives.size());
      for (std::size_t from = first; from < last;) {
        const std::size_t reached = WalkArchivesBounded(items, archives, from, last, place, limitMiB, inside);
        from = reached < last ? reached + 1 : last;  // past the archive the child did not finish
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  std::vector<Item> all;
  std::size_t a = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    all.push_back(std::move(items[k]));
    if (a < archives.size() && archives[a] == k)
      for (Item& member : inside[a++]) all.push_back(std::move(member));
  }
  items = std::move(all);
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
      if (kind != Kind::None) fileItems.push_back(Item{path, kind, {}});
      else if (NamedLikeAContainer(name)) fileItems.push_back(Item{path, Kind::None, UnreadableContainerReason(name)});
      else looseFiles = true;
    } else if (S_ISLNK(st.st_mode)) {
      // The scanner reads through a link to a file like any file; a link to
      // a folder is not followed (it could loop).
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) looseFiles = true;
    }
  }
  if (looseFiles) items.push_back(Item{dir, Kind::Folder, {}});
  for (const Item& item : fileItems) {
    if (item.walkError.empty()) AddFileItem(item.name, item.kind, items);
    else items.push_back(item);
  }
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
    // The first bytes, and of a file large enough for a CD image only the
    // place of its volume descriptor (the bytes between stay zero).
    count = ReadAt(fd, 0, head.data(), ShortHeadBytes);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (count == ShortHeadBytes && size >= HeadBytes && ReadAt(fd, HeadBytes - 5, head.data() + HeadBytes - 5, 5) == 5)
      count = HeadBytes;
  }
  ::close(fd);
  return KindOfContent(head.data(), count, static_cast<std::uint64_t>(st.st_size));
}

void WalkPaths(const std::vector<std::string>& paths, const std::string& scratch, unsigned jobs,
               std::vector<Item>& items) {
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
      AddFileItem(path, kind == Kind::None ? Kind::File : kind, items);
    } else {
      items.push_back(Item{path, Kind::None, "neither a folder nor a regular file"});
    }
  }
  FindMembers(scratch, jobs, items);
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
