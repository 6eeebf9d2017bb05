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
#include "platform/runtime/failure_note.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/base64.h"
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

// One JSON line being built. The texts inside strings stop short of the end
// of the buffer by more than all the punctuation of a line takes, so a line
// with cut texts stays well-formed.
class Line {
 public:
  void Raw(std::string_view text) { Append(text, LineCapacity); }
  // Text inside a string, already escaped.
  void Content(std::string_view text) { Append(text, LineCapacity - PunctuationRoom); }
  void Key(std::string_view key) {
    Raw(used_ == 0 ? "{\"" : ",\"");
    Raw(key);
    Raw("\":");
  }
  // A code page 437 text as a JSON string.
  void Cp437(std::string_view text) {
    for (char c : text) {
      const auto byte = static_cast<std::uint8_t>(c);
      if (byte < 0x80) {
        Ascii(c);
      } else {
        char utf8[4];
        Content(std::string_view(utf8, static_cast<std::size_t>(cp437::EncodeUtf8(cp437::ToUnicode(byte), utf8))));
      }
    }
  }
  // Host bytes as a JSON string: valid UTF-8 passes, anything else is U+FFFD.
  void Host(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size()) {
      const auto byte = static_cast<std::uint8_t>(text[k]);
      if (byte < 0x80) {
        Ascii(text[k]);
        ++k;
        continue;
      }
      const std::size_t length = text::Utf8SequenceLength(text.substr(k));
      if (length == 0) {
        Content("\xEF\xBF\xBD");
        ++k;
      } else {
        Content(text.substr(k, length));
        k += length;
      }
    }
  }
  // The exact bytes of a host path as a base64 string.
  void Base64(std::string_view bytes) {
    Raw("\"");
    used_ = text::Base64EncodeInto(bytes, text_, used_, LineCapacity - PunctuationRoom);
    Raw("\"");
  }
  void Number(std::int32_t value) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
    Raw(std::string_view(digits, static_cast<std::size_t>(n)));
  }
  std::string_view Close() {
    Raw("}\n");
    return {text_, used_};
  }

 private:
  static constexpr std::size_t PunctuationRoom = 256;

  void Append(std::string_view text, std::size_t limit) {
    if (used_ + text.size() > limit) return;
    std::memcpy(text_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void Ascii(char c) {
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', c};
      Content(std::string_view(escaped, 2));
    } else if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<std::uint8_t>(c)));
      Content(std::string_view(escaped, 6));
    } else {
      Content(std::string_view(&c, 1));
    }
  }
  char text_[LineCapacity];
  std::size_t used_ = 0;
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
void HostBytesKey(Line& line, std::string_view hostBytes) {
  if (text::IsValidUtf8(hostBytes)) return;
  line.Key("host_base64");
  line.Base64(hostBytes);
}

void HostKey(Line& line, std::string_view dosPath) {
  dos::host::HostLocation location;
  const bool located = dos::host::LocateOnHost(dosPath, location);
  line.Key("host");
  line.Raw("\"");
  if (located) {
    line.Host(location.host);
    if (!location.inside.empty()) {
      line.Content(":");
      line.Cp437(location.inside);
    }
  }
  line.Raw("\"");
  if (!located || text::IsValidUtf8(location.host)) return;
  std::string bytes = location.host;
  if (!location.inside.empty()) bytes += ":" + cp437::ToUtf8(location.inside);
  HostBytesKey(line, bytes);
}

void StringKey(Line& line, std::string_view key, std::string_view cp437Text) {
  line.Key(key);
  line.Raw("\"");
  line.Cp437(cp437Text);
  line.Raw("\"");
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
  line.Key("event");
  line.Raw("\"find\"");
  StringKey(line, "path", dosPath);
  HostKey(line, dosPath);
  StringKey(line, "virus", virus);
  line.Key("area");
  line.Raw("\"");
  line.Raw(AreaName(area));
  line.Raw("\"");
  line.Key("offset");
  line.Number(offset);
  WriteLine(line);
}

void Error(std::string_view dosPath, std::string_view reason, std::string_view detail, unsigned watch) {
  if (!Active()) return;
  Line line;
  line.Key("event");
  line.Raw("\"error\"");
  StringKey(line, "path", dosPath);
  const auto& note = dos::host::LastFailure();
  const bool freshNote = dos::host::FailureNotedSince(watch) && note.hostPath[0] != '\0';
  if (freshNote) {
    line.Key("host");
    line.Raw("\"");
    line.Host(note.hostPath);
    line.Raw("\"");
    HostBytesKey(line, note.hostPath);
  } else {
    HostKey(line, dosPath);
  }
  line.Key("reason");
  line.Raw("\"");
  line.Cp437(reason);
  if (!detail.empty()) {
    line.Content(": ");
    line.Host(detail);
  }
  if (freshNote && note.reason[0] != '\0') {
    line.Content(": ");
    line.Host(note.reason);
  }
  line.Raw("\"");
  WriteLine(line);
  ++state.errorLines;
}

void Excluded(std::string_view dosPath) {
  if (!Active()) return;
  Line line;
  line.Key("event");
  line.Raw("\"excluded\"");
  StringKey(line, "path", dosPath);
  HostKey(line, dosPath);
  WriteLine(line);
}

void Summary(std::int32_t tested, std::int32_t finds, bool finished) {
  if (!Active()) return;
  Line line;
  line.Key("event");
  line.Raw("\"summary\"");
  line.Key("tested");
  line.Number(tested);
  line.Key("finds");
  line.Number(finds);
  line.Key("errors");
  line.Number(state.errorLines);
  line.Key("finished");
  line.Raw(finished ? "true" : "false");
  WriteLine(line);
  Close();
}

void Close() {
  if (state.fd >= 0) ::close(state.fd);
  state.fd = -1;
}

}  // namespace report
