// SPDX-License-Identifier: MIT
// Linked into a second build of the checksum utility for its benchmark: the
// CRC path comes from BENCH_CRC_PATH (fastest, folding128, sliced or
// bytewise), so the benchmark can run every path over the same file in the
// same rounds. Set before main runs; an unknown name ends the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crc.h"

namespace {

struct PathName {
  const char* name;
  common::CrcPath path;
};

constexpr PathName PathNames[] = {{"fastest", common::CrcPath::Fastest},
                                  {"folding128", common::CrcPath::Folding128},
                                  {"sliced", common::CrcPath::Sliced},
                                  {"bytewise", common::CrcPath::Bytewise}};

bool SetPathFromEnvironment() {
  const char* wanted = std::getenv("BENCH_CRC_PATH");
  if (wanted == nullptr) return true;
  for (const PathName& p : PathNames)
    if (std::strcmp(wanted, p.name) == 0) {
      common::SetCrcPath(p.path);
      return true;
    }
  std::fprintf(stderr, "BENCH_CRC_PATH: unknown path %s (fastest, folding128, sliced, bytewise)\n", wanted);
  std::exit(2);
}

[[maybe_unused]] const bool pathSet = SetPathFromEnvironment();

}  // namespace
