// The scanner program: a host option is answered at once; otherwise the
// platform comes up, then the program runs with its exit chain.
#include "platform/dos/host_options.h"
#include "platform/dos/platform.h"
#include "platform/dos/report.h"
#include "platform/runtime/runtime.h"
#include "scanner/host_help.h"
#include "scanner/program.h"

int main(int argc, char** argv) {
  int code = 0;
  if (platform::RunHostOption(argc, argv, scanner::HostHelpText(), scanner::HostVersionText(), code)) return code;
  platform::Startup(argv[0]);
  report::StartFromEnvironment("ZENTROVA_REPORT");
  code = rt::Run(scanner::ZentrovaProgram, argc, argv);
  platform::Shutdown();
  return code;
}
