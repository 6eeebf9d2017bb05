// SPDX-License-Identifier: MIT
#include "common/errout.h"

#include "platform/console/terminal.h"
#include "platform/dos/check_io.h"
#include "platform/dos/dos.h"
#include "platform/runtime/runtime.h"

namespace common {

rt::TextFile StdErr;

namespace {

void WriteHandleOne(std::string_view text) {
  std::uint16_t done = 0;
  rt::CheckIo(dos::Write(dos::StdOut, text.data(), static_cast<std::uint16_t>(text.size()), done));
  if (done != text.size()) rt::RunError(rt::RunErrorCode::DiskWriteError);
}

void DefaultStdOutLine(std::string_view line) {
  WriteHandleOne(line);
  WriteHandleOne("\r\n");
}

void DefaultWaitKey() { con::TerminalWaitKey(); }

OutputHooks hooks;

void WriteStdOutLine(std::string_view line) { (hooks.stdOutWriter ? hooks.stdOutWriter : DefaultStdOutLine)(line); }
void WaitKey() { (hooks.keyWaiter ? hooks.keyWaiter : DefaultWaitKey)(); }

}  // namespace

OutputHooks& Hooks() { return hooks; }
void ResetHooks() { hooks = OutputHooks{}; }

void OpenStdErr() {
  // The channel needs an open handle 2; DOS's device query tells whether it
  // has one without writing anything.
  std::uint16_t info = 0;
  if (dos::DeviceInfo(dos::StdErr, info) != dos::err::None) {
    WriteStdOutLine("Error opening StdErr");
    rt::Halt(255);
  }
  rt::BindHandle(StdErr, dos::StdErr, 1);
}

void ErrorExit(std::string_view message, bool halt) {
  rt::WriteLn(StdErr);
  if (!message.empty()) {
    rt::Write(StdErr, "Error: ");
    rt::WriteLn(StdErr, message);
    WriteStdOutLine("Press any key to continue ...");
    WaitKey();
  }
  if (halt) rt::Halt(255);
}

}  // namespace common
