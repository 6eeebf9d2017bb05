// SPDX-License-Identifier: MIT
#include "collection/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace collection::progress {
namespace {

using Clock = std::chrono::steady_clock;

// Fewer items or seconds than this give no estimate worth showing.
constexpr std::size_t ItemsBeforeEstimate = 3;
constexpr double SecondsBeforeEstimate = 2.0;
constexpr auto RedrawEvery = std::chrono::milliseconds(100);

struct LineState {
  bool shown = false;             // the run shows a line at all
  bool sharedWithOutput = false;  // standard output is a terminal too
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t width = 0;  // characters of the line on the terminal now; 0: none
  Clock::time_point start{};
  Clock::time_point drawn{};
};
LineState line;

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The columns of the terminal, one left free so the cursor never wraps.
std::size_t Columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 79;
  return static_cast<std::size_t>(size.ws_col) - 1;
}

void Draw() {
  const double seconds = std::chrono::duration<double>(Clock::now() - line.start).count();
  std::string text = Text(line.done, line.total, seconds);
  const std::size_t columns = Columns();
  if (text.size() > columns) text.resize(columns);
  // Spaces over what a longer line before left on the terminal.
  if (text.size() < line.width) text.append(line.width - text.size(), ' ');
  WriteStderr("\r" + text);
  line.width = text.size();
  line.drawn = Clock::now();
}

}  // namespace

std::string Duration(double seconds) {
  const long long whole = std::llround(seconds);
  char text[32];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%llds", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, whole / 60 % 60);
  }
  return text;
}

std::string Text(std::size_t done, std::size_t total, double seconds) {
  char text[160];
  const double share = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
  const int percent = static_cast<int>(share);  // 100% only when all are done
  int used = std::snprintf(text, sizeof text, "%zu/%zu items (%d%%)", done, total, percent);
  if (done == 0 || seconds <= 0) return std::string(text, static_cast<std::size_t>(used));
  const double rate = static_cast<double>(done) / seconds;
  used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ", %.1f items/s", rate);
  if (done < total && (done >= ItemsBeforeEstimate || seconds >= SecondsBeforeEstimate)) {
    const double left = static_cast<double>(total - done) / rate;
    const std::string estimate = left < 1 ? "less than 1s" : "about " + Duration(left);
    std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), ", %s left", estimate.c_str());
  }
  return text;
}

void Start(std::size_t total) {
  line = LineState{};
  line.shown = ::isatty(STDERR_FILENO) == 1;
  line.sharedWithOutput = ::isatty(STDOUT_FILENO) == 1;
  line.total = total;
  line.start = Clock::now();
  if (line.shown && total > 0) Draw();
}

void Advance(std::size_t done) {
  line.done = done;
  if (!line.shown) return;
  if (line.width != 0 && done < line.total && Clock::now() - line.drawn < RedrawEvery) return;
  Draw();
}

void Clear() {
  if (line.width == 0) return;
  WriteStderr("\r" + std::string(line.width, ' ') + "\r");
  line.width = 0;
}

void ClearForStandardOutput() {
  if (line.sharedWithOutput) Clear();
}

void Stop() {
  Clear();
  line.shown = false;
}

}  // namespace collection::progress
