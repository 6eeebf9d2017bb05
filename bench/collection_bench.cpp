// SPDX-License-Identifier: MIT
// zentrova-collection over a collection made at benchmark time: 1,000
// floppy images and 1,000 ZIPs (each with a few programs, one in ten
// infected), scanned at -j $(nproc) and at -j 1, alternating, best wall
// time of each; and the same programs scanned loose in a folder and as
// deflated ZIP members, alternating, best of each: one large program, and
// 500 programs of 64 KiB.
//
// Usage: bench_collection [--items N] [--runs R] [--member-megabytes M] [--keep]
// Figures: items/s at each -j and their ratio (target: at least 8 on 15
// cores); MB/s of the loose files and of the ZIP members and their ratio
// (target: at least 0.5).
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
  int runs = 2;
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

double ChildCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall seconds of a command and its exit code; cpu: the processor seconds
// it and its children used.
double Timed(const std::string& command, int& code, double* cpu = nullptr) {
  const double cpuBefore = ChildCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (cpu) *cpu = ChildCpuSeconds() - cpuBefore;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The machine's load: other work on it takes cores from the -j run.
void PrintLoad(const char* when) {
  double load[3] = {};
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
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

  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::string collection = std::string(COLLECTION_PATH) + " --scanner " + Quote(ZENTROVA_PATH) +
                                 " --keep-going --json /dev/null " + Quote((root / "coll").string());
  double best1 = 1e9, bestN = 1e9, cpu1 = 0, cpuN = 0;
  int code1 = -1, codeN = -1;
  PrintLoad("before");
  for (int run = 0; run < s.runs; ++run) {
    double cpu = 0;
    const double one = Timed(collection + " -j 1", code1, &cpu);
    if (one < best1) best1 = one, cpu1 = cpu;
    const double many = Timed(collection + " -j " + std::to_string(cores), codeN, &cpu);
    if (many < bestN) bestN = many, cpuN = cpu;
  }
  PrintLoad("after");
  const double items = 2.0 * s.items;
  std::printf("items: %.0f (%d floppies, %d ZIPs), exit codes %d / %d\n", items, s.items, s.items, code1, codeN);
  std::printf("-j 1:  %7.2f s  %8.1f items/s  (%.2f processor s)\n", best1, items / best1, cpu1);
  std::printf("-j %ld: %7.2f s  %8.1f items/s  (%.2f processor s)\n", cores, bestN, items / bestN, cpuN);
  std::printf("speed-up -j %ld / -j 1: %.2f (target >= 8 on 15 cores)\n", cores, best1 / bestN);

  CompareMembers("one program of " + std::to_string(s.memberMegabytes) + " MB", root / "loose", root / "member.zip",
                 s.memberMegabytes, s.runs + 1);
  CompareMembers("500 programs of 64 KiB", root / "small", root / "small.zip", SmallFiles * SmallFileBytes / 1048576.0,
                 s.runs + 1);
  if (!s.keep) fs::remove_all(root);
  return 0;
}
