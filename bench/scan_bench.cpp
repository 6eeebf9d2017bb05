// The scanner over a generated corpus, beside cat reading the same files.
//
// The corpus (seeded, made once and kept beside the build): about 3,000
// program-like files, 400 MB in all, in nested folders of 8.3 names, with
// the extensions the scanner's standard masks select, many starting with
// "MZ", one signature of the database planted into every tenth file (some on
// chunk edges). The figures: best wall time of several warm-cache runs of
//   cat FILES >/dev/null
//   DOS_DRIVES="C=corpus" zentrova C:\ /S /B
//   DOS_DRIVES="C=corpus" zentrova C:\ /S /E /B
// their ratio to cat, the peak resident memory of each, the finds against
// the planted ones, and the scanner's peak memory over a tenth of the corpus
// (it must not grow with the number of files and folders).
//
// Usage: bench_scan [--files N] [--megabytes M] [--seed S] [--runs R] [--corpus DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scan_corpus.h"
#include "sigdb/database.h"
#include "detect/filescan.h"
#include "detect/prefilter.h"

namespace fs = std::filesystem;

namespace {

struct Settings {
  int files = 3000;
  int megabytes = 400;
  std::uint64_t seed = 1991;
  int runs = 3;
  std::string corpus = SCAN_CORPUS_DIR;
};

struct Corpus {
  std::vector<std::string> files;  // host paths of the files the scan selects
  std::uint64_t bytes = 0;
  int folders = 0;
  int planted = 0;
  int expectedFinds = 0;           // /S
  int expectedExtensiveFinds = 0;  // /S /E
};

// ---- the corpus -------------------------------------------------------------------

struct Kind {
  const char* extension;
  int percent;     // share of the files
  int mzPercent;   // share of them that start with "MZ"
};
constexpr Kind Kinds[] = {{"COM", 33, 5}, {"EXE", 35, 90}, {"SYS", 6, 10}, {"BIN", 6, 10}, {"OVL", 6, 50},
                          {"OVR", 5, 50}, {"OVG", 2, 50},  {"OV1", 3, 50}, {"OV2", 2, 50}, {"PIF", 2, 0}};

std::string EightThreeName(bench::Random& random, int length) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  std::string name;
  for (int k = 0; k < length; ++k) name += letters[random.Below(sizeof letters - 1)];
  return name;
}

// How often a signature at offset at is reported in a file of size bytes:
// once per chunk that holds it whole.
int ChunksHolding(std::uint64_t size, std::uint64_t at, std::uint64_t length) {
  int count = 0;
  std::uint64_t start = 0;
  for (;;) {
    const std::uint64_t chunk = std::min<std::uint64_t>(detect::ChunkSize, size - start);
    if (start <= at && at + length <= start + chunk) ++count;
    if (start + chunk >= size) return count;
    start += chunk - detect::ChunkOverlap;
  }
}

bool HoldsAnySignature(const std::uint8_t* bytes, std::size_t size) {
  detect::EntrySet set;
  for (std::size_t at = 0; at < size; at += detect::ChunkSize - detect::ChunkOverlap) {
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(detect::ChunkSize, size - at));
    detect::FindCandidates(bytes + at, count, set);
    for (auto word : set.words)
      if (word) return true;
    if (at + count >= size) break;
  }
  return false;
}

std::uint8_t KindMask(const Kind& kind, bool mz) {
  const bool other = std::strcmp(kind.extension, "COM") != 0 && std::strcmp(kind.extension, "EXE") != 0;
  std::uint8_t mask = other ? detect::TypeOther : detect::TypeCom | detect::TypeExe;
  return mz ? static_cast<std::uint8_t>((mask | detect::TypeExe) ^ detect::TypeCom) : mask;
}

std::string StampOf(const Settings& s) {
  std::ostringstream out;
  out << "scan corpus 1: files " << s.files << " megabytes " << s.megabytes << " seed " << s.seed;
  return out.str();
}

void WriteManifest(const std::string& path, const Settings& s, const Corpus& c) {
  std::ofstream out(path);
  out << StampOf(s) << "\n"
      << c.bytes << " " << c.folders << " " << c.planted << " " << c.expectedFinds << " " << c.expectedExtensiveFinds
      << "\n";
  for (const std::string& file : c.files) out << file << "\n";
}

bool ReadManifest(const std::string& path, const Settings& s, Corpus& c) {
  std::ifstream in(path);
  std::string stamp;
  if (!std::getline(in, stamp) || stamp != StampOf(s)) return false;
  in >> c.bytes >> c.folders >> c.planted >> c.expectedFinds >> c.expectedExtensiveFinds;
  std::string file;
  std::getline(in, file);
  while (std::getline(in, file)) c.files.push_back(file);
  return !c.files.empty();
}

