// SPDX-License-Identifier: MIT
// --exclude and --exclude-dir end to end, on a collection whose every
// excluded file carries a planted signature: loose files (by a path glob),
// a folder, an image file in a folder, a folder inside a disk image (its
// DOS name, matched without case; also in an image inside an archive),
// archive members by a path glob, a folder and an inner archive. What matters: nothing excluded is found, each
// exclusion is on its item's line and in the summary's count, the same collection without the options finds them all,
// and a listed item that matches is named on standard error instead of scanned.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "platform/text/base64.h"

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

// Every rule below leaves out at least one infected file.
const std::string Exclusions =
    " --exclude 'loose/SKIP.COM' --exclude-dir old --exclude-dir docs --exclude skip.img"
    " --exclude 'Cool Games/*.com' --exclude inner.zip --exclude '*.txt'";

class ExcludeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const ScratchDir& d = *dir_;
    d.WriteFile("coll/loose/BAD.COM", Infected());
    d.WriteFile("coll/loose/SKIP.COM", Infected());
    d.WriteFile("coll/loose/caf\xe9.txt", Infected());  // a name that is no UTF-8
    d.WriteFile("coll/loose/KEEP.COM", Clean());
    d.WriteFile("coll/old/OLD.COM", Infected());
    d.MakeDir("coll/disks");
    ImageBuilder image(d, "coll/disks/infected.img", "-f 1440");
    image.Dir("\\GAMES").File("\\GAMES\\PAC.COM", Infected()).Dir("\\DOCS").File("\\DOCS\\V.COM", Infected());
    ImageBuilder skipped(d, "coll/disks/skip.img", "-f 720");
    skipped.File("\\X.COM", Infected());
    d.WriteFile("stage/inner/deep.com", Infected());
    d.MakeDir("stage/pack");
    Shell("cd " + Quote(d.HostPath("stage/inner")) + " && zip -q -r " + Quote(d.HostPath("stage/pack/inner.zip")) +
          " .");
    d.WriteFile("stage/pack/Cool Games/Space.com", Infected());
    d.WriteFile("stage/pack/keep/ok.com", Infected());
    d.WriteFile("stage/pack/docs/in folder.com", Infected());
    ImageBuilder packed(d, "stage/pack/disk.img", "-f 1440");
    packed.Dir("\\GAMES").File("\\GAMES\\Z.COM", Infected()).Dir("\\DOCS").File("\\DOCS\\Y.COM", Infected());
    Shell("cd " + Quote(d.HostPath("stage/pack")) + " && zip -q -r " + Quote(d.HostPath("coll/pack.zip")) + " .");
    root_ = new std::string(RealPath(d.HostPath("coll")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete root_;
  }
  static std::string Root() { return *root_; }
  static const ScratchDir& Dir() { return *dir_; }

  static std::map<std::string, json> ByItem(const std::string& jsonText) {
    std::map<std::string, json> items;
    for (const std::string& line : Lines(jsonText)) {
      json j = json::parse(line);
      items[j["item"].get<std::string>() + (j.contains("view") ? "#" + j["view"].get<std::string>() : "")] = j;
    }
    return items;
  }
  static std::vector<std::string> FindsOf(const json& line) {
    std::vector<std::string> hosts;
    for (const json& f : line["finds"]) hosts.push_back(f["host"]);
    return hosts;
  }

  static ScratchDir* dir_;
  static std::string* root_;
};
ScratchDir* ExcludeTest::dir_ = nullptr;
std::string* ExcludeTest::root_ = nullptr;

// Without the options every planted signature is found: the test below
// shows the exclusions at work, not files the scanner passes over anyway.
TEST_F(ExcludeTest, WithoutExclusionsEveryPlantedSignatureIsFound) {
  const ShellRun r = RunShell(Collection + " --keep-going --json - " + Quote(Root()));
  std::size_t finds = 0;
  for (const auto& [item, line] : ByItem(r.out)) finds += line["finds"].size();
  // BAD, SKIP (caf.txt is no program); OLD; PAC, V; X; Space, ok, in folder; deep; Z, Y.
  EXPECT_GE(finds, 12u) << r.out;
  EXPECT_EQ(r.out.find("\"excluded\""), std::string::npos) << r.out;
}

