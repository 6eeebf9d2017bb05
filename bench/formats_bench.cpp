// SPDX-License-Identifier: MIT
// The LZH reader and the old ZIP methods' decoders beside the reference
// programs, on the same archives.
//
// Made at benchmark time below a temporary folder with the test encoders
// (platform/archive/formats/formats_test_encoders.h), about M megabytes of
// members each (program-like data, some of it repeating):
//   lzh    -lh5- members (literal-only blocks), level-1 headers; -lh2- and
//          -lh3- members (literals and the greedy matcher's repeats), which
//          the kit decodes itself
//   zip    one ZIP per method: shrink, implode (8 KiB, three trees), deflate64
// Each round decodes every archive in process (every member into a sink
// that keeps the CRC, as the ZIP path does; the LZH reader checks its own)
// and runs the reference into /dev/null: `lha p` for LZH, `unar -o -` for
// -lh2- (lha has no decoder for it; no Debian program reads -lh3-, so that
// row has no reference), `unzip -p` for ZIP; ours and theirs alternate within a round. The figures are the median
// wall time of the rounds, the rate in MB of members per second and the
// ratio of the reference's time to ours (above 1: ours is faster).
//
// Usage: bench_formats [--megabytes M] [--runs R]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/scan_corpus.h"
#include "bench/spawn.h"
#include "common/crc.h"
#include "platform/archive/formats/archive_formats.h"
#include "platform/archive/formats/formats_test_encoders.h"

namespace fs = std::filesystem;

namespace {

using formats_test::Bytes;

class CrcSink final : public archive_formats::Sink {
 public:
  bool Write(const std::uint8_t* data, std::size_t count) override {
    while (count > 0) {
      const auto step = static_cast<std::uint16_t>(std::min<std::size_t>(count, 0xFFFF));
      crc_ = common::UpdateCrc32(crc_, data, step);
      data += step, count -= step;
    }
    return true;
  }
  std::uint32_t Crc() const { return ~crc_; }

