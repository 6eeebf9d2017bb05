// SPDX-License-Identifier: MIT
// A collection scanned in pieces: reading report lines back (whole, cut,
// event lines, exact names), which line of an item wins, what --resume
// skips, and --merge's verdict through the built program for duplicates,
// cut lines, changed stamps, another version and missing items.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "collection/options.h"
#include "collection/report_lines.h"
#include "collection/resume.h"
#include "collection/testing/e2e_support.h"
#include "kit_version.h"
#include "platform/testing/scratch.h"
#include "platform/text/terminal_escape.h"
#include "sigdb/database.h"

namespace collection {
namespace {

using collection_test::Signature;
using platform::testing::ScratchDir;

// An item line as a scan of this version writes it.
std::string Line(const std::string& item, const std::string& status, std::uint64_t size, std::int64_t mtime,
                 const std::string& version = KIT_VERSION) {
  // ordered_json keeps keys in the order they are added, so equal arguments give equal text. The
  // merge tests compare whole lines byte for byte and rely on that.
  nlohmann::ordered_json line;
  line["item"] = item;
  line["kind"] = "folder";
  line["status"] = status;
  line["tested"] = 2;
  line["finds"] = nlohmann::json::array();
  // The braced pairs become one JSON object, pushed as a single element. finds and errors follow
  // the status: an infected line gets one find, an error line one reason, and a merge prints that
  // reason after the item's name.
  if (status == "infected") line["finds"].push_back({{"path", "C:\\X.COM"}, {"virus", "V"}, {"area", "file"}});
  line["errors"] = nlohmann::json::array();
  if (status == "error") line["errors"].push_back({{"path", ""}, {"reason", "cannot read"}});
  line["size"] = size;
  line["mtime"] = mtime;
  line["version"] = version;
  return line.dump();
}

struct EscapeCase {
  std::string text, shown;
};

// The collection's stderr lines name items through the one escaping rule.
TEST(StderrNames, ControlsAndInvalidUtf8AreEscaped) {
  // Valid multi-byte characters pass unchanged, but a C1 control is escaped even though its two
  // bytes C2 9B are valid UTF-8. A sequence cut short, an overlong form and an encoded surrogate
  // count as invalid, so their bytes are escaped one by one.
  const std::vector<EscapeCase> cases = {
      {"/c/plain name.zip", "/c/plain name.zip"},
      {"/c/\x1b]0;title\x07.com", "/c/\\x1B]0;title\\x07.com"},
      {"a\nb\rc\x7f", "a\\x0Ab\\x0Dc\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b[2J", "c1 \\xC2\\x9B[2J"},
      {"latin-1 \xff\xfe", "latin-1 \\xFF\\xFE"},
      {"cut \xe2\x82", "cut \\xE2\\x82"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xC0\\xAF, surrogate \\xED\\xA0\\x80"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(text::TerminalEscape(c.text), c.shown) << c.text;
}

struct OptionsCase {
  std::vector<std::string> args;
  bool accepted;
  const char* error;  // part of the message when refused
};

TEST(PieceOptions, CommandLines) {
  // Both edges of the exit code's range are tried: 0 and 255 pass, 256 and -1 do not. The word
  // after --finds-exit is taken as its value even with a leading dash, so -1 is refused as a
  // number and not as an unknown option. The rows with "--items -" show that an item list can
  // stand in for paths.
  const std::vector<OptionsCase> cases = {
      {{"--finds-exit", "0", "/c"}, true, ""},
      {{"--finds-exit", "255", "--items", "-"}, true, ""},
      {{"--finds-exit", "256", "/c"}, false, "--finds-exit needs a number from 0 to 255"},
      {{"--finds-exit", "-1", "/c"}, false, "--finds-exit needs a number"},
      {{"--finds-exit"}, false, "--finds-exit needs a value"},
      {{"--resume", "a.json", "--resume", "b.json", "--items", "-"}, true, ""},
      {{"--resume", "a.json", "--list", "/c"}, false, "--list and --resume"},
      {{"--merge", "--items", "list.txt", "a.json", "b.json"}, true, ""},
      {{"--merge", "--items", "list.txt"}, false, "--merge needs the reports"},
      {{"--merge", "--list", "a.json"}, false, "--merge goes with neither"},
      {{"--merge", "--resume", "a.json", "b.json"}, false, "--merge goes with neither"},
      {{"--merge", "--any-version", "a.json"}, true, ""},
  };
  for (const OptionsCase& c : cases) {
    Options options;
    std::string error;
    const bool accepted = ParseOptions(c.args, options, error);
    EXPECT_EQ(accepted, c.accepted) << c.args[0] << " " << c.args.size() << ": " << error;
    // Part of the message is enough to show which rule refused the command line, so a row does not
    // depend on the full wording.
    if (!c.accepted) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  Options options;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--merge", "--finds-exit", "7", "--json", "m.json", "a.json", "b.json"}, options, error));
  EXPECT_EQ(options.paths, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(options.findsExit, 7);
  // The assignment yields options itself, so the parser gets the same object back at its defaults.
  // Without it the 7 from the call above could stay in findsExit and hide whether the default is
  // 1.
  ASSERT_TRUE(ParseOptions({"--resume", "a.json", "--resume", "b.json", "/c"}, options = Options{}, error));
  EXPECT_EQ(options.resume, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(options.findsExit, 1) << "the default";
}

struct ParseCase {
  const char* what;
  std::string text;
  LineKind kind;
  const char* item;  // for LineKind::Item
};

TEST(ReportLines, WholeCutAndOtherLines) {
  // Where item and item_base64 are both given, the second one decides: item can hold just a
  // replacement character, while the expected name ends in the raw byte FF, which JSON text cannot
  // carry. A base64 value that does not decode makes the line Cut instead of falling back to item.
  // The line nested 100000 deep has to come back as Cut too, not bring the reader down.
  const std::vector<ParseCase> cases = {
      {"a whole line", Line("/c/a", "clean", 10, 5), LineKind::Item, "/c/a"},
      {"cut in a name", R"({"item":"/c/a","kind":"fol)", LineKind::Cut, ""},
      {"cut after the status", R"({"item":"/c/a","kind":"folder","status":"clean",)", LineKind::Cut, ""},
      {"no status", R"({"item":"/c/a","kind":"folder"})", LineKind::Cut, ""},
      {"a status of no scan", R"({"item":"/c/a","status":"fine"})", LineKind::Cut, ""},
      {"not an object", R"(["/c/a","clean"])", LineKind::Cut, ""},
      {"an event line", R"({"event":"summary","finished":false})", LineKind::Other, ""},
      {"exact bytes of a name", R"({"item":"/c/x\ufffd","item_base64":"L2MveP8=","status":"clean"})", LineKind::Item,
       "/c/x\xff"},
      {"bad base64", R"({"item":"/c/x","item_base64":"L2M*","status":"clean"})", LineKind::Cut, ""},
      {"raw bytes that are no UTF-8", "{\"item\":\"/c/x\xff\",\"status\":\"clean\"}", LineKind::Cut, ""},
      {"a lone surrogate", R"({"item":"/c/x\ud800","status":"clean"})", LineKind::Cut, ""},
      {"a raw line break in a name", "{\"item\":\"/c/a\nb\",\"status\":\"clean\"}", LineKind::Cut, ""},
      {"text after the object", Line("/c/a", "clean", 10, 5) + "{}", LineKind::Cut, ""},
      {"nested past any line of ours",
       R"({"item":"/c/a","status":"clean","finds":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       LineKind::Cut, ""},
      {"a key given twice: the last counts", R"({"item":"/c/a","status":"fine","status":"error"})", LineKind::Item,
       "/c/a"},
  };
  for (const ParseCase& c : cases) {
    ReportLine line;
    EXPECT_EQ(ParseReportLine(c.text, line), c.kind) << c.what;
    // What line holds after Cut or Other is left open, so the name is compared for item lines
    // alone.
    if (c.kind == LineKind::Item) {
      EXPECT_EQ(line.item, c.item) << c.what;
    }
  }
  ReportLine line;
  // Null size and mtime still make a whole item line; just the stamp is lost. Such a line can take
  // part in a merge, but --resume scans its item again.
  ASSERT_EQ(ParseReportLine(R"({"item":"/c/a","status":"clean","size":null,"mtime":null})", line), LineKind::Item);
  EXPECT_FALSE(line.stamp.has_value()) << "an unknown stamp matches nothing";
}

TEST(ReportLines, LinesAreReadWithinALimit) {
  // The limit in the reads below is 10, so "short" fits and the 100 x's do not. The last line has
  // no line end, which must not keep it from being returned.
  std::istringstream in("short\n" + std::string(100, 'x') + "\nlast");
  std::string line;
  bool tooLong = false;
  ASSERT_TRUE(ReadBoundedLine(in, line, 10, tooLong));
  EXPECT_EQ(line, "short");
  EXPECT_FALSE(tooLong);
  ASSERT_TRUE(ReadBoundedLine(in, line, 10, tooLong));
  EXPECT_EQ(line, std::string(10, 'x')) << "the line's start only";
  EXPECT_TRUE(tooLong);
  // The 90 x's beyond the limit must have been discarded with their line, or this read would
  // return more of them instead of "last". tooLong describes the current line, so it has to go
  // back to false.
  ASSERT_TRUE(ReadBoundedLine(in, line, 10, tooLong)) << "the next line after a long one";
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(tooLong);
  // The end of the input is told by the return value; an empty or overlong line alone would not
  // show it.
  EXPECT_FALSE(ReadBoundedLine(in, line, 10, tooLong));
}

struct LatestCase {
  const char* what;
  std::vector<std::string> lines;  // in reading order
  std::string winner;              // the kept line of item /c/a
  std::size_t duplicates;
};

TEST(ReportLines, TheLatestLineOfAnItemWins) {
  // old and retried share the stamp 10, 100, so the reading order decides between them. changed
  // has the later time 200 and wins whether it is read first or last.
  const std::string old = Line("/c/a", "clean", 10, 100), retried = Line("/c/a", "error", 10, 100),
                    changed = Line("/c/a", "infected", 12, 200);
  // In the last row one line has no time to compare, so the one read later wins, as with equal
  // stamps.
  const std::vector<LatestCase> cases = {
      {"one line", {old}, old, 0},
      {"a retry after the first try", {old, retried}, retried, 1},
      {"the same line twice", {old, old}, old, 1},
      {"a changed file read after the old line", {old, changed}, changed, 1},
      {"a changed file read before the old line", {changed, old}, changed, 1},
      {"a line without stamp after one with",
       {old, R"({"item":"/c/a","status":"error"})"},
       R"({"item":"/c/a","status":"error"})",
       1},
  };
  for (const LatestCase& c : cases) {
    LatestLines latest;
    std::size_t duplicates = 0;
    for (const std::string& text : c.lines) {
      ReportLine line;
      ASSERT_EQ(ParseReportLine(text, line), LineKind::Item) << c.what;
      // Add returns true when the item already had a line, whichever of the two is kept. The count
      // is thus the lines beyond the first: the same line twice gives 1, and so does an old line
      // that loses to a newer one.
      duplicates += latest.Add(std::move(line)) ? 1 : 0;
    }
    // Find gives null for a name without a line, so the test has to stop here before the next
    // check dereferences the result.
    ASSERT_NE(latest.Find("/c/a"), nullptr) << c.what;
    EXPECT_EQ(latest.Find("/c/a")->text, c.winner) << c.what;
    EXPECT_EQ(duplicates, c.duplicates) << c.what;
  }
}

TEST(ReportLines, OtherVersionsAreRefusedUnlessAsked) {
  ScratchDir dir;
  // One line of another version, one of this version and one cut short, so that each of the
  // counters and lookups below has its own cause.
  const std::string report = dir.WriteFile(
      "r.json", Line("/c/a", "clean", 1, 1, "0.9.0") + "\n" + Line("/c/b", "clean", 1, 1) + "\n" + R"({"item":"/c/)");
  for (bool any : {false, true}) {
    ReadReports read;
    ReadReportFiles({report}, KIT_VERSION, any, read);
    // refused counts lines, not files: the report stays readable and its line for /c/b is kept.
    // Asking for other versions lifts the version check alone, so the cut line is counted in both
    // rounds.
    EXPECT_EQ(read.refused, any ? 0u : 1u);
    EXPECT_EQ(read.cut, 1u);
    EXPECT_EQ(read.latest.Find("/c/a") != nullptr, any);
    EXPECT_NE(read.latest.Find("/c/b"), nullptr);
    EXPECT_FALSE(read.unreadable);
  }
  ReadReports missing;
  // A file that cannot be opened differs from a file with bad lines: it sets unreadable, on which
  // SkipAnswered gives up instead of scanning with answers it does not know.
  ReadReportFiles({dir.HostPath("none.json")}, KIT_VERSION, false, missing);
  EXPECT_TRUE(missing.unreadable);
}

struct ResumeCase {
  const char* what;
  std::string line;  // "" when the reports have none
  std::optional<Stamp> now;
  bool answered;
};

TEST(Resume, OnlyUnchangedCleanAndInfectedItemsAreAnswered) {
  // The rows change one thing at a time against size 10 and time 100. The report time 101 is later
  // than the present one and still does not answer the item, so the stamps must be equal; being
  // newer is not enough.
  const Stamp now{10, 100};
  const std::vector<ResumeCase> cases = {
      {"clean, unchanged", Line("/c/a", "clean", 10, 100), now, true},
      {"infected, unchanged", Line("/c/a", "infected", 10, 100), now, true},
      {"failed", Line("/c/a", "error", 10, 100), now, false},
      {"size changed", Line("/c/a", "clean", 11, 100), now, false},
      {"time changed", Line("/c/a", "clean", 10, 101), now, false},
      {"a line without stamp", R"({"item":"/c/a","status":"clean"})", now, false},
      {"the item cannot be looked at now", Line("/c/a", "clean", 10, 100), std::nullopt, false},
      {"no line", "", now, false},
  };
  for (const ResumeCase& c : cases) {
    LatestLines latest;
    ReportLine line;
    // With an empty text nothing is added, and latest stays empty like the reports of a run that
    // did not reach the item.
    if (!c.line.empty()) {
      ASSERT_EQ(ParseReportLine(c.line, line), LineKind::Item) << c.what;
      latest.Add(std::move(line));
    }
    // Names and stamps are parallel lists, here of one entry, and the result has one flag per name
    // in the same order.
    EXPECT_EQ(AnsweredItems({"/c/a"}, {c.now}, latest), std::vector<bool>{c.answered}) << c.what;
  }
}

TEST(Resume, StampsFollowTheHostFiles) {
  ScratchDir dir;
  dir.WriteFile("f/A.COM", std::string(100, 'a'));
  dir.WriteFile("f/B.COM", std::string(20, 'b'));
  dir.WriteFile("f/sub/C.COM", std::string(7, 'c'));  // a folder below is an item of its own
  dir.WriteFile("pack.zip", std::string(30, 'z'));
  const auto folder = StampOfItem(dir.HostPath("f"), true);
  ASSERT_TRUE(folder);
  // The files directly in the folder add up: 100 + 20 = 120. The 7 bytes of f/sub/C.COM are left
  // out.
  EXPECT_EQ(folder->size, 120u);
  // The text after "//" names a member inside the archive. pack.zip is just 30 letters and holds
  // no such member, so the stamp must come from the host file without opening it.
  const auto member = StampOfItem(dir.HostPath("pack.zip") + "//disks/a.img", false);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->size, 30u) << "a member has its outermost archive's stamp";
  EXPECT_FALSE(StampOfItem(dir.HostPath("gone.img"), false));
  // A rewritten file of the folder changes the folder's stamp.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
  // UTIME_OMIT leaves the access time alone, and the modification time becomes 2000000000 seconds
  // and 5 nanoseconds. The size stays 120, so the stamp can differ by its time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.HostPath("f/B.COM").c_str(), times, 0), 0);
  const auto touched = StampOfItem(dir.HostPath("f"), true);
  ASSERT_TRUE(touched);
  // The folder takes the latest time, here 2000000000 * 1000000000 + 5 = 2000000000000000005
  // nanoseconds. The product needs the 64-bit type; a 32-bit int would overflow.
  EXPECT_EQ(touched->mtimeNs, std::max(folder->mtimeNs, std::int64_t{2000000000} * 1000000000 + 5));
  EXPECT_NE(*touched, *folder);
}

// exitCode stays -1 when the pipe cannot be opened or the command does not exit normally. No exit
// status has that value, so the checks for 0, 1 or 2 then fail.
struct ProgramRun {
  std::string out, err;
  int exitCode = -1;
};

// Runs the built program through the shell and collects standard output from the pipe and standard
// error from a file in dir, which the next run in the same dir overwrites. arguments goes into the
// command line as it is, so the caller quotes what the shell would split. With /dev/null as
// standard input, a run that reads it sees the end at once and does not wait.
ProgramRun RunProgram(const ScratchDir& dir, const std::string& arguments) {
  const std::string err = dir.HostPath("stderr.txt");
  ProgramRun run;
  FILE* pipe = ::popen(("'" COLLECTION_BINARY "' " + arguments + " 2>'" + err + "' </dev/null").c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  // Reads until the program closes its end; closing the pipe earlier would cut the output and
  // could end the program by SIGPIPE.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, got);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, not the exit code, and WEXITSTATUS has a meaning only after
  // WIFEXITED.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after pclose, once the program has ended and its messages are complete.
  run.err = dir.ReadFile("stderr.txt");
  return run;
}

// An empty merged means that the merged file is not compared, not that it must be empty.
struct MergeCase {
  const char* what;
  std::vector<std::string> reports;  // contents of report files, merged in this order
  std::string options;               // besides the reports, "--items LIST" is given where wanted
  bool withList;                     // --items names /c/a and /c/b
  int exitCode;
  std::vector<std::string> said;  // text that standard error holds
  std::string merged;             // the merged lines
};

// The item list sets both the order of the merged lines and which items count. Reports holding b
// before a still give a, then b, and the infected /c/z, which is not listed, changes neither the
// exit code nor the merged file.
TEST(Merge, VerdictOfTheReports) {
  // b, bInfected and bFailed share one stamp, so among them the line read last wins. bChanged has
  // the later time 9 and wins even from the first report, and bOld differs from b in its version
  // alone.
  const std::string a = Line("/c/a", "clean", 1, 1), b = Line("/c/b", "clean", 2, 2),
                    bInfected = Line("/c/b", "infected", 2, 2), bFailed = Line("/c/b", "error", 2, 2),
                    bChanged = Line("/c/b", "infected", 3, 9), bOld = Line("/c/b", "clean", 2, 2, "0.9.0");
  // Breaks off inside a key. The name /c/b can be made out, yet the line counts for no item, so
  // /c/b is missing unless another report has it.
  const std::string cut = R"({"item":"/c/b","kind":"folder","sta)";
  // The exit code is 0 when the listed items are answered clean, 1 or the --finds-exit value for
  // finds, and 2 for a failed or missing item. A cut line is reported but does not fail the merge
  // when the list shows that a retried block answered its item. Without a list nothing can show
  // that, so the same cut line gives 2.
  const std::vector<MergeCase> cases = {
      {"complete and clean", {a + "\n", b + "\n"}, "", true, 0, {}, a + "\n" + b + "\n"},
      {"list order, whatever the reports' order", {b + "\n" + a + "\n"}, "", true, 0, {}, a + "\n" + b + "\n"},
      {"finds", {a + "\n" + bInfected + "\n"}, "", true, 1, {}, a + "\n" + bInfected + "\n"},
      {"finds, --finds-exit 0", {a + "\n" + bInfected + "\n"}, "--finds-exit 0", true, 0, {}, ""},
      {"a failed item", {a + "\n" + bFailed + "\n"}, "", true, 2, {"/c/b: "}, ""},
      {"a failure retried clean", {a + "\n" + bFailed + "\n", b + "\n"}, "", true, 0, {}, a + "\n" + b + "\n"},
      {"a retried block", {a + "\n" + b + "\n", a + "\n" + b + "\n"}, "", true, 0, {}, a + "\n" + b + "\n"},
      {"a changed file's newer line wins",
       {bChanged + "\n", a + "\n" + b + "\n"},
       "",
       true,
       1,
       {},
       a + "\n" + bChanged + "\n"},
      {"a missing item", {a + "\n"}, "", true, 2, {"missing from the reports: /c/b"}, a + "\n"},
      {"a cut line and nothing after it",
       {a + "\n" + cut},
       "",
       true,
       2,
       {"line 2: not a whole item record", "missing from the reports: /c/b"},
       ""},
      {"a cut line, its block retried",
       {a + "\n" + cut + "\n", b + "\n"},
       "",
       true,
       0,
       {"line 2: not a whole"},
       a + "\n" + b + "\n"},
      {"a cut line without a list", {a + "\n" + cut}, "", false, 2, {"not a whole item record"}, a + "\n"},
      {"another version",
       {a + "\n" + bOld + "\n"},
       "",
       true,
       2,
       {"was scanned by version 0.9.0", "missing from the reports: /c/b"},
       ""},
      {"another version, asked for", {a + "\n" + bOld + "\n"}, "--any-version", true, 0, {}, a + "\n" + bOld + "\n"},
      {"a failed item with controls in its name",
       {Line("/c/\x1b[2Jx\n", "error", 1, 1) + "\n"},
       "",
       false,
       2,
       {"zentrova-collection: /c/\\x1B[2Jx\\x0A: cannot read\n"},
       ""},
      {"an item not listed",
       {a + "\n" + b + "\n" + Line("/c/z", "infected", 1, 1) + "\n"},
       "",
       true,
       0,
       {"not in the item list, left out: /c/z"},
       a + "\n" + b + "\n"},
  };
  for (const MergeCase& c : cases) {
    // A fresh directory for each case, so that no merged.json of an earlier case can be taken for
    // this one's.
    ScratchDir dir;
    const std::string list = dir.WriteFile("items.txt", "/c/a\n/c/b\n");
    std::string arguments = "--merge --json " + dir.HostPath("merged.json") + " " + c.options;
    if (c.withList) arguments += " --items " + list;
    // The files are named on the command line in the row's order, since that is the reading order
    // that decides between lines with equal stamps.
    for (std::size_t k = 0; k < c.reports.size(); ++k)
      arguments += " " + dir.WriteFile("r" + std::to_string(k) + ".json", c.reports[k]);
    const ProgramRun run = RunProgram(dir, arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err << run.out;
    for (const std::string& said : c.said)
      EXPECT_NE(run.err.find(said), std::string::npos) << c.what << "\n" << run.err;
    // Checked for each row, though one has an escape character in its name. There the name's line
    // break is escaped as well, which keeps the message on one line.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << c.what << ": a name reached standard error raw";
    if (!c.merged.empty()) {
      EXPECT_EQ(dir.ReadFile("merged.json"), c.merged) << c.what;
    }
    // The report goes to a file, which leaves standard output to the summary. It is expected after
    // a failed merge too.
    EXPECT_NE(run.out.find(" item(s): "), std::string::npos) << c.what << ": the summary\n" << run.out;
  }
}

TEST(Merge, AReportThatCannotBeReadIsAFailureToMergeAndResume) {
  ScratchDir dir;
  const ProgramRun run = RunProgram(dir, "--merge " + dir.HostPath("none.json"));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("cannot read the report " + dir.HostPath("none.json")), std::string::npos) << run.err;
  // The folder exists, so exit status 2 cannot come from a missing path; the message below
  // confirms that the report was the cause.
  dir.MakeDir("c/f");
  const ProgramRun resumed = RunProgram(dir, "--resume " + dir.HostPath("none.json") + " " + dir.HostPath("c"));
  EXPECT_EQ(resumed.exitCode, 2) << "nothing says what is answered";
  EXPECT_NE(resumed.err.find("cannot read the report"), std::string::npos) << resumed.err;
  const ProgramRun none = RunProgram(dir, "--merge");
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("--merge needs the reports"), std::string::npos) << none.err;
}

// Counts line ends, so a last line without one is not counted.
std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A scan, a resume after a failure and a change, and the merge of both,
// through the built programs: only what is not answered is scanned again,
// and the merged report is the one-run report.
TEST(Resume, ScansOnlyWhatTheReportDoesNotAnswer) {
  ScratchDir dir;
  // Three folders make three items. The signature in f2 gives the whole scan its one find and so
  // exit status 1, while f1 and f3 are plain filler.
  dir.WriteFile("c/f1/A.COM", std::string(2000, '\x90'));
  dir.WriteFile("c/f2/B.COM", std::string(1000, '\x90') + Signature("Syslock Virus") + std::string(1000, '\x90'));
  dir.WriteFile("c/f3/C.COM", std::string(2000, '\x90'));
  const std::string scanner = "--scanner '" ZENTROVA_BINARY "' ";
  const ProgramRun list = RunProgram(dir, "--list " + dir.HostPath("c"));
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.err.find("on its PATH"), std::string::npos) << list.err;
  // The note for remote hosts went to standard error, so the listed output holds item names alone
  // and serves unchanged as the --items file.
  const std::string items = dir.WriteFile("items.txt", list.out);
  const ProgramRun whole = RunProgram(dir, scanner + "--json - --items " + items);
  ASSERT_EQ(whole.exitCode, 1) << whole.err;
  ASSERT_EQ(LineCount(whole.out), 3u) << whole.out;
  // The same scan with the same find: the option changes the exit code, not the finds.
  const ProgramRun findsOk = RunProgram(dir, scanner + "--finds-exit 0 --json - --items " + items);
  EXPECT_EQ(findsOk.exitCode, 0) << findsOk.err;

  // f1's line says it failed, f3 changed since: both are scanned again.
  std::istringstream lines(whole.out);
  std::string report;
  for (std::string text; std::getline(lines, text);) {
    // Parsed with the key order kept, so the line of f2 comes out of dump() as the scan wrote it.
    // It reaches the merged report from here and is compared byte for byte with a new scan at the
    // end.
    nlohmann::ordered_json line = nlohmann::ordered_json::parse(text);
    // The stamp is left as it is, so f1 is scanned again for its status and not for a change.
    if (line["item"] == dir.HostPath("c/f1")) line["status"] = "error";
    report += line.dump() + "\n";
  }
  dir.WriteFile("report.json", report);
  // One byte longer than before, so the stamp differs by size even if the file system's clock is
  // too coarse to give the rewritten file a new time.
  dir.WriteFile("c/f3/C.COM", std::string(2001, '\x90'));
  const ProgramRun resumed =
      RunProgram(dir, scanner + "--resume " + dir.HostPath("report.json") + " --json - --items " + items);
  // 0 although f2 is still infected: the report answers f2, so this run does not scan it and has
  // no find of its own. The merge below brings the 1 back.
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("1 of 3 item(s) answered by the reports; scanning 2"), std::string::npos) << resumed.err;
  ASSERT_EQ(LineCount(resumed.out), 2u) << resumed.out;
  EXPECT_NE(resumed.out.find(dir.HostPath("c/f1")), std::string::npos);
  EXPECT_NE(resumed.out.find(dir.HostPath("c/f3")), std::string::npos);

  // The resumed lines go after the old ones. f1 now has two lines with the same stamp, and its
  // clean line must be read last to win over the error.
  dir.WriteFile("report.json", report + resumed.out);
  const ProgramRun merged = RunProgram(dir, "--merge --items " + items + " --json - " + dir.HostPath("report.json"));
  EXPECT_EQ(merged.exitCode, 1) << merged.err;
  // Scanned anew, because the first scan's output still has the stamp of f3 from before its
  // change. Both outputs follow the item list, so their lines come in the same order.
  const ProgramRun again = RunProgram(dir, scanner + "--json - --items " + items);
  EXPECT_EQ(merged.out, again.out) << "the merged report is a one-run report";
}

}  // namespace
}  // namespace collection
