// SPDX-License-Identifier: MIT
#include "platform/dos/host_errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/console/console_host.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/outcome.h"
#include "platform/dos/report.h"
#include "platform/runtime/failure_note.h"
#include "platform/text/cp437.h"
#include "platform/text/pstring.h"
#include "platform/text/terminal_escape.h"

namespace host_errors {
namespace {

constexpr std::size_t NameCapacity = 32;

struct Channel {
  char program[NameCapacity] = "";
  int reported = 0;
  unsigned usedSerial = 0;  // the note last put into a line
  char kept[KeptLineCapacity][LineCapacity] = {};
  int keptCount = 0;
  int dropped = 0;  // kept lines beyond the store
  bool quiet = false;
  bool hold = false;  // tests: as if the full screen owned the terminal
  LineObserver observer = nullptr;
  char closingNote[LineCapacity] = "";  // a notice written last, no failure
};

Channel channel;

// A line built in place: code page 437 or host text appended, cut at the
// capacity (the line end always fits).
struct Line {
  char text[LineCapacity];
  std::size_t length = 0;

  // Host text comes from whoever named the file: it reaches the terminal
  // only escaped (platform/text/terminal_escape.h).
  void Host(std::string_view s) { length = text::TerminalEscapeInto(s, text, length, LineCapacity - 2); }
  void Dos(std::string_view s) {
    for (char c : s) {
      char utf8[3];
      int n = cp437::EncodeUtf8(cp437::ToUnicode(static_cast<std::uint8_t>(c)), utf8);
      const std::size_t before = length;
      length = text::TerminalEscapeInto({utf8, static_cast<std::size_t>(n)}, text, length, LineCapacity - 2);
      if (length == before) return;
    }
  }
  void Start() {
    length = 0;
    Host(channel.program);
    Host(": ");
  }
  std::string_view View() const { return {text, length}; }
};

Line line;

void WriteStderr(std::string_view text) {
  std::fflush(stderr);
  while (!text.empty()) {
    ssize_t done = ::write(STDERR_FILENO, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;  // a closed standard error loses the line, never the program
    text.remove_prefix(static_cast<std::size_t>(done));
  }
}

// A line of its own, also after the program's unfinished line (torvek's
// " Open file ... Bytes" waits for its " done in" part).
void WriteLine(std::string_view text) {
  char out[LineCapacity + 2];
  std::size_t at = 0;
  if (dos::StandardErrorMidLine()) {
    out[at++] = '\n';
    dos::EndStandardErrorLine();
  }
  std::memcpy(out + at, text.data(), text.size());
  out[at + text.size()] = '\n';
  WriteStderr({out, at + text.size() + 1});
}

// The full screen shows on the terminal standard error may be: a line
// written now would land in the middle of the screen.
bool MustKeep() {
  return channel.quiet || channel.hold || (con::host::FullScreenActive() && ::isatty(STDERR_FILENO) == 1);
}

// A failure counts toward the closing line; a note does not.
void Emit(const Line& l, bool counted = true) {
  if (counted) ++channel.reported;
  if (channel.observer) channel.observer(l.View());
  if (!MustKeep()) {
    WriteLine(l.View());
    return;
  }
  if (channel.keptCount == KeptLineCapacity) {
    ++channel.dropped;
    return;
  }
  std::memcpy(channel.kept[channel.keptCount], l.text, l.length);
  channel.kept[channel.keptCount][l.length] = '\0';
  ++channel.keptCount;
}

void AppendNote() {
  const dos::host::FailureNote& note = dos::host::LastFailure();
  channel.usedSerial = note.serial;
  line.Host(": ");
  line.Host(note.hostPath);
  if (note.reason[0] != '\0') {
    line.Host(": ");
    line.Host(note.reason);
  }
}

// A DOS path as it names a file for everyone: with its drive and from the
// root; a relative one is read from the current directory of its drive.
Text AbsoluteDosPath(std::string_view path) {
  const bool hasDrive = path.size() >= 2 && path[1] == ':';
  std::string_view rest = hasDrive ? path.substr(2) : path;
  Text out;
  std::uint8_t drive = 0;
  if (hasDrive) {
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    drive = static_cast<std::uint8_t>(letter - 'A' + 1);
  }
  if (!rest.empty() && rest[0] == '\\') {
    if (dos::GetCurrentDir(drive, out) != dos::err::None) return Text{path};
    out.Truncate(2);
  } else {
    if (dos::GetCurrentDir(drive, out) != dos::err::None) return Text{path};
    if (out[out.Size() - 1] != '\\') out.Append('\\');
  }
  out.Append(rest);
  return out;
}

// Why a host file fails now, when the drive noted nothing (a file renamed
// or removed between the listing and the open): the error of a look at it,
// or nothing when it can be opened now. Only for a plain host path: a path
// inside an image or archive is no host file.
std::string ReasonNow(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return std::strerror(errno);
  const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

bool FreshNote(unsigned since) {
  const dos::host::FailureNote& note = dos::host::LastFailure();
  return dos::host::FailureNotedSince(since) && note.hostPath[0] != '\0';
}

// "PROGRAM: what DOSPATH: HOSTPATH: REASON" into line: the drive's note when
// one was made since watch, else the host path the DOS path maps to and, for
// a plain host file, why it fails now.
void BuildItemLine(std::string_view what, const Text& absolute, unsigned watch) {
  line.Start();
  line.Dos(what);
  line.Host(" ");
  line.Dos(absolute);
  if (FreshNote(watch)) {
    AppendNote();
    return;
  }
  std::string hostPath;
  if (dos::host::HostPathOf(absolute, hostPath)) {
    line.Host(": ");
    line.Host(hostPath);
    // Not a place inside an image ("IMAGE:\PATH") or archive ("ARCHIVE//PATH"),
    // nor a search mask.
    const bool plainHostFile = hostPath.find(":\\") == std::string::npos && hostPath.find("//") == std::string::npos &&
                               hostPath.find_first_of("*?") == std::string::npos;
    const std::string reason = plainHostFile ? ReasonNow(hostPath) : std::string();
    if (!reason.empty()) {
      line.Host(": ");
      line.Host(reason);
    }
  }
  // Whatever the look-up noted belongs to no later message.
  channel.usedSerial = dos::host::LastFailure().serial;
}

}  // namespace

void Start(std::string_view programName) {
  LineObserver observer = channel.observer;
  bool quiet = channel.quiet;
  channel.reported = 0;
  channel.keptCount = 0;
  channel.dropped = 0;
  channel.closingNote[0] = '\0';
  channel.observer = observer;
  channel.quiet = quiet;
  channel.usedSerial = dos::host::LastFailure().serial;
  std::size_t n = programName.size() < NameCapacity - 1 ? programName.size() : NameCapacity - 1;
  std::memcpy(channel.program, programName.data(), n);
  channel.program[n] = '\0';
}

unsigned Watch() { return dos::host::LastFailure().serial; }

void ReportItem(std::string_view what, std::string_view dosPath, unsigned watch) {
  const Text absolute = AbsoluteDosPath(dosPath);
  report::Error(absolute, what, {}, watch);
  BuildItemLine(what, absolute, watch);
  Emit(line);
}

void ReportItem(std::string_view what, std::string_view dosPath, const dos::Outcome& outcome) {
  ReportItem(what, dosPath, outcome.watch);
}

void ReportNote(std::string_view what, std::string_view dosPath, unsigned watch) {
  BuildItemLine(what, AbsoluteDosPath(dosPath), watch);
  Emit(line, false);
}

void ReportMessage(std::string_view text, std::string_view hostDetail) {
  report::Error({}, text, hostDetail, channel.usedSerial);
  line.Start();
  line.Dos(text);
  if (!hostDetail.empty()) {
    line.Host(": ");
    line.Host(hostDetail);
  }
  if (FreshNote(channel.usedSerial)) AppendNote();
  Emit(line);
}

void ReportWriteFailure(std::string_view file, std::string_view reason) {
  line.Start();
  line.Host("cannot write ");
  line.Host(file);
  line.Host(": ");
  line.Host(reason);
  Emit(line);
}

void WriteNote(std::string_view text) {
  if (channel.quiet) return;
  line.Start();
  line.Host(text);
  WriteLine(line.View());
}

int Count() { return channel.reported; }

void Finish() {
  if (!channel.quiet) {
    for (int k = 0; k < channel.keptCount; ++k) WriteLine(channel.kept[k]);
    if (channel.dropped > 0) {
      char more[NameCapacity + 48];
      std::snprintf(more, sizeof more, "%s: ... %d more", channel.program, channel.dropped);
      WriteLine(more);
    }
    if (channel.reported > 0) {
      char closing[NameCapacity + 80];
      std::snprintf(closing, sizeof closing, "%s: %d item(s) could not be scanned; the result is incomplete",
                    channel.program, channel.reported);
      WriteLine(closing);
    }
    if (channel.closingNote[0] != '\0') WriteLine(channel.closingNote);
  }
  channel.closingNote[0] = '\0';
  channel.reported = 0;
  channel.keptCount = 0;
  channel.dropped = 0;
}

void SetClosingNote(std::string_view dosText) {
  Line note;
  note.Start();
  note.Dos(dosText);
  std::memcpy(channel.closingNote, note.text, note.length);
  channel.closingNote[note.length] = '\0';
}

void SetObserver(LineObserver observer) { channel.observer = observer; }
void SetQuiet(bool quiet) { channel.quiet = quiet; }
void SetHoldForTest(bool hold) { channel.hold = hold; }

}  // namespace host_errors
