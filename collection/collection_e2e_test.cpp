// SPDX-License-Identifier: MIT
// zentrova-collection end to end, on a collection made at test time as a
// user keeps one: loose infected and clean files, an infected and a clean
// floppy, a floppy cut short, a ZIP with an infected member deep in a long
// folder name, an ISO with Joliet names, and a ZIP holding a ZIP and a
// floppy. What matters: each item's status, the exit code, the same lines
// whatever -j says, the list round trip through GNU parallel, the limit of
// N scanners at a time, and an interrupted run leaving only whole lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "platform/text/base64.h"
#include "scanner/testing/hostile_archives.h"
#include "sigdb/database.h"

namespace {

using collection_test::Clean;
using collection_test::Collection;
using collection_test::Infected;
using collection_test::Lines;
using collection_test::RealPath;
using collection_test::RunShell;
using collection_test::ShellRun;
using collection_test::Signature;
using image_test::ImageBuilder;
using image_test::Quote;
using image_test::Shell;
using nlohmann::json;
using platform::testing::ScratchDir;

// The collection, made once for the suite (mtools, zip, genisoimage).
class CollectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const ScratchDir& d = *dir_;
    d.WriteFile("coll/loose/BAD.COM", Infected());
    d.WriteFile("coll/loose/GOOD.COM", Clean());
    d.WriteFile("coll/tidy/TOOL.COM", Clean());
    d.MakeDir("coll/disks");
    ImageBuilder infected(d, "coll/disks/infected.img", "-f 1440");
    infected.Dir("\\GAMES").File("\\GAMES\\PAC.COM", Infected());
    ImageBuilder clean(d, "coll/disks/clean.img", "-f 720");
    clean.File("\\TOOL.COM", Clean());
    Shell("head -c 4096 " + Quote(clean.Path()) + " >" + Quote(d.HostPath("coll/disks/broken.img")));

