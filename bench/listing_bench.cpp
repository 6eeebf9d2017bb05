// SPDX-License-Identifier: MIT
// Figures for a folder drive's listing of one very large folder: the memory
// each entry costs at the peak (the listing cache, the DOS names given and
// the run's record of generated names) and the time of the walk that lists
// it, find first/next over every entry.
//
//   bench_listing [entries] [rounds] [other-bench_listing]
//
// Each round runs in a child process of its own (this program with --walk),
// so each peak RSS is that round's. With another build of this benchmark
// given, the rounds alternate between the two on the same folder, and the
// medians of both and their ratio are printed: a change is measured beside
// the build before it under the same host caches.
//
// The folder ($TMPDIR/bench-listing-N) is made once and kept for later runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Long host names, as a collection of downloaded files has them: none is a
// valid 8.3 name, so every entry gets a generated one.
std::string EntryName(long k) {
  char name[96];
  std::snprintf(name, sizeof name, "a downloaded program with a long name, number %07ld of the set.exe", k);
  return name;
}

bool MakeFolder(const std::string& dir, long entries) {
  const std::string done = dir + ".complete";
  if (::access(done.c_str(), F_OK) == 0) return true;
  ::mkdir(dir.c_str(), 0777);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return false;
  for (long k = 0; k < entries; ++k) {
    const int fd = ::openat(dirFd, EntryName(k).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      ::close(dirFd);
      return false;
    }
    ::close(fd);
  }
  ::close(dirFd);
  // Let the folder's stamp age past the listing cache's trust window.
  ::usleep(200000);
  const int marker = ::open(done.c_str(), O_WRONLY | O_CREAT, 0644);
  if (marker >= 0) ::close(marker);
  return marker >= 0;
}

// One round: "BYTES-PER-ENTRY SECONDS ENTRIES" on standard output.
int WalkOnce(const std::string& dir) {
  platform::Config config;
  config.drives = "C=" + dir;
  config.face = platform::Config::Face::Transcript;
  std::string error;
  if (!platform::Start(config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const long baseKb = PeakKb();
  const auto start = Clock::now();
  long found = 0;
  dos::SearchRec rec;
  for (dos::Error e = dos::FindFirst("C:\\*.*", 0x37, rec); e == dos::err::None; e = dos::FindNext(rec)) ++found;
  // A second search, as a scan's second mask in the same folder: from the cache.
  for (dos::Error e = dos::FindFirst("C:\\*.EXE", 0x27, rec); e == dos::err::None; e = dos::FindNext(rec)) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto perEntry = [&] {
    return found > 0 ? static_cast<double>(PeakKb() - baseKb) * 1024.0 / static_cast<double>(found) : 0;
  };
  const double firstPerEntry = perEntry();
  // A file made through the drive changes the folder: it is read again,
  // keeping the names it gave (the peak of both readings so far).
  const auto again = Clock::now();
  std::uint16_t handle = 0;
  if (dos::Create("C:\\ZZNEWONE.TMP", 0, handle) == dos::err::None) dos::Close(handle);
  long foundAgain = 0;
  for (dos::Error e = dos::FindFirst("C:\\*.*", 0x37, rec); e == dos::err::None; e = dos::FindNext(rec)) ++foundAgain;
  const double secondsAgain = std::chrono::duration<double>(Clock::now() - again).count();
  dos::Delete("C:\\ZZNEWONE.TMP");
  std::printf("%.1f %.4f %ld %.1f %.4f\n", firstPerEntry, seconds, found, perEntry(), secondsAgain);
  platform::Shutdown();
  return 0;
}

struct Round {
  double bytesPerEntry = 0;
  double seconds = 0;
  long entries = 0;
  double bytesPerEntryAgain = 0;  // 0 from a build that does not read the folder again
  double secondsAgain = 0;
};

bool RunRound(const std::string& program, const std::string& dir, Round& out) {
  const std::string cmd = "'" + program + "' --walk '" + dir + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  const int got = std::fscanf(p, "%lf %lf %ld %lf %lf", &out.bytesPerEntry, &out.seconds, &out.entries,
                              &out.bytesPerEntryAgain, &out.secondsAgain);
  return ::pclose(p) == 0 && got >= 3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--walk") return WalkOnce(argv[2]);
  const long entries = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string other = argc > 3 ? argv[3] : "";
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-listing-" + std::to_string(entries);
  if (!MakeFolder(dir, entries)) {
    std::perror(dir.c_str());
    return 1;
  }
  std::vector<std::string> programs{"/proc/self/exe"};
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) programs[0].assign(self, static_cast<std::size_t>(n));
  if (!other.empty()) programs.push_back(other);
  std::vector<std::vector<double>> bytes(programs.size()), seconds(programs.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      // Alternating which goes first, so neither always meets the warmer cache.
      const std::size_t which = (k + static_cast<std::size_t>(r)) % programs.size();
      Round round;
      if (!RunRound(programs[which], dir, round)) {
        std::fprintf(stderr, "round %d of %s failed\n", r + 1, programs[which].c_str());
        return 1;
      }
      bytes[which].push_back(round.bytesPerEntry);
      seconds[which].push_back(round.seconds);
      std::printf(
          "round %d %-8s %ld entries: %7.1f bytes per entry at the peak, walk %.3f s;"
          " read again: %7.1f bytes per entry, %.3f s\n",
          r + 1, which == 0 ? "this" : "other", round.entries, round.bytesPerEntry, round.seconds,
          round.bytesPerEntryAgain, round.secondsAgain);
    }
  }
  // Bytes an entry are also MB a million entries.
  std::printf("median this:  %7.1f bytes per entry (%.0f MB for 1,000,000), walk %.3f s\n", Median(bytes[0]),
              Median(bytes[0]), Median(seconds[0]));
  if (programs.size() > 1) {
    std::printf("median other: %7.1f bytes per entry (%.0f MB for 1,000,000), walk %.3f s\n", Median(bytes[1]),
                Median(bytes[1]), Median(seconds[1]));
    std::printf("this / other: memory %.2f, walk time %.2f\n", Median(bytes[0]) / Median(bytes[1]),
                Median(seconds[0]) / Median(seconds[1]));
  }
  return 0;
}
