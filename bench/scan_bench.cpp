// SPDX-License-Identifier: MIT
// The scanner beside cat reading exactly the files it reads, on a generated
// corpus and on a corpus of real program files, warm and cold page cache.
//
// The generated corpus (seeded, made once and kept beside the build): about
// 3,000 program-like files, 400 MB in all, in nested folders of 8.3 names;
// three quarters carry the extensions of the scanner's standard masks, the
// rest others (DLL, DAT, DRV, TXT); many start with "MZ"; one signature of
// the database is planted into every tenth file (some on chunk edges).
// The real corpus is made by bench/make_real_corpus.sh (Windows-format
// executables and DLLs, boot loaders, firmware from Debian packages).
//
// Each group of rows runs alternately (one run of each row per round) and
// shows the median of the rounds, so a change in the machine's load touches
// all rows alike; every ratio compares with the group's first row:
//   cat MASKED            the files the standard masks select
//   zentrova C:\ /S /B    (also with no read-ahead thread)
//   cat ALL               every file
//   8 cat processes       the same files, in parallel
//   zentrova C:\*.* /S /E /B   (also with 0, 2 and 3 read-ahead threads)
// Each row shows its median CPU time (user and system, of the program and
// its children) beside its wall time; the default scan's CPU and wall time
// are also given against the scan on the program's thread alone.
// and, with a cold page cache (the files evicted with vmtouch -e before each
// run; skipped when vmtouch is missing), cat ALL, eight cat processes over
// the same files in parallel, and the scanner. Peers that search the same
// signatures (yara with one and with all threads, clamscan) run when found.
// The peak resident memory of every row, the scanner's over a tenth of the
// generated corpus (it must not grow with the number of files), the finds
// against the planted ones, and in-process figures (chunked reads alone, and
// with the prefilter) close the report. --check compares, chunk by chunk, the
// prefilter's entries with a per-entry search of every signature.
//
// Usage: bench_scan [--files N] [--megabytes M] [--seed S] [--runs R]
//                   [--corpus DIR] [--real DIR] [--check]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/scan_corpus.h"
#include "bench/spawn.h"
#include "detect/filescan.h"
#include "detect/prefilter.h"
#include "detect/search.h"
#include "sigdb/database.h"

namespace fs = std::filesystem;

namespace {

struct Settings {
  int files = 3000;
  int megabytes = 400;
  std::uint64_t seed = 1991;
  int runs = 7;
  std::string corpus = SCAN_CORPUS_DIR;
  std::string real = REAL_CORPUS_DIR;
  bool check = false;
};

struct Corpus {
  std::string root;
  std::vector<std::string> files;  // host paths of every file
  std::uint64_t bytes = 0;
  int folders = 0;
  int planted = 0;
  int expectedFinds = 0;           // /S
  int expectedExtensiveFinds = 0;  // /S /E
};

// ---- the corpus -------------------------------------------------------------------

struct Kind {
  const char* extension;
  int percent;    // share of the files
  int mzPercent;  // share of them that start with "MZ"
};
constexpr Kind Kinds[] = {{"COM", 24, 5},  {"EXE", 26, 90}, {"SYS", 5, 10}, {"BIN", 5, 10}, {"OVL", 4, 50},
                          {"OVR", 4, 50},  {"OVG", 2, 50},  {"OV1", 2, 50}, {"OV2", 1, 50}, {"PIF", 1, 0},
                          {"DLL", 12, 90}, {"DAT", 8, 0},   {"DRV", 3, 50}, {"TXT", 3, 0}};

// The extensions of the scanner's ten standard masks.
bool StandardMaskSelects(const std::string& path) {
  static const char* const extensions[] = {"COM", "EXE", "SYS", "BIN", "OVR", "OVL", "OVG", "OV1", "OV2", "PIF"};
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  const std::string extension = path.substr(dot + 1);
  for (const char* standard : extensions)
    if (extension == standard) return true;
  return false;
}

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
  if (!StandardMaskSelects(std::string(".") + kind.extension)) return 0;  // not scanned without /E
  const bool other = std::strcmp(kind.extension, "COM") != 0 && std::strcmp(kind.extension, "EXE") != 0;
  std::uint8_t mask = other ? detect::TypeOther : detect::TypeCom | detect::TypeExe;
  return mz ? static_cast<std::uint8_t>((mask | detect::TypeExe) ^ detect::TypeCom) : mask;
}

