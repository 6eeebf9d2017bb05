// SPDX-License-Identifier: MIT
// The spellings of the collection's command line: each one users know from
// other GNU-style tools reads as the same options, and each wrong one is
// refused with a message naming the option.
#include "collection/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace collection {
namespace {

struct SpellingCase {
  std::vector<std::string> args;
  unsigned jobs;
  std::string json;
  bool keepGoing;
  bool nul;
  std::vector<std::string> paths;
  std::vector<std::string> scannerOptions;
};

std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) joined += "[" + a + "]";
  return joined;
}

TEST(OptionSpellings, ReadAsTheSameOptions) {
  using V = std::vector<std::string>;
  const std::vector<SpellingCase> cases = {
      {{"--json", "r.json", "a"}, 0, "r.json", false, false, V{"a"}, V{}},
      {{"--json=r.json", "a"}, 0, "r.json", false, false, V{"a"}, V{}},
      {{"--json=", "a"}, 0, "", false, false, V{"a"}, V{}},  // an empty value is still a value
      {{"--json", "-", "a"}, 0, "-", false, false, V{"a"}, V{}},
      {{"--js=r.json", "a"}, 0, "r.json", false, false, V{"a"}, V{}},  // an unambiguous abbreviation
      {{"-kj2", "a"}, 2, "", true, false, V{"a"}, V{}},
      {{"-k", "-j", "2", "a"}, 2, "", true, false, V{"a"}, V{}},
      {{"-j2", "-k0", "a"}, 2, "", true, true, V{"a"}, V{}},
      {{"-0kj", "12", "a"}, 12, "", true, true, V{"a"}, V{}},
      {{"--jobs=3", "--keep-going", "--null", "a"}, 3, "", true, true, V{"a"}, V{}},
      {{"a", "-j", "4", "b", "--json", "x", "c"}, 4, "x", false, false, V{"a", "b", "c"}, V{}},  // in any order
      {{"a", "--", "/E", "-j", "3", "--json=y"}, 0, "", false, false, V{"a"}, V{"/E", "-j", "3", "--json=y"}},
      {{"--", "-k"}, 0, "", false, false, V{}, V{"-k"}},            // no path: refused later, but read so
      {{"-", "a"}, 0, "", false, false, V{"-", "a"}, V{}},          // a lone dash is a name
      {{"--json", "--", "a"}, 0, "--", false, false, V{"a"}, V{}},  // a value is taken whatever it looks like
  };
  for (const SpellingCase& c : cases) {
    Options o;
    std::string error;
    const bool accepted = ParseOptions(c.args, o, error);
    if (!c.paths.empty()) {
      ASSERT_TRUE(accepted) << Joined(c.args) << ": " << error;
    }
    EXPECT_EQ(o.jobs, c.jobs) << Joined(c.args);
    EXPECT_EQ(o.jsonFile, c.json) << Joined(c.args);
    EXPECT_EQ(o.keepGoing, c.keepGoing) << Joined(c.args);
    EXPECT_EQ(o.nulSeparated, c.nul) << Joined(c.args);
    EXPECT_EQ(o.paths, c.paths) << Joined(c.args);
    EXPECT_EQ(o.scannerOptions, c.scannerOptions) << Joined(c.args);
  }
}

TEST(OptionSpellings, ValuesOfTheOtherOptions) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--max-depth=3", "--temp-budget=4K", "--scanner=/bin/z", "--finds-exit=9",
                            "--resume=a.json", "--resume", "b.json", "--any-version", "p"},
                           o, error))
      << error;
  EXPECT_EQ(o.maxDepth, 3);
  EXPECT_EQ(o.tempBudget, 4096u);
  EXPECT_EQ(o.scanner, "/bin/z");
  EXPECT_EQ(o.findsExit, 9);
  EXPECT_EQ(o.resume, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_TRUE(o.anyVersion);
  ASSERT_TRUE(ParseOptions({"--items=-", "-0"}, o = Options{}, error)) << error;
  EXPECT_EQ(o.itemsFile, "-");
  ASSERT_TRUE(ParseOptions({"--move-to=q", "p"}, o = Options{}, error)) << error;
  EXPECT_EQ(o.moveTo, "q");
  ASSERT_TRUE(ParseOptions({"--copy-to", "q", "p"}, o = Options{}, error)) << error;
  EXPECT_EQ(o.copyTo, "q");
  ASSERT_TRUE(ParseOptions({"-h"}, o = Options{}, error));
  EXPECT_TRUE(o.help);
}

