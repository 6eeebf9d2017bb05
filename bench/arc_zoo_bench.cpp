// SPDX-License-Identifier: MIT
// The ARC and ZOO readers beside the reference programs on the same
// archives.
//
// Made at benchmark time below a temporary folder: program-like files
// (bench/scan_corpus.h), about 100 MB in all, packed as
//   ARC   by arc a (its own choice per member: crunched, squeezed, packed)
//   ARC   by arc aq (squashed)
//   ZOO   LZW and -lh5- (the encoders of the archive room's tests)
// Each archive is decoded whole, every member's CRC checked, by
//   this reader, in process (archive_formats::Open, Extract into a sink that
//                drops the bytes)
//   nomarch -p ARCHIVE >/dev/null          (ARC)
//   lsar -t ARCHIVE                        (ZOO: unar's tester)
// the two alternating within each round; the figures are the median wall
// time of the rounds and the rate in MB of members per second.
//
// Usage: bench_arc_zoo [--megabytes M] [--runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scan_corpus.h"
#include "bench/spawn.h"
#include "platform/archive/formats/arc_zoo_test_support.h"

namespace fs = std::filesystem;

namespace {

class DropSink final : public archive_formats::Sink {
 public:
  bool Write(const std::uint8_t*, std::size_t) override { return true; }
};

bool Shell(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Decodes every member of path in process; the seconds, or -1 on a failure.
double DecodeInProcess(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  auto archive = archive_formats::Open(path, reason);
  if (archive == nullptr) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), reason.c_str());
    return -1;
  }
  DropSink sink;
  for (std::size_t k = 0; k < archive->Members().size(); ++k) {
    if (archive->Members()[k].folder) continue;
    if (!archive->Extract(k, ~std::uint64_t{0}, sink, reason)) {
      std::fprintf(stderr, "%s: %s: %s\n", path.c_str(), archive->Members()[k].name.c_str(), reason.c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 100, runs = 5;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--megabytes") == 0) megabytes = std::atoi(argv[k + 1]);
    if (std::strcmp(argv[k], "--runs") == 0) runs = std::atoi(argv[k + 1]);
  }
  for (const char* program : {"arc", "nomarch", "lsar"})
    if (std::system((std::string("command -v ") + program + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "%s is not installed\n", program);
      return 1;
    }
  char pattern[] = "/tmp/bench-arczoo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path tree = root / "TREE";
  fs::create_directories(tree);

  // About 1 MB a member.
  bench::Random random(1987);
  std::vector<arczoo_test::ZooMember> lzw, lh5;
  std::uint64_t total = 0;
  for (int k = 0; k < megabytes; ++k) {
    std::string bytes(512 * 1024 + random.Below(1024 * 1024), '\0');
    bench::FillProgramLike(random, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    const std::string name = "F" + std::to_string(k) + ".EXE";
    std::ofstream(tree / name, std::ios::binary) << bytes;
    total += bytes.size();
    lzw.push_back({name, "", 1, bytes});
    lh5.push_back({name, "", 2, std::move(bytes)});
  }
  std::printf("members: %d, %.1f MB\n", megabytes, static_cast<double>(total) / 1e6);
  std::fflush(stdout);
  if (!Shell("cd " + tree.string() + " && arc a ../CRUNCH.ARC '*' >/dev/null && arc aq ../SQUASH.ARC '*' >/dev/null"))
    return 1;
  std::ofstream(root / "LZW.ZOO", std::ios::binary) << arczoo_test::ZooArchive(lzw);
  lzw.clear();
  std::ofstream(root / "LH5.ZOO", std::ios::binary) << arczoo_test::ZooArchive(lh5);
  lh5.clear();

  struct Kind {
    const char* label;
    std::string archive;
    std::vector<std::string> reference;
  };
  const std::vector<Kind> kinds = {
      {"ARC (arc a)", (root / "CRUNCH.ARC").string(), {"nomarch", "-p", (root / "CRUNCH.ARC").string()}},
      {"ARC squashed", (root / "SQUASH.ARC").string(), {"nomarch", "-p", (root / "SQUASH.ARC").string()}},
      {"ZOO LZW", (root / "LZW.ZOO").string(), {"lsar", "-t", (root / "LZW.ZOO").string()}},
      {"ZOO -lh5-", (root / "LH5.ZOO").string(), {"lsar", "-t", (root / "LH5.ZOO").string()}},
  };
  std::printf("%-14s %10s %10s %12s %10s %10s\n", "archive", "MB", "reader s", "reader MB/s", "ref. s", "ref. MB/s");
  int status = 0;
  for (const Kind& kind : kinds) {
    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
      const double seconds = DecodeInProcess(kind.archive);
      if (seconds < 0) return 1;
      ours.push_back(seconds);
      const bench::Measure m = bench::Spawn(kind.reference, "", "/dev/null");
      if (m.exitCode != 0) std::fprintf(stderr, "%s: the reference ended with %d\n", kind.label, m.exitCode);
      theirs.push_back(m.seconds);
    }
    const double mb = static_cast<double>(total) / 1e6, a = Median(ours), b = Median(theirs);
    std::printf("%-14s %10.1f %10.3f %12.1f %10.3f %10.1f\n", kind.label, mb, a, mb / a, b, mb / b);
    if (a > b) status = 2;
  }
  fs::remove_all(root);
  return status;
}
