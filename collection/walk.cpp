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
#include <mutex>
#include <system_error>
#include <thread>

#include "collection/members.h"
#include "collection/scan.h"
#include "platform/runtime/supervisor.h"

namespace collection {
namespace {

// Most members are small programs: their first bytes say enough, and
// inflating only those keeps the walk quick. A program is read whole (up to
// this size), so a self-extractor's end record is seen.
constexpr std::size_t ShortHead = 1024;
constexpr std::size_t WholeProgram = 16u << 20;
constexpr std::size_t CompressedHead = 1u << 20;

std::string Reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

bool IsProgramHead(const std::uint8_t* head, std::size_t count) {
  return count >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'));
}

Item Failed(const std::string& name, Kind kind, const std::string& reason) {
  Item item;
  item.name = name;
  item.kind = kind;
  item.walkError = reason;
  return item;
}

// The items of the views of one file or member. fileCovered: the file is
// scanned as a file already (by its folder, or by the drive of the archive
// it is a member of); copyBytes: the private copies its scan needs.
void AddViews(const std::string& name, const kinds::Identity& id, bool member, std::uint64_t copyBytes,
              std::uint64_t ownSize, bool fileCovered, std::vector<Item>& items) {
  bool fat = false;
  for (std::size_t k = 0; k < id.viewCount; ++k) fat = fat || kinds::IsDiskImage(id.views[k]);
  const bool several = id.viewCount > 1 || id.program;
  if (id.program && !fileCovered) {
    Item file;
    file.name = name;
    file.kind = Kind::File;
    file.view = "file";
    file.tempBytes = copyBytes;
    items.push_back(file);
  }
  for (std::size_t k = 0; k < id.viewCount; ++k) {
    Item view;
    view.name = name;
    view.kind = id.views[k];
    if (several) view.view = ViewName(view.kind);
    view.behindFat = fat && !kinds::IsDiskImage(view.kind);
    view.tempBytes = copyBytes + (view.behindFat && !member ? ownSize : 0);
    view.scanned = view.kind != Kind::Compressed;
    items.push_back(view);
  }
}

// A member whose inside is looked at later, alone, because the budget had
// no room while its worker held an outer copy.
struct Deferred {
  std::string name;
  Kind kind;
  int level;
  std::uint64_t chain;  // bytes of the outer private copies
  std::uint64_t size;   // the member's stated size (0: not stated)
};

struct WalkContext {
  const WalkRules& rules;
  std::string place;  // the prefix of this worker's private copies
  bool mayDefer;
  std::vector<Deferred>* deferred;
};

bool WalkMembers(WalkContext& ctx, const std::string& containerName, const std::string& hostFile, Kind kind, int level,
                 std::uint64_t chain, std::uint64_t holding, std::vector<Item>& items, std::string& error);

// Copies the current member (its head read) to a private file and walks
// its members; a failure becomes a note of the member's items from first.
void LookInside(WalkContext& ctx, ArchiveReader& reader, const std::string& memberName, Kind inner,
                std::vector<std::uint8_t>& head, std::size_t count, std::uint64_t size, int level, std::uint64_t chain,
                std::uint64_t holding, std::vector<Item>& items, std::size_t first) {
  auto note = [&](const std::string& reason) {
    for (std::size_t k = first; k < items.size(); ++k)
      if (items[k].kind == inner) {
        items[k].walkNote = "its members were not looked at: " + reason;
        if (!items[k].scanned) {
          items[k].scanned = true;
          items[k].walkError = items[k].walkNote;
        }
      }
  };
  TempBudget* budget = ctx.rules.budget;
  std::uint64_t reserve = size > 0 ? size : LargestCopiedMember;
  if (budget) {
    if (chain + std::max<std::uint64_t>(size, count) > budget->Limit()) {
      note(OverBudgetReason(chain + size, budget->Limit()));
      return;
    }
    if (size == 0) reserve = budget->Limit() - chain;
    if (!budget->Acquire(reserve, holding)) {
      if (ctx.mayDefer) {
        ctx.deferred->push_back(Deferred{memberName, inner, level, chain, size});
        return;
      }
      note("no room in the temporary-disk budget");
      return;
    }
  }
  const std::string copy = ctx.place + "-level" + std::to_string(level);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string copyError;
  bool copied = false;
  if (fd < 0) {
    copyError = Reason("cannot make a private copy", errno);
  } else {
    copied = reader.CopyRest(head.data(), count, fd, std::min(reserve, LargestCopiedMember), copyError);
    ::close(fd);
  }
  if (!copied) {
    note(copyError);
  } else {
    struct stat st {};
    const std::uint64_t actual = ::stat(copy.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : reserve;
    if (budget && actual < reserve) {
      budget->Release(reserve - actual);
      reserve = actual;
    }
    std::string innerError;
    std::vector<Item> inside;
    if (!WalkMembers(ctx, memberName, copy, inner, level, chain + actual, holding + (budget ? reserve : 0), inside,
                     innerError) ||
        !innerError.empty())
      note(innerError.empty() ? "cannot be opened" : innerError);
    for (Item& item : inside) items.push_back(std::move(item));
  }
  ::unlink(copy.c_str());
  if (budget) budget->Release(reserve);
}

// The members of one container that are images or archives, and theirs in
// turn down to the nesting limit. False when the container cannot be
// opened (error says why); error set with true: the listing ended early.
bool WalkMembers(WalkContext& ctx, const std::string& containerName, const std::string& hostFile, Kind kind, int level,
                 std::uint64_t chain, std::uint64_t holding, std::vector<Item>& items, std::string& error) {
  ArchiveReader reader;
  if (!reader.Open(hostFile, kind, containerName, error)) return false;
  const bool stream = kind == Kind::Compressed;
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> head(kinds::HeadBytes);
  error.clear();
  while (reader.Next(name, size, error)) {
    if (head.size() > kinds::HeadBytes) head.resize(kinds::HeadBytes);
    std::size_t count = reader.ReadHead(head.data(), ShortHead);
    // More of the head where a test needs it: a program whole (a
    // self-extractor's end record), a compressed stream's first MiB (its
    // filter gives its first block from no less), a CD image's descriptor.
    std::size_t want = ShortHead;
    if (IsProgramHead(head.data(), count)) {
      // Whole unless the program ends with its image: a self-extractor's
      // archive lies past it (a header that claims more than the file is
      // no guide either).
      const std::uint64_t image = kinds::ProgramImageEnd(head.data(), count);
      const bool plain = size > 0 && image >= size && image < size + 512;
      want = plain ? kinds::HeadBytes : WholeProgram;
    } else if (kinds::FilterOf(head.data(), count) != kinds::Filter::None) want = CompressedHead;
    else if (size == 0 || size >= kinds::HeadBytes) want = kinds::HeadBytes;
    if (count == ShortHead && want > count) {
      if (head.size() < want) head.resize(want);
      count += reader.ReadHead(head.data() + count, want - count);
    }
    const std::uint64_t stated = std::max<std::uint64_t>(size, count);
    const kinds::Identity id = IdentifyBytes(head.data(), count, stated, name);
    std::string memberName = containerName;
    memberName += MemberSeparator;
    memberName += name;
    const int memberLevel = level + 1;
    if (id.viewCount == 0) {
      if (id.claimed != Kind::Unknown) {
        items.push_back(Failed(memberName, id.claimed, MisnamedReason(id.claimed)));
      } else if (stream) {
        // No drive scans a stream's member as a file: it is an item.
        Item file;
        file.name = memberName;
        file.kind = Kind::File;
        file.tempBytes = chain + size;
        file.tempKnown = size > 0;
        items.push_back(file);
      }
      continue;
    }
    const std::size_t first = items.size();
    AddViews(memberName, id, true, chain + stated, stated, !stream, items);
    Kind inner = Kind::Unknown;
    for (std::size_t k = first; k < items.size(); ++k) {
      if (size == 0) items[k].tempKnown = false;
      if (items[k].kind == Kind::File) continue;
      if (memberLevel > ctx.rules.maxDepth) {
        items[k].walkError = TooDeepReason(ctx.rules.maxDepth);
        items[k].scanned = true;
      } else if (inner == Kind::Unknown && HoldsMembers(items[k].kind)) {
        inner = items[k].kind;
      }
    }
    if (inner != Kind::Unknown)
      LookInside(ctx, reader, memberName, inner, head, count, size, memberLevel, chain, holding, items, first);
  }
  return true;
}

// The images and archives inside each container item, in item order, jobs
// containers at a time: inflating members is most of a walk's work. The
// insides the budget had no room for are looked at afterwards, one at a
// time.
void FindMembers(const std::string& scratch, unsigned jobs, const WalkRules& rules, std::vector<Item>& items) {
  std::vector<std::size_t> containers;
  for (std::size_t k = 0; k < items.size(); ++k)
    if (items[k].walkError.empty() && HoldsMembers(items[k].kind)) containers.push_back(k);
  if (containers.empty()) return;
  std::vector<std::vector<Item>> inside(containers.size());
  std::vector<std::string> failures(containers.size());
  std::vector<char> opened(containers.size(), 1);  // not vector<bool>: the workers write apart
  std::vector<Deferred> deferred;
  std::mutex deferredMutex;
  std::atomic<std::size_t> next{0};
  auto work = [&](unsigned worker) {
    std::vector<Deferred> mine;
    WalkContext ctx{rules, scratch + "/walk" + std::to_string(worker), true, &mine};
    for (std::size_t k; (k = next++) < containers.size();) {
      const Item& container = items[containers[k]];
      opened[k] =
          WalkMembers(ctx, container.name, container.name, container.kind, 1, 0, 0, inside[k], failures[k]) ? 1 : 0;
    }
    std::lock_guard<std::mutex> lock(deferredMutex);
    deferred.insert(deferred.end(), mine.begin(), mine.end());
  };
  const unsigned threads = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(containers.size())));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work, t);
    } catch (const std::system_error&) {
      break;  // no thread can be started now: fewer look at the archives
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();

  std::vector<Item> all;
  std::size_t c = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    Item& item = items[k];
    if (c < containers.size() && containers[c] == k) {
      if (!item.scanned && (!opened[c] || !failures[c].empty())) {
        // Nobody else reads a compressed stream: its failure is the item's.
        item.scanned = true;
        item.walkError = "cannot be unpacked: " + failures[c];
      } else if (opened[c] && !failures[c].empty()) {
        item.walkNote = "its listing ends early: " + failures[c];
      }
      all.push_back(std::move(item));
      for (Item& member : inside[c++]) all.push_back(std::move(member));
    } else {
      all.push_back(std::move(item));
    }
  }
  items = std::move(all);

  std::sort(deferred.begin(), deferred.end(), [](const Deferred& a, const Deferred& b) { return a.name < b.name; });
  std::vector<Deferred> none;
  WalkContext alone{rules, scratch + "/walk-alone", false, &none};
  for (const Deferred& d : deferred) {
    const auto at =
        std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.name == d.name && i.kind == d.kind; });
    if (at == items.end()) continue;
    const std::size_t index = static_cast<std::size_t>(at - items.begin());
    TempBudget& budget = *rules.budget;
    const std::uint64_t need = d.size > 0 ? d.chain + d.size : budget.Limit();
    if (need > budget.Limit() || !budget.Acquire(need, 0)) {
      items[index].walkNote = "its members were not looked at: " + OverBudgetReason(need, budget.Limit());
      continue;
    }
    const std::string copy = scratch + "/walk-alone-copy";
    std::string error;
    std::vector<Item> found;
    bool looked = CopyNestedMember(d.name, copy, std::min(need, LargestCopiedMember), error);
    if (looked) {
      // The copies the scan of an inner item makes: the outer levels and this one as it is.
      struct stat st {};
      const std::uint64_t chain =
          d.chain + (::stat(copy.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : d.size);
      looked = WalkMembers(alone, d.name, copy, d.kind, d.level, chain, need, found, error) && error.empty();
    }
    if (!looked) items[index].walkNote = "its members were not looked at: " + error;
    ::unlink(copy.c_str());
    budget.Release(need);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(index + 1), found.begin(), found.end());
  }
}

