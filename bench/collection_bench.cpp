// SPDX-License-Identifier: MIT
// zentrova-collection over a collection made at benchmark time: 1,000
// floppy images and 1,000 ZIPs (each with a few programs, one in ten
// infected), scanned at -j $(nproc) and at -j 1, beside an `xargs -P` loop
// that runs the scanner once per item over the same items (the same
// arguments, read-ahead threads and a report, to /dev/null), the three
// alternating in each round, medians of each; and the same programs
// scanned loose in a folder and as deflated ZIP members, alternating, best
// of each: one large program, and 500 programs of 64 KiB.
//
// Every round is printed with its processor time split into user and
// system: a slow round shows whether it waited (little processor time) or
// spun in the kernel (much system time), and the machine's load and IO
// pressure before and after tell whether other work was running.
//
// Usage: bench_collection [--items N] [--runs R] [--member-megabytes M] [--keep]
// Figures: the -j $(nproc) run beside the loop (target: at most 1.1), the
// speed-up from -j 1 (target: at least 12 on 15 cores); MB/s of the loose
// files and of the ZIP members and their ratio (target: at least 0.5).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sigdb/database.h"

namespace fs = std::filesystem;

namespace {

constexpr int SmallFiles = 500;
constexpr std::size_t SmallFileBytes = 64 * 1024;

struct Settings {
  int items = 1000;  // of each kind
  int runs = 5;
  int memberMegabytes = 64;
  bool keep = false;  // leave the collection in place (its folder is printed)
};

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The user and system processor seconds the finished children used.
void ChildCpuSeconds(double& user, double& system) {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  user = Seconds(usage.ru_utime);
  system = Seconds(usage.ru_stime);
}

struct Run {
  double wall = 0, user = 0, system = 0;
  int code = -1;
};

// One run of a command: its wall seconds, exit code and the processor
// seconds it and its children used.
Run TimedRun(const std::string& command) {
  double user0 = 0, system0 = 0, user1 = 0, system1 = 0;
  ChildCpuSeconds(user0, system0);
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  Run run;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ChildCpuSeconds(user1, system1);
  run.user = user1 - user0;
  run.system = system1 - system0;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Wall seconds of a command and its exit code.
double Timed(const std::string& command, int& code) {
  const Run run = TimedRun(command);
  code = run.code;
  return run.wall;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The machine's load and IO pressure: other work on it takes cores from
// the -j run, and others' disk writes can stall the scanners' own.
void PrintLoad(const char* when) {
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  std::ifstream pressure("/proc/pressure/io");
  for (std::string line; std::getline(pressure, line);) std::printf("  io pressure %s: %s\n", when, line.c_str());
}

// The read-ahead threads zentrova-collection gives each of `jobs` scanners
// (one fewer than its share of the processors), so the loop's scanners do
// the same work as the collection's.
long ReadAheadShare(long cores, long jobs) { return std::max(0L, cores / std::max(1L, jobs) - 1); }

// The items of the collection as the loop's input: one line a scanner run,
// the environment and arguments zentrova-collection gives it.
std::string WriteLoopInput(const fs::path& root, const std::string& name, long threads) {
  std::vector<fs::path> items;
  for (const auto& entry : fs::recursive_directory_iterator(root / "coll"))
    if (entry.is_regular_file()) items.push_back(entry.path());
  std::sort(items.begin(), items.end());
  const fs::path list = root / name;
  std::ofstream out(list);
  for (const fs::path& item : items) {
    const bool floppy = item.extension() == ".img";
    out << Quote(std::string("DOS_DRIVES=") + (floppy ? "A=" : "D=") + item.string())
        << " DOS_READ_AHEAD_THREADS=" << threads << " ZENTROVA_REPORT=/dev/null " << Quote(ZENTROVA_PATH)
        << (floppy ? " A:" : " D:") << " /S /B\n";
  }
  return list.string();
}

struct Row {
  std::string name, command;
  std::vector<Run> runs;
  double Wall() const {
    std::vector<double> walls;
    for (const Run& r : runs) walls.push_back(r.wall);
    return Median(walls);
  }
};

// Runs the rows in turn, round after round, and prints every run (a slow
// one marked) and each row's median.
void RunAlternating(std::vector<Row>& rows, int rounds) {
  for (int round = 0; round < rounds; ++round)
    for (Row& row : rows) row.runs.push_back(TimedRun(row.command));
  for (const Row& row : rows) {
    const double median = row.Wall();
    std::printf("%s: %s\n", row.name.c_str(), row.command.c_str());
    for (const Run& r : row.runs)
      std::printf("  %7.3f s wall  %7.2f s user  %7.2f s system  exit code %d%s\n", r.wall, r.user, r.system, r.code,
                  r.wall > 1.5 * median ? "  <- slow" : "");
    std::printf("  median %.3f s\n", median);
  }
}

std::string Signature() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i)
    if (detect::SignatureDatabase[i].name == "Syslock Virus") {
      const auto& sig = detect::SignatureDatabase[i].signature;
      return std::string(sig.chars, sig.length);
    }
  return {};
}

// Program-like bytes: opcodes and small numbers, a little repetitive, so a
// ZIP deflates them about as much as real DOS programs.
std::string ProgramBytes(std::size_t size, std::mt19937& random) {
  static const char ops[] = "\x8B\x89\xB8\xBA\xCD\x21\xE8\xEB\x74\x75\x50\x58\x33\xC0\x03\x2E\x26\x00\x01\xFF";
  std::string bytes(size, '\0');
  for (char& b : bytes) b = random() % 3 == 0 ? static_cast<char>(random()) : ops[random() % (sizeof ops - 1)];
  return bytes;
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void MakeCollection(const fs::path& root, const Settings& s) {
  std::mt19937 random(1991);
  const std::string sig = Signature();
  const fs::path stage = root / "stage";
  // One floppy and one ZIP of each sort, copied: the copies are the items.
  for (int variant = 0; variant < 2; ++variant) {
    const fs::path files = stage / ("files" + std::to_string(variant));
    for (int k = 0; k < 4; ++k) {
      std::string program = ProgramBytes(20000, random);
      if (variant == 1 && k == 0) program.replace(5000, sig.size(), sig);
      Write(files / ("PROG" + std::to_string(k) + ".COM"), program);
    }
    const std::string image = (stage / ("disk" + std::to_string(variant) + ".img")).string();
    Shell("MTOOLS_SKIP_CHECK=1 mformat -C -f 1440 -i " + Quote(image) + " :: && MTOOLS_SKIP_CHECK=1 mcopy -i " +
          Quote(image) + " " + Quote(files.string()) + "/* ::/");
    Shell("cd " + Quote(files.string()) + " && zip -q -9 " +
          Quote((stage / ("pack" + std::to_string(variant) + ".zip")).string()) + " *");
  }
  for (int k = 0; k < s.items; ++k) {
    const int variant = k % 10 == 0 ? 1 : 0;
    const fs::path folder = root / "coll" / ("shelf" + std::to_string(k / 100));
    fs::create_directories(folder);
    fs::copy_file(stage / ("disk" + std::to_string(variant) + ".img"), folder / ("disk" + std::to_string(k) + ".img"));
    fs::copy_file(stage / ("pack" + std::to_string(variant) + ".zip"), folder / ("pack" + std::to_string(k) + ".zip"));
  }
  // The member benchmarks: one large program, and 500 programs of 64 KiB
  // (the size of most DOS programs), each loose and in a ZIP.
  std::string big = ProgramBytes(static_cast<std::size_t>(s.memberMegabytes) << 20, random);
  big.replace(big.size() / 2, sig.size(), sig);
  Write(root / "loose" / "BIG.EXE", big);
  Shell("cd " + Quote((root / "loose").string()) + " && zip -q " + Quote((root / "member.zip").string()) + " BIG.EXE");
  for (int k = 0; k < SmallFiles; ++k) {
    std::string program = ProgramBytes(SmallFileBytes, random);
    if (k % 10 == 0) program.replace(SmallFileBytes / 2, sig.size(), sig);
    Write(root / "small" / ("P" + std::to_string(k) + ".COM"), program);
  }
  Shell("cd " + Quote((root / "small").string()) + " && zip -q " + Quote((root / "small.zip").string()) + " *");
}

// Best wall times of the scanner on a folder and on a ZIP of the same
// files, alternating; prints MB/s of each and their ratio.
void CompareMembers(const std::string& what, const fs::path& folder, const fs::path& zip, double megabytes, int runs) {
  const std::string loose =
      "DOS_DRIVES=" + Quote("C=" + folder.string()) + " " + Quote(ZENTROVA_PATH) + " 'C:\\' /S /B";
  const std::string member = "DOS_DRIVES=" + Quote("D=" + zip.string()) + " " + Quote(ZENTROVA_PATH) + " D: /S /B";
  double bestLoose = 1e9, bestMember = 1e9;
  int codeLoose = -1, codeMember = -1;
  for (int run = 0; run < runs; ++run) {
    bestLoose = std::min(bestLoose, Timed(loose, codeLoose));
    bestMember = std::min(bestMember, Timed(member, codeMember));
  }
  std::printf("%s, loose: %6.3f s %7.1f MB/s (exit code %d = finds)\n", what.c_str(), bestLoose, megabytes / bestLoose,
              codeLoose);
  std::printf("%s, ZIP:   %6.3f s %7.1f MB/s (exit code %d = finds)\n", what.c_str(), bestMember,
              megabytes / bestMember, codeMember);
  if (codeMember != codeLoose) std::printf("  the ZIP gave other finds: no archive drives in this build?\n");
  // What inflating alone costs (libarchive's own tool, no scan): the bound a
  // scan of deflated members cannot beat.
  if (std::system("command -v bsdtar >/dev/null 2>&1") == 0) {
    double bestInflate = 1e9;
    int code = -1;
    for (int run = 0; run < runs; ++run)
      bestInflate = std::min(bestInflate, Timed("bsdtar -xOf " + Quote(zip.string()), code));
    std::printf("%s, inflating alone (bsdtar -xOf): %6.3f s %7.1f MB/s, %.2f of the loose scan's speed\n", what.c_str(),
                bestInflate, megabytes / bestInflate, bestLoose / bestInflate);
  }
  std::printf("%s, ZIP member / loose file speed: %.2f (target >= 0.5)\n", what.c_str(), bestLoose / bestMember);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int k = 1; k < argc; ++k)
    if (std::string(argv[k]) == "--keep") s.keep = true;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string flag = argv[k];
    const int value = std::atoi(argv[k + 1]);
    if (flag == "--items") s.items = value;
    else if (flag == "--runs") s.runs = value;
    else if (flag == "--member-megabytes") s.memberMegabytes = value;
  }
  s.items = std::max(s.items, 1);
  s.runs = std::max(s.runs, 1);
  s.memberMegabytes = std::max(s.memberMegabytes, 1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = Parse(argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-collection-XXXXXX";
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  std::printf("making %d floppy images and %d ZIPs in %s ...\n", s.items, s.items, root.c_str());
  MakeCollection(root, s);
  // The new files' pages are written back before the first round: else
  // that writing competes with the first rounds (and stalls what they
  // write) and they run up to three times as long.
  Shell("sync");

  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::string collection = std::string(COLLECTION_PATH) + " --scanner " + Quote(ZENTROVA_PATH) +
                                 " --keep-going --json /dev/null " + Quote((root / "coll").string());
  const std::string loopInput = WriteLoopInput(root, "loop-input", ReadAheadShare(cores, cores));
  std::vector<Row> rows = {
      {"xargs -P " + std::to_string(cores),
       "xargs -a " + Quote(loopInput) + " -P " + std::to_string(cores) + " -L 1 env",
       {}},
      {"-j " + std::to_string(cores), collection + " -j " + std::to_string(cores), {}},
      {"-j 1", collection + " -j 1", {}},
  };
  PrintLoad("before");
  RunAlternating(rows, s.runs);
  PrintLoad("after");
  const double items = 2.0 * s.items;
  const double loop = rows[0].Wall(), many = rows[1].Wall(), one = rows[2].Wall();
  std::printf("items: %.0f (%d floppies, %d ZIPs), medians of %d alternating rounds\n", items, s.items, s.items,
              s.runs);
  std::printf("xargs -P %ld loop: %7.3f s  %8.1f items/s\n", cores, loop, items / loop);
  std::printf("-j %ld:           %7.3f s  %8.1f items/s\n", cores, many, items / many);
  std::printf("-j 1:            %7.3f s  %8.1f items/s\n", one, items / one);
  std::printf("-j %ld / xargs -P %ld loop: %.2f (target <= 1.1)\n", cores, cores, many / loop);
  std::printf("speed-up -j %ld / -j 1: %.2f (target >= 12 on 15 cores)\n", cores, one / many);

  CompareMembers("one program of " + std::to_string(s.memberMegabytes) + " MB", root / "loose", root / "member.zip",
                 s.memberMegabytes, s.runs + 1);
  CompareMembers("500 programs of 64 KiB", root / "small", root / "small.zip", SmallFiles * SmallFileBytes / 1048576.0,
                 s.runs + 1);
  if (!s.keep) fs::remove_all(root);
  return 0;
}
