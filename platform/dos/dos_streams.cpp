// SPDX-License-Identifier: MIT
// The host's standard streams as DOS handles 0-2.
#include "platform/dos/dos_streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "platform/dos/host_errors.h"
#include "platform/runtime/runtime.h"
#include "platform/text/cp437.h"

namespace dos {

namespace {

// The host's text streams: code page 437 to UTF-8, CR LF to LF (kept as it
// is in raw mode). A CR at the end of one write waits for the next, which
// may begin with its LF. A full
// disk is no error, as on DOS: the write reports fewer bytes (none here,
// since the converted bytes do not map back to the caller's), and the
// run-time library turns that short write into "Disk write error".
bool pendingCrOf[2] = {false, false};  // a CR written last to stdout / stderr
bool stderrMidLine = false;

// A standard stream the host cannot write (a full disk, a closed pipe):
// one line on standard error, the first time, naming the stream and why;
// the DOS error the write returns ends the program as DOS would have it.
void NoteStreamFailure(int fd, int hostErrno) {
  static bool noted[2] = {false, false};
  const int k = fd == STDOUT_FILENO ? 0 : 1;
  if (noted[k] || fd != STDOUT_FILENO) return;  // standard error cannot carry its own failure
  noted[k] = true;
  host_errors::ReportWriteFailure("standard output", std::strerror(hostErrno));
}

}  // namespace

namespace detail {

Error WriteHostStream(int fd, bool raw, const char* data, std::uint16_t count, std::uint16_t& written) {
  bool& pendingCr = pendingCrOf[fd == STDOUT_FILENO ? 0 : 1];
  written = 0;
  std::string out;
  out.reserve(count + 1u);
  std::size_t runStart = 0;
  auto flushRun = [&](std::size_t end) {
    if (end > runStart) out += cp437::ToUtf8(std::string_view(data + runStart, end - runStart));
  };
  for (std::size_t k = 0; k < count; ++k) {
    char c = data[k];
    if (pendingCr) {
      pendingCr = false;
      if (c != '\n') out.push_back('\r');
    }
    if (c == '\r' && !raw) {
      flushRun(k);
      pendingCr = true;
      runStart = k + 1;
    }
  }
  flushRun(count);
  if (fd == STDERR_FILENO && !out.empty()) stderrMidLine = out.back() != '\n';
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    // Blocked on a reader who does not read, a request to end (SIGTERM)
    // ends the write rather than wait on.
    if (n < 0 && errno == EINTR && rt::BreakSignal() != 0) return err::WriteFault;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      NoteStreamFailure(fd, errno);
      if (errno == ENOSPC) return err::None;  // a short write, as DOS reports a full disk
      return err::WriteFault;
    }
    done += static_cast<std::size_t>(n);
  }
  written = count;
  return err::None;
}

void FlushPendingCr() {
  for (int k = 0; k < 2; ++k) {
    if (pendingCrOf[k]) {
      pendingCrOf[k] = false;
      [[maybe_unused]] ssize_t n = ::write(k == 0 ? STDOUT_FILENO : STDERR_FILENO, "\r", 1);
    }
  }
}

std::uint16_t StandardDeviceInfo(int fd, std::uint16_t consoleBit) {
  if (::isatty(fd)) return static_cast<std::uint16_t>(0x80 | consoleBit);
  // Redirected: a plain file on the current drive, as DOS shows one.
  return S().currentDrive;
}

}  // namespace detail

bool StandardErrorMidLine() { return stderrMidLine; }
void EndStandardErrorLine() { stderrMidLine = false; }

}  // namespace dos
