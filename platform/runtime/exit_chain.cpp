// SPDX-License-Identifier: MIT
#include "platform/runtime/exit_chain.h"

namespace rt {
namespace {

constexpr int MaxExitProcs = 16;
ExitProc exitChain[MaxExitProcs];
int exitChainCount = 0;

}  // namespace

void InstallExitProc(ExitProc proc) {
  if (exitChainCount < MaxExitProcs) exitChain[exitChainCount++] = proc;
}

bool RemoveExitProc(ExitProc proc) {
  for (int k = exitChainCount - 1; k >= 0; --k) {
    if (exitChain[k] != proc) continue;
    for (int j = k; j + 1 < exitChainCount; ++j) exitChain[j] = exitChain[j + 1];
    --exitChainCount;
    return true;
  }
  return false;
}

bool ExitProcInstalled(ExitProc proc) {
  for (int k = 0; k < exitChainCount; ++k)
    if (exitChain[k] == proc) return true;
  return false;
}

namespace exit_chain {

ExitProc Pop() { return exitChainCount > 0 ? exitChain[--exitChainCount] : nullptr; }

void Clear() { exitChainCount = 0; }

}  // namespace exit_chain
}  // namespace rt