Corpus MakeCorpus(const Settings& s) {
  Corpus c;
  const std::string manifest = s.corpus + ".manifest";
  if (ReadManifest(manifest, s, c)) return c;
  std::printf("making the corpus in %s ...\n", s.corpus.c_str());
  std::fflush(stdout);
  fs::remove_all(s.corpus);
  fs::create_directories(s.corpus);
  bench::Random random(s.seed);

  // Folders: a tree up to four levels deep, one folder per 30 files.
  std::vector<std::string> folders = {s.corpus};
  const int folderCount = std::max(1, s.files / 30);
  while (static_cast<int>(folders.size()) <= folderCount) {
    const std::string& parent = folders[random.Below(static_cast<std::uint32_t>(folders.size()))];
    if (std::count(parent.begin() + static_cast<long>(s.corpus.size()), parent.end(), '/') >= 4) continue;
    std::string folder = parent + "/" + EightThreeName(random, 3 + random.Below(6));
    if (fs::exists(folder)) continue;
    fs::create_directory(folder);
    folders.push_back(folder);
  }
  c.folders = static_cast<int>(folders.size());

  // Sizes: log-uniform from 256 bytes to 2 MB, scaled to the total.
  std::vector<double> raw(static_cast<std::size_t>(s.files));
  double sum = 0;
  for (double& r : raw) sum += r = 256.0 * std::pow(8192.0, random.Below(1000000) / 1e6);
  const double scale = s.megabytes * 1e6 / sum;

  std::vector<std::uint8_t> bytes;
  for (int f = 0; f < s.files; ++f) {
    std::uint32_t pick = random.Below(100);
    const Kind* kind = &Kinds[0];
    for (const Kind& k : Kinds) {
      if (pick < static_cast<std::uint32_t>(k.percent)) {
        kind = &k;
        break;
      }
      pick -= static_cast<std::uint32_t>(k.percent);
    }
    const bool mz = random.Below(100) < static_cast<std::uint32_t>(kind->mzPercent);
    const auto size = static_cast<std::size_t>(std::max(64.0, raw[static_cast<std::size_t>(f)] * scale));
    bytes.resize(size);
    do {
      bench::FillProgramLike(random, bytes.data(), size);
    } while (HoldsAnySignature(bytes.data(), size));
    if (mz) {
      bytes[0] = 'M';
      bytes[1] = 'Z';
    }
    if (f % 10 == 5) {  // one planted signature
      int entry;
      do entry = 1 + static_cast<int>(random.Below(detect::EntryCount));
      while (detect::TypeMasks[entry] == 0);
      const auto& signature = detect::SignatureDatabase[entry].signature;
      std::size_t at = 2 + random.Below(static_cast<std::uint32_t>(size - signature.length - 2));
      const std::size_t step = detect::ChunkSize - detect::ChunkOverlap;
      if (f % 20 == 5 && size > detect::ChunkSize + 64) {  // near a chunk edge
        at = step * (1 + random.Below(static_cast<std::uint32_t>((size - 64) / step))) - 20 + random.Below(40);
        at = std::min(at, size - signature.length);
      }
      std::memcpy(bytes.data() + at, signature.chars, signature.length);
      const int holding = ChunksHolding(size, at, signature.length);
      ++c.planted;
      c.expectedExtensiveFinds += holding;
      if (detect::TypeMasks[entry] & KindMask(*kind, mz)) c.expectedFinds += holding;
    }
    const std::string& folder = folders[random.Below(static_cast<std::uint32_t>(folders.size()))];
    std::string path;
    do path = folder + "/" + EightThreeName(random, 1 + random.Below(8)) + "." + kind->extension;
    while (fs::exists(path));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(size));
    c.files.push_back(path);
    c.bytes += size;
  }
  WriteManifest(manifest, s, c);
  return c;
}

// ---- running and measuring -----------------------------------------------------------

struct Measure {
  double seconds = 0;
  long peakKilobytes = 0;
  int exitCode = -1;
};

// Runs argv with stdout to outPath, the environment extended by env.
Measure Spawn(const std::vector<std::string>& argv, const std::string& env, const std::string& outPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!env.empty()) putenv(const_cast<char*>(env.c_str()));
    FILE* out = std::freopen(outPath.c_str(), "w", stdout);
    FILE* in = std::freopen("/dev/null", "r", stdin);
    if (!out || !in) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKilobytes = usage.ru_maxrss;
  m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

int CountFinds(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int finds = 0;
  while (std::getline(in, line))
    if (line.find(" contains virulent code of ") != std::string::npos ||
        line.find(" contains the signature of ") != std::string::npos)
      ++finds;
  return finds;
}

struct Row {
  std::string label;
  std::vector<std::string> argv;
  std::string env;
  Measure best;
  int finds = -1;
};

void RunBest(Row& row, int runs, const std::string& outPath) {
  for (int r = 0; r < runs; ++r) {
    Measure m = Spawn(row.argv, row.env, outPath);
    if (r == 0 || m.seconds < row.best.seconds) row.best.seconds = m.seconds;
    row.best.peakKilobytes = std::max(row.best.peakKilobytes, m.peakKilobytes);
    row.best.exitCode = m.exitCode;
  }
  if (row.label.rfind("zentrova", 0) == 0) row.finds = CountFinds(outPath);
}

