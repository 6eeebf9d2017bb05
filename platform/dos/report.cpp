// SPDX-License-Identifier: MIT
#include "platform/dos/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/dos_host.h"
#include "platform/dos/host_errors.h"
#include "platform/json/json_writer.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace report {
namespace {

// Room for the longest line: two paths of up to 4 KiB and a reason, each
// character escaped at worst to six bytes, is cut rather than split.
constexpr std::size_t LineCapacity = 16384;

struct ReportState {
  int fd = -1;
  bool failed = false;  // a write failed: later lines are dropped
  std::int32_t errorLines = 0;
  off_t whole = 0;           // the bytes of the whole lines written
  char path[PATH_MAX] = "";  // as the caller named it, for the failure's line
};
ReportState state;

// One JSON line being built in a fixed buffer (platform/json): the texts
// inside strings stop short of the end of the buffer by more than all the
// punctuation of a line takes, so a line with cut texts stays well-formed.
class Line {
 public:
  Line() { writer_.BeginObject(); }
  json::Writer* operator->() { return &writer_; }
  std::string_view Close() {
    writer_.EndObject();
    writer_.LineBreak();
    return writer_.Text();
  }

 private:
  char text_[LineCapacity];
  json::Writer writer_{text_, LineCapacity};
};

// A line that cannot be written whole (a full disk, a file-size limit) is
// taken back to the last whole line, so a reader never meets half a line,
// and standard error says why the report ends there.
void WriteFailed(int hostErrno) {
  state.failed = true;
  struct stat st {};
  if (::fstat(state.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    [[maybe_unused]] const int cut = ::ftruncate(state.fd, state.whole);
  }
  host_errors::ReportWriteFailure(state.path, std::strerror(hostErrno));
}

void WriteLine(Line& line) {
  const std::string_view text = line.Close();
  if (state.fd < 0 || state.failed) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(state.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      WriteFailed(n < 0 ? errno : ENOSPC);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  state.whole += static_cast<off_t>(done);
}

// A host path that is no valid UTF-8 shows with U+FFFD in "host"; its exact
// bytes go beside it, so a reader can still find, move or delete the file.
void HostKey(Line& line, std::string_view dosPath) {
  dos::host::HostLocation location;
  const bool located = dos::host::LocateOnHost(dosPath, location);
  line->Key("host");
  line->BeginString();
  if (located) {
    line->Utf8Piece(location.host);
    if (!location.inside.empty()) {
      line->Utf8Piece(":");
      line->Cp437Piece(location.inside);
    }
  }
  line->EndString();
  if (!located || text::IsValidUtf8(location.host)) return;
  std::string bytes = location.host;
  if (!location.inside.empty()) bytes += ":" + cp437::ToUtf8(location.inside);
  line->Key("host_base64").Base64(bytes);
}

std::string_view AreaName(Area area) {
  switch (area) {
    case Area::Boot: return "boot";
    case Area::MasterBoot: return "mbr";
    case Area::File: break;
  }
  return "file";
}

}  // namespace

bool Open(const char* hostPath) {
  Close();
  state = ReportState{};
  // O_NOCTTY: a terminal given by mistake never becomes ours; it is refused
  // below. Only a regular file is emptied, after the check.
  const int fd = ::open(hostPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    dos::host::NoteHostError(hostPath, errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::isatty(fd)) {
    dos::host::NoteFailure(hostPath, "a terminal is no report file");
    ::close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    dos::host::NoteHostError(hostPath, errno);
    ::close(fd);
    return false;
  }
  state.fd = fd;
  std::snprintf(state.path, sizeof state.path, "%s", hostPath);
  return true;
}

void StartFromEnvironment(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return;
  if (Open(path)) return;
  const auto& note = dos::host::LastFailure();
  std::fprintf(stderr, "%s: %s: %s: %s\n", program_invocation_short_name, variable,
               text::TerminalEscape(note.hostPath).c_str(), note.reason);
  std::fflush(stderr);
  supervisor::MarkKitExit();
  std::_Exit(255);
}

bool Active() { return state.fd >= 0; }

void Find(Area area, std::string_view dosPath, std::string_view virus, std::int32_t offset) {
  if (!Active()) return;
  Line line;
  line->Key("event").Word("find");
  line->Key("path").Cp437(dosPath);
  HostKey(line, dosPath);
  line->Key("virus").Cp437(virus);
  line->Key("area").Word(AreaName(area));
  line->Key("offset").Integer(offset);
  WriteLine(line);
}

void Error(std::string_view dosPath, std::string_view reason, std::string_view detail, unsigned watch) {
  if (!Active()) return;
  Line line;
  line->Key("event").Word("error");
  line->Key("path").Cp437(dosPath);
  const auto& note = dos::host::LastFailure();
  const bool freshNote = dos::host::FailureNotedSince(watch) && note.hostPath[0] != '\0';
  if (freshNote) {
    line->ExactString("host", note.hostPath);
  } else {
    HostKey(line, dosPath);
  }
  line->Key("reason");
  line->BeginString();
  line->Cp437Piece(reason);
  if (!detail.empty()) {
    line->Utf8Piece(": ");
    line->Utf8Piece(detail);
  }
  if (freshNote && note.reason[0] != '\0') {
    line->Utf8Piece(": ");
    line->Utf8Piece(note.reason);
  }
  line->EndString();
  WriteLine(line);
  ++state.errorLines;
}

void Excluded(std::string_view dosPath) {
  if (!Active()) return;
  Line line;
  line->Key("event").Word("excluded");
  line->Key("path").Cp437(dosPath);
  HostKey(line, dosPath);
  WriteLine(line);
}

void Summary(std::int32_t tested, std::int32_t finds, bool finished) {
  if (!Active()) return;
  Line line;
  line->Key("event").Word("summary");
  line->Key("tested").Integer(tested);
  line->Key("finds").Integer(finds);
  line->Key("errors").Integer(state.errorLines);
  line->Key("finished").Bool(finished);
  WriteLine(line);
  Close();
}

void Close() {
  if (state.fd >= 0) ::close(state.fd);
  state.fd = -1;
}

}  // namespace report