    d.WriteFile("stage/zip/DEEP/LONG FOLDER NAME/infected program.com", Infected());
    d.WriteFile("stage/zip/readme.txt", std::string(5000, 'r'));
    Shell("cd " + Quote(d.HostPath("stage/zip")) + " && zip -q -r -9 " + Quote(d.HostPath("coll/pack.zip")) + " .");
    d.WriteFile("stage/iso/Joliet Long Name.exe", "MZ" + Infected());
    Shell("genisoimage -quiet -J -o " + Quote(d.HostPath("coll/cd.iso")) + " " + Quote(d.HostPath("stage/iso")));
    d.MakeDir("stage/outer");
    Shell("cp " + Quote(d.HostPath("coll/pack.zip")) + " " + Quote(d.HostPath("stage/outer/inner.zip")));
    Shell("cp " + Quote(infected.Path()) + " " + Quote(d.HostPath("stage/outer/disk.img")));
    Shell("cd " + Quote(d.HostPath("stage/outer")) + " && zip -q -r " + Quote(d.HostPath("coll/outer.zip")) + " .");
    root_ = new std::string(RealPath(d.HostPath("coll")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete root_;
  }
  static std::string Root() { return *root_; }

  // Whether zentrova opens ZIP files as drives yet.
  static bool ArchiveDrives() {
    ShellRun r = RunShell("DOS_DRIVES=" + Quote("D=" + Root() + "/pack.zip") + " '" ZENTROVA_BINARY "' D: /S /B");
    return r.exitCode == 1;
  }

  // item -> the parsed line of a --json run.
  static std::map<std::string, json> ByItem(const std::string& jsonText) {
    std::map<std::string, json> items;
    for (const std::string& line : Lines(jsonText)) {
      json j = json::parse(line);
      items[j["item"]] = j;
    }
    return items;
  }

  static ScratchDir* dir_;
  static std::string* root_;
};
ScratchDir* CollectionTest::dir_ = nullptr;
std::string* CollectionTest::root_ = nullptr;

TEST_F(CollectionTest, EachItemGetsItsStatusAndAFailureMakesExitCodeTwo) {
  ShellRun r = RunShell(Collection + " -j 4 --keep-going --json - " + Quote(Root()));
  EXPECT_EQ(r.exitCode, 2) << r.out;
  auto items = ByItem(r.out);
  const std::string R = Root();
  std::map<std::string, std::pair<std::string, std::string>> expected = {
      {R + "/loose", {"folder", "infected"}},
      {R + "/tidy", {"folder", "clean"}},
      {R + "/disks/infected.img", {"floppy", "infected"}},
      {R + "/disks/clean.img", {"floppy", "clean"}},
      {R + "/disks/broken.img", {"floppy", "error"}},
      {R + "/outer.zip//disk.img", {"floppy", "infected"}},
  };
  const bool archives = ArchiveDrives();
  for (auto [name, kind] :
       std::map<std::string, std::string>{{"/pack.zip", "zip"}, {"/cd.iso", "iso"}, {"/outer.zip//inner.zip", "zip"}})
    expected[R + name] = {kind, archives ? "infected" : "error"};
  expected[R + "/outer.zip"] = {"zip", archives ? "clean" : "error"};
  ASSERT_EQ(items.size(), expected.size()) << r.out;
  for (const auto& [item, want] : expected) {
    ASSERT_TRUE(items.count(item)) << item;
    const json& line = items[item];
    EXPECT_EQ(line["kind"], want.first) << item;
    EXPECT_EQ(line["status"], want.second) << item << "\n" << line.dump();
  }
  // The keys in the documented order.
  for (const std::string& text : Lines(r.out)) {
    const nlohmann::ordered_json line = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"item", "kind", "status", "tested", "finds", "errors", "size", "mtime",
                                              "version"}));
  }
  const json& loose = items[R + "/loose"];
  EXPECT_EQ(loose["tested"], 2);
  EXPECT_EQ(loose["finds"], json::parse(R"([{"path":"C:\\BAD.COM","host":")" + R +
                                        R"(/loose/BAD.COM","virus":"Syslock Virus","area":"file","offset":1000}])"));
  EXPECT_EQ(items[R + "/outer.zip//disk.img"]["finds"][0]["host"], R + "/outer.zip//disk.img:\\GAMES\\PAC.COM");
  EXPECT_EQ(items[R + "/outer.zip//disk.img"]["finds"][0]["offset"], 1000);  // where Infected() plants it
  EXPECT_FALSE(items[R + "/disks/broken.img"]["errors"].empty());
  if (!archives) {
    std::printf("archive drives not built yet: ZIP and ISO items fail as not ready\n");
    return;
  }
  // A member is named by its archive and its own path, long names and all.
  EXPECT_EQ(items[R + "/pack.zip"]["finds"][0]["host"], R + "/pack.zip//DEEP/LONG FOLDER NAME/infected program.com");
  EXPECT_EQ(items[R + "/outer.zip//inner.zip"]["finds"][0]["host"],
            R + "/outer.zip//inner.zip//DEEP/LONG FOLDER NAME/infected program.com");
  EXPECT_EQ(items[R + "/cd.iso"]["finds"][0]["host"], R + "/cd.iso//Joliet Long Name.exe");
}

TEST_F(CollectionTest, OneAtATimeGivesTheSameLines) {
  ShellRun four = RunShell(Collection + " -j 4 --keep-going --json - " + Quote(Root()));
  ShellRun one = RunShell(Collection + " -j 1 --keep-going --json - " + Quote(Root()));
  EXPECT_EQ(one.exitCode, four.exitCode);
  auto a = Lines(four.out), b = Lines(one.out);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
}

// The finds of a run: item, DOS path, virus.
std::set<std::string> FindsOf(const std::string& jsonText) {
  std::set<std::string> finds;
  for (const std::string& line : Lines(jsonText)) {
    json j = json::parse(line);
    for (const json& f : j["finds"])
      finds.insert(j["item"].get<std::string>() + " " + f["path"].get<std::string>() + " " +
                   f["virus"].get<std::string>());
  }
  return finds;
}

TEST_F(CollectionTest, ListAndItemsThroughParallelGiveTheSameFinds) {
  if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
  ShellRun whole = RunShell(Collection + " --keep-going --json - " + Quote(Root()));
  ShellRun list = RunShell(Collection + " --list " + Quote(Root()));
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_EQ(Lines(list.out).size(), Lines(whole.out).size());
  const std::string listFile = dir_->WriteFile("items.txt", list.out);
  ShellRun spread = RunShell("parallel --will-cite -j 2 --pipe -N 3 " + Collection +
                             " --keep-going --json - --items - <" + Quote(listFile));
  EXPECT_EQ(FindsOf(spread.out), FindsOf(whole.out));
  EXPECT_FALSE(FindsOf(whole.out).empty());
  EXPECT_EQ(Lines(spread.out).size(), Lines(whole.out).size());
}