// The detection engine without the DOS layer: the same files read with
// plain host reads in the scanner's overlapping chunks, each chunk through
// the prefilter. Returns the best time; finds counts the chunks with a
// candidate.
double EngineAlone(const Corpus& corpus, int runs, int& chunksWithCandidates) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    chunksWithCandidates = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : corpus.files) {
      FILE* file = std::fopen(path.c_str(), "rb");
      if (!file) continue;
      std::setvbuf(file, nullptr, _IONBF, 0);
      long position = 0;
      for (;;) {
        const std::size_t done = std::fread(detect::ScanBuffer, 1, detect::ChunkSize, file);
        detect::EntrySet set;
        detect::FindCandidates(detect::ScanBuffer, static_cast<std::uint16_t>(done), set);
        if (set.words[0] | set.words[1] | set.words[2]) ++chunksWithCandidates;
        if (done < detect::ChunkSize) break;
        position += static_cast<long>(done) - detect::ChunkOverlap;
        std::fseek(file, position, SEEK_SET);
      }
      std::fclose(file);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

Settings ParseArguments(int argc, char** argv) {
  Settings s;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string option = argv[k], value = argv[k + 1];
    if (option == "--files") s.files = std::stoi(value);
    else if (option == "--megabytes") s.megabytes = std::stoi(value);
    else if (option == "--seed") s.seed = std::stoull(value);
    else if (option == "--runs") s.runs = std::stoi(value);
    else if (option == "--corpus") s.corpus = value;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseArguments(argc, argv);
  detect::loadDatabase();
  detect::PreparePrefilter();
  const Corpus corpus = MakeCorpus(settings);
  Settings tenth = settings;
  tenth.files = std::max(1, settings.files / 10);
  tenth.megabytes = std::max(1, settings.megabytes / 10);
  tenth.corpus = settings.corpus + "-tenth";
  const Corpus small = MakeCorpus(tenth);

  const std::string zentrova = ZENTROVA_PATH;
  const std::string out = settings.corpus + ".out";
  std::vector<std::string> catArgs = {"cat"};
  catArgs.insert(catArgs.end(), corpus.files.begin(), corpus.files.end());
  const std::string drives = "DOS_DRIVES=C=" + settings.corpus;

  Row cat{"cat FILES", catArgs, "", {}, -1};
  Row scan{"zentrova C:\\ /S /B", {zentrova, "C:\\", "/S", "/B"}, drives, {}, -1};
  Row extensive{"zentrova C:\\ /S /E /B", {zentrova, "C:\\", "/S", "/E", "/B"}, drives, {}, -1};
  Row tenthScan{"zentrova /S /B, a tenth", {zentrova, "C:\\", "/S", "/B"}, "DOS_DRIVES=C=" + tenth.corpus, {}, -1};

  Spawn(catArgs, "", "/dev/null");  // warm the cache
  for (Row* row : {&cat, &scan, &extensive, &tenthScan}) RunBest(*row, settings.runs, row == &cat ? "/dev/null" : out);

  const double megabytes = static_cast<double>(corpus.bytes) / 1e6;
  std::printf("corpus: %zu files, %.1f MB in %d folders, %d planted signatures (seed %llu); a tenth: %zu files\n",
              corpus.files.size(), megabytes, corpus.folders, corpus.planted,
              static_cast<unsigned long long>(settings.seed), small.files.size());
  std::printf("best of %d warm-cache runs, one thread:\n", settings.runs);
  std::printf("  %-26s %8s %9s %7s %10s %s\n", "", "seconds", "MB/s", "ratio", "peak RSS", "finds (planted)");
  for (const Row* row : {&cat, &scan, &extensive, &tenthScan}) {
    const bool whole = row != &tenthScan;
    std::printf("  %-26s %8.3f %9.1f", row->label.c_str(), row->best.seconds,
                (whole ? megabytes : static_cast<double>(small.bytes) / 1e6) / row->best.seconds);
    if (whole)
      std::printf(" %7.2f", row->best.seconds / cat.best.seconds);
    else
      std::printf(" %7s", "-");
    std::printf(" %7.1f MB", static_cast<double>(row->best.peakKilobytes) / 1024.0);
    if (row == &scan) std::printf("  %d (%d)", row->finds, corpus.expectedFinds);
    if (row == &extensive) std::printf("  %d (%d)", row->finds, corpus.expectedExtensiveFinds);
    std::printf("\n");
  }
  int chunksWithCandidates = 0;
  const double engine = EngineAlone(corpus, settings.runs, chunksWithCandidates);
  std::printf("  %-26s %8.3f %9.1f %7.2f %10s  %d chunks with a signature\n", "in process, no DOS layer", engine,
              megabytes / engine, engine / cat.best.seconds, "-", chunksWithCandidates);
  std::printf("  (host reads of the same chunks, each through the prefilter: the detection engine's own cost)\n");
  const bool findsRight = scan.finds == corpus.expectedFinds && extensive.finds == corpus.expectedExtensiveFinds;
  std::printf("finds %s the planted signatures\n", findsRight ? "match" : "DO NOT match");
  return findsRight ? 0 : 1;
}
