// SPDX-License-Identifier: MIT
// What a person reads of a run: the summary names each find and error by
// its host path (long, non-ASCII, hostile names escaped by the one rule)
// with the DOS path beside it, every JSON error says its host, and the
// progress line shows on standard error whenever that is a terminal, with
// the share done and the time left, and never inside a line of the summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collection/progress.h"
#include "collection/testing/e2e_support.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/testing/pty_run.h"

namespace {

using collection_test::Collection;
using collection_test::Infected;
using collection_test::Lines;
using collection_test::RealPath;
using collection_test::RunShell;
using collection_test::ShellRun;
using collection_test::Signature;
using image_test::Quote;
using image_test::Shell;
using nlohmann::json;
using platform::testing::ScratchDir;

bool Has(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line == wanted) return true;
  return false;
}

TEST(CollectionSummary, FindsAreNamedByTheirHostPathWithTheDosPathBeside) {
  struct Case {
    const char* what;
    std::string name;   // the loose file's host name
    std::string shown;  // that name as the summary shows it
  };
  const std::vector<Case> cases = {
      {"a long name", "Space Invaders Deluxe Edition.com", "Space Invaders Deluxe Edition.com"},
      {"non-ASCII",
       "\xC3\x9C"
       "ber Spiel \xE2\x98\x85.com",
       "\xC3\x9C"
       "ber Spiel \xE2\x98\x85.com"},
      {"not UTF-8", "caf\xE9.com", "caf\\xE9.com"},
      {"a control sequence", "red\x1B[31m.com", "red\\x1B[31m.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    d.WriteFile("coll/games/" + c.name, Infected());
    const std::string folder = RealPath(d.HostPath("coll/games"));
    const ShellRun human = RunShell(Collection + " " + Quote(folder), collection_test::Stderr::Dropped);
    const ShellRun machine = RunShell(Collection + " --json - " + Quote(folder), collection_test::Stderr::Dropped);
    EXPECT_EQ(human.exitCode, 1) << human.out;
    const json line = json::parse(Lines(machine.out).at(0));
    ASSERT_EQ(line["finds"].size(), 1u) << line.dump();
    const std::string dos = line["finds"][0]["path"];
    EXPECT_EQ(dos.rfind("C:\\", 0), 0u) << dos;
    std::string wanted = "    Syslock Virus: " + folder;
    wanted += "/" + c.shown;
    wanted += " (" + dos + ")";
    EXPECT_TRUE(Has(Lines(human.out), wanted)) << human.out;
  }
}

// In an archive the member's own path is named (not the 8.3 path the
// scanner saw); on a disk image the image and the path inside it; a boot
// sector find names its area.
TEST(CollectionSummary, MembersAndImagesAreNamedWhereTheyLie) {
  ScratchDir d;
  d.WriteFile("stage/Cool Games/Space Invaders Deluxe.exe", "MZ" + Infected());
  d.MakeDir("coll");
  Shell("genisoimage -quiet -J -o " + Quote(d.HostPath("coll/cd.iso")) + " " + Quote(d.HostPath("stage")));
  image_test::ImageBuilder(d, "coll/disk.img", "-f 1440").Dir("\\GAMES").File("\\GAMES\\PAC.COM", Infected());
  const std::string root = RealPath(d.HostPath("coll"));
  const ShellRun r = RunShell(Collection + " " + Quote(root), collection_test::Stderr::Dropped);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_TRUE(Has(lines, "    Syslock Virus: " + root +
                             "/cd.iso//Cool Games/Space Invaders Deluxe.exe (D:\\COOLGA~1\\SPACEI~1.EXE)"))
      << r.out;
  EXPECT_TRUE(Has(lines, "    Syslock Virus: " + root + "/disk.img:\\GAMES\\PAC.COM (A:\\GAMES\\PAC.COM)")) << r.out;
}

// Every error of the JSON names its host, the item's own name when no file
// of it is to blame; the summary names it by that host.
TEST(CollectionSummary, ErrorsCarryTheirHost) {
  ScratchDir d;
  d.WriteFile("coll/fake.zip", "not an archive at all");
  d.WriteFile("coll/short.img", std::string(4096, '\0'));
  const std::string root = RealPath(d.HostPath("coll"));
  const ShellRun machine =
      RunShell(Collection + " --keep-going --json - " + Quote(root), collection_test::Stderr::Dropped);
  EXPECT_EQ(machine.exitCode, 2) << machine.out;
  std::size_t errors = 0;
  for (const std::string& text : Lines(machine.out)) {
    const json line = json::parse(text);
    for (const json& error : line["errors"]) {
      ++errors;
      ASSERT_TRUE(error.contains("host")) << line.dump();
      EXPECT_EQ(error["host"], line["item"]) << line.dump();
    }
  }
  EXPECT_GE(errors, 1u) << machine.out;
  const ShellRun human = RunShell(Collection + " --keep-going " + Quote(root), collection_test::Stderr::Dropped);
  EXPECT_NE(human.out.find("\n    " + root + "/fake.zip: "), std::string::npos) << human.out;
}

TEST(CollectionProgress, TheLineSaysTheShareTheRateAndTheTimeLeft) {
  namespace progress = collection::progress;
  struct Case {
    std::size_t done, total;
    double seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, 10, 0.0, "0/10 items (0%)"},
      {5, 10, 10.0, "5/10 items (50%), 0.5 items/s, about 10s left"},
      {1, 3, 0.5, "1/3 items (33%), 2.0 items/s"},  // too early for an estimate
      {1, 300, 2.5, "1/300 items (0%), 0.4 items/s, about 12m28s left"},
      {999, 1000, 999.0, "999/1000 items (99%), 1.0 items/s, about 1s left"},  // 100% only at the end
      {4, 5, 0.01, "4/5 items (80%), 400.0 items/s, less than 1s left"},
      {10, 10, 5.0, "10/10 items (100%), 2.0 items/s"},
      {0, 0, 1.0, "0/0 items (100%)"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress::Text(c.done, c.total, c.seconds), c.text);
  EXPECT_EQ(progress::Duration(45), "45s");
  EXPECT_EQ(progress::Duration(185), "3m05s");
  EXPECT_EQ(progress::Duration(7620), "2h07m");
}

// Standard error on a terminal, standard output in a file: the line shows
// (the terminal gets it and nothing of the summary), the file gets the
// summary and nothing of the line; with standard error in a file there is
// no line at all.
TEST(CollectionProgress, OnStandardErrorWheneverThatIsATerminal) {
  ScratchDir d;
  for (int k = 0; k < 6; ++k) d.WriteFile("coll/f" + std::to_string(k) + "/A.COM", Infected());
  const std::string coll = Quote(d.HostPath("coll"));
  const std::string out = d.HostPath("out.txt"), err = d.HostPath("err.txt");
  // Items slow enough for the line to be drawn between them.
  const std::string slow = d.WriteFile("slow.sh", "#!/bin/sh\nsleep 0.15\nexec '" ZENTROVA_BINARY "' \"$@\"\n");
  ::chmod(slow.c_str(), 0755);
  const scanner::testing::PtyResult toFile = scanner::testing::RunInPty(
      {"/bin/sh", "-c", Collection + " --scanner " + Quote(slow) + " -j 1 " + coll + " >" + Quote(out)});
  ASSERT_TRUE(toFile.started);
  ASSERT_TRUE(toFile.finished);
  EXPECT_EQ(WEXITSTATUS(toFile.status), 1);
  EXPECT_NE(toFile.bytes.find("\r6/6 items (100%), "), std::string::npos) << toFile.bytes;
  EXPECT_NE(toFile.bytes.find("\r3/6 items (50%), "), std::string::npos) << toFile.bytes;
  EXPECT_NE(toFile.bytes.find(" left"), std::string::npos) << toFile.bytes;
  EXPECT_EQ(toFile.bytes.find("item(s)"), std::string::npos) << toFile.bytes;
  const std::string summary = d.ReadFile("out.txt");
  EXPECT_NE(summary.find("6 item(s): 0 clean, 6 infected"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("items ("), std::string::npos) << summary;
  EXPECT_EQ(summary.find('\r'), std::string::npos) << summary;

  const scanner::testing::PtyResult errToFile =
      scanner::testing::RunInPty({"/bin/sh", "-c", Collection + " -j 1 " + coll + " 2>" + Quote(err)});
  ASSERT_TRUE(errToFile.finished);
  EXPECT_EQ(errToFile.bytes.find("items ("), std::string::npos) << errToFile.bytes;
  EXPECT_EQ(d.ReadFile("err.txt").find("items ("), std::string::npos) << d.ReadFile("err.txt");
  EXPECT_NE(errToFile.bytes.find("6 item(s): 0 clean, 6 infected"), std::string::npos) << errToFile.bytes;
}

// Both on one terminal: each summary line starts a line of its own (the
// progress line is cleared before it), so no line of the summary holds
// any of it.
TEST(CollectionProgress, NeverInsideALineOfTheSummary) {
  ScratchDir d;
  for (int k = 0; k < 4; ++k) d.WriteFile("coll/f" + std::to_string(k) + "/A.COM", Infected());
  const scanner::testing::PtyResult both =
      scanner::testing::RunInPty({"/bin/sh", "-c", Collection + " -j 2 " + Quote(d.HostPath("coll"))});
  ASSERT_TRUE(both.finished);
  EXPECT_NE(both.bytes.find("items (0%)"), std::string::npos) << both.bytes;
  // What the terminal shows of each line is what follows its last
  // carriage return.
  std::size_t summaryLines = 0;
  for (std::string line : Lines(both.bytes)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string shown = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    if (shown.rfind("infected ", 0) == 0 || shown.rfind("    ", 0) == 0 ||
        shown.find("item(s):") != std::string::npos) {
      ++summaryLines;
      EXPECT_EQ(shown.find("items ("), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(summaryLines, 4u * 2 + 1) << both.bytes;
}

}  // namespace