struct RefusalCase {
  std::vector<std::string> args;
  const char* message;  // the whole message
};

TEST(OptionSpellings, WrongOnesAreRefusedByName) {
  const std::vector<RefusalCase> cases = {
      {{"--frobnicate", "a"}, "unknown option --frobnicate"},
      {{"--frobnicate=1", "a"}, "unknown option --frobnicate"},
      {{"-x", "a"}, "unknown option -x"},
      {{"-kx", "a"}, "unknown option -x"},  // the letter inside a bundle
      {{"a", "-j"}, "-j needs a value"},
      {{"a", "-kj"}, "-j needs a value"},
      {{"a", "--json"}, "--json needs a value"},
      {{"a", "--jobs"}, "--jobs needs a value"},
      {{"--list=yes", "a"}, "--list takes no value"},
      {{"--m", "a"}, "ambiguous option --m"},  // --max-depth, --merge or --move-to
      {{"--move-to=q", "--copy-to=r", "a"}, "give either --move-to or --copy-to, not both"},
      {{"--move-to=", "a"}, "--move-to needs a folder"},
      {{"--copy-to=q", "--list", "a"}, "--copy-to goes with a scan, not with --list"},
      {{"--move-to=q", "--merge", "a"}, "--move-to goes with a scan, not with --merge"},
      {{"-j0", "a"}, "-j needs a number from 1 to 4096, not \"0\""},
      {{"--jobs=x", "a"}, "-j needs a number from 1 to 4096, not \"x\""},
      {{"--max-depth=65", "a"}, "--max-depth needs a number from 1 to 64, not \"65\""},
  };
  for (const RefusalCase& c : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(c.args, o, error)) << Joined(c.args);
    EXPECT_EQ(error, c.message) << Joined(c.args);
  }
}

// Through the built program: the spellings reach the scan (the report is
// written where --json= says, the scanner's options after "--" are used),
// and a wrong one fails the run with exit status 2 and the usage.
TEST(OptionSpellings, ThroughTheBuiltProgram) {
  platform::testing::ScratchDir dir;
  dir.WriteFile("coll/BAD.COM", std::string(500, '\x90') + collection_test::Signature("Syslock Virus"));
  const std::string program = "'" COLLECTION_BINARY "' --scanner='" ZENTROVA_BINARY "' ";
  const std::string coll = image_test::Quote(dir.HostPath("coll"));
  const std::string report = dir.HostPath("r.json");
  struct Run {
    std::string args;  // after the program and its scanner
    int exitCode;
    bool reportWritten;
  };
  for (const Run& run : {Run{"-kj2 --json=" + image_test::Quote(report) + " " + coll, 1, true},
                         Run{coll + " --json " + image_test::Quote(report) + " --jobs=1", 1, true},
                         Run{"--json=" + image_test::Quote(report) + " " + coll + " -- /B", 1, true},
                         Run{"-k --frobnicate " + coll, 2, false}, Run{coll + " --json", 2, false}}) {
    ::unlink(report.c_str());
    const collection_test::ShellRun r =
        collection_test::RunShell(program + run.args + " >/dev/null", collection_test::Stderr::Merged);
    EXPECT_EQ(r.exitCode, run.exitCode) << run.args << "\n" << r.out;
    EXPECT_EQ(::access(report.c_str(), F_OK) == 0, run.reportWritten) << run.args;
    if (run.exitCode == 2) {
      EXPECT_NE(r.out.find("zentrova-collection: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace collection