// The items of one host file: path as walked (a link's own path). inFolder:
// the file is one of a walked folder's, which scans it as a loose file when
// it is a program or no container. True when it is such a loose file.
bool FileItems(const std::string& path, bool inFolder, std::vector<Item>& items) {
  const kinds::Identity id = IdentifyHostFile(path, BaseName(path));
  if (id.viewCount == 0) {
    if (id.claimed != Kind::Unknown) {
      items.push_back(Failed(path, id.claimed, MisnamedReason(id.claimed)));
      return false;
    }
    if (!inFolder) {
      Item file;
      file.name = path;
      file.kind = Kind::File;
      items.push_back(file);
    }
    return inFolder;
  }
  struct stat st {};
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  AddViews(path, id, false, 0, size, inFolder, items);
  return inFolder && id.program;
}

struct FolderId {
  dev_t device;
  ino_t inode;
};

void WalkFolder(const std::string& dir, std::vector<FolderId>& path, std::vector<Item>& items) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) {
    items.push_back(Failed(dir, Kind::Folder, Reason("cannot read the folder", errno)));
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
    const std::string entry = Join(dir, name);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && ::stat(entry.c_str(), &st) != 0) {
      const Kind claimed = kinds::KindClaimedByName(name);
      fileItems.push_back(Failed(entry, kinds::IsDiskImage(claimed) ? Kind::Floppy : claimed,
                                 Reason("a symbolic link to nothing that can be read", errno)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const bool loop = std::any_of(path.begin(), path.end(),
                                    [&](const FolderId& f) { return f.device == st.st_dev && f.inode == st.st_ino; });
      if (loop)
        fileItems.push_back(Failed(entry, Kind::Folder, "a link back to a folder on the walk's path: not followed"));
      else folders.push_back(entry);
    } else if (S_ISREG(st.st_mode)) {
      looseFiles = FileItems(entry, true, fileItems) || looseFiles;
    }
  }
  if (looseFiles) {
    Item folder;
    folder.name = dir;
    folder.kind = Kind::Folder;
    items.push_back(folder);
  }
  for (Item& item : fileItems) items.push_back(std::move(item));
  for (const std::string& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) continue;
    path.push_back(FolderId{st.st_dev, st.st_ino});
    WalkFolder(folder, path, items);
    path.pop_back();
  }
}

