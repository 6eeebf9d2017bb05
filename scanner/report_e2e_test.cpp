// SPDX-License-Identifier: MIT
// The scanner's machine-readable report (ZENTROVA_REPORT), through the built
// program: the same finds as the screen shows, with DOS and host paths; the
// errors with their host reasons; a summary that tells a finished run from
// one that stopped; and a screen and exit code that do not change with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "detect/filescan.h"
#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using platform::testing::ScratchDir;
using Result = scanner::testing::ProgramRun;
using nlohmann::json;

struct ReportedRun {
  Result run;
  std::vector<json> lines;
};

ReportedRun RunWithReport(const ScratchDir& dir, const std::string& drives, const std::string& params,
                          const std::string& prefix = "") {
  const std::string report = dir.HostPath("report.json");
  ReportedRun out;
  out.run = scanner::testing::RunProgramLines(prefix + "env ZENTROVA_REPORT='" + report + "' DOS_DRIVES='" + drives +
                                              "' '" ZENTROVA_BINARY "' " + params);
  std::istringstream text(dir.ReadFile("report.json"));
  for (std::string line; std::getline(text, line);) out.lines.push_back(json::parse(line));
  return out;
}

std::vector<json> Events(const std::vector<json>& lines, const std::string& event) {
  std::vector<json> out;
  for (const json& l : lines)
    if (l["event"] == event) out.push_back(l);
  return out;
}

// The sample floppy: a boot-sector virus and three infected files, each
// reported with the DOS path, the image and the path inside it; the screen
// and the exit code are those of a run without a report.
TEST(ZentrovaReport, FloppyFindsMatchTheScreen) {
  ScratchDir dir;
  const std::string drives = "A=" SAMPLE_FLOPPY_IMAGE;
  Result plain = scanner::testing::RunProgramLines("DOS_DRIVES='" + drives + "' '" ZENTROVA_BINARY "' A: /S /B");
  ReportedRun r = RunWithReport(dir, drives, "A: /S /B");
  EXPECT_EQ(r.run.lines, plain.lines);
  EXPECT_EQ(r.run.exitCode, plain.exitCode);
  auto finds = Events(r.lines, "find");
  ASSERT_EQ(finds.size(), 4u);
  EXPECT_EQ(finds[0], json::parse(R"({"event":"find","path":"A:","host":")" SAMPLE_FLOPPY_IMAGE
                                  R"(","virus":"Brain Virus","area":"boot","offset":128})"));
  EXPECT_EQ(finds[1]["path"], "A:\\GAMES\\PACMAN.COM");
  EXPECT_EQ(finds[1]["host"], SAMPLE_FLOPPY_IMAGE ":\\GAMES\\PACMAN.COM");
  EXPECT_EQ(finds[1]["area"], "file");
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), json::parse(R"({"event":"summary","tested":6,"finds":4,"errors":0,"finished":true})"));
}

// An image that is no disk: the run cannot start its walk; the report says
// why and that the scan did not finish, whatever the exit code says.
TEST(ZentrovaReport, BrokenImageIsAnUnfinishedRunWithAnError) {
  ScratchDir dir;
  const std::string image = dir.WriteFile("broken.img", std::string(5000, '\x5A'));
  ReportedRun r = RunWithReport(dir, "A=" + image, "A: /S /B");
  auto errors = Events(r.lines, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["host"], image);
  EXPECT_FALSE(errors[0]["reason"].get<std::string>().empty()) << errors[0].dump();
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back()["finished"], false);
  EXPECT_EQ(r.lines.back()["errors"], 1);
}

// A file the user may not read and a folder the user may not enter, as an
// unprivileged user: one error line each, with the host file.
TEST(ZentrovaReport, UnreadableFileAndFolderAreErrorLines) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv to drop to an unprivileged user";
  ScratchDir dir;
  const std::string drive = dir.HostPath("c");
  dir.WriteFile("c/OPEN.COM", "fine");
  const std::string locked = dir.WriteFile("c/LOCKED.COM", "secret");
  dir.MakeDir("c/SHUT");
  dir.WriteFile("c/SHUT/IN.COM", "x");
  ::chmod(locked.c_str(), 0);
  ::chmod(dir.HostPath("c/SHUT").c_str(), 0);
  ::chmod(dir.Path().c_str(), 0777);
  ::chmod(drive.c_str(), 0777);
  ReportedRun r =
      RunWithReport(dir, "C=" + drive, "'C:\\' /S /B", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  auto errors = Events(r.lines, "error");
  ASSERT_EQ(errors.size(), 2u) << r.lines.size();
  std::vector<std::string> hosts = {errors[0]["host"], errors[1]["host"]};
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{locked, dir.HostPath("c/SHUT")}));
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back()["errors"], 2);
  EXPECT_EQ(r.lines.back()["finished"], true);
}

