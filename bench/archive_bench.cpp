// SPDX-License-Identifier: MIT
// The scanner over archive drives, beside a folder drive of the same files.
//
// Made at benchmark time below a temporary folder: program-like files
// (bench/scan_corpus.h) in nested folders of 8.3 names, and the same tree as
// a ZIP of stored members (zip -0), a ZIP of deflated ones (zip -6), a 7z
// (bsdtar, LZMA), a tar and an ISO (genisoimage -J -R); and one big member
// (--big-megabytes, a program-like file) alone in a folder, a zip -0, a
// zip -6, a tar and an ISO. Each drive is scanned with
//   DOS_DRIVES="D=TREE" zentrova D:\ /S /B          (the whole scan)
//   DOS_DRIVES="D=TREE" zentrova D:\NONE.XYZ /S /B  (mount and walk: no file opened)
//   bsdtar -xOf ARCHIVE >/dev/null                 (libarchive unpacking it all)
// the kinds alternating within each round; the figures are medians of the
// rounds: the wall time, the rate in MB of members per second, the ratio to
// the folder, the unpacking time, the median of each round's ratio of scan
// to unpacking, the walk, and the peak resident memory. --zentrova runs
// another build of the scanner (an older one, for a before and after).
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
// Usage: bench_archive [--files N] [--megabytes M] [--big-megabytes B] [--runs R]
//                      [--real DIR] [--zentrova PATH] [--streams-only (last)]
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

std::string Zentrova = ZENTROVA_PATH;