// A list line's name and its fields after tabs.
struct ListFields {
  std::string name;
  std::string view;
  std::string kind;
  std::string error;
  bool errorGiven = false;
  std::string note;
  bool tempGiven = false;
  std::uint64_t temp = 0;
};

ListFields ParseListLine(const std::string& line) {
  ListFields fields;
  fields.name = line;
  for (;;) {
    const std::size_t tab = fields.name.rfind('\t');
    if (tab == std::string::npos) break;
    const std::string field = fields.name.substr(tab + 1);
    if (field.rfind("view=", 0) == 0) {
      fields.view = field.substr(5);
    } else if (field.rfind("kind=", 0) == 0) {
      fields.kind = field.substr(5);
    } else if (field.rfind("note=", 0) == 0) {
      fields.note = field.substr(5);
    } else if (field.rfind("error=", 0) == 0) {
      fields.error = field.substr(6);
      fields.errorGiven = true;
    } else if (field.rfind("temp=", 0) == 0 && field.size() > 5 &&
               field.find_first_not_of("0123456789", 5) == std::string::npos && field.size() < 26) {
      fields.temp = std::strtoull(field.c_str() + 5, nullptr, 10);
      fields.tempGiven = true;
    } else {
      break;
    }
    fields.name.erase(tab);
  }
  return fields;
}

