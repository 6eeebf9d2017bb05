// SPDX-License-Identifier: MIT
// Figures of the console: per-file progress updates (cursor move, colour,
// "Scanning NAME" text, cursor back, key poll) per second, and report lines
// per second through the transcript face (to /dev/null) and the memory face.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/console/console.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Body>
double PerSecond(Body body, int count) {
  double best = 1e30;
  for (int repeat = 0; repeat < 5; ++repeat) {
    auto start = std::chrono::steady_clock::now();
    body(count);
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
  }
  return count / best;
}

void ProgressLines(int count) {
  for (int k = 0; k < count; ++k) {
    con::GotoXY(7, con::WhereY());
    con::SetTextAttr(0x0E);
    con::Write("Scanning ");
    con::Write("COMMAND.COM");
    con::Write("                         ");
    con::GotoXY(1, con::WhereY());
    con::SetTextAttr(0x0F);
    if (con::KeyPressed()) con::ReadKey();
  }
}

void ReportLines(int count) {
  for (int k = 0; k < count; ++k) con::WriteLn("C:\\UTIL\\COMMAND.COM  infected with Testvirus-1 (Strain B)");
  con::ClearTranscript();
}

}  // namespace

int main() {
  constexpr int Count = 200000;
  con::Start(con::Face::Memory, false);
  con::Window(1, 8, 80, 25);
  double progress = PerSecond(ProgressLines, Count);
  double memoryLines = PerSecond(ReportLines, Count);

  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  con::Start(con::Face::Transcript, false);
  con::Window(1, 8, 80, 25);
  double transcriptLines = PerSecond(ReportLines, Count);
  double transcriptProgress = PerSecond(ProgressLines, Count);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  con::Start(con::Face::Memory, false);

  std::printf("progress line + key poll, memory face:     %12.0f per second\n", progress);
  std::printf("progress line + key poll, transcript face: %12.0f per second\n", transcriptProgress);
  std::printf("report line, memory face (recorded):       %12.0f lines per second\n", memoryLines);
  std::printf("report line, transcript face (/dev/null):  %12.0f lines per second\n", transcriptLines);
  return 0;
}
