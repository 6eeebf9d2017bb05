// SPDX-License-Identifier: MIT
#include "collection/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include <functional>
#include <mutex>

#include "collection/exclude.h"
#include "collection/members.h"
#include "collection/scan.h"
#include "platform/runtime/supervisor.h"
#include "platform/runtime/thread_group.h"

// The sanitizers' allocators of this toolchain are not safe to fork from
// while other threads allocate (a child can inherit a held lock and wait
// forever): in their builds the walk's children are made by one thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIT_WALK_ONE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KIT_WALK_ONE_THREAD 1
#endif
#endif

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
  int parent = -1;  // in a walking child: its channel to the parent, which holds the budget
};

// The budget is the parent's: a walking child asks for room through its
// channel (ReserveRoom, GiveRoomBack, below).
bool ReserveRoom(WalkContext& ctx, std::uint64_t bytes, std::uint64_t holding);
void GiveRoomBack(WalkContext& ctx, std::uint64_t bytes);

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
    if (!ReserveRoom(ctx, reserve, holding)) {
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
      GiveRoomBack(ctx, reserve - actual);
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
  if (budget) GiveRoomBack(ctx, reserve);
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
    // Left out: the scan of this container names it (its drive hides it).
    if (ctx.rules.exclusions && !stream && MemberExcluded(*ctx.rules.exclusions, name)) continue;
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

// ---- The walk in child processes ----
//
// A container comes from outside, and the library that reads it is not
// ours: a hostile one (a CD image whose continuation entries loop) makes
// it allocate without end, or end the process itself. So the members are
// looked at in child processes, each under the memory share a scanner
// gets, which hand back through a socket everything the walk found: per
// container its items (every field), its failure, whether it opened, and
// the insides deferred. One child looks at a run of containers (a process
// per container would cost more than a small archive's walk); when it does
// not end well, the container it was in is left (its own scan reports
// why; a compressed stream, which nobody else reads, fails) and a new child
// goes on with the next. The temporary-disk budget stays the parent's: a
// child asks for room and gives it back through the socket, and whatever a
// child that ended badly held is given back for it.

// What goes through the socket: a tag byte, numbers (8 bytes, host order)
// and texts (a length, then the bytes).
constexpr char AskRoom = 'A';        // bytes, holding; answered by RoomGiven or NoRoom
constexpr char ReturnRoom = 'R';     // bytes
constexpr char ContainerDone = 'C';  // position, opened, failure, items, deferred
constexpr char InsideDone = 'F';     // looked, error, items
constexpr char RoomGiven = 'y';
constexpr char NoRoom = 'n';
// The exit status of a child whose parent is gone or cannot be reached.
constexpr int ChildLost = 3;
// No text the walk makes is longer: a longer one is a damaged channel.
constexpr std::uint64_t LongestText = 1u << 24;

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class Outbox {
 public:
  void Tag(char tag) { bytes_ += tag; }
  void Number(std::uint64_t value) {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes_.append(raw, sizeof raw);
  }
  void Text(const std::string& text) {
    Number(text.size());
    bytes_ += text;
  }
  void Put(const Item& item) {
    Text(item.name);
    Number(static_cast<std::uint64_t>(item.kind));
    Text(item.walkError);
    Text(item.walkNote);
    Text(item.view);
    Number(item.behindFat ? 1 : 0);
    Number(item.tempBytes);
    Number(item.tempKnown ? 1 : 0);
    Number(item.scanned ? 1 : 0);
  }
  void Put(const Deferred& d) {
    Text(d.name);
    Number(static_cast<std::uint64_t>(d.kind));
    Number(static_cast<std::uint64_t>(d.level));
    Number(d.chain);
    Number(d.size);
  }
  /// Sends what was put, or ends the child when the parent is gone.
  void SendOrEnd(int fd) {
    if (!SendAll(fd, bytes_)) ::_exit(ChildLost);
    bytes_.clear();
  }

 private:
  std::string bytes_;
};

class Inbox {
 public:
  explicit Inbox(int fd) : fd_(fd) {}
  bool Tag(char& tag) {
    if (!Need(1)) return false;
    tag = buffer_[at_++];
    return true;
  }
  bool Number(std::uint64_t& value) {
    if (!Need(sizeof value)) return false;
    std::memcpy(&value, buffer_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool Text(std::string& text) {
    std::uint64_t length = 0;
    if (!Number(length) || length > LongestText || !Need(static_cast<std::size_t>(length))) return false;
    text.assign(buffer_, at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return true;
  }
  bool Get(Item& item) {
    std::uint64_t kind = 0, behindFat = 0, tempKnown = 0, scanned = 0;
    if (!Text(item.name) || !Number(kind) || !Text(item.walkError) || !Text(item.walkNote) || !Text(item.view) ||
        !Number(behindFat) || !Number(item.tempBytes) || !Number(tempKnown) || !Number(scanned))
      return false;
    item.kind = static_cast<Kind>(kind);
    item.behindFat = behindFat != 0;
    item.tempKnown = tempKnown != 0;
    item.scanned = scanned != 0;
    return true;
  }
  bool Get(Deferred& d) {
    std::uint64_t kind = 0, level = 0;
    if (!Text(d.name) || !Number(kind) || !Number(level) || !Number(d.chain) || !Number(d.size) || level > INT_MAX)
      return false;
    d.kind = static_cast<Kind>(kind);
    d.level = static_cast<int>(level);
    return true;
  }
  bool Get(std::vector<Item>& items) {
    std::uint64_t count = 0;
    if (!Number(count)) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
      Item item;
      if (!Get(item)) return false;
      items.push_back(std::move(item));
    }
    return true;
  }

 private:
  bool Need(std::size_t count) {
    while (buffer_.size() - at_ < count) {
      if (at_ > 0) {
        buffer_.erase(0, at_);
        at_ = 0;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR && !Interrupted()) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string buffer_;
  std::size_t at_ = 0;
};

void PutItems(Outbox& out, const std::vector<Item>& items) {
  out.Number(items.size());
  for (const Item& item : items) out.Put(item);
}

bool ReserveRoom(WalkContext& ctx, std::uint64_t bytes, std::uint64_t holding) {
  if (ctx.parent < 0) return ctx.rules.budget->Acquire(bytes, holding);
  Outbox out;
  out.Tag(AskRoom);
  out.Number(bytes);
  out.Number(holding);
  out.SendOrEnd(ctx.parent);
  char answer = 0;
  Inbox in(ctx.parent);
  if (!in.Tag(answer)) ::_exit(ChildLost);
  return answer == RoomGiven;
}

void GiveRoomBack(WalkContext& ctx, std::uint64_t bytes) {
  if (ctx.parent < 0) {
    ctx.rules.budget->Release(bytes);
    return;
  }
  Outbox out;
  out.Tag(ReturnRoom);
  out.Number(bytes);
  out.SendOrEnd(ctx.parent);
}

// How a walking child ended.
enum class ChildEnd { Well, Badly, NotStarted };

// Made one at a time: a child made by one worker must not hold the other
// end of another worker's socket, or that worker would not see its child
// end.
std::mutex forkMutex;

// In a new child: it dies with the thread that made it, and the library's
// own last words belong to the container's scan, which reports them with
// the container's name.
void BecomeWalker(std::uint64_t memoryLimit, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(ChildLost);
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) {
    ::dup2(quiet, STDERR_FILENO);
    ::close(quiet);
  }
  if (memoryLimit > 0) supervisor::LimitMemory(memoryLimit);
  // A request to end the run ends the walk at once; the parent stops.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

// Runs body(channel) in a child process; the parent answers its requests
// for room and hands every other message to read, which is false for one it
// cannot take (the child is then killed). status: how a child that started
// ended, as waitpid gives it.
ChildEnd InChild(const WalkRules& rules, const std::function<void(int)>& body,
                 const std::function<bool(char, Inbox&)>& read, int& status) {
  int pair[2];
  pid_t child = -1;
  {
    std::lock_guard<std::mutex> lock(forkMutex);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ChildEnd::NotStarted;
    const pid_t parent = ::getpid();
    child = ::fork();
    if (child == 0) {
      ::close(pair[0]);
      BecomeWalker(rules.memoryLimit, parent);
      body(pair[1]);
      ::_exit(0);
    }
    ::close(pair[1]);
  }
  if (child < 0) {
    ::close(pair[0]);
    return ChildEnd::NotStarted;
  }
  Inbox in(pair[0]);
  std::uint64_t held = 0;
  bool understood = true;
  for (char tag = 0; understood && in.Tag(tag);) {
    std::uint64_t bytes = 0, holding = 0;
    if (tag == AskRoom) {
      understood = in.Number(bytes) && in.Number(holding) && rules.budget;
      const bool given = understood && rules.budget->Acquire(bytes, holding);
      if (given) held += bytes;
      understood = understood && SendAll(pair[0], std::string(1, given ? RoomGiven : NoRoom));
    } else if (tag == ReturnRoom) {
      understood = in.Number(bytes) && rules.budget;
      if (understood) {
        bytes = std::min(bytes, held);
        held -= bytes;
        rules.budget->Release(bytes);
      }
    } else {
      understood = read(tag, in);
    }
  }
  if (!understood || Interrupted()) ::kill(child, SIGKILL);
  ::close(pair[0]);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (held > 0) rules.budget->Release(held);
  return understood && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::Well : ChildEnd::Badly;
}

std::string BadEndReason(int status) {
  if (WIFSIGNALED(status)) return std::string("its reader ended abnormally (") + ::strsignal(WTERMSIG(status)) + ")";
  if (WIFEXITED(status)) return "its reader ended abnormally (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return "its reader ended abnormally";
}

// The private copies a child that ended badly may have left.
void RemoveLevelCopies(const WalkContext& ctx) {
  for (int level = 1; level <= ctx.rules.maxDepth + 1; ++level)
    ::unlink((ctx.place + "-level" + std::to_string(level)).c_str());
}

// What the workers find, by container position.
struct Findings {
  std::vector<std::vector<Item>> inside;
  std::vector<std::string> failures;
  std::vector<char> opened;  // not vector<bool>: the workers write apart
};

void WalkContainer(WalkContext& ctx, const Item& container, std::size_t k, Findings& found) {
  found.opened[k] =
      WalkMembers(ctx, container.name, container.name, container.kind, 1, 0, 0, found.inside[k], found.failures[k]) ? 1
                                                                                                                    : 0;
}

// Looks into containers [from, to) in one child; returns the position to
// go on from: to, or past the container a child did not finish.
std::size_t WalkRunBounded(WalkContext& ctx, const std::vector<Item>& items, const std::vector<std::size_t>& containers,
                           std::size_t from, std::size_t to, Findings& found) {
  auto body = [&](int parent) {
    std::vector<Deferred> deferred;
    WalkContext mine{ctx.rules, ctx.place, ctx.mayDefer, &deferred, parent};
    for (std::size_t k = from; k < to; ++k) {
      deferred.clear();
      WalkContainer(mine, items[containers[k]], k, found);
      Outbox out;
      out.Tag(ContainerDone);
      out.Number(k);
      out.Number(static_cast<std::uint64_t>(found.opened[k]));
      out.Text(found.failures[k]);
      PutItems(out, found.inside[k]);
      out.Number(deferred.size());
      for (const Deferred& d : deferred) out.Put(d);
      out.SendOrEnd(parent);
      found.inside[k].clear();
    }
  };
  std::size_t reached = from;
  auto read = [&](char tag, Inbox& in) {
    std::uint64_t k = 0, opened = 0, count = 0;
    if (tag != ContainerDone || !in.Number(k) || k != reached || k >= to || !in.Number(opened) ||
        !in.Text(found.failures[k]) || !in.Get(found.inside[k]) || !in.Number(count))
      return false;
    std::vector<Deferred> deferred;
    for (std::uint64_t d = 0; d < count; ++d) {
      Deferred entry{};
      if (!in.Get(entry)) return false;
      deferred.push_back(std::move(entry));
    }
    found.opened[k] = opened != 0 ? 1 : 0;
    ctx.deferred->insert(ctx.deferred->end(), deferred.begin(), deferred.end());
    reached = static_cast<std::size_t>(k) + 1;
    return true;
  };
  int status = 0;
  const ChildEnd end = InChild(ctx.rules, body, read, status);
  if (end == ChildEnd::NotStarted) {
    // No process can be made now: this one container in process.
    WalkContainer(ctx, items[containers[from]], from, found);
    return from + 1;
  }
  if (end == ChildEnd::Well && reached == to) return to;
  RemoveLevelCopies(ctx);
  if (reached >= to) return to;
  // The container the child was in: what it found is lost with it.
  found.inside[reached].clear();
  found.opened[reached] = 1;
  found.failures[reached].clear();
  if (!items[containers[reached]].scanned) {
    found.opened[reached] = 0;
    found.failures[reached] = BadEndReason(status);
  }
  return reached + 1;
}

// Looks at one deferred inside alone, in a child: copies the member out
// (through its outer levels) and walks it. False with error set when it
// could not be looked at.
bool WalkDeferredBounded(WalkContext& alone, const Deferred& d, const std::string& copy, std::uint64_t need,
                         std::vector<Item>& found, std::string& error) {
  auto body = [&](int parent) {
    WalkContext mine{alone.rules, alone.place, false, alone.deferred, parent};
    std::string why;
    std::vector<Item> inside;
    bool looked = CopyNestedMember(d.name, copy, std::min(need, LargestCopiedMember), why);
    if (looked) {
      // The copies the scan of an inner item makes: the outer levels and this one as it is.
      struct stat st {};
      const std::uint64_t chain =
          d.chain + (::stat(copy.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : d.size);
      looked = WalkMembers(mine, d.name, copy, d.kind, d.level, chain, need, inside, why) && why.empty();
    }
    Outbox out;
    out.Tag(InsideDone);
    out.Number(looked ? 1 : 0);
    out.Text(why);
    PutItems(out, inside);
    out.SendOrEnd(parent);
  };
  bool answered = false, looked = false;
  auto read = [&](char tag, Inbox& in) {
    std::uint64_t flag = 0;
    if (answered || tag != InsideDone || !in.Number(flag) || !in.Text(error) || !in.Get(found)) return false;
    answered = true;
    looked = flag != 0;
    return true;
  };
  int status = 0;
  const ChildEnd end = InChild(alone.rules, body, read, status);
  if (end == ChildEnd::NotStarted) {
    error = "no process could be made to look at it";
    return false;
  }
  if (end == ChildEnd::Badly || !answered) {
    RemoveLevelCopies(alone);
    found.clear();
    error = BadEndReason(status);
    return false;
  }
  return looked;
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
  Findings found;
  found.inside.resize(containers.size());
  found.failures.resize(containers.size());
  found.opened.assign(containers.size(), 1);
  std::vector<std::string>& failures = found.failures;
  std::vector<char>& opened = found.opened;
  std::vector<Deferred> deferred;
  std::mutex deferredMutex;
  std::atomic<std::size_t> next{0};
#ifdef KIT_WALK_ONE_THREAD
  jobs = 1;
#endif
  const unsigned threads = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(containers.size())));
  // Runs of containers for one child each, small enough that every worker
  // gets some.
  const std::size_t run = std::clamp<std::size_t>(containers.size() / (threads * 4u), 1, 32);
  auto work = [&](unsigned worker) {
    std::vector<Deferred> mine;
    WalkContext ctx{rules, scratch + "/walk" + std::to_string(worker), true, &mine};
    for (std::size_t first; !Interrupted() && (first = next.fetch_add(run)) < containers.size();) {
      const std::size_t last = std::min(first + run, containers.size());
      for (std::size_t from = first; from < last && !Interrupted();)
        from = WalkRunBounded(ctx, items, containers, from, last, found);
    }
    std::lock_guard<std::mutex> lock(deferredMutex);
    deferred.insert(deferred.end(), mine.begin(), mine.end());
  };
  // When no thread can be started now, fewer look at the archives.
  workers::ThreadGroup pool;
  pool.Start(threads - 1, [&](unsigned t) { work(t + 1); });
  work(0);
  pool.Join();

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
      for (Item& member : found.inside[c++]) all.push_back(std::move(member));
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
    std::vector<Item> inside;
    if (!WalkDeferredBounded(alone, d, copy, need, inside, error))
      items[index].walkNote = "its members were not looked at: " + error;
    ::unlink(copy.c_str());
    budget.Release(need);
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(index + 1), inside.begin(), inside.end());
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

// A folder and what it holds: relative is its path below the path walked
// (empty for that path), which the exclusions count from.
void WalkFolder(const std::string& dir, const std::string& relative, const text::ExclusionRules* exclusions,
                std::vector<FolderId>& path, std::vector<Item>& items) {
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

  bool looseFiles = false, excludedHere = false;
  std::vector<Item> fileItems;
  std::vector<std::pair<std::string, std::string>> folders;  // host path, relative path
  for (const std::string& name : names) {
    const std::string entry = Join(dir, name);
    std::string entryRelative = relative;
    if (!entryRelative.empty()) entryRelative += '/';
    entryRelative += name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (exclusions) {
      struct stat target {};
      const bool directory = ::stat(entry.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      if (text::ExcludedByRules(*exclusions, entryRelative, directory, false)) {
        excludedHere = true;  // the folder's item names it
        continue;
      }
    }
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
      else folders.emplace_back(entry, entryRelative);
    } else if (S_ISREG(st.st_mode)) {
      looseFiles = FileItems(entry, true, fileItems) || looseFiles;
    }
  }
  if (looseFiles || excludedHere) {
    Item folder;
    folder.name = dir;
    folder.kind = Kind::Folder;
    if (exclusions) folder.root = relative;  // (a list line says it only when it matters)
    items.push_back(folder);
  }
  for (Item& item : fileItems) items.push_back(std::move(item));
  for (const auto& [folder, folderRelative] : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) continue;
    path.push_back(FolderId{st.st_dev, st.st_ino});
    WalkFolder(folder, folderRelative, exclusions, path, items);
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
  std::string root;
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
    } else if (field.rfind("root=", 0) == 0) {
      fields.root = field.substr(5);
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
      WalkFolder(path, "", rules.exclusions && !rules.exclusions->Empty() ? rules.exclusions : nullptr, walkPath,
                 items);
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
    folder.root = fields.root;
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
  if (!item.root.empty() && item.root.find_first_of("\t\n") == std::string::npos) line += "\troot=" + item.root;
  if (!item.walkNote.empty() && item.walkNote.find_first_of("\t\n") == std::string::npos)
    line += "\tnote=" + item.walkNote;
  if (!item.walkError.empty() && item.walkError.find_first_of("\t\n") == std::string::npos)
    line += "\terror=" + item.walkError;
  return line;
}

}  // namespace collection
