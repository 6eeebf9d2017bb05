// SPDX-License-Identifier: MIT
// Figures for the DOS layer over a host folder: how fast a post-order walk
// lists, opens and reads files (with "*.*", and with one search per program
// mask as the scanner searches), how a single large directory behaves, and
// whether memory stays flat when the walk repeats, and what the program's
// own log lines cost when it writes them into a large directory it scans.
//
//   bench_dos [files-per-dir] [dirs] [big-dir-files] [log-root-files] [log-lines]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  long files = 0;
  long dirs = 0;
  long long bytes = 0;
};

void MakeTree(const std::string& root, int dirs, int filesPerDir, int bigDirFiles) {
  std::string block(4096, 'x');
  for (int d = 0; d < dirs; ++d) {
    std::string dir = root + "/dir" + std::to_string(d % 20) + "/sub" + std::to_string(d);
    std::string cmd = dir;
    for (std::size_t k = root.size() + 1; k <= cmd.size(); ++k)
      if (k == cmd.size() || cmd[k] == '/') ::mkdir(cmd.substr(0, k).c_str(), 0777);
    for (int f = 0; f < filesPerDir; ++f) {
      std::string name = dir + "/file" + std::to_string(f) + (f % 3 ? ".com" : " with long name.exe");
      if (FILE* out = std::fopen(name.c_str(), "wb")) {
        std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
      }
    }
  }
  std::string big = root + "/big";
  ::mkdir(big.c_str(), 0777);
  for (int f = 0; f < bigDirFiles; ++f) {
    std::string name = big + "/f" + std::to_string(f) + ".dat";
    if (FILE* out = std::fopen(name.c_str(), "wb")) std::fclose(out);
  }
}

char buffer[8192];

void ScanFile(std::string_view name, Totals& t) {
  std::uint16_t h = 0;
  if (dos::Open(name, 0, h) != dos::err::None) return;
  std::uint16_t done = 0;
  while (dos::Read(h, buffer, sizeof buffer, done) == dos::err::None && done > 0) t.bytes += done;
  dos::Close(h);
  ++t.files;
}

// Post-order walk the way the scanner does it: each directory becomes
// current, its files are scanned, then its subdirectories.
void Walk(Totals& t, int depth) {
  ++t.dirs;
  dos::SearchRec files;
  for (dos::Error e = dos::FindFirst("*.*", 0x27, files); e == dos::err::None; e = dos::FindNext(files))
    ScanFile(files.name.View(), t);
  dos::SearchRec dirs;
  for (dos::Error e = dos::FindFirst("*.*", 0x37, dirs); e == dos::err::None; e = dos::FindNext(dirs)) {
    if (!(dirs.attr & dos::attr::Directory) || dirs.name == "." || dirs.name == "..") continue;
    if (depth > 40 || dos::ChangeDir(dirs.name.View()) != dos::err::None) continue;
    Walk(t, depth + 1);
    dos::ChangeDir("..");
  }
}

// The scanner's way: one search per program mask in each directory, each
// found file opened by its bare name and read.
void MaskWalk(Totals& t, int depth) {
  static const char* const Masks[] = {"*.COM", "*.EXE", "*.SYS", "*.BIN", "*.OVL",
                                      "*.OVR", "*.OV?", "*.APP", "*.PRG", "*.PIF"};
  ++t.dirs;
  for (const char* mask : Masks) {
    dos::SearchRec files;
    for (dos::Error e = dos::FindFirst(mask, 0x27, files); e == dos::err::None; e = dos::FindNext(files))
      ScanFile(files.name.View(), t);
  }
  dos::SearchRec dirs;
  for (dos::Error e = dos::FindFirst("*.*", 0x17, dirs); e == dos::err::None; e = dos::FindNext(dirs)) {
    if (!(dirs.attr & dos::attr::Directory) || dirs.name == "." || dirs.name == "..") continue;
    if (depth > 40 || dos::ChangeDir(dirs.name.View()) != dos::err::None) continue;
    MaskWalk(t, depth + 1);
    dos::ChangeDir("..");
  }
}

