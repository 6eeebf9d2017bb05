// SPDX-License-Identifier: MIT
// ZIP member names in what the collection reports: the summary and the JSON
// `host` name a member by its real name, UTF-8 where the archive says so
// (bit 11, a Unicode Path field whose CRC matches), code page 437
// otherwise, and a ZIP or 7z member under a non-ASCII name that is itself
// an archive is an item of its own under that name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace {

using archive_test::Crc32;
using archive_test::UnicodePathField;
using archive_test::ZipBuilder;
using collection_test::Lines;
using collection_test::RealPath;
using collection_test::RunShell;
using collection_test::ShellRun;
using image_test::Quote;
using nlohmann::json;
using platform::testing::ScratchDir;

using collection_test::Collection;
using collection_test::Infected;

const std::string Virus = "Syslock Virus";
const std::string Accented = "Delux\xC3\xA9.com";  // "Deluxé.com"
const std::string Cp437 = "Delux\x82.com";         // the same in code page 437

bool Has(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line == wanted) return true;
  return false;
}

// The hosts of every find of a --json run.
std::vector<std::string> FoundHosts(const std::string& out) {
  std::vector<std::string> hosts;
  for (const std::string& text : Lines(out)) {
    const json line = json::parse(text);
    for (const json& find : line["finds"]) hosts.push_back(find["host"]);
  }
  return hosts;
}

TEST(CollectionZipNames, TheSummaryAndTheJsonNameTheMemberByItsRealName) {
  struct Case {
    const char* what;
    std::string zip;       // empty: made with Debian's zip
    std::string hostName;  // the member's own name
    std::string dosPath;
  };
  const std::string field = "Delux\xC3\xA9 \xE2\x98\x85.com";
  const std::vector<Case> cases = {
      {"Debian's zip in a UTF-8 locale", "", Accented, "D:\\DELUX\xC3\x89.COM"},
      {"bit 11", ZipBuilder().Add(Accented, Infected(), true).Build(), Accented, "D:\\DELUX\xC3\x89.COM"},
      {"a DOS archiver's byte 82h", ZipBuilder().Add(Cp437, Infected()).Build(), Accented, "D:\\DELUX\xC3\x89.COM"},
      {"a Unicode Path field over a code page 437 name",
       ZipBuilder().Add(Cp437, Infected(), false, UnicodePathField(Crc32(Cp437), field)).Build(), field,
       "D:\\DELUX~1.COM"},
      {"a Unicode Path field whose CRC does not match",
       ZipBuilder().Add("DELUXE.COM", Infected(), false, UnicodePathField(Crc32("DELUXE.COM") ^ 1, field)).Build(),
       "DELUXE.COM", "D:\\DELUXE.COM"},
      {"bit 11 on a name that is no UTF-8", ZipBuilder().Add(Cp437, Infected(), true).Build(), Accented,
       "D:\\DELUX\xC3\x89.COM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    d.MakeDir("coll");
    if (c.zip.empty()) {
      const std::string environment = archive_test::Utf8ZipEnvironment(d.Path());
      ASSERT_FALSE(environment.empty()) << "localedef cannot make en_US.UTF-8 (packages locales, libc-bin)";
      d.WriteFile("src/" + c.hostName, Infected());
      image_test::Shell("cd " + Quote(d.HostPath("src")) + " && " + environment + "zip -q ../coll/names.zip *");
    } else {
      archive_test::WriteHostFile(d.HostPath("coll/names.zip"), c.zip);
    }
    const std::string root = RealPath(d.HostPath("coll"));
    const ShellRun human = RunShell(Collection + " " + Quote(root), collection_test::Stderr::Dropped);
    EXPECT_EQ(human.exitCode, 1) << human.out;
    std::string wanted = "    " + Virus;
    wanted += ": " + root;
    wanted += "/names.zip//" + c.hostName;
    wanted += " (" + c.dosPath + ")";
    EXPECT_TRUE(Has(Lines(human.out), wanted)) << human.out;
    const ShellRun machine = RunShell(Collection + " --json - " + Quote(root), collection_test::Stderr::Dropped);
    EXPECT_EQ(FoundHosts(machine.out), std::vector<std::string>{root + "/names.zip//" + c.hostName}) << machine.out;
  }
}

// A member that is an archive is an item under its real name whatever the
// outer archive's character set: a flagged UTF-8 ZIP name, a code page 437
// one, a 7z's UTF-16 one.
TEST(CollectionZipNames, ArchivesInsideUnderNonAsciiNamesAreItems) {
  const std::string inner = ZipBuilder().Add("GAME.COM", Infected()).Build();
  const std::string innerName = "Spiel \xC3\x9C.zip";  // "Spiel Ü.zip"
  struct Case {
    const char* what;
    const char* outer;
  };
  for (const Case c : {Case{"bit 11", "outer.zip"}, Case{"code page 437", "dos.zip"}, Case{"7z", "outer.7z"}}) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    d.MakeDir("coll");
    const std::string outer = d.HostPath(std::string("coll/") + c.outer);
    const std::string outerName = c.outer;
    if (outerName == "outer.zip") {
      archive_test::WriteHostFile(outer, ZipBuilder().Add(innerName, inner, true).Build());
    } else if (outerName == "dos.zip") {
      archive_test::WriteHostFile(outer, ZipBuilder().Add("Spiel \x9A.zip", inner).Build());
    } else {
      ASSERT_TRUE(archive_test::WriteArchive(outer, "7zip", "", {archive_test::FileMember(innerName, inner)}));
    }
    const std::string root = RealPath(d.HostPath("coll"));
    std::string item = root + "/";
    item += outerName + "//";
    item += innerName;
    const ShellRun human = RunShell(Collection + " " + Quote(root), collection_test::Stderr::Dropped);
    EXPECT_EQ(human.exitCode, 1) << human.out;
    EXPECT_TRUE(Has(Lines(human.out), "infected " + item + " (zip)")) << human.out;
    std::string found = "    " + Virus;
    found += ": " + item;
    found += "//GAME.COM (D:\\GAME.COM)";
    EXPECT_TRUE(Has(Lines(human.out), found)) << human.out;
    const ShellRun machine = RunShell(Collection + " --json - " + Quote(root), collection_test::Stderr::Dropped);
    EXPECT_EQ(FoundHosts(machine.out), std::vector<std::string>{item + "//GAME.COM"}) << machine.out;
  }
}

}  // namespace
