// The scanner program: the platform comes up, then the program runs with
// its exit chain.
#include "platform/dos/platform.h"
#include "platform/runtime/runtime.h"
#include "scanner/program.h"

int main(int argc, char** argv) {
  platform::Startup(argv[0]);
  int code = rt::Run(scanner::ZentrovaProgram, argc, argv);
  platform::Shutdown();
  return code;
}