 private:
  std::uint32_t crc_ = 0xFFFFFFFF;
};

std::vector<Bytes> MakeMembers(int megabytes) {
  bench::Random random(1991);
  std::vector<Bytes> members;
  std::uint64_t total = 0;
  const std::uint64_t wanted = std::uint64_t{static_cast<unsigned>(megabytes)} << 20;
  while (total < wanted) {
    Bytes data(std::size_t{3} << 20, '\0');
    bench::FillProgramLike(random, reinterpret_cast<std::uint8_t*>(data.data()), data.size());
    // Repeats within the window: the LZ methods' copies take part.
    for (std::size_t at = 1u << 16; at + 4096 < data.size(); at += 1u << 16)
      std::memcpy(data.data() + at, data.data() + at - 5000, 2048);
    total += data.size();
    members.push_back(std::move(data));
  }
  return members;
}

double Seconds(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Subject {
  std::string label;
  std::string path;
  std::function<bool()> ours;
  std::vector<std::string> reference;
};

bool DecodeLzh(const std::string& path) {
  std::string reason;
  auto archive = archive_formats::Open(path, reason);
  if (!archive) return false;
  for (std::size_t k = 0; k < archive->Members().size(); ++k) {
    CrcSink sink;
    if (!archive->Extract(k, std::uint64_t{1} << 32, sink, reason)) return false;
  }
  return true;
}

bool DecodeZip(const std::string& path, unsigned method, std::uint16_t flags,
               const std::vector<formats_test::Placed>& placed, const std::vector<Bytes>& members,
               const std::vector<std::uint32_t>& crcs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  for (std::size_t k = 0; ok && k < placed.size(); ++k) {
    CrcSink sink;
    std::string reason;
    ok = archive_formats::DecodeZipMember(fd, placed[k].dataAt, placed[k].packed, method, flags, members[k].size(),
                                          sink, reason);
    if (ok && sink.Crc() != crcs[k]) ok = false, reason = "the CRC does not match";
    if (!ok) std::fprintf(stderr, "%s member %zu: %s\n", path.c_str(), k, reason.c_str());
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 100, runs = 5;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--megabytes") == 0) megabytes = std::max(1, std::atoi(argv[k + 1]));
    if (std::strcmp(argv[k], "--runs") == 0) runs = std::max(1, std::atoi(argv[k + 1]));
  }
  const fs::path root = fs::temp_directory_path() / ("bench_formats." + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::vector<Bytes> members = MakeMembers(megabytes);
  std::uint64_t total = 0;
  std::vector<std::uint32_t> crcs;  // what the ZIP path checks each member against
  for (const Bytes& m : members) total += m.size(), crcs.push_back(formats_test::Crc32(m));

  std::vector<Subject> subjects;
  std::vector<formats_test::LzhEntry> lzhEntries;
  for (std::size_t k = 0; k < members.size(); ++k)
    lzhEntries.push_back({"", "M" + std::to_string(k) + ".BIN", members[k]});
  const std::string lzhPath = (root / "lh5.lzh").string();
  formats_test::WriteFile(lzhPath, formats_test::LzhFile(lzhEntries, "-lh5-", 1));
  subjects.push_back({"lzh -lh5-", lzhPath, [lzhPath] { return DecodeLzh(lzhPath); }, {"lha", "p", lzhPath}});
  for (const char* method : {"-lh2-", "-lh3-"}) {
    const std::string path = (root / (std::string(method + 1, 3) + ".lzh")).string();
    formats_test::WriteFile(path, formats_test::LzhFile(lzhEntries, method, 1));
    std::vector<std::string> reference;
    if (method[3] == '2') reference = {"unar", "-q", "-o", "-", path};
    subjects.push_back({std::string("lzh ") + method, path, [path] { return DecodeLzh(path); }, reference});
  }

  struct ZipKind {
    const char* label;
    unsigned method;
    std::uint16_t flags;
  };
  std::vector<std::vector<formats_test::Placed>> placements;
  placements.reserve(3);  // the runs below keep references to its elements
  for (const ZipKind& kind : {ZipKind{"zip shrink", 1, 0},
                              ZipKind{"zip implode", 6, formats_test::kImplode8K | formats_test::kImplodeLiteralTree},
                              ZipKind{"zip deflate64", 9, 0}}) {
    std::vector<formats_test::ZipEntry> entries;
    for (std::size_t k = 0; k < members.size(); ++k) entries.push_back({"M" + std::to_string(k) + ".BIN", members[k]});
    placements.emplace_back();
    auto& placed = placements.back();
    const unsigned method = kind.method;
    const std::uint16_t flags = kind.flags;
    const auto encode = [&](std::string_view data) {
      return method == 1   ? formats_test::Shrink(data)
             : method == 6 ? formats_test::Implode(data, flags, true)
                           : formats_test::Deflate64(data);
    };
    const std::string path = (root / (std::string(kind.label + 4) + ".zip")).string();
    formats_test::WriteFile(path, formats_test::BuildZip(entries, method, flags, encode, placed));
    subjects.push_back({kind.label,
                        path,
                        [path, method, flags, &placed, &members, &crcs] {
                          return DecodeZip(path, method, flags, placed, members, crcs);
                        },
                        {"unzip", "-p", path}});
  }

  std::printf("bench_formats: %zu members, %.1f MB per archive, %d rounds (median)\n", members.size(),
              static_cast<double>(total) / 1e6, runs);
  std::printf("%-16s %10s %10s %12s %12s %8s\n", "archive", "ours s", "ref s", "ours MB/s", "ref MB/s", "ref/ours");
  int status = 0;
  for (const Subject& s : subjects) {
    std::vector<double> ours, theirs;
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(Seconds(s.ours, ok));
      if (s.reference.empty()) continue;
      const bench::Measure m = bench::Spawn(s.reference, "", "/dev/null");
      if (m.exitCode != 0) ok = false, std::fprintf(stderr, "%s: exit code %d\n", s.reference[0].c_str(), m.exitCode);
      theirs.push_back(m.seconds);
    }
    const double mb = static_cast<double>(total) / 1e6;
    if (theirs.empty()) {
      std::printf("%-16s %10.3f %10s %12.1f %12s %8s%s\n", s.label.c_str(), Median(ours), "-", mb / Median(ours), "-",
                  "-", ok ? "" : "  (a run failed)");
      if (!ok) status = 1;
      continue;
    }
    const double a = Median(ours), b = Median(theirs);
    std::printf("%-16s %10.3f %10.3f %12.1f %12.1f %8.2f%s\n", s.label.c_str(), a, b, mb / a, mb / b, b / a,
                ok ? "" : "  (a run failed)");
    if (!ok) status = 1;
  }
  fs::remove_all(root);
  return status;
}