TEST_F(CollectionTest, HumanSummaryNamesTheInfectedAndFailedItems) {
  ShellRun r = RunShell(Collection + " -j 2 --keep-going " + Quote(Root() + "/loose") + " " + Quote(Root() + "/disks"));
  EXPECT_EQ(r.exitCode, 2);
  auto lines = Lines(r.out);
  auto has = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has("infected " + Root() + "/loose (folder)")) << r.out;
  EXPECT_TRUE(has("error    " + Root() + "/disks/broken.img (floppy)")) << r.out;
  EXPECT_FALSE(has("clean")) << r.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "4 item(s): 1 clean, 2 infected, 1 failed; 4 file(s) tested, 2 find(s)") << r.out;
}

// A summary that cannot be written (a full disk, a reader that has gone)
// is a failed run with a line saying so, never a verdict.
TEST_F(CollectionTest, ASummaryThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::string redirect, reason;
  };
  ScratchDir d;
  const std::string err = d.HostPath("stderr");
  for (const Case& c : {Case{" >/dev/full", "No space left on device"}, Case{" | true", "Broken pipe"}}) {
    SCOPED_TRACE(c.redirect);
    ShellRun r = RunShell("bash -c " + Quote(Collection + " " + Quote(Root() + "/loose") + " 2>" + Quote(err) +
                                             c.redirect + "; echo ${PIPESTATUS[0]}"));
    EXPECT_EQ(r.out, "2\n");
    EXPECT_NE(d.ReadFile("stderr").find("zentrova-collection: cannot write standard output: " + c.reason),
              std::string::npos)
        << d.ReadFile("stderr");
  }
}

// Options after "--" replace /S /B; batch mode is kept.
TEST_F(CollectionTest, ScannerOptionsAfterTheDoubleDash) {
  ShellRun r = RunShell(Collection + " --json - " + Quote(Root() + "/disks/infected.img") + " -- /F");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  auto items = ByItem(r.out);
  ASSERT_EQ(items.size(), 1u);
  // Without /S only the root is searched: the boot sector, no file in \GAMES.
  EXPECT_EQ(items.begin()->second["tested"], 0) << r.out;
}

TEST_F(CollectionTest, ExitCodesForCleanAndInfected) {
  EXPECT_EQ(RunShell(Collection + " " + Quote(Root() + "/tidy")).exitCode, 0);
  EXPECT_EQ(RunShell(Collection + " " + Quote(Root() + "/loose")).exitCode, 1);
  EXPECT_EQ(RunShell(Collection + " " + Quote(Root() + "/no such folder")).exitCode, 2);
  // A loose file on its own is an item of its own.
  ShellRun file = RunShell(Collection + " --json - " + Quote(Root() + "/loose/BAD.COM"));
  EXPECT_EQ(file.exitCode, 1);
  auto items = ByItem(file.out);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.begin()->second["kind"], "file");
  EXPECT_EQ(items.begin()->second["finds"][0]["host"], Root() + "/loose/BAD.COM");
}

TEST_F(CollectionTest, WithoutKeepGoingNoItemStartsAfterAFailure) {
  ShellRun r = RunShell(Collection + " -j 1 --json - " + Quote(Root() + "/disks"));
  EXPECT_EQ(r.exitCode, 2);
  auto items = ByItem(r.out);
  // broken.img fails first (sorted order); clean.img and infected.img wait.
  ASSERT_EQ(items.size(), 1u) << r.out;
  EXPECT_EQ(items.begin()->first, Root() + "/disks/broken.img");
}

// A stand-in scanner that counts how many of it run at once and whether
// its standard input is a terminal, then writes a clean report.
TEST_F(CollectionTest, NeverMoreThanNScannersAtOnce) {
  ScratchDir work;
  const std::string script = work.WriteFile("scanner.sh",
                                            "#!/bin/sh\n"
                                            "mkdir \"$COUNT/$$\"\n"
                                            "ls \"$COUNT\" | wc -l >>\"$SEEN\"\n"
                                            "[ -t 0 ] && echo terminal >>\"$SEEN\"\n"
                                            "sleep 0.2\n"
                                            "rmdir \"$COUNT/$$\"\n"
                                            "echo '{\"event\":\"summary\",\"tested\":1,\"finds\":0,\"errors\":0,"
                                            "\"finished\":true}' >\"$ZENTROVA_REPORT\"\n");
  ::chmod(script.c_str(), 0755);
  work.MakeDir("count");
  for (int k = 0; k < 9; ++k) work.WriteFile("coll/f" + std::to_string(k) + "/A.COM", Clean());
  ShellRun r = RunShell("COUNT=" + Quote(work.HostPath("count")) + " SEEN=" + Quote(work.HostPath("seen")) + " '" +
                        COLLECTION_BINARY "' --scanner " + Quote(script) + " -j 3 " + Quote(work.HostPath("coll")));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  auto seen = Lines(work.ReadFile("seen"));
  ASSERT_EQ(seen.size(), 9u);
  int most = 0;
  for (const std::string& s : seen) most = std::max(most, std::stoi(s));
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 2);  // they do run side by side
}

