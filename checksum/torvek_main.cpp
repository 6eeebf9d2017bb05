// SPDX-License-Identifier: MIT
// TORVEK: the checksum utility. A host option is answered at once.

#include "checksum/host_help.h"
#include "checksum/torvek.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_options.h"
#include "platform/dos/platform.h"
#include "platform/runtime/runtime.h"
#include "platform/text/pstring.h"

namespace {

// A run-time error ends the run with a report on the error channel, after
// the exit procedures (the closing texts among them) have run.
void ReportRunError(int code) {
  PString<32> text{std::string_view("Runtime error ")};
  char digits[4] = {static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), 0};
  text.Append(std::string_view(digits, 3));
  text.Append("\r\n");
  std::uint16_t done = 0;
  dos::Write(dos::StdErr, text.chars, text.length, done);
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (platform::RunHostOption(argc, argv, checksum::HostHelpText(), checksum::HostVersionText(), code)) return code;
  platform::Needs needs;
  needs.memoryDump = false;  // the memory dump is the scanner's
  needs.closedHandlesStayClosed = true;
  platform::Startup(argv[0], needs);
  code = rt::Run(checksum::TorvekProgram, argc, argv);
  if (rt::ErrorCode() != 0) ReportRunError(rt::ErrorCode());
  platform::Shutdown();
  return code;
}