std::string StampOf(const Settings& s) {
  std::ostringstream out;
  out << "scan corpus 2: files " << s.files << " megabytes " << s.megabytes << " seed " << s.seed;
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
  c.root = s.corpus;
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
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    c.files.push_back(path);
    c.bytes += size;
  }
  WriteManifest(manifest, s, c);
  return c;
}

// The real corpus: its manifest lists one host path a line.
bool ReadRealCorpus(const std::string& root, Corpus& c) {
  std::ifstream in(root + ".manifest");
  std::string file;
  while (std::getline(in, file)) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) continue;
    c.files.push_back(file);
    c.bytes += size;
  }
  c.root = root;
  return !c.files.empty();
}

// ---- running and measuring -----------------------------------------------------------

using bench::Measure;
using bench::Spawn;

bool Found(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + '/').append(program).c_str(), X_OK) == 0) return true;
  return false;
}

int CountLines(const std::string& path, const char* const* markers, int markerCount) {
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    for (int k = 0; k < markerCount; ++k)
      if (line.find(markers[k]) != std::string::npos) {
        ++count;
        break;
      }
  return count;
}

int CountFinds(const std::string& path) {
  static const char* const markers[] = {" contains virulent code of ", " contains the signature of "};
  return CountLines(path, markers, 2);
}

// The "N file(s) tested" figure of a scanner listing, -1 when missing.
long FilesTested(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long tested = -1;
  while (std::getline(in, line)) {
    const std::size_t at = line.find(" file(s) tested");
    if (at != std::string::npos) tested = std::atol(line.substr(0, at).c_str());
  }
  return tested;
}

