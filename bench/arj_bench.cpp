// SPDX-License-Identifier: MIT
// ARJ decoding benchmark: a generated tree of about 100 MB (text, binary
// noise and runs) packed by Debian's arj program with each method, then
// decoded by the project's reader (every member into a sink that only
// counts, CRCs checked) and tested by `arj t` (which decodes and checks the
// CRCs without writing), in alternating rounds. Prints the median seconds
// and MB/s of each per method, then the same for 5,000 small members
// (0.5 to 4 KB, methods 1 and 4), where the cost per member shows.
//   bench_arj [MEGABYTES] [ROUNDS]     (defaults 100 and 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/spawn.h"
#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_support.h"

namespace {

using formats_test::Contents;

class NullSink final : public archive_formats::Sink {
 public:
  bool Write(const std::uint8_t*, std::size_t count) override {
    bytes += count;
    return true;
  }
  std::uint64_t bytes = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Decodes every member; seconds, or a negative value on a failure.
double DecodeAll(const std::string& path, std::uint64_t& bytes) {
  const auto start = std::chrono::steady_clock::now();
  std::string reason;
  auto archive = archive_formats::Open(path, reason);
  if (!archive) return -1;
  NullSink sink;
  for (std::size_t k = 0; k < archive->Members().size(); ++k) {
    if (!archive->Extract(k, 1ull << 32, sink, reason)) {
      std::fprintf(stderr, "%s: %s\n", archive->Members()[k].name.c_str(), reason.c_str());
      return -1;
    }
  }
  bytes = sink.bytes;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Packs folder with `arj a -mMETHOD` into archive and prints one row: the
// reader's and `arj t`'s median seconds and MB/s over alternating rounds.
// False when packing, decoding or testing fails.
bool CompareRow(const std::string& folder, const std::string& archive, int method, int rounds) {
  std::string pack = "cd '" + folder + "' && arj a -y -m";
  pack.append(std::to_string(method)).append(" '").append(archive).append("' '*' >/dev/null 2>&1");
  if (std::system(pack.c_str()) != 0) {
    std::fprintf(stderr, "arj could not pack method %d\n", method);
    return false;
  }
  bool ok = true;
  std::vector<double> ours, theirs;
  std::uint64_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const double s = DecodeAll(archive, bytes);
    if (s < 0) ok = false;
    ours.push_back(s);
    const bench::Measure m = bench::Spawn({"arj", "t", "-y", archive}, "", "/dev/null");
    if (m.exitCode != 0) ok = false;
    theirs.push_back(m.seconds);
  }
  const double mb = static_cast<double>(bytes) / 1e6, a = Median(ours), b = Median(theirs);
  std::printf("%-8d %12.3f %10.1f %12.3f %10.1f %8.2f\n", method, a, mb / a, b, mb / b, b / a);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/bench_arj.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  const std::string tree = dir + "/tree";
  if (std::system(("mkdir -p '" + tree + "'").c_str()) != 0) return 1;
  const std::size_t fileSize = 2500000;
  const long files = std::max(1L, megabytes * 1000000 / static_cast<long>(fileSize));
  for (long k = 0; k < files; ++k) {
    std::ofstream(tree + "/F" + std::to_string(k) + ".BIN", std::ios::binary)
        << Contents(fileSize, static_cast<std::uint32_t>(k + 1));
  }
  std::printf("ARJ decoding: %ld files, %.1f MB, %d rounds (median seconds, MB/s of original bytes)\n", files,
              static_cast<double>(files) * static_cast<double>(fileSize) / 1e6, rounds);
  std::printf("%-8s %12s %10s %12s %10s %8s\n", "method", "reader s", "MB/s", "arj t s", "MB/s", "ratio");
  int status = 0;
  for (int method : {1, 2, 3, 4, 0}) {
    if (!CompareRow(tree, dir + "/M" + std::to_string(method) + ".ARJ", method, rounds)) status = 1;
  }
  const std::string small = dir + "/small";
  if (std::system(("mkdir -p '" + small + "'").c_str()) != 0) return 1;
  for (int k = 0; k < 5000; ++k) {
    std::ofstream(small + "/S" + std::to_string(k) + ".TXT", std::ios::binary)
        << Contents(500 + static_cast<std::size_t>(k * 7919 % 3500), static_cast<std::uint32_t>(k + 100));
  }
  std::printf("5000 small members:\n");
  for (int method : {1, 4}) {
    if (!CompareRow(small, dir + "/SMALL" + std::to_string(method) + ".ARJ", method, rounds)) status = 1;
  }
  std::error_code ignored;  // a scratch folder left behind fails nothing
  std::filesystem::remove_all(dir, ignored);
  return status;
}