// Each scanner gets its share of the processors for reading ahead and for
// decoding a 7z folder (its own thread and the read-ahead share), unless
// the caller set either; a lone scanner's defaults are its own.
TEST_F(CollectionTest, EachScannerGetsItsShareOfThreads) {
  ScratchDir work;
  const std::string script = work.WriteFile("scanner.sh",
                                            "#!/bin/sh\n"
                                            "echo \"${DOS_READ_AHEAD_THREADS-unset} ${DOS_DECODE_THREADS-unset}\" "
                                            ">>\"$SEEN\"\n"
                                            "echo '{\"event\":\"summary\",\"tested\":1,\"finds\":0,\"errors\":0,"
                                            "\"finished\":true}' >\"$ZENTROVA_REPORT\"\n");
  ::chmod(script.c_str(), 0755);
  work.WriteFile("coll/f/A.COM", Clean());
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const std::string alone = processors > 1 ? "1 2" : "0 1";
  struct Case {
    std::string environment;
    unsigned jobs;
    std::string seen;
  } cases[] = {{"", 1, alone},
               {"", processors, "0 1"},
               {"DOS_DECODE_THREADS=3 ", processors, "0 3"},
               {"DOS_READ_AHEAD_THREADS=2 ", processors, "2 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment + "-j " + std::to_string(c.jobs));
    ::unlink(work.HostPath("seen").c_str());
    ShellRun r = RunShell("env -u DOS_READ_AHEAD_THREADS -u DOS_DECODE_THREADS " + c.environment +
                          "SEEN=" + Quote(work.HostPath("seen")) + " '" COLLECTION_BINARY "' --scanner " +
                          Quote(script) + " -j " + std::to_string(c.jobs) + " " + Quote(work.HostPath("coll")));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(work.ReadFile("seen"), c.seen + "\n");
  }
}

// Reports and complaints larger than a pipe holds: the scanner blocks on a
// full pipe until they are read, so one taken only at its end would hang,
// and none may lose or mix lines between items running side by side.
TEST_F(CollectionTest, LargeReportsAndComplaintsArriveWhole) {
  ScratchDir work;
  const std::string script =
      work.WriteFile("scanner.sh",
                     "#!/bin/sh\n"
                     "case \"$DOS_DRIVES\" in\n"
                     "*quiet*) echo 'a first line of a long complaint' >&2\n"
                     "  yes 'more of the complaint' | head -c 200000 >&2; exit 3 ;;\n"
                     "esac\n"
                     "yes '{\"event\":\"find\",\"path\":\"C:\\\\A.COM\",\"host\":\"\",\"virus\":\"Syslock Virus\","
                     "\"area\":\"file\"}' | head -n 3000 >\"$ZENTROVA_REPORT\"\n"
                     "echo '{\"event\":\"summary\",\"tested\":3000,\"finds\":3000,\"errors\":0,"
                     "\"finished\":true}' >>\"$ZENTROVA_REPORT\"\n");
  ::chmod(script.c_str(), 0755);
  for (const char* name : {"loud1", "quiet", "loud2", "loud3"})
    work.WriteFile("coll/" + std::string(name) + "/A.COM", Clean());
  ShellRun r = RunShell("timeout 60 '" COLLECTION_BINARY "' --scanner " + Quote(script) +
                        " --keep-going -j 3 --json - " + Quote(work.HostPath("coll")));
  const auto items = ByItem(r.out);
  ASSERT_EQ(items.size(), 4u) << r.out.substr(0, 2000);
  for (const auto& [name, item] : items) {
    SCOPED_TRACE(name);
    if (name.find("quiet") != std::string::npos) {
      EXPECT_EQ(item["status"], "error");
      ASSERT_EQ(item["errors"].size(), 1u);
      EXPECT_EQ(item["errors"][0]["reason"], "a first line of a long complaint");
    } else {
      EXPECT_EQ(item["status"], "infected");
      EXPECT_EQ(item["finds"].size(), 3000u);
      EXPECT_EQ(item["tested"], 3000);
    }
  }
}

// A file named like a disk image or an archive whose contents the scanner
// cannot read (a foreign image, an ARJ archive) is a failed item, never a
// loose file left unscanned in silence; other unknown files stay loose.
TEST_F(CollectionTest, ContainerNamesWithUnreadableContentsAreFailedItems) {
  ScratchDir work;
  work.WriteFile("coll/foreign.IMG", std::string(5000, '\x5a'));
  work.WriteFile("coll/old.arj", std::string("\x60\xea") + std::string(100, 'a'));
  work.WriteFile("coll/notes.txt", "text");
  const std::string root = RealPath(work.HostPath("coll"));
  ShellRun r = RunShell(Collection + " --keep-going --json - " + Quote(root));
  EXPECT_EQ(r.exitCode, 2) << r.out;
  auto items = ByItem(r.out);
  ASSERT_EQ(items.size(), 3u) << r.out;
  EXPECT_EQ(items[root]["status"], "clean");
  for (const char* name : {"/foreign.IMG", "/old.arj"}) {
    const json& line = items[root + name];
    EXPECT_EQ(line["status"], "error") << name;
    ASSERT_FALSE(line["errors"].empty()) << name;
  }
  EXPECT_NE(items[root + "/old.arj"]["errors"][0]["reason"].get<std::string>().find("ARJ"), std::string::npos);
}

// Ctrl-C (SIGINT) in the middle: the scanners stop, the report holds only
// whole lines of finished items, the private folder is gone.
TEST_F(CollectionTest, InterruptedRunLeavesOnlyWholeLines) {
  ScratchDir work;
  ImageBuilder image(work, "one.img", "-f 1440");
  image.File("\\A.COM", Infected());
  work.MakeDir("coll");
  for (int k = 0; k < 120; ++k)
    Shell("cp " + Quote(image.Path()) + " " + Quote(work.HostPath("coll/d" + std::to_string(k) + ".img")));
  work.MakeDir("tmp");
  const std::string report = work.HostPath("report.json");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TMPDIR", work.HostPath("tmp").c_str(), 1);
    if (!::freopen("/dev/null", "w", stdout)) ::_exit(126);
    ::execl(COLLECTION_BINARY, COLLECTION_BINARY, "--scanner", ZENTROVA_BINARY, "-j", "2", "--json", report.c_str(),
            work.HostPath("coll").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Once some items are reported, interrupt.
  for (int k = 0; k < 1000 && work.ReadFile("report.json").size() < 200; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string text = work.ReadFile("report.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = Lines(text);
  EXPECT_LT(lines.size(), 120u);
  for (const std::string& line : lines) {
    json j = json::parse(line);
    EXPECT_EQ(j["status"], "infected") << line;
  }
  EXPECT_EQ(Shell("ls -A " + Quote(work.HostPath("tmp"))), "");
}

// A partitioned hard-disk image (the build's sample) is told by its
// partition table; its master boot sector is searched too.
TEST_F(CollectionTest, HardDiskImageWithItsMasterBootSector) {
  ScratchDir work;
  Shell("cp " + Quote(SAMPLE_HARDDISK_IMAGE) + " " + Quote(work.HostPath("drive.bin")));
  const std::string image = RealPath(work.HostPath("drive.bin"));
  ShellRun r = RunShell(Collection + " --json - " + Quote(image));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  auto items = ByItem(r.out);
  ASSERT_EQ(items.count(image), 1u) << r.out;
  EXPECT_EQ(items[image]["kind"], "hard-disk");
  bool masterBoot = false;
  for (const json& f : items[image]["finds"]) masterBoot = masterBoot || (f["area"] == "mbr" && f["path"] == "C:");
  EXPECT_TRUE(masterBoot) << r.out;
}

// The names of list lines (the fields after a tab left off).
std::string ListedNames(const std::string& list) {
  std::string names;
  for (const std::string& line : Lines(list)) names += line.substr(0, line.find('\t')) + "\n";
  return names;
}

// Archives inside archives are items down to --max-depth levels (8 unless
// given); a container past it is an item that failed, never dropped. A
// member that is gone by scan time fails.
TEST_F(CollectionTest, NestingLimitMakesTheDeeperContainerAFailure) {
  ScratchDir work;
  work.WriteFile("z5/A.COM", Infected());
  for (int level = 5; level > 1; --level) {
    const std::string from = work.HostPath("z" + std::to_string(level));
    work.MakeDir("z" + std::to_string(level - 1));
    Shell("cd " + Quote(from) + " && zip -q -r " +
          Quote(work.HostPath("z" + std::to_string(level - 1) + "/a" + std::to_string(level) + ".zip")) + " .");
  }
  const std::string top = RealPath(work.HostPath("z1/a2.zip"));
  ShellRun list = RunShell(Collection + " --list " + Quote(top));
  EXPECT_EQ(ListedNames(list.out),
            top + "\n" + top + "//a3.zip\n" + top + "//a3.zip//a4.zip\n" + top + "//a3.zip//a4.zip//a5.zip\n");
  // The virus sits in the fourth archive: found with the default limit.
  ShellRun deep = RunShell(Collection + " --json - " + Quote(top));
  EXPECT_EQ(deep.exitCode, 1) << deep.out;
  EXPECT_EQ(ByItem(deep.out)[top + "//a3.zip//a4.zip//a5.zip"]["status"], "infected") << deep.out;
  for (const std::string& how : {std::string(" "), std::string(" --list ")}) {
    std::string command = Collection + " --max-depth 3 --keep-going --json -";
    command += how + Quote(top);
    if (how != " ") command += " | " + Collection + " --max-depth 3 --keep-going --json - --items -";
    ShellRun limited = RunShell(command);
    EXPECT_EQ(limited.exitCode, 2) << how << limited.out;
    const json line = ByItem(limited.out)[top + "//a3.zip//a4.zip//a5.zip"];
    EXPECT_EQ(line["status"], "error") << how << limited.out;
    EXPECT_EQ(line["kind"], "zip") << how;
    ASSERT_FALSE(line["errors"].empty()) << how;
    EXPECT_NE(line["errors"][0]["reason"].get<std::string>().find("nested deeper than 3 levels: not opened"),
              std::string::npos)
        << how << limited.out;
  }
  ShellRun missing = RunShell("echo " + Quote(top + "//nothing.zip") + " | " + Collection + " --json - --items -");
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.out.find("no member nothing.zip"), std::string::npos) << missing.out;
}

// Host names that are not UTF-8 still give lines a JSON reader takes (the
// bytes become U+FFFD) and list lines that --items reads back; a name with
// a line break cannot be listed and says so.
TEST_F(CollectionTest, OddHostNames) {
  ScratchDir work;
  work.WriteFile("coll/caf\xE9 d;x=y/BAD.COM", Infected());
  work.WriteFile("coll/two\nlines/BAD.COM", Infected());
  const std::string root = RealPath(work.HostPath("coll"));
  ShellRun r = RunShell(Collection + " --json - " + Quote(root));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  auto items = ByItem(r.out);
  ASSERT_EQ(items.size(), 2u) << r.out;
  EXPECT_EQ(items.count(root + "/caf\xEF\xBF\xBD d;x=y"), 1u) << r.out;
  EXPECT_EQ(items.count(root + "/two\nlines"), 1u) << r.out;
  ShellRun list = RunShell(Collection + " --list " + Quote(root) + " 2>/dev/null");
  EXPECT_EQ(list.exitCode, 2);
  EXPECT_EQ(list.out, root + "/caf\xE9 d;x=y\n");
  const std::string listFile = work.WriteFile("items.txt", list.out);
  ShellRun again = RunShell(Collection + " --json - --items " + Quote(listFile));
  EXPECT_EQ(again.exitCode, 1) << again.out;
  auto listed = ByItem(again.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->second["finds"][0]["virus"], "Syslock Virus");
}

// Names that are no UTF-8 keep their exact bytes beside their display
// form (item_base64, host_base64), also when the host path comes from the
// scanner's report; a -0 list carries any name, line breaks included,
// into --items -0.
TEST_F(CollectionTest, ExactBytesOfNamesThroughJsonAndNulLists) {
  ScratchDir work;
  work.WriteFile("coll/d\xff/BAD.COM", Infected());
  work.WriteFile("coll/d\xfe/BAD.COM", Infected());
  work.WriteFile("coll/two\nlines/BAD.COM", Infected());
  work.WriteFile("stage/X\xe9.COM", Infected());
  Shell("cd " + Quote(work.HostPath("stage")) + " && zip -q " + Quote(work.HostPath("coll/p\xe9.zip")) + " *");
  const std::string root = RealPath(work.HostPath("coll"));
  auto decoded = [](const json& object, const std::string& key) {
    std::string bytes;
    EXPECT_TRUE(object.contains(key + "_base64")) << object.dump();
    if (object.contains(key + "_base64")) text::Base64Decode(object[key + "_base64"].get<std::string>(), bytes);
    return bytes;
  };
  const std::string list = work.HostPath("items");
  ShellRun listed = RunShell(Collection + " --list -0 " + Quote(root) + " >" + Quote(list));
  EXPECT_EQ(listed.exitCode, 0);
  std::set<std::string> names;
  std::istringstream nul(work.ReadFile("items"));
  for (std::string name; std::getline(nul, name, '\0');) names.insert(name);
  const std::set<std::string> expected{root + "/d\xfe", root + "/d\xff", root + "/p\xe9.zip", root + "/two\nlines"};
  EXPECT_EQ(names, expected);
  ShellRun r = RunShell(Collection + " --keep-going --json - --items - -0 <" + Quote(list));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  std::set<std::string> items;
  for (const std::string& line : Lines(r.out)) {
    if (line.empty() || line[0] != '{') continue;  // a line break inside a name is \n in JSON
    const json j = json::parse(line);
    const std::string shown = j["item"];
    ASSERT_EQ(j["finds"].size(), 1u) << line;
    const json& find = j["finds"][0];
    if (shown == root + "/two\nlines") {
      EXPECT_FALSE(j.contains("item_base64"));
      items.insert(shown);
      continue;
    }
    const std::string item = decoded(j, "item");
    items.insert(item);
    if (item == root + "/p\xe9.zip") {
      EXPECT_EQ(shown, root + "/p\xef\xbf\xbd.zip");
      // Through the scanner's own report: the archive's exact host bytes
      // (the member's name is the archive's text, read as code page 437).
      EXPECT_EQ(decoded(find, "host").rfind(root + "/p\xe9.zip//X", 0), 0u) << find.dump();
    } else {
      EXPECT_EQ(decoded(find, "host"), item + "/BAD.COM");
    }
  }
  EXPECT_EQ(items, expected);
}

// The item lines follow the report's one escaping rule, byte for byte:
// every control character (DEL too) as \u00xx, never raw, and one U+FFFD
// for each byte that starts no well-formed UTF-8 sequence (an overlong
// form, a cut sequence, a surrogate), the exact bytes beside it.
TEST_F(CollectionTest, ItemLinesEscapeEveryControlAndEachMalformedByte) {
  std::string controls, escaped;
  for (int c = 0x01; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7F';
  for (char c : controls) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
    escaped += hex;
  }
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string name, shown;
  } rows[] = {
      {"c" + controls, "c" + escaped},
      {"overlong \xC0\xAF", "overlong " + r + r},
      {"cut \xE2\x82"
       "A",
       "cut " + r + r + "A"},
      {"surrogate \xED\xA0\x80", "surrogate " + r + r + r},
  };
  ScratchDir work;
  for (const Row& row : rows) work.WriteFile("coll/" + row.name + "/BAD.COM", Infected());
  const std::string root = RealPath(work.HostPath("coll"));
  ShellRun run = RunShell(Collection + " --json - " + Quote(root));
  EXPECT_EQ(run.exitCode, 1) << run.out;
  for (char c : run.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_NE(run.out.find("{\"item\":\"" + root + "/" + row.shown + "\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"host\":\"" + root + "/" + row.shown + "/BAD.COM\""), std::string::npos) << run.out;
  }
}

// A CD image whose Rock Ridge continuation entries form a loop, beside a
// nested archive: the collection's own walk stays within its share (the
// collection finishes), the image is an item that failed with the reason
// and a line on standard error, and the archives after it are still looked
// into.
TEST_F(CollectionTest, AHostileArchiveIsAFailedItemWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory takes no memory limit";
#endif
  ScratchDir work;
  const std::string loop = scanner::testing::ContinuationLoopImage(work);
  work.MakeDir("coll");
  Shell("cp " + Quote(loop) + " " + Quote(work.HostPath("coll/a-loop.iso")));
  Shell("cp " + Quote(Root() + "/outer.zip") + " " + Quote(work.HostPath("coll/b-outer.zip")));
  const std::string root = RealPath(work.HostPath("coll"));
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time";
  ShellRun r = RunShell("ZENTROVA_ARCHIVE_MEMORY=256M /usr/bin/time -f %M -o " + Quote(work.HostPath("peak")) + " " +
                        Collection + " -j 2 --keep-going --json " + Quote(work.HostPath("report.json")) + " " +
                        Quote(root) + " 2>&1");
  EXPECT_EQ(r.exitCode, 2) << r.out;
  const std::string peak = work.ReadFile("peak");
  const long peakKiB = std::atol(peak.substr(peak.find_last_of('\n', peak.size() - 2) + 1).c_str());
  EXPECT_GT(peakKiB, 0) << peak;
  EXPECT_LT(peakKiB, 256 * 1024L) << "the largest of the collection and its children, KiB";
  auto items = ByItem(work.ReadFile("report.json"));
  ASSERT_EQ(items.count(root + "/a-loop.iso"), 1u) << r.out;
  const json& hostile = items[root + "/a-loop.iso"];
  EXPECT_EQ(hostile["status"], "error");
  EXPECT_EQ(hostile["errors"][0]["reason"], "the archive cannot be read: it needs more than 128 MiB") << hostile.dump();
  EXPECT_NE(r.out.find("zentrova-collection: " + root + "/a-loop.iso: the archive cannot be read"), std::string::npos)
      << r.out;
  EXPECT_EQ(items.count(root + "/b-outer.zip//inner.zip"), 1u) << "the walk stopped at the hostile image\n" << r.out;
}

// One walking process looks at a run of archives: when it is ended in the
// hostile image, the image is listed without members, nothing of its
// library's last words reaches standard error, and a new process walks the
// archives after it (one worker, so they share its run).
TEST_F(CollectionTest, TheArchivesAfterAHostileOneInTheSameRunAreStillWalked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory takes no memory limit";
#endif
  ScratchDir work;
  const std::string loop = scanner::testing::ContinuationLoopImage(work);
  work.MakeDir("coll");
  Shell("cp " + Quote(loop) + " " + Quote(work.HostPath("coll/a-loop.iso")));
  const std::string after = "bcdefghij";
  for (char n : after)
    Shell("cp " + Quote(Root() + "/outer.zip") + " " + Quote(work.HostPath(std::string("coll/") + n + "-outer.zip")));
  const std::string root = RealPath(work.HostPath("coll"));
  ShellRun r = RunShell("ZENTROVA_ARCHIVE_MEMORY=64M " + Collection + " -j 1 --list " + Quote(root) + " 2>" +
                        Quote(work.HostPath("err")));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(root + "/a-loop.iso\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(root + "/a-loop.iso//"), std::string::npos) << r.out;
  for (char n : after)
    EXPECT_NE(r.out.find(root + "/" + n + "-outer.zip//inner.zip\t"), std::string::npos) << n << "\n" << r.out;
  EXPECT_EQ(work.ReadFile("err").find("a-loop.iso"), std::string::npos) << work.ReadFile("err");
}

// A reader that goes away (a pipe into head) stops the scan: exit status 2,
// no scanner left running, the private folder gone.
TEST_F(CollectionTest, AClosedPipeStopsTheScan) {
  ScratchDir work;
  work.MakeDir("tmp");
  ShellRun r = RunShell("bash -c " + Quote("TMPDIR=" + Quote(work.HostPath("tmp")) + " " + Collection +
                                           " -j 2 --keep-going --json - " + Quote(Root()) +
                                           " 2>/dev/null | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}"));
  EXPECT_EQ(r.out, "2\n");
  EXPECT_EQ(Shell("ls -A " + Quote(work.HostPath("tmp"))), "");
}

// On a terminal a progress line (items done / total, share, rate) is
// shown and cleared before the summary; in a pipe there is none.
TEST_F(CollectionTest, ProgressLineOnlyOnATerminal) {
  ShellRun piped = RunShell(Collection + " --keep-going " + Quote(Root() + "/disks") + " 2>&1");
  EXPECT_EQ(piped.out.find("items/s"), std::string::npos) << piped.out;
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  ShellRun terminal =
      RunShell("script -qec " + Quote(Collection + " --keep-going " + Quote(Root() + "/disks")) + " /dev/null");
  EXPECT_NE(terminal.out.find("3/3 items (100%), "), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("\r3 item(s): 1 clean, 1 infected, 1 failed"), std::string::npos) << terminal.out;
}

}  // namespace
