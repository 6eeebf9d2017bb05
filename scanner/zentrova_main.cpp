// SPDX-License-Identifier: MIT
// The scanner program: a host option is answered at once; otherwise the
// platform comes up, then the program runs with its exit chain.
#include "platform/dos/host_options.h"
#include "platform/dos/platform.h"
#include "platform/dos/report.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/supervisor.h"
#include "scanner/host_help.h"
#include "scanner/program.h"

int main(int argc, char** argv) {
  int code = 0;
  if (platform::RunHostOption(argc, argv, scanner::HostHelpText(), scanner::HostVersionText(), code)) return code;
  // Archives are read under the supervisor's bounds (a child process).
  supervisor::Start(argv[0]);
  platform::Startup(argv[0]);
  report::StartFromEnvironment("ZENTROVA_REPORT");
  code = rt::Run(scanner::ZentrovaProgram, argc, argv);
  platform::Shutdown();
  supervisor::MarkKitExit();
  return code;
}
