// SPDX-License-Identifier: MIT
// The scanner over archive drives, beside a folder drive of the same files.
//
// Made at benchmark time below a temporary folder: program-like files
// (bench/scan_corpus.h) in nested folders of 8.3 names, and the same tree as
// a ZIP (zip -6, deflated), a 7z (bsdtar, LZMA), a tar and an ISO
// (genisoimage -J -R). Each drive is scanned with
//   DOS_DRIVES="D=TREE" zentrova D:\ /S /B          (the whole scan)
//   DOS_DRIVES="D=TREE" zentrova D:\NONE.XYZ /S /B  (mount and walk: no file opened)
//   bsdtar -xOf ARCHIVE >/dev/null                 (libarchive unpacking it all)
// the kinds alternating within each round; the figures are the best wall time
// of the rounds, the rate in MB of members per second, the ratio to the
// folder, the unpacking time beside the scan, and the peak resident memory.
//
// Usage: bench_archive [--files N] [--megabytes M] [--runs R]
#include <unistd.h>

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

namespace fs = std::filesystem;

namespace {

using bench::Measure;

// One scan of target with drive D: on drive; the scanner's stderr is kept.
Measure Run(const std::string& drive, const std::string& target) {
  return bench::Spawn({ZENTROVA_PATH, target, "/S", "/B"}, "DOS_DRIVES=D=" + drive, "/dev/null", nullptr);
}

bool Shell(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

std::uint64_t MakeTree(const fs::path& root, int files, int megabytes) {
  static const char* const extensions[] = {"COM", "EXE", "OVL", "SYS"};
  bench::Random random(1991);
  const std::uint64_t wanted = std::uint64_t{static_cast<unsigned>(megabytes)} << 20;
  const std::uint64_t average = wanted / static_cast<unsigned>(files);
  std::uint64_t total = 0;
  std::vector<std::uint8_t> bytes;
  for (int k = 0; k < files; ++k) {
    fs::path dir = root / ("DIR" + std::to_string(k % 20)) / ("SUB" + std::to_string(k % 3));
    fs::create_directories(dir);
    const std::size_t size = static_cast<std::size_t>(average / 2 + random.Below(static_cast<std::uint32_t>(average)));
    bytes.resize(size);
    bench::FillProgramLike(random, bytes.data(), size);
    std::ofstream out(dir / ("F" + std::to_string(k) + "." + extensions[k % 4]), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    total += size;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, megabytes = 200, runs = 3;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (!std::strcmp(argv[k], "--files")) files = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--megabytes")) megabytes = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--runs")) runs = std::atoi(argv[k + 1]);
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("bench-archive-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::uint64_t bytes = MakeTree(work / "tree", files, megabytes);
  const std::string tree = (work / "tree").string();
  const std::string cd = "cd '" + tree + "' && ";
  bool made = Shell(cd + "zip -q -r -6 ../tree.zip .") && Shell(cd + "bsdtar --format 7zip -cf ../tree.7z .") &&
              Shell(cd + "bsdtar --format ustar -cf ../tree.tar .") &&
              Shell("genisoimage -quiet -J -R -o '" + (work / "tree.iso").string() + "' '" + tree + "'");
  if (!made) {
    fs::remove_all(work);
    return 1;
  }
  struct Kind {
    const char* label;
    std::string path;
    Measure scan, walk;
    double unpack = 1e9;
  };
  std::vector<Kind> kinds = {{"folder", tree, {}, {}, 1e9},
                             {"zip", (work / "tree.zip").string(), {}, {}, 1e9},
                             {"7z", (work / "tree.7z").string(), {}, {}, 1e9},
                             {"tar", (work / "tree.tar").string(), {}, {}, 1e9},
                             {"iso", (work / "tree.iso").string(), {}, {}, 1e9}};
  for (Kind& kind : kinds)
    if (fs::is_directory(kind.path)) kind.unpack = 0;
  for (int round = 0; round < runs; ++round) {
    for (Kind& kind : kinds) {
      Measure scan = Run(kind.path, "D:\\");
      Measure walk = Run(kind.path, "D:\\NONE.XYZ");
      if (scan.seconds < kind.scan.seconds) kind.scan = scan;
      if (walk.seconds < kind.walk.seconds) kind.walk = walk;
      if (kind.unpack > 0) {
        const auto start = std::chrono::steady_clock::now();
        Shell("bsdtar -xOf '" + kind.path + "' >/dev/null");
        kind.unpack =
            std::min(kind.unpack, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  std::printf("%d files, %.1f MB in 80 folders; best of %d rounds, kinds alternating\n", files,
              static_cast<double>(bytes) / 1e6, runs);
  std::printf("%-7s %12s %10s %10s %10s %10s %10s %10s\n", "drive", "file size", "scan s", "MB/s", "vs folder",
              "unpack s", "walk s", "peak KB");
  const double folderRate = static_cast<double>(bytes) / 1e6 / kinds[0].scan.seconds;
  for (const Kind& kind : kinds) {
    const double rate = static_cast<double>(bytes) / 1e6 / kind.scan.seconds;
    std::uintmax_t size = fs::is_directory(kind.path) ? bytes : fs::file_size(kind.path);
    std::printf("%-7s %12ju %10.3f %10.1f %10.2f %10.3f %10.3f %10ld%s\n", kind.label, size, kind.scan.seconds, rate,
                rate / folderRate, kind.unpack, kind.walk.seconds, kind.scan.peakKilobytes,
                kind.scan.exitCode == 0 ? "" : "  (exit code not 0)");
  }
  fs::remove_all(work);
  return 0;
}
