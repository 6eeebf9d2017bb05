// The scanner program: the platform comes up, then the program runs with
// its exit chain.
#include "platform/platform.h"
#include "platform/report.h"
#include "platform/runtime.h"
#include "scanner/program.h"

int main(int argc, char** argv) {
  platform::Startup(argv[0]);
  report::StartFromEnvironment("ZENTROVA_REPORT");
  int code = rt::Run(scanner::ZentrovaProgram, argc, argv);
  platform::Shutdown();
  return code;
}