void ItemsOfFields(const ListFields& fields, std::vector<Item>& items);

}  // namespace

int NestingLevel(const std::string& itemName) {
  int level = 1;
  for (std::size_t at = itemName.find(MemberSeparator); at != std::string::npos;
       at = itemName.find(MemberSeparator, at + MemberSeparator.size()))
    ++level;
  return level;
}

std::string TooDeepReason(int maxDepth) {
  return "nested deeper than " + std::to_string(maxDepth) + " levels: not opened (--max-depth)";
}

std::string MisnamedReason(Kind claimed) {
  std::string what;
  switch (claimed) {
    case Kind::Floppy:
    case Kind::HardDisk: what = "a disk image"; break;
    case Kind::Iso: what = "a CD image"; break;
    case Kind::Compressed: what = "a compressed file"; break;
    default: {
      std::string upper(KindName(claimed));
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      what = (upper == "ARJ" || upper == "ARC" ? "an " : "a ") + upper + " archive";
    }
  }
  return "named like " + what + ", but its contents are none the scanner reads";
}

void WalkPaths(const std::vector<std::string>& paths, const std::string& scratch, unsigned jobs, const WalkRules& rules,
               std::vector<Item>& items) {
  for (const std::string& given : paths) {
    int error = 0;
    const std::string path = Absolute(given, error);
    struct stat st {};
    if (error != 0 || ::stat(path.c_str(), &st) != 0) {
      items.push_back(Failed(path, Kind::Unknown, Reason("cannot read", error != 0 ? error : errno)));
    } else if (S_ISDIR(st.st_mode)) {
      std::vector<FolderId> walkPath{FolderId{st.st_dev, st.st_ino}};
      WalkFolder(path, walkPath, items);
    } else if (S_ISREG(st.st_mode)) {
      FileItems(path, false, items);
    } else {
      items.push_back(Failed(path, Kind::Unknown, "neither a folder nor a regular file"));
    }
  }
  FindMembers(scratch, jobs, rules, items);
  items.erase(std::remove_if(items.begin(), items.end(), [](const Item& i) { return !i.scanned; }), items.end());
}

