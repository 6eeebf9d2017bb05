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
// Then the archives whose members cost inflating (tar.gz, tar.xz, a solid
// 7z made by 7z a when p7zip is installed) of the same tree, and of the
// real program files of --real DIR when given, each beside the programs
// that unpack them to standard output:
//   DOS_DRIVES="D=ARCHIVE" zentrova D:\*.* /S /B   (every member read)
//   tar -xzOf / tar -xJOf / 7z x -so, and bsdtar -xOf, of ARCHIVE
// alternating within each round; the figures are the medians of the rounds
// and of the rounds' ratios, and the MB the scanner read and wrote
// (/proc/PID/io rchar and wchar: the archive, then the member cache).
//
// Usage: bench_archive [--files N] [--megabytes M] [--runs R] [--real DIR]
//                      [--zentrova PATH] [--streams-only (last)]
//   --zentrova   another build of the scanner (before and after a change)
#include <sys/wait.h>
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

std::string zentrova = ZENTROVA_PATH;

// One scan of target with drive D: on drive; the scanner's stderr is kept.
Measure Run(const std::string& drive, const std::string& target) {
  return bench::Spawn({zentrova, target, "/S", "/B"}, "DOS_DRIVES=D=" + drive, "/dev/null", nullptr);
}

// One run of argv with the bytes it read and wrote (read while it is a
// zombie, before it is reaped).
struct Counted {
  double seconds = 0;
  double readMB = 0, writtenMB = 0;
  int exitCode = -1;
};

Counted SpawnCounting(const std::vector<std::string>& argv, const std::string& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    putenv(const_cast<char*>(env.c_str()));
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "r", stdin)) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  Counted c;
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") c.readMB = static_cast<double>(value) / 1e6;
    if (key == "wchar:") c.writtenMB = static_cast<double>(value) / 1e6;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double TimeShell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// The compressed archives of folder source below work, named by prefix,
// each with the programs that unpack it; rows of those that were made.
struct StreamArchive {
  std::string label, path;
  std::vector<std::pair<std::string, std::string>> references;  ///< name, command ("%s": the archive)
};

std::vector<StreamArchive> MakeStreamArchives(const fs::path& work, const std::string& prefix,
                                              const std::string& source) {
  const std::string cd = "cd '" + source + "' && ";
  const std::string base = (work / prefix).string();
  std::vector<StreamArchive> made;
  if (std::system((cd + "tar -cf - . | gzip -6 >'" + base + ".tar.gz'").c_str()) == 0)
    made.push_back(
        {prefix + " tar.gz", base + ".tar.gz", {{"tar -xzOf", "tar -xzOf '%s'"}, {"bsdtar", "bsdtar -xOf '%s'"}}});
  if (std::system((cd + "tar -cf - . | xz -6 -T1 >'" + base + ".tar.xz'").c_str()) == 0)
    made.push_back(
        {prefix + " tar.xz", base + ".tar.xz", {{"tar -xJOf", "tar -xJOf '%s'"}, {"bsdtar", "bsdtar -xOf '%s'"}}});
  if (std::system("command -v 7z >/dev/null") == 0 &&
      std::system((cd + "7z a -bd -mx=5 '" + base + ".7z' . >/dev/null").c_str()) == 0)
    made.push_back(
        {prefix + " 7z", base + ".7z", {{"7z x -so", "7z x -so '%s' 2>/dev/null"}, {"bsdtar", "bsdtar -xOf '%s'"}}});
  return made;
}

std::string WithArchive(const std::string& command, const std::string& path) {
  std::string out = command;
  out.replace(out.find("%s"), 2, path);
  return out + " >/dev/null";
}

// Each archive scanned whole beside its references, alternating.
void BenchStreams(const std::vector<StreamArchive>& archives, int runs) {
  std::printf("\ncompressed archives, every member read (D:\\*.* /S /B); medians of %d alternating rounds\n", runs);
  std::printf("%-16s %10s %9s %9s %9s  %-10s %9s %9s  %-8s %9s %9s\n", "archive", "file MB", "scan s", "read MB",
              "write MB", "ref 1", "s", "ratio", "ref 2", "s", "ratio");
  for (const StreamArchive& a : archives) {
    std::vector<double> ours, read, written, ref[2], ratio[2];
    int exitCode = 0;
    for (int round = 0; round < runs; ++round) {
      Counted c = SpawnCounting({zentrova, "D:\\*.*", "/S", "/B"}, "DOS_DRIVES=D=" + a.path);
      if (c.exitCode != 0) exitCode = c.exitCode;
      ours.push_back(c.seconds);
      read.push_back(c.readMB);
      written.push_back(c.writtenMB);
      for (std::size_t r = 0; r < a.references.size() && r < 2; ++r) {
        ref[r].push_back(TimeShell(WithArchive(a.references[r].second, a.path)));
        ratio[r].push_back(c.seconds / ref[r].back());
      }
    }
    std::printf("%-16s %10.1f %9.3f %9.1f %9.1f", a.label.c_str(), static_cast<double>(fs::file_size(a.path)) / 1e6,
                Median(ours), Median(read), Median(written));
    for (std::size_t r = 0; r < a.references.size() && r < 2; ++r)
      std::printf("  %-10s %9.3f %9.2f", a.references[r].first.c_str(), Median(ref[r]), Median(ratio[r]));
    std::printf("%s\n", exitCode == 0 ? "" : "  (exit code not 0)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, megabytes = 200, runs = 3;
  std::string real;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (!std::strcmp(argv[k], "--files")) files = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--megabytes")) megabytes = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--runs")) runs = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--real")) real = argv[k + 1];
    else if (!std::strcmp(argv[k], "--zentrova")) zentrova = argv[k + 1];
  }
  bool streamsOnly = false;
  for (int k = 1; k < argc; ++k) streamsOnly |= !std::strcmp(argv[k], "--streams-only");
  const char* tmp = std::getenv("TMPDIR");
  fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("bench-archive-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::uint64_t bytes = MakeTree(work / "tree", files, megabytes);
  const std::string tree = (work / "tree").string();
  if (streamsOnly) {
    std::vector<StreamArchive> streams = MakeStreamArchives(work, "tree", tree);
    if (!real.empty() && fs::is_directory(real)) {
      std::vector<StreamArchive> more = MakeStreamArchives(work, "real", real);
      streams.insert(streams.end(), more.begin(), more.end());
    }
    BenchStreams(streams, std::max(runs, 5));
    fs::remove_all(work);
    return 0;
  }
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
  std::vector<StreamArchive> streams = MakeStreamArchives(work, "tree", tree);
  if (!real.empty() && fs::is_directory(real)) {
    std::vector<StreamArchive> more = MakeStreamArchives(work, "real", real);
    streams.insert(streams.end(), more.begin(), more.end());
  }
  BenchStreams(streams, std::max(runs, 5));
  fs::remove_all(work);
  return 0;
}