TEST_F(ExcludeTest, ExcludedEntriesAreNotScannedAndEachIsListedOnItsItemsLine) {
  const ShellRun r = RunShell(Collection + Exclusions + " --keep-going --json - " + Quote(Root()));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  auto items = ByItem(r.out);
  const std::string R = Root();
  struct Expected {
    std::string item;
    std::vector<std::string> finds;     // host paths
    std::vector<std::string> excluded;  // paths inside the item
  };
  const std::vector<Expected> expected = {
      {R, {}, {"old"}},  // no loose files: an item for what it left out
      {R + "/loose", {R + "/loose/BAD.COM"}, {"SKIP.COM", "caf\xe9.txt"}},
      {R + "/disks", {}, {"skip.img"}},
      {R + "/disks/infected.img", {R + "/disks/infected.img:\\GAMES\\PAC.COM"}, {"DOCS"}},  // DOS names: no case
      {R + "/pack.zip", {R + "/pack.zip//keep/ok.com"}, {"Cool Games/Space.com", "docs", "inner.zip"}},
      {R + "/pack.zip//disk.img",
       {R + "/pack.zip//disk.img:\\GAMES\\Z.COM"},
       {"DOCS"}},  // a folder in an image in an archive
  };
  ASSERT_EQ(items.size(), expected.size()) << r.out;  // no item of an inner archive or excluded image
  for (const Expected& e : expected) {
    ASSERT_TRUE(items.count(e.item)) << e.item << "\n" << r.out;
    const json& line = items[e.item];
    EXPECT_EQ(FindsOf(line), e.finds) << e.item;
    std::vector<std::string> excluded;
    if (line.contains("excluded_base64")) {
      for (const json& b : line["excluded_base64"]) {
        std::string bytes;
        ASSERT_TRUE(text::Base64Decode(b.get<std::string>(), bytes));
        excluded.push_back(bytes);
      }
    } else {
      for (const json& x : line.value("excluded", json::array())) excluded.push_back(x);
    }
    EXPECT_EQ(excluded, e.excluded) << e.item << "\n" << line.dump();
  }
  EXPECT_TRUE(items[R + "/loose"].contains("excluded_base64")) << "a name that is no UTF-8 keeps its bytes";

  const ShellRun human = RunShell(Collection + Exclusions + " --keep-going " + Quote(Root()));
  EXPECT_NE(human.out.find("\n9 excluded (--exclude, --exclude-dir)\n"), std::string::npos) << human.out;
  // Reports merged count them as the scan did.
  const std::string report = Dir().WriteFile("report.json", r.out);
  const ShellRun merged = RunShell(Collection + " --merge " + Quote(report));
  EXPECT_NE(merged.out.find("\n9 excluded (--exclude, --exclude-dir)\n"), std::string::npos) << merged.out;
}

// The list a walk with exclusions writes leaves them out too, and scanned
// with the same options it reads as the walk did (a folder's root field
// keeps its path globs working); a listed item that matches is named on
// standard error and counted, not scanned.
TEST_F(ExcludeTest, ItemListsKeepAndApplyTheExclusions) {
  const std::string list = Dir().HostPath("items.txt");
  ShellRun listed = RunShell(Collection + Exclusions + " --list " + Quote(Root()) + " >" + Quote(list),
                             collection_test::Stderr::Dropped);
  ASSERT_EQ(listed.exitCode, 0);
  const ShellRun fromList = RunShell(Collection + Exclusions + " --keep-going --json - --items " + Quote(list));
  const ShellRun walked = RunShell(Collection + Exclusions + " --keep-going --json - " + Quote(Root()));
  auto a = ByItem(fromList.out), b = ByItem(walked.out);
  ASSERT_EQ(a.size(), b.size()) << fromList.out;
  for (auto& [item, line] : b) {
    ASSERT_TRUE(a.count(item)) << item;
    EXPECT_EQ(a[item]["finds"], line["finds"]) << item;
    EXPECT_EQ(a[item].value("excluded", json::array()), line.value("excluded", json::array())) << item;
  }

  const std::string lines = Dir().WriteFile("more.txt", Root() + "/disks/skip.img\n" + Root() + "/old\n" + Root() +
                                                            "/pack.zip//inner.zip\n" + Root() + "/loose\troot=loose\n");
  const ShellRun r = RunShell(Collection + Exclusions + " --keep-going --items " + Quote(lines) + " 2>&1");
  for (const char* name : {"/disks/skip.img: excluded (--exclude skip.img)", "/old: excluded (--exclude-dir old)",
                           "/pack.zip//inner.zip: excluded (--exclude inner.zip)"})
    EXPECT_NE(r.out.find(Root() + name), std::string::npos) << name << "\n" << r.out;
  EXPECT_NE(r.out.find("1 item(s): 0 clean, 1 infected"), std::string::npos) << r.out;
  // Three lines, two files of loose (its path glob counts from the root field --list writes).
  EXPECT_NE(r.out.find("\n5 excluded"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIP.COM"), std::string::npos) << r.out;
}

// The rules reach a scanner one a line: a folder whose path holds a line
// break cannot be told them, and fails instead of being scanned unexcluded.
TEST_F(ExcludeTest, AFolderPathWithALineBreakFailsRatherThanScanUnexcluded) {
  Dir().WriteFile("odd/a\nb/SKIP.COM", Infected());
  const ShellRun r = RunShell(Collection + " --exclude SKIP.COM --json - " + Quote(RealPath(Dir().HostPath("odd"))),
                              collection_test::Stderr::Dropped);
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("cannot be scanned with --exclude"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Syslock"), std::string::npos) << r.out;
}

}  // namespace