long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A scan of one large root with /P: every file of the mask is opened and
// read, and after every (files / lines)-th file a line goes to the log in
// that same root. With lines 0 the same scan writes no line (the log is
// still created), so the two figures differ only by the log's writes.
double LogScan(int lines, long& files) {
  dos::ChangeDir("D:\\");
  std::uint16_t log = 0;
  if (dos::Create("D:\\ZENTROVA.LOG", 0, log) != dos::err::None) return -1;
  Totals t;
  auto start = Clock::now();
  dos::SearchRec rec;
  long every = 0, written = 0, count = 0;
  for (dos::Error e = dos::FindFirst("*.COM", 0x27, rec); e == dos::err::None; e = dos::FindNext(rec)) ++count;
  if (lines > 0) every = std::max(1L, count / lines);
  for (dos::Error e = dos::FindFirst("*.COM", 0x27, rec); e == dos::err::None; e = dos::FindNext(rec)) {
    ScanFile(rec.name.View(), t);
    if (every && t.files % every == 0 && written < lines) {
      char line[80];
      std::string_view name = rec.name.View();
      int n = std::snprintf(line, sizeof line, "%30.*s contains virulent code of Test\r\n",
                            static_cast<int>(name.size()), name.data());
      std::uint16_t done = 0;
      dos::Write(log, line, static_cast<std::uint16_t>(n), done);
      ++written;
    }
  }
  double s = Seconds(start);
  dos::Close(log);
  files = t.files;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int filesPerDir = argc > 1 ? std::atoi(argv[1]) : 30;
  int dirs = argc > 2 ? std::atoi(argv[2]) : 200;
  int bigDirFiles = argc > 3 ? std::atoi(argv[3]) : 5000;
  int logRootFiles = argc > 4 ? std::atoi(argv[4]) : 40300;
  int logLines = argc > 5 ? std::atoi(argv[5]) : 341;
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-dos-XXXXXX";
  if (!::mkdtemp(root.data())) return 1;
  MakeTree(root, dirs, filesPerDir, bigDirFiles);
  std::string logRoot = root + "-log";
  ::mkdir(logRoot.c_str(), 0777);
  for (int f = 0; f < logRootFiles; ++f) {
    std::string name = logRoot + "/prog" + std::to_string(f) + (f % 2 ? ".com" : " with a long name.com");
    if (FILE* out = std::fopen(name.c_str(), "wb")) {
      std::fwrite("\x90\x90\xC3", 1, 3, out);
      std::fclose(out);
    }
  }
  // Let the directory stamps age past the listing cache's trust window.
  ::usleep(200000);

  platform::Config config;
  config.drives = "C=" + root + ";D=" + logRoot;
  config.face = platform::Config::Face::Transcript;
  std::string error;
  if (!platform::Start(config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (int round = 1; round <= 6; ++round) {
    dos::ChangeDir("C:\\");
    Totals t;
    auto start = Clock::now();
    Walk(t, 0);
    double s = Seconds(start);
    std::printf("walk %d: %ld dirs, %ld files, %.1f MB in %.3f s = %.0f files/s; peak RSS %ld KB\n", round, t.dirs,
                t.files, static_cast<double>(t.bytes) / 1e6, s, static_cast<double>(t.files) / s, PeakKb());
  }
  {
    dos::ChangeDir("C:\\");
    Totals t;
    auto start = Clock::now();
    MaskWalk(t, 0);
    double s = Seconds(start);
    std::printf("walk with ten masks per directory: %ld dirs, %ld files in %.3f s = %.0f files/s; peak RSS %ld KB\n",
                t.dirs, t.files, s, static_cast<double>(t.files) / s, PeakKb());
  }
  auto start = Clock::now();
  long found = 0;
  std::uint16_t attributes = 0;
  for (int f = 0; f < bigDirFiles; ++f)
    found += dos::GetAttributes("C:\\BIG\\F" + std::to_string(f) + ".DAT", attributes) == dos::err::None;
  double s = Seconds(start);
  std::printf("attributes by name in one directory of %d files: %ld found in %.3f s = %.0f look-ups/s\n", bigDirFiles,
              found, s, static_cast<double>(found) / s);
  // Alternating, so both see the same folder and the same host caches.
  for (int round = 1; round <= 2; ++round) {
    for (int lines : {logLines, 0}) {
      long files = 0;
      double took = LogScan(lines, files);
      std::printf("scan of a root of %ld programs with %d log lines written into it: %.3f s\n", files, lines, took);
    }
  }
  platform::Shutdown();
  std::string cleanup = "rm -rf '" + root + "' '" + logRoot + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
