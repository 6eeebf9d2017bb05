// SPDX-License-Identifier: MIT
// Quarantine (--move-to, --copy-to) through the built programs: what is
// placed (a loose file; an image or an archive whole, also for a find in a
// member), under which name (never over another file), what the JSON line
// and the summary say, and what stays where it is: a file changed or
// replaced between its scan and the move, a file outside the paths walked,
// a folder that cannot be written into as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collection/quarantine.h"
#include "collection/testing/e2e_support.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "platform/text/base64.h"
#include "platform/text/terminal_escape.h"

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

struct ScanRun {
  int exitCode = -1;
  std::map<std::string, json> items;  // item -> its JSON line
  std::string out, err;
};

// A run with its JSON lines on standard output and its standard error kept.
ScanRun Scan(const ScratchDir& d, const std::string& prefix, const std::string& args) {
  ScanRun run;
  const std::string err = d.HostPath("stderr.txt");
  const ShellRun r = RunShell(prefix + Collection + " --keep-going --json - " + args + " 2>" + Quote(err));
  run.exitCode = r.exitCode;
  run.out = r.out;
  run.err = d.ReadFile("stderr.txt");
  for (const std::string& line : Lines(r.out)) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_object()) run.items[j["item"].get<std::string>()] = j;
  }
  return run;
}

