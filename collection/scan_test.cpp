// SPDX-License-Identifier: MIT
// From a scanner's report to an item's result: the status rules (a failure
// wins over finds, a report without summary or an unfinished scan is a
// failure, never "clean"), and host paths given back the item's name.
#include "collection/scan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "collection/budget.h"
#include "collection/options.h"

namespace collection {
namespace {

int Exited(int code) { return code << 8; }  // as waitpid reports an exit

const std::string Summary = R"({"event":"summary","tested":5,"finds":1,"errors":0,"finished":true})";
const std::string Find =
    R"({"event":"find","path":"A:\\X.COM","host":"/tmp/p/item3/drive:\\X.COM","virus":"V","area":"file"})";

struct StatusCase {
  const char* what;
  std::string report;
  int waitStatus;
  std::string stderrText;
  const char* status;
  const char* firstError;  // "" when none
};

TEST(ItemResult, StatusFromTheReport) {
  const std::vector<StatusCase> cases = {
      {"clean", R"({"event":"summary","tested":5,"finds":0,"errors":0,"finished":true})", Exited(0), "", "clean", ""},
      {"a find", Find + "\n" + Summary, Exited(1), "", "infected", ""},
      {"a find and an error",
       Find + "\n" + R"({"event":"error","path":"A:\\Y.COM","reason":"Cannot open"})" + "\n" + Summary, Exited(1), "",
       "error", "Cannot open"},
      {"no report", "", Exited(255), "ZENTROVA_REPORT: /x: Permission denied\n", "error",
       "ZENTROVA_REPORT: /x: Permission denied"},
      {"no summary, silent", Find, Exited(0), "", "error", "the scanner wrote no summary (exit code 0)"},
      {"killed", Find + "\n" + Summary, SIGKILL, "", "error", "the scanner ended by signal 9"},
      {"unfinished", R"({"event":"summary","tested":2,"finds":0,"errors":0,"finished":false})", Exited(255), "",
       "error", "the scan did not finish"},
      {"garbage line", "{half\n" + Summary, Exited(0), "", "error",
       "unreadable line in the scanner's report (at byte 1: a key must be a string)"},
      {"no object", "[]\n" + Summary, Exited(0), "", "error",
       "unreadable line in the scanner's report (not a JSON object)"},
  };
  for (const StatusCase& c : cases) {
    Item item;
    item.name = "/c/x.zip//disk.img";
    item.kind = Kind::Floppy;
    ItemResult r = ResultOfReport(item, c.report, c.waitStatus, c.stderrText, "/tmp/p/item3/drive");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.errors.empty() ? "" : r.errors[0].reason, c.firstError) << c.what;
  }
}

TEST(ItemResult, HostPathsNameTheItemNotThePrivateCopy) {
  Item item;
  item.name = "/c/x.zip//disk.img";
  item.kind = Kind::Floppy;
  ItemResult r = ResultOfReport(item, Find + "\n" + Summary, Exited(1), "", "/tmp/p/item3/drive");
  ASSERT_EQ(r.finds.size(), 1u);
  EXPECT_EQ(r.finds[0].host, "/c/x.zip//disk.img:\\X.COM");
  EXPECT_EQ(r.finds[0].path, "A:\\X.COM");
  EXPECT_EQ(r.tested, 5);
  // A folder's finds name host files below it: they stay as they are.
  Item folder;
  folder.name = "/c/games";
  folder.kind = Kind::Folder;
  ItemResult f = ResultOfReport(folder, Find + "\n" + Summary, Exited(1), "", "/c/games");
  EXPECT_EQ(f.finds[0].host, "/tmp/p/item3/drive:\\X.COM");
}

struct OptionCase {
  std::vector<std::string> args;
  bool ok;
  unsigned jobs;
  std::size_t paths;
  std::size_t scannerOptions;
};

TEST(Options, CommandLines) {
  const std::vector<OptionCase> cases = {
      {{"-j", "4", "--json", "-", "a", "b"}, true, 4, 2, 0},
      {{"-j15", "a", "--", "/E", "/B"}, true, 15, 1, 2},
      {{"--keep-going", "a", "--", "-j", "3"}, true, 0, 1, 2},  // after "--" all is the scanner's
      {{"-j", "0", "a"}, false, 0, 0, 0},
      {{"-j", "x", "a"}, false, 0, 0, 0},
      {{"-j"}, false, 0, 0, 0},
      {{"--json"}, false, 0, 0, 0},
      {{}, false, 0, 0, 0},
      {{"--items", "-", "a"}, false, 0, 0, 0},
      {{"--list", "--items", "-"}, false, 0, 0, 0},
      {{"--frobnicate", "a"}, false, 0, 0, 0},
      {{"--version"}, true, 0, 0, 0},  // needs no path
      {{"--max-depth", "3", "a"}, true, 0, 1, 0},
      {{"--max-depth", "0", "a"}, false, 0, 0, 0},
      {{"--max-depth", "65", "a"}, false, 0, 0, 0},
      {{"--temp-budget", "512M", "a"}, true, 0, 1, 0},
      {{"--temp-budget", "0", "a"}, false, 0, 0, 0},
      {{"--temp-budget", "5X", "a"}, false, 0, 0, 0},
  };
  for (const OptionCase& c : cases) {
    Options o;
    std::string error;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseOptions(c.args, o, error), c.ok) << joined;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << joined;
      continue;
    }
    EXPECT_EQ(o.jobs, c.jobs) << joined;
    EXPECT_EQ(o.paths.size(), c.paths) << joined;
    EXPECT_EQ(o.scannerOptions.size(), c.scannerOptions) << joined;
  }
}

TEST(Options, SizesOfTheBudget) {
  struct SizeCase {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  };
  for (const SizeCase& c : {SizeCase{"1000", true, 1000}, SizeCase{"4K", true, 4096}, SizeCase{"3MiB", true, 3u << 20},
                            SizeCase{"2g", true, 2ull << 30}, SizeCase{"1T", true, 1ull << 40}, SizeCase{"", false, 0},
                            SizeCase{"G", false, 0}, SizeCase{"1.5G", false, 0},
                            SizeCase{"99999999999999999999", false, 0}, SizeCase{"20000000T", false, 0}}) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(ParseSize(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  EXPECT_EQ(SizeText(1000), "1000 bytes");
  EXPECT_EQ(SizeText(3u << 20), "3.0 MiB");
  EXPECT_EQ(SizeText(16ull << 30), "16 GiB");
}

// A worker that holds nothing waits for room; one that holds a copy is told
// at once that there is none, so two workers never wait for each other.
TEST(TempBudgetTest, WaitsForRoomOnlyWhenHoldingNothing) {
  TempBudget budget(100);
  EXPECT_FALSE(budget.Acquire(101, 0));  // alone more than the budget
  ASSERT_TRUE(budget.Acquire(70, 0));
  EXPECT_FALSE(budget.Acquire(40, 70));  // holding, no room: no wait
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = budget.Acquire(40, 0);
    budget.Release(40);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);  // still waiting
  budget.Release(70);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(budget.Reserved(), 0u);
}

}  // namespace
}  // namespace collection