void ItemsOfListLine(const std::string& line, std::vector<Item>& items) {
  const ListFields fields = ParseListLine(line);
  const std::size_t first = items.size();
  ItemsOfFields(fields, items);
  for (std::size_t k = first; k < items.size(); ++k)
    if (!fields.note.empty()) items[k].walkNote = fields.note;
}

namespace {

void ItemsOfFields(const ListFields& fields, std::vector<Item>& items) {
  const Kind listedKind = kinds::KindNamed(fields.kind).value_or(Kind::Unknown);
  if (fields.errorGiven) {
    // What the walk found wrong (a loop it did not follow) stays so.
    Item failed = Failed(fields.name, listedKind, fields.error);
    failed.view = fields.view;
    items.push_back(failed);
    return;
  }
  std::string hostFile, member;
  SplitItemName(fields.name, hostFile, member);
  struct stat st {};
  if (::stat(hostFile.c_str(), &st) != 0) {
    items.push_back(Failed(fields.name, Kind::Unknown, Reason("cannot read", errno)));
    return;
  }
  if (!member.empty()) {
    // The kind is learnt once the member is copied, by the same rules.
    Item item;
    item.name = fields.name;
    item.kind = listedKind;
    item.view = fields.view;
    item.tempBytes = fields.temp;
    item.tempKnown = fields.tempGiven;
    if (!S_ISREG(st.st_mode)) item.walkError = "not an archive";
    items.push_back(item);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    Item folder;
    folder.name = fields.name;
    folder.kind = Kind::Folder;
    items.push_back(folder);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    items.push_back(Failed(fields.name, Kind::Unknown, "neither a folder nor a regular file"));
    return;
  }
  std::vector<Item> found;
  FileItems(fields.name, false, found);
  const std::size_t before = items.size();
  for (Item& item : found) {
    if (!fields.view.empty() && item.view != fields.view) continue;
    if (item.kind == Kind::Compressed) {
      // Its member is the item: what the walk would list for the stream.
      item.name += MemberSeparator;
      item.name += StreamMemberName(fields.name);
      item.kind = Kind::Unknown;
      item.tempKnown = fields.tempGiven;
      item.tempBytes = fields.temp;
    }
    items.push_back(std::move(item));
  }
  if (!fields.view.empty() && items.size() == before)
    items.push_back(Failed(fields.name, Kind::Unknown, "no longer has the view " + fields.view));
}

}  // namespace

std::string ListLine(const Item& item) {
  std::string line = item.name;
  const bool member = item.name.find(MemberSeparator) != std::string::npos;
  if (!item.view.empty()) line += "\tview=" + item.view;
  if (member || !item.walkError.empty()) line += "\tkind=" + std::string(KindName(item.kind));
  if (item.tempKnown && item.tempBytes > 0) line += "\ttemp=" + std::to_string(item.tempBytes);
  if (!item.walkNote.empty() && item.walkNote.find_first_of("\t\n") == std::string::npos)
    line += "\tnote=" + item.walkNote;
  if (!item.walkError.empty() && item.walkError.find_first_of("\t\n") == std::string::npos)
    line += "\terror=" + item.walkError;
  return line;
}

}  // namespace collection