struct Row {
  enum class Output { None, Scanner, Lines };
  Row(std::string label_, std::vector<std::string> argv_, std::string env_, const std::vector<std::string>* evict_,
      Output output_, const char* lineMarker_, double bytes_)
      : label(std::move(label_)),
        argv(std::move(argv_)),
        env(std::move(env_)),
        evict(evict_),
        output(output_),
        lineMarker(lineMarker_),
        bytes(bytes_) {}
  std::string label;
  std::vector<std::string> argv;
  std::string env;
  std::string threads;                              ///< DOS_READ_AHEAD_THREADS for the run; "" leaves it unset
  const std::vector<std::string>* evict = nullptr;  ///< files to evict before each run (cold rows)
  Output output = Output::None;
  const char* lineMarker = nullptr;  ///< Lines: what a find line contains
  double bytes = 0;                  ///< what the row reads, for MB/s
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;  ///< user and system time of the run and its children
  long peakKilobytes = 0;
  int finds = -1;
  long tested = -1;
  double Median() const { return MedianOf(seconds); }
  double MedianCpu() const { return MedianOf(cpuSeconds); }
  static double MedianOf(std::vector<double> sorted) {
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
};

std::string listPath;  // a NUL-separated list of files, for xargs

void WriteList(const std::vector<std::string>& files) {
  std::ofstream out(listPath, std::ios::binary);
  for (const std::string& file : files) out << file << '\0';
}

void Evict(const std::vector<std::string>& files) {
  WriteList(files);
  Spawn({"sh", "-c", "xargs -0 vmtouch -q -e <'" + listPath + "'"}, "", "/dev/null");
}

double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One run of row with its read-ahead threads set; its CPU time is what the
// children that ended in the run used.
Measure RunRow(const Row& row, const std::string& outPath, double& cpu) {
  if (!row.threads.empty()) setenv("DOS_READ_AHEAD_THREADS", row.threads.c_str(), 1);
  const double before = ChildrenCpuSeconds();
  const Measure m = Spawn(row.argv, row.env, outPath);
  cpu = ChildrenCpuSeconds() - before;
  unsetenv("DOS_READ_AHEAD_THREADS");
  return m;
}

// One run of every row per round, rounds times; a row's first run is warm-up
// only when warm is set (the page cache holds the files after it).
void RunAlternating(const std::vector<Row*>& rows, int rounds, const std::string& outPath) {
  double cpu = 0;
  for (Row* row : rows)
    if (!row->evict) RunRow(*row, "/dev/null", cpu);  // warm the cache and the binary
  for (int r = 0; r < rounds; ++r)
    for (Row* row : rows) {
      if (row->evict) Evict(*row->evict);
      const bool listing = row->output != Row::Output::None;
      const Measure m = RunRow(*row, listing ? outPath : "/dev/null", cpu);
      row->seconds.push_back(m.seconds);
      row->cpuSeconds.push_back(cpu);
      row->peakKilobytes = std::max(row->peakKilobytes, m.peakKilobytes);
      if (row->output == Row::Output::Scanner) {
        row->finds = CountFinds(outPath);
        row->tested = FilesTested(outPath);
      } else if (row->output == Row::Output::Lines) {
        row->finds = CountLines(outPath, &row->lineMarker, 1);
      }
    }
}

void PrintGroup(const char* title, const std::vector<Row*>& rows) {
  std::printf("%s\n", title);
  std::printf("  %-40s %8s %9s %7s %8s %9s  %s\n", "", "median s", "MB/s", "ratio", "CPU s", "peak RSS",
              "finds / files");
  const double reference = rows.front()->Median();
  for (const Row* row : rows) {
    const double median = row->Median();
    std::printf("  %-40s %8.3f %9.1f %7.2f %8.3f %6.1f MB", row->label.c_str(), median, row->bytes / 1e6 / median,
                median / reference, row->MedianCpu(), static_cast<double>(row->peakKilobytes) / 1024.0);
    if (row->finds >= 0) std::printf("  %d finds", row->finds);
    if (row->tested >= 0) std::printf(", %ld files tested", row->tested);
    std::printf("\n");
  }
}

std::vector<std::string> CatArgs(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {"cat"};
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

double Bytes(const std::vector<std::string>& files) {
  double bytes = 0;
  for (const std::string& file : files) {
    std::error_code error;
    bytes += static_cast<double>(fs::file_size(file, error));
  }
  return bytes;
}

// The row run with DOS_READ_AHEAD_THREADS set to threads, its figures
// cleared.
Row WithThreads(const Row& row, const char* threads) {
  Row copy = row;
  copy.label += std::string(", ") + threads + " read-ahead threads";
  copy.threads = threads;
  copy.seconds.clear();
  copy.cpuSeconds.clear();
  return copy;
}

// The default scan beside the same scan on the program's thread alone.
void PrintAgainstSingle(const Row& scan, const Row& single) {
  std::printf("  default / no read-ahead thread: CPU %.2f, wall %.2f\n", scan.MedianCpu() / single.MedianCpu(),
              scan.Median() / single.Median());
}

// ---- peers -------------------------------------------------------------------------

std::string HexOf(std::string_view bytes, const char* separator) {
  std::string hex;
  char pair[4];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    if (!hex.empty()) hex += separator;
    hex += pair;
  }
  return hex;
}

// The database's signatures as YARA rules and as a ClamAV body-signature
// database, for the peers.
void WritePeerRules(const std::string& yaraPath, const std::string& clamPath) {
  std::ofstream yara(yaraPath), clam(clamPath);
  for (int i = 1; i <= detect::EntryCount; ++i) {
    const std::string_view signature = detect::SignatureDatabase[i].signature;
    if (signature.size() < 2) continue;
    yara << "rule e" << i << " { strings: $s = { " << HexOf(signature, " ") << " } condition: $s }\n";
    clam << "Entry" << i << ":0:*:" << HexOf(signature, "") << "\n";
  }
}

// ---- in process ----------------------------------------------------------------------

// The files read with plain host reads in the scanner's overlapping chunks;
// with the prefilter on each chunk or with no search at all. The best time.
double ChunkedReads(const std::vector<std::string>& files, int runs, bool prefilter) {
  static std::uint8_t buffer[detect::ChunkSize];
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : files) {
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) continue;
      off_t position = 0;
      for (;;) {
        const ssize_t done = pread(fd, buffer, detect::ChunkSize, position);
        if (done <= 0) break;
        if (prefilter) {
          detect::EntrySet set;
          detect::FindCandidates(buffer, static_cast<std::uint16_t>(done), set);
        }
        if (done < detect::ChunkSize) break;
        position += done - detect::ChunkOverlap;
      }
      close(fd);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Every chunk of every file: the prefilter's entries against a per-entry
// search of every signature. Files are shared out over threads.
void CheckPrefilter(const Corpus& corpus) {
  static detect::ShiftTable tables[detect::EntryCount + 1];
  for (int i = 1; i <= detect::EntryCount; ++i)
    detect::BuildShiftTable(detect::SignatureDatabase[i].signature, tables[i]);
  const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency() / 2));
  std::atomic<long> chunks{0}, differing{0}, withFinds{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<std::uint8_t> buffer(detect::ChunkSize);
      for (std::size_t f = t; f < corpus.files.size(); f += threads) {
        const int fd = open(corpus.files[f].c_str(), O_RDONLY);
        if (fd < 0) continue;
        off_t position = 0;
        for (;;) {
          const ssize_t done = pread(fd, buffer.data(), detect::ChunkSize, position);
          if (done <= 0) break;
          const auto count = static_cast<std::uint16_t>(done);
          detect::EntrySet fast, plain;
          detect::FindCandidates(buffer.data(), count, fast);
          for (int i = 1; i <= detect::EntryCount; ++i) {
            const std::string_view signature = detect::SignatureDatabase[i].signature;
            if (signature.empty()) continue;
            if (signature.size() < 4 ||
                detect::FindPattern(buffer.data(), count, tables[i], signature) != detect::NotFound)
              plain.Add(i);
          }
          bool same = true, any = false;
          for (int i = 1; i <= detect::EntryCount; ++i) {
            same &= fast.Has(i) == plain.Has(i);
            any |= plain.Has(i) && detect::SignatureDatabase[i].signature.length >= 4;
          }
          ++chunks;
          if (!same) ++differing;
          if (any) ++withFinds;
          if (done < detect::ChunkSize) break;
          position += done - detect::ChunkOverlap;
        }
        close(fd);
      }
    });
  for (std::thread& worker : workers) worker.join();
  std::printf(
      "  prefilter check: %ld chunks, %ld with a signature, %ld where the prefilter differs from the "
      "per-entry search\n",
      chunks.load(), withFinds.load(), differing.load());
}