// One scan of target with drive D: on drive; the scanner's stderr is kept.
Measure Run(const std::string& drive, const std::string& target) {
  return bench::Spawn({Zentrova, target, "/S", "/B"}, "DOS_DRIVES=D=" + drive, "/dev/null", nullptr);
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

std::uint64_t MakeBig(const fs::path& root, int megabytes) {
  bench::Random random(2027);
  std::vector<std::uint8_t> bytes(std::size_t{static_cast<unsigned>(megabytes)} << 20);
  bench::FillProgramLike(random, bytes.data(), bytes.size());
  fs::create_directories(root);
  std::ofstream out(root / "BIG.EXE", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes.size();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Kind {
  std::string path;
  std::uint64_t bytes = 0;  // the members' bytes
  std::vector<double> scan, walk, unpack, ratio;
  long peakKb = 0;
  int exitCode = 0;
};

// The archives of the folder at path: false when one cannot be made.
bool Pack(const fs::path& folder, const std::string& name, std::uint64_t bytes, const char* labelPrefix,
          std::vector<Kind>& kinds, std::vector<std::string>& labels) {
  const std::string cd = "cd '" + folder.string() + "' && ";
  const fs::path base = folder.parent_path() / name;
  const std::string zip0 = base.string() + "-0.zip", zip6 = base.string() + "-6.zip", tar = base.string() + ".tar",
                    iso = base.string() + ".iso", sevenZip = base.string() + ".7z";
  const bool tree = std::string(labelPrefix).empty();
  if (!Shell(cd + "zip -q -r -0 '" + zip0 + "' .") || !Shell(cd + "zip -q -r -6 '" + zip6 + "' .") ||
      !Shell(cd + "bsdtar --format ustar -cf '" + tar + "' .") ||
      !Shell("genisoimage -quiet -J -R -o '" + iso + "' '" + folder.string() + "'") ||
      (tree && !Shell(cd + "bsdtar --format 7zip -cf '" + sevenZip + "' .")))
    return false;
  const std::string prefix = labelPrefix;
  auto add = [&](const std::string& label, const std::string& path) {
    labels.push_back(prefix + label);
    kinds.push_back(Kind{path, bytes, {}, {}, {}, {}, 0, 0});
  };
  add("folder", folder.string());
  add("zip -0", zip0);
  add("zip -6", zip6);
  if (tree) add("7z", sevenZip);
  add("tar", tar);
  add("iso", iso);
  return true;
}

double TimeShell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
      Counted c = SpawnCounting({Zentrova, "D:\\*.*", "/S", "/B"}, "DOS_DRIVES=D=" + a.path);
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
  int files = 1000, megabytes = 200, bigMegabytes = 64, runs = 5;
  std::string real;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (!std::strcmp(argv[k], "--files")) files = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--megabytes")) megabytes = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--big-megabytes")) bigMegabytes = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--runs")) runs = std::atoi(argv[k + 1]);
    else if (!std::strcmp(argv[k], "--real")) real = argv[k + 1];
    else if (!std::strcmp(argv[k], "--zentrova")) Zentrova = argv[k + 1];
  }
  bool streamsOnly = false;
  for (int k = 1; k < argc; ++k) streamsOnly |= !std::strcmp(argv[k], "--streams-only");
  const char* tmp = std::getenv("TMPDIR");
  fs::path work = fs::path(tmp && *tmp ? tmp : "/tmp") / ("bench-archive-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::uint64_t bytes = MakeTree(work / "tree", files, megabytes);
  const std::string tree = (work / "tree").string();
  std::vector<StreamArchive> streams = MakeStreamArchives(work, "tree", tree);
  if (!real.empty() && fs::is_directory(real)) {
    std::vector<StreamArchive> more = MakeStreamArchives(work, "real", real);
    streams.insert(streams.end(), more.begin(), more.end());
  }
  if (streamsOnly) {
    BenchStreams(streams, std::max(runs, 5));
    fs::remove_all(work);
    return 0;
  }
  const std::uint64_t bigBytes = MakeBig(work / "big", bigMegabytes);
  std::vector<Kind> kinds;
  std::vector<std::string> labels;
  if (!Pack(work / "tree", "tree", bytes, "", kinds, labels) ||
      !Pack(work / "big", "big", bigBytes, "big ", kinds, labels)) {
    fs::remove_all(work);
    return 1;
  }
  for (int round = 0; round < runs; ++round) {
    for (Kind& kind : kinds) {
      const Measure scan = Run(kind.path, "D:\\");
      kind.scan.push_back(scan.seconds);
      kind.walk.push_back(Run(kind.path, "D:\\NONE.XYZ").seconds);
      kind.peakKb = std::max(kind.peakKb, scan.peakKilobytes);
      if (scan.exitCode != 0) kind.exitCode = scan.exitCode;
      if (fs::is_directory(kind.path)) continue;
      const Measure unpack = bench::Spawn({"bsdtar", "-xOf", kind.path}, "", "/dev/null");
      kind.unpack.push_back(unpack.seconds);
      kind.ratio.push_back(scan.seconds / unpack.seconds);
    }
  }
  std::printf("%d files, %.1f MB in 80 folders, and one member of %.1f MB; medians of %d rounds, kinds alternating\n",
              files, static_cast<double>(bytes) / 1e6, static_cast<double>(bigBytes) / 1e6, runs);
  std::printf("%-11s %12s %9s %9s %9s %9s %11s %9s %9s\n", "drive", "file size", "scan s", "MB/s", "vs folder",
              "bsdtar s", "scan/bsdtar", "walk s", "peak KB");
  double folderRate = 1;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const Kind& kind = kinds[k];
    const double rate = static_cast<double>(kind.bytes) / 1e6 / Median(kind.scan);
    const bool folder = fs::is_directory(kind.path);
    if (folder) folderRate = rate;
    const std::uintmax_t size = folder ? kind.bytes : fs::file_size(kind.path);
    std::printf("%-11s %12ju %9.3f %9.1f %9.2f %9.3f %11.2f %9.3f %9ld%s\n", labels[k].c_str(), size, Median(kind.scan),
                rate, rate / folderRate, Median(kind.unpack), Median(kind.ratio), Median(kind.walk), kind.peakKb,
                kind.exitCode == 0 ? "" : "  (exit code not 0)");
  }
  BenchStreams(streams, std::max(runs, 5));
  fs::remove_all(work);
  return 0;
}