// The planted positions of the sample images (sample/make_sample.cpp): the
// boot code's signature at 80h of the floppy's boot sector, the master boot
// sector's at 40h, and the files' where they were planted, CHESS.EXE's in
// the file's second chunk.
TEST(ZentrovaReport, SampleImageOffsetsAreThePlantedPositions) {
  ScratchDir dir;
  ReportedRun floppy = RunWithReport(dir, "A=" SAMPLE_FLOPPY_IMAGE, "A: /S /B");
  std::vector<std::pair<std::string, int>> offsets;
  for (const json& f : Events(floppy.lines, "find")) offsets.emplace_back(f["path"], f["offset"]);
  EXPECT_EQ(offsets, (std::vector<std::pair<std::string, int>>{{"A:", 0x80},
                                                               {"A:\\GAMES\\PACMAN.COM", 0x310},
                                                               {"A:\\GAMES\\CHESS.EXE", 40000},
                                                               {"A:\\UTIL\\DRIVERS\\MOUSE.SYS", 1200}}));
  ReportedRun hardDisk = RunWithReport(dir, "C=" SAMPLE_HARDDISK_IMAGE, "C: /S /B");
  const auto finds = Events(hardDisk.lines, "find");
  ASSERT_FALSE(finds.empty());
  EXPECT_EQ(finds[0]["area"], "mbr");
  EXPECT_EQ(finds[0]["offset"], 0x40);
}

// A signature planted at a known place in a file of filler, anywhere
// against the chunks the scan reads (ChunkSize bytes, each chunk after the
// first starting ChunkOverlap bytes before the last one's end) and in the
// tail /F reads: every find of the file names the planted offset, and the
// screen shows the find as without a report.
TEST(ZentrovaReport, FileOffsetsAreThePlantedPositionsAtChunkEdges) {
  detect::loadDatabase();
  int entry = 0;
  for (int i = 1; i <= detect::EntryCount && entry == 0; ++i) {
    const std::string_view name = detect::SignatureDatabase[i].name.View();
    if ((detect::TypeMasks[i] & detect::TypeCom) != 0 && detect::SignatureDatabase[i].signature.length >= 10 &&
        name.find("Israel") == std::string_view::npos && name.find("Sunday") == std::string_view::npos)
      entry = i;
  }
  ASSERT_NE(entry, 0);
  const auto& sig = detect::SignatureDatabase[entry].signature;
  const std::string signature(sig.chars, sig.length);
  constexpr int Chunk = detect::ChunkSize, Step = detect::ChunkSize - detect::ChunkOverlap;
  const int length = static_cast<int>(signature.size());
  struct Row {
    const char* what;
    const char* folder;  ///< "plain" or "tail" (scanned with /F)
    int size;
    int at;
  } rows[] = {
      {"at the start", "plain", 5000, 0},
      {"ending at the file's last byte", "plain", 5000, 5000 - length},
      {"straddling the first chunk's end", "plain", 70000, Chunk - 5},
      {"wholly inside the overlap", "plain", 70000, Step},
      {"the first byte past the overlap", "plain", 70000, Chunk},
      {"straddling the second chunk's end", "plain", 70000, Step + Chunk - 3},
      {"inside the third chunk", "plain", 70000, 2 * Step + 1000},
      {"in the tail of a long file", "tail", 10000, 9000},
      {"at the tail's first byte", "tail", 10000, 10000 - detect::TailSize},
      {"in a file shorter than the tail", "tail", 1500, 700},
  };
  ScratchDir dir;
  int number = 0;
  std::vector<std::string> names;
  for (const Row& row : rows) {
    std::string bytes(static_cast<std::size_t>(row.size), '\x90');
    bytes.replace(static_cast<std::size_t>(row.at), signature.size(), signature);
    names.push_back("F" + std::to_string(number++) + ".COM");
    dir.WriteFile(std::string(row.folder) + "/" + names.back(), bytes);
  }
  ReportedRun plain = RunWithReport(dir, "C=" + dir.HostPath("plain"), "'C:\\' /B");
  ReportedRun tail = RunWithReport(dir, "C=" + dir.HostPath("tail"), "'C:\\' /B /F");
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].what);
    const ReportedRun& run = std::string_view(rows[k].folder) == "tail" ? tail : plain;
    int seen = 0;
    for (const json& f : Events(run.lines, "find")) {
      if (f["path"] != "C:\\" + names[k]) continue;
      ++seen;
      EXPECT_EQ(f["offset"], rows[k].at);
    }
    // One lying wholly in the bytes two chunks share is found in both, as
    // the DOS program reported it: twice, at the same offset.
    const bool shared = rows[k].at >= Step && rows[k].at + length <= Chunk;
    EXPECT_EQ(seen, shared ? 2 : 1);
  }
}

// A report path that is a link is refused before anything is scanned.
TEST(ZentrovaReport, ALinkAsReportIsRefused) {
  ScratchDir dir;
  const std::string target = dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.HostPath("report.json").c_str()), 0);
  Result r = scanner::testing::RunProgramLines("ZENTROVA_REPORT='" + dir.HostPath("report.json") +
                                               "' DOS_DRIVES='C=" + dir.Path() + "' '" ZENTROVA_BINARY "' /B");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(dir.ReadFile("target"), "keep");
}

}  // namespace