Settings ParseArguments(int argc, char** argv) {
  Settings s;
  for (int k = 1; k < argc; ++k) {
    const std::string option = argv[k];
    if (option == "--check") {
      s.check = true;
      continue;
    }
    if (k + 1 >= argc) break;
    const std::string value = argv[++k];
    if (option == "--files") s.files = std::stoi(value);
    else if (option == "--megabytes") s.megabytes = std::stoi(value);
    else if (option == "--seed") s.seed = std::stoull(value);
    else if (option == "--runs") s.runs = std::stoi(value);
    else if (option == "--corpus") s.corpus = value;
    else if (option == "--real") s.real = value;
  }
  return s;
}

// The warm groups of one corpus, the cold group, the peers; returns whether
// the finds of the two scans agree with what is known of the corpus.
struct Expected {
  int finds = -1;           // standard masks, -1 when not known
  int extensiveFinds = -1;  // *.* /E
};

bool BenchCorpus(const char* title, const Corpus& corpus, const Settings& settings, const Expected& expected) {
  const std::string zentrova = ZENTROVA_PATH;
  const std::string out = settings.corpus + ".out";
  const std::string drives = "DOS_DRIVES=C=" + corpus.root;
  std::vector<std::string> masked;
  for (const std::string& file : corpus.files)
    if (StandardMaskSelects(file)) masked.push_back(file);
  const double maskedBytes = Bytes(masked), allBytes = static_cast<double>(corpus.bytes);

  std::printf("\n== %s: %zu files, %.1f MB; the standard masks select %zu files, %.1f MB\n", title, corpus.files.size(),
              allBytes / 1e6, masked.size(), maskedBytes / 1e6);

  Row catMasked{"cat MASKED", CatArgs(masked), "", nullptr, Row::Output::None, nullptr, maskedBytes};
  Row scan{"zentrova C:\\ /S /B",
           std::vector<std::string>{zentrova, "C:\\", "/S", "/B"},
           drives,
           nullptr,
           Row::Output::Scanner,
           nullptr,
           maskedBytes};
  Row scanSingle = WithThreads(scan, "0");
  RunAlternating({&catMasked, &scan, &scanSingle}, settings.runs, out);
  PrintGroup("warm page cache, standard masks:", {&catMasked, &scan, &scanSingle});
  PrintAgainstSingle(scan, scanSingle);

  Row catAll{"cat ALL", CatArgs(corpus.files), "", nullptr, Row::Output::None, nullptr, allBytes};
  Row extensive{"zentrova C:\\*.* /S /E /B",
                std::vector<std::string>{zentrova, "C:\\*.*", "/S", "/E", "/B"},
                drives,
                nullptr,
                Row::Output::Scanner,
                nullptr,
                allBytes};
  const std::string eighth = std::to_string((corpus.files.size() + 7) / 8);
  WriteList(corpus.files);
  Row parallelWarm{"8 cat processes in parallel",
                   std::vector<std::string>{"sh", "-c", "xargs -0 -P 8 -n " + eighth + " cat <'" + listPath + "'"},
                   "",
                   nullptr,
                   Row::Output::None,
                   nullptr,
                   allBytes};
  Row extensiveSingle = WithThreads(extensive, "0");
  Row extensiveTwo = WithThreads(extensive, "2"), extensiveThree = WithThreads(extensive, "3");
  const std::vector<Row*> everyFile = {&catAll,          &parallelWarm, &extensive,
                                       &extensiveSingle, &extensiveTwo, &extensiveThree};
  RunAlternating(everyFile, settings.runs, out);
  PrintGroup("warm page cache, every file, every signature:", everyFile);
  PrintAgainstSingle(extensive, extensiveSingle);
  std::printf("  scanner / 8 parallel cats, warm: %.2f\n", extensive.Median() / parallelWarm.Median());

  bool right =
      scan.tested == static_cast<long>(masked.size()) && extensive.tested == static_cast<long>(corpus.files.size());
  if (!right)
    std::printf("  the scanner tested %ld and %ld files where cat read %zu and %zu\n", scan.tested, extensive.tested,
                masked.size(), corpus.files.size());
  if (expected.finds >= 0) {
    const bool findsRight = scan.finds == expected.finds && extensive.finds == expected.extensiveFinds;
    std::printf("  finds %s the planted signatures (%d and %d planted)\n", findsRight ? "match" : "DO NOT match",
                expected.finds, expected.extensiveFinds);
    right &= findsRight;
  }

  // Peers over the same folder, every signature on every file.
  const std::string yaraRules = settings.corpus + ".yar", clamRules = settings.corpus + ".ndb";
  WritePeerRules(yaraRules, clamRules);
  std::vector<Row> peers;
  const std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  if (Found("yara")) {
    peers.emplace_back("yara, 1 thread", std::vector<std::string>{"yara", "-r", "-p", "1", yaraRules, corpus.root}, "",
                       nullptr, Row::Output::Lines, " ", allBytes);
    peers.emplace_back("yara, " + threads + " threads",
                       std::vector<std::string>{"yara", "-r", "-p", threads, yaraRules, corpus.root}, "", nullptr,
                       Row::Output::Lines, " ", allBytes);
  } else {
    std::printf("  (yara not found: skipped; Debian package yara)\n");
  }
  if (Found("clamscan")) {
    peers.emplace_back("clamscan",
                       std::vector<std::string>{"clamscan", "--no-summary", "-r", "-d", clamRules, corpus.root}, "",
                       nullptr, Row::Output::Lines, " FOUND", allBytes);
  } else {
    std::printf("  (clamscan not found: skipped; Debian package clamav)\n");
  }
  if (!peers.empty()) {
    Row catPeers = catAll;
    catPeers.seconds.clear();
    std::vector<Row*> group = {&catPeers, &extensive};
    extensive.seconds.clear();
    for (Row& peer : peers) group.push_back(&peer);
    RunAlternating(group, std::max(3, settings.runs / 2), out);
    PrintGroup("peers, warm page cache, every file, every signature:", group);
  }

  if (!Found("vmtouch")) {
    std::printf("  (vmtouch not found: the cold page cache rows are skipped; Debian package vmtouch)\n");
    return right;
  }
  Row catCold{"cat ALL, cold", CatArgs(corpus.files), "", &corpus.files, Row::Output::None, nullptr, allBytes};
  Row parallelCold{"8 cat processes in parallel, cold",
                   std::vector<std::string>{"sh", "-c", "xargs -0 -P 8 -n " + eighth + " cat <'" + listPath + "'"},
                   "",
                   &corpus.files,
                   Row::Output::None,
                   nullptr,
                   allBytes};
  Row scanCold{"zentrova C:\\*.* /S /E /B, cold",
               extensive.argv,
               drives,
               &corpus.files,
               Row::Output::Scanner,
               nullptr,
               allBytes};
  RunAlternating({&catCold, &parallelCold, &scanCold}, std::max(3, settings.runs / 2), out);
  PrintGroup("cold page cache (the files evicted before each run), every file, every signature:",
             {&catCold, &parallelCold, &scanCold});
  std::printf("  scanner / 8 parallel cats: %.2f\n", scanCold.Median() / parallelCold.Median());
  return right;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseArguments(argc, argv);
  detect::loadDatabase();
  detect::PreparePrefilter();
  listPath = settings.corpus + ".list";
  const Corpus corpus = MakeCorpus(settings);
  Settings tenth = settings;
  tenth.files = std::max(1, settings.files / 10);
  tenth.megabytes = std::max(1, settings.megabytes / 10);
  tenth.corpus = settings.corpus + "-tenth";
  const Corpus small = MakeCorpus(tenth);

  std::printf("median of %d alternating runs per row; ratio: to the first row of its group\n", settings.runs);
  std::printf("prefilter: stride %d, %s sample loop\n", detect::PrefilterStride(),
              detect::PrefilterWideAvailable() ? "wide (AVX-512)" : "portable");
  bool right = BenchCorpus("generated corpus", corpus, settings, {corpus.expectedFinds, corpus.expectedExtensiveFinds});

  // Memory: flat in the number of files and folders.
  const std::string zentrova = ZENTROVA_PATH;
  Row full{"zentrova C:\\*.* /S /E /B, all",
           std::vector<std::string>{zentrova, "C:\\*.*", "/S", "/E", "/B"},
           "DOS_DRIVES=C=" + corpus.root,
           nullptr,
           Row::Output::None,
           nullptr,
           static_cast<double>(corpus.bytes)};
  Row part{"zentrova C:\\*.* /S /E /B, a tenth",
           full.argv,
           "DOS_DRIVES=C=" + small.root,
           nullptr,
           Row::Output::None,
           nullptr,
           static_cast<double>(small.bytes)};
  RunAlternating({&full, &part}, 3, settings.corpus + ".out");
  std::printf("\nscanner peak resident memory: %.1f MB over %zu files, %.1f MB over %zu files\n",
              static_cast<double>(full.peakKilobytes) / 1024.0, corpus.files.size(),
              static_cast<double>(part.peakKilobytes) / 1024.0, small.files.size());

  std::vector<std::string> all = corpus.files;
  const double chunked = ChunkedReads(all, settings.runs, false), engine = ChunkedReads(all, settings.runs, true);
  std::printf(
      "in process, generated corpus: chunked host reads alone %.3f s (%.1f MB/s), with the prefilter %.3f s "
      "(%.1f MB/s)\n",
      chunked, static_cast<double>(corpus.bytes) / 1e6 / chunked, engine,
      static_cast<double>(corpus.bytes) / 1e6 / engine);
  if (settings.check) CheckPrefilter(corpus);

  Corpus real;
  if (ReadRealCorpus(settings.real, real)) {
    right &= BenchCorpus("real program files", real, settings, {});
    const double realChunked = ChunkedReads(real.files, settings.runs, false);
    const double realEngine = ChunkedReads(real.files, settings.runs, true);
    std::printf(
        "in process, real corpus: chunked host reads alone %.3f s (%.1f MB/s), with the prefilter %.3f s "
        "(%.1f MB/s)\n",
        realChunked, static_cast<double>(real.bytes) / 1e6 / realChunked, realEngine,
        static_cast<double>(real.bytes) / 1e6 / realEngine);
    if (settings.check) CheckPrefilter(real);
  } else {
    std::printf("\n(no real corpus at %s: make one with bench/make_real_corpus.sh %s)\n", settings.real.c_str(),
                settings.real.c_str());
  }
  std::remove(listPath.c_str());
  return right ? 0 : 1;
}