// Every find's place, by key ("moved_to" or "copied_to"); "" for none.
std::vector<std::string> PlacesOf(const ScanRun& run, const std::string& key) {
  std::vector<std::string> places;
  for (const auto& [item, line] : run.items)
    for (const json& find : line["finds"]) places.push_back(find.value(key, ""));
  return places;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A collection of one kind of host file, made in coll/ of d: what to scan
// (relative to d), the host file that holds the finds, and its bytes.
struct Made {
  std::string scanned, hostFile, bytes;
};

Made LooseFile(const ScratchDir& d) {
  d.WriteFile("coll/loose/BAD.COM", Infected());
  d.WriteFile("coll/loose/GOOD.COM", Clean());
  return {"coll", "coll/loose/BAD.COM", Infected()};
}
Made FileAlone(const ScratchDir& d) {
  d.WriteFile("coll/loose/BAD.COM", Infected());
  return {"coll/loose/BAD.COM", "coll/loose/BAD.COM", Infected()};
}
Made Floppy(const ScratchDir& d) {
  d.MakeDir("coll/disks");
  ImageBuilder(d, "coll/disks/disk1.img", "-f 1440").Dir("\\GAMES").File("\\GAMES\\PAC.COM", Infected());
  return {"coll", "coll/disks/disk1.img", d.ReadFile("coll/disks/disk1.img")};
}
// A find in a member of a member: the outermost archive is placed, once
// every item of it has been scanned.
Made ArchiveMember(const ScratchDir& d) {
  d.MakeDir("stage/outer");
  ImageBuilder(d, "stage/outer/disk.img", "-f 720").File("\\TOOL.COM", Clean());
  d.WriteFile("stage/inner/DEEP/infected program.com", Infected());
  Shell("cd " + Quote(d.HostPath("stage/inner")) + " && zip -q -r " + Quote(d.HostPath("stage/outer/inner.zip")) +
        " .");
  d.WriteFile("stage/outer/readme.txt", "clean words");
  d.WriteFile("stage/outer/BAD.COM", Infected());  // the archive's own item is infected, before its members
  d.MakeDir("coll");
  Shell("cd " + Quote(d.HostPath("stage/outer")) + " && zip -q -r " + Quote(d.HostPath("coll/outer.zip")) + " .");
  return {"coll", "coll/outer.zip", d.ReadFile("coll/outer.zip")};
}

struct PlaceCase {
  const char* what;
  std::function<Made(const ScratchDir&)> make;
  const char* option;     // --move-to or --copy-to
  const char* key;        // the JSON key of the place
  bool taken;             // the original is gone
  std::string already;    // a file of the host file's name already in the folder
  const char* placedAs;   // its name in the quarantine folder
  std::size_t itemsWith;  // items whose finds name the place
};

TEST(CollectionQuarantine, EachInfectedHostFileIsPlacedWholeUnderANameThatOverwritesNothing) {
  const std::vector<PlaceCase> cases = {
      {"loose file moved", LooseFile, "--move-to", "moved_to", true, "", "BAD.COM", 1},
      {"loose file copied", LooseFile, "--copy-to", "copied_to", false, "", "BAD.COM", 1},
      {"a file given alone", FileAlone, "--move-to", "moved_to", true, "", "BAD.COM", 1},
      {"floppy moved whole", Floppy, "--move-to", "moved_to", true, "", "disk1.img", 1},
      {"floppy copied whole", Floppy, "--copy-to", "copied_to", false, "", "disk1.img", 1},
      {"member: the outer archive", ArchiveMember, "--move-to", "moved_to", true, "", "outer.zip", 2},
      {"a name that is taken", LooseFile, "--move-to", "moved_to", true, "kept as it is", "BAD.COM.1", 1},
      {"a name that is taken, copied", Floppy, "--copy-to", "copied_to", false, "kept", "disk1.img.1", 1},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    const Made made = c.make(d);
    d.MakeDir("q");
    const std::string q = RealPath(d.HostPath("q"));
    const std::string hostFile = RealPath(d.HostPath(made.hostFile));
    const std::string baseName = hostFile.substr(hostFile.rfind('/') + 1);
    if (!c.already.empty()) d.WriteFile("q/" + baseName, c.already);

    // One at a time: an item starts only after the one before it is reported.
    const ScanRun run =
        Scan(d, "", "-j 1 " + std::string(c.option) + " " + Quote(q) + " " + Quote(d.HostPath(made.scanned)));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string place = q + "/" + c.placedAs;
    std::size_t itemsWith = 0;
    for (const auto& [item, line] : run.items) {
      if (line["finds"].empty()) continue;
      ++itemsWith;
      EXPECT_EQ(line["status"], "infected") << line.dump();
      for (const json& find : line["finds"]) EXPECT_EQ(find.value(c.key, ""), place) << line.dump();
    }
    EXPECT_EQ(itemsWith, c.itemsWith) << run.out;
    EXPECT_EQ(Exists(hostFile), !c.taken);
    EXPECT_EQ(d.ReadFile("q/" + std::string(c.placedAs)), made.bytes);
    if (!c.already.empty()) {
      EXPECT_EQ(d.ReadFile("q/" + baseName), c.already);
    }
    if (!c.taken) {
      EXPECT_EQ(d.ReadFile(made.hostFile), made.bytes);
    }
  }
}

TEST(CollectionQuarantine, TheSummarySaysWhereEachFileWent) {
  ScratchDir d;
  d.WriteFile("coll/loose/BAD.COM", Infected());
  d.MakeDir("q");
  const std::string q = RealPath(d.HostPath("q"));
  const ShellRun r = RunShell(Collection + " --move-to " + Quote(q) + " " + Quote(d.HostPath("coll")),
                              collection_test::Stderr::Merged);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string host = RealPath(d.HostPath("coll/loose")) + "/BAD.COM";
  EXPECT_NE(r.out.find("    Syslock Virus: " + host + " (C:\\BAD.COM); moved to " + q + "/BAD.COM\n"),
            std::string::npos)
      << r.out;
}

// A stand-in scanner: the real one, then CHANGE (a shell command) run on
// the file the test names, as if another process touched it between the
// scan and the move.
std::string ChangingScanner(const ScratchDir& d) {
  std::string script = d.WriteFile("scanner.sh",
                                   "#!/bin/sh\n"
                                   "'" ZENTROVA_BINARY
                                   "' \"$@\"\n"
                                   "code=$?\n"
                                   "sh -c \"$CHANGE\"\n"
                                   "exit $code\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(CollectionQuarantine, OnlyTheFileThatWasScannedIsMovedOrCopied) {
  struct Case {
    const char* what;
    const char* change;  // on $F, the infected file
    const char* option;
  };
  const std::vector<Case> cases = {
      {"replaced by another file", "cp \"$F\" \"$F.new\" && mv \"$F.new\" \"$F\"", "--move-to"},
      {"replaced, copy", "cp \"$F\" \"$F.new\" && mv \"$F.new\" \"$F\"", "--copy-to"},
      {"written to", "printf more >>\"$F\"", "--move-to"},
      {"removed", "rm \"$F\"", "--move-to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    const std::string file = RealPath(d.WriteFile("coll/loose/BAD.COM", Infected()));
    d.MakeDir("q");
    const std::string q = RealPath(d.HostPath("q"));
    const std::string scanner = ChangingScanner(d);
    const ScanRun run =
        Scan(d, "F=" + Quote(file) + " CHANGE=" + Quote(c.change) + " ",
             "--scanner " + Quote(scanner) + " " + c.option + " " + Quote(q) + " " + Quote(d.HostPath("coll/loose")));
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    ASSERT_EQ(run.items.size(), 1u) << run.out;
    const json& line = run.items.begin()->second;
    EXPECT_EQ(line["status"], "error");
    ASSERT_EQ(line["finds"].size(), 1u);
    EXPECT_FALSE(line["finds"][0].contains("moved_to") || line["finds"][0].contains("copied_to")) << line.dump();
    ASSERT_EQ(line["errors"].size(), 1u) << line.dump();
    EXPECT_EQ(line["errors"][0]["host"], file);
    EXPECT_NE(line["errors"][0]["reason"].get<std::string>().find(
                  std::string(c.what) == "removed" ? "cannot be looked at" : "not the file that was scanned"),
              std::string::npos)
        << line.dump();
    EXPECT_NE(run.err.find(" " + file + ": "), std::string::npos) << run.err;
    EXPECT_EQ(Lines(Shell("ls -A " + Quote(q))).size(), 0u) << "nothing placed";
  }
}

// A link in a folder of the walk that leads outside it, to a loose file
// or to an image (an item of its own): what it leads to stays.
TEST(CollectionQuarantine, AFileOutsideThePathsWalkedStaysWhereItIs) {
  ScratchDir d;
  const std::string outside = RealPath(d.WriteFile("elsewhere/BAD.COM", Infected()));
  ImageBuilder(d, "elsewhere/disk.img", "-f 1440").File("\\PAC.COM", Infected());
  const std::string image = d.ReadFile("elsewhere/disk.img");
  d.WriteFile("coll/loose/GOOD.COM", Clean());
  ASSERT_EQ(::symlink(outside.c_str(), d.HostPath("coll/loose/LINK.COM").c_str()), 0);
  ASSERT_EQ(::symlink(d.HostPath("elsewhere/disk.img").c_str(), d.HostPath("coll/disk.img").c_str()), 0);
  d.MakeDir("q");
  const ScanRun run = Scan(d, "", "--move-to " + Quote(d.HostPath("q")) + " " + Quote(d.HostPath("coll")));
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  ASSERT_EQ(run.items.size(), 2u) << run.out;
  for (const auto& [item, line] : run.items) {
    ASSERT_EQ(line["finds"].size(), 1u) << line.dump();
    ASSERT_EQ(line["errors"].size(), 1u) << line.dump();
    EXPECT_EQ(line["errors"][0]["reason"], "not a file of the paths walked: not moved");
  }
  EXPECT_EQ(d.ReadFile("elsewhere/BAD.COM"), Infected());
  EXPECT_EQ(d.ReadFile("elsewhere/disk.img"), image);
  EXPECT_TRUE(Exists(d.HostPath("coll/loose/LINK.COM")));
  EXPECT_EQ(PlacesOf(run, "moved_to"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Lines(Shell("ls -A " + Quote(d.HostPath("q")))).size(), 0u);
}

// As user 65534 (root writes everywhere): a folder that cannot be written
// into is refused before anything is scanned; a file in a folder that
// cannot be written cannot be moved out (its item fails, the file stays)
// but can be copied.
TEST(CollectionQuarantine, AsAnOrdinaryUserWhatCannotBeWrittenStays) {
  if (::geteuid() != 0 || std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv";
  ScratchDir d;
  ::chmod(d.Path().c_str(), 0755);
  const std::string file = RealPath(d.WriteFile("coll/loose/BAD.COM", Infected()));
  d.MakeDir("readonly");
  d.MakeDir("tmp");
  d.MakeDir("open");
  Shell("chmod -R a+rX " + Quote(d.HostPath("coll")) + " && chmod 01777 " + Quote(d.HostPath("tmp")) + " " +
        Quote(d.HostPath("open")) + " && chmod 0755 " + Quote(d.HostPath("readonly")));
  const std::string as =
      "setpriv --reuid 65534 --regid 65534 --clear-groups env TMPDIR=" + Quote(d.HostPath("tmp")) + " ";
  const std::string coll = Quote(d.HostPath("coll"));

  const ScanRun refused = Scan(d, as, "--move-to " + Quote(d.HostPath("readonly")) + " " + coll);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(refused.items.empty()) << refused.out;
  EXPECT_NE(refused.err.find("zentrova-collection: --move-to " + d.HostPath("readonly") + ": Permission denied"),
            std::string::npos)
      << refused.err;

  const ScanRun moved = Scan(d, as, "--move-to " + Quote(d.HostPath("open")) + " " + coll);
  EXPECT_EQ(moved.exitCode, 2) << moved.out << moved.err;
  ASSERT_EQ(moved.items.size(), 1u) << moved.out;
  const json& line = moved.items.begin()->second;
  EXPECT_EQ(line["status"], "error");
  ASSERT_EQ(line["errors"].size(), 1u) << line.dump();
  EXPECT_EQ(line["errors"][0]["reason"], "cannot be moved to " + RealPath(d.HostPath("open")) + ": Permission denied");
  EXPECT_NE(moved.err.find(" " + file + ": cannot be moved to "), std::string::npos) << moved.err;
  EXPECT_EQ(d.ReadFile("coll/loose/BAD.COM"), Infected());

  const ScanRun copied = Scan(d, as, "--copy-to " + Quote(d.HostPath("open")) + " " + coll);
  EXPECT_EQ(copied.exitCode, 1) << copied.out << copied.err;
  EXPECT_EQ(PlacesOf(copied, "copied_to"), std::vector<std::string>{RealPath(d.HostPath("open")) + "/BAD.COM"});
  EXPECT_EQ(d.ReadFile("open/BAD.COM"), Infected());
}

// A scanner gone wrong names, for every folder, a find in one file of
// another folder: only the item whose file it is may move it.
TEST(CollectionQuarantine, AReportNamingAFileOfAnotherItemMovesNothingOfIt) {
  ScratchDir d;
  const std::string victim = RealPath(d.WriteFile("coll/b/OTHER.COM", Clean()));
  d.WriteFile("coll/a/A.COM", Clean());
  const std::string find =
      json{{"event", "find"}, {"path", "C:\\X.COM"}, {"host", victim}, {"virus", "Syslock Virus"}, {"area", "file"}}
          .dump();
  const std::string script = d.WriteFile("scanner.sh",
                                         "#!/bin/sh\n"
                                         "printf '%s\\n' \"$FIND\" >\"$ZENTROVA_REPORT\"\n"
                                         "echo '{\"event\":\"summary\",\"tested\":1,\"finds\":1,\"errors\":0,"
                                         "\"finished\":true}' >>\"$ZENTROVA_REPORT\"\n");
  ::chmod(script.c_str(), 0755);
  d.MakeDir("q");
  const std::string q = RealPath(d.HostPath("q"));
  const ScanRun run =
      Scan(d, "FIND=" + Quote(find) + " ",
           "-j 1 --scanner " + Quote(script) + " --move-to " + Quote(q) + " " + Quote(d.HostPath("coll")));
  const std::string a = RealPath(d.HostPath("coll/a")), b = RealPath(d.HostPath("coll/b"));
  ASSERT_EQ(run.items.count(a) + run.items.count(b), 2u) << run.out << run.err;
  const json &lineA = run.items.at(a), &lineB = run.items.at(b);
  EXPECT_EQ(lineA["status"], "error") << lineA.dump();
  EXPECT_EQ(lineA["errors"][0]["reason"], "not a file of the paths walked: not moved");
  EXPECT_EQ(lineB["finds"][0]["moved_to"], q + "/OTHER.COM") << lineB.dump();
}

// Into another file system (the memory one at /dev/shm, where the test
// machine has it): the rename cannot be, so the file is copied whole, then
// the original removed; the copy keeps its modification time.
TEST(CollectionQuarantine, AcrossFileSystemsAMoveIsACopyThenARemoval) {
  ScratchDir d;
  const std::string file = d.WriteFile("coll/loose/BAD.COM", Infected());
  Shell("touch -d '2001-02-03 04:05:06' " + Quote(file));
  struct stat here {
  }, there{};
  char folder[] = "/dev/shm/quarantine-test.XXXXXX";
  if (::stat(d.Path().c_str(), &here) != 0 || ::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no /dev/shm to move to";
  const std::string q = folder;
  if (::stat(q.c_str(), &there) != 0 || there.st_dev == here.st_dev) {
    ::rmdir(q.c_str());
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  const ScanRun run = Scan(d, "", "--move-to " + Quote(q) + " " + Quote(d.HostPath("coll")));
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(PlacesOf(run, "moved_to"), std::vector<std::string>{q + "/BAD.COM"});
  EXPECT_FALSE(Exists(file));
  std::ifstream in(q + "/BAD.COM", std::ios::binary);
  const std::string copied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st {};
  const bool placed = ::stat((q + "/BAD.COM").c_str(), &st) == 0;
  Shell("rm -rf " + Quote(q));
  ASSERT_TRUE(placed);
  EXPECT_EQ(copied, Infected());
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a copy's mode, not the renamed original's
  struct tm when {};
  ::localtime_r(&st.st_mtim.tv_sec, &when);
  EXPECT_EQ(when.tm_year + 1900, 2001);
}

// A name that is no UTF-8 keeps its exact bytes in the folder, and the
// JSON gives them beside the display form, as for every host path.
TEST(CollectionQuarantine, ANameThatIsNoUtf8IsPlacedByItsExactBytes) {
  ScratchDir d;
  d.WriteFile("coll/loose/caf\xE9.COM", Infected());
  d.MakeDir("q");
  const std::string q = RealPath(d.HostPath("q"));
  const ScanRun run = Scan(d, "", "--move-to " + Quote(q) + " " + Quote(d.HostPath("coll")));
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  ASSERT_EQ(run.items.size(), 1u) << run.out;
  const json& find = run.items.begin()->second["finds"].at(0);
  EXPECT_EQ(find["moved_to"], q + "/caf\xEF\xBF\xBD.COM") << find.dump();
  std::string exact;
  ASSERT_TRUE(text::Base64Decode(find.value("moved_to_base64", ""), exact)) << find.dump();
  EXPECT_EQ(exact, q + "/caf\xE9.COM");
  EXPECT_EQ(d.ReadFile("q/caf\xE9.COM"), Infected());
}

TEST(CollectionQuarantine, NamesInTheFolderAreNumberedAndFitAHostName) {
  EXPECT_EQ(collection::QuarantineName("PAC.COM", 0), "PAC.COM");
  EXPECT_EQ(collection::QuarantineName("PAC.COM", 7), "PAC.COM.7");
  // A longest name of two-byte characters: cut before the number, never
  // inside a character.
  std::string longest;
  while (longest.size() + 2 <= 255) longest += "\xC3\xA9";
  longest += "x";
  ASSERT_EQ(longest.size(), 255u);
  const std::string numbered = collection::QuarantineName(longest, 12);
  EXPECT_LE(numbered.size(), 255u);
  EXPECT_EQ(numbered.substr(numbered.size() - 3), ".12");
  EXPECT_TRUE(text::IsValidUtf8(numbered));
  EXPECT_GT(numbered.size(), 245u);
}

}  // namespace
