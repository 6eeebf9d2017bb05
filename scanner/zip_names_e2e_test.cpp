// SPDX-License-Identifier: MIT
// ZIP member names through the built scanner: a name is UTF-8 only where the
// archive says so (bit 11, as Debian's zip sets it in a UTF-8 locale, or a
// Unicode Path field whose CRC matches the stored name), else code page 437
// as the DOS archivers stored it. The DOS name on the screen and the
// member's own name beside it in --dir are made from the real name; a
// flagged name that is no UTF-8 falls back to code page 437 and is scanned
// as any other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/archive_fixture.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using archive_test::Crc32;
using archive_test::UnicodePathField;
using archive_test::ZipBuilder;
using image_test::Quote;
using platform::testing::ScratchDir;
using scanner::testing::ProgramRun;

const std::string Accented = "Delux\xC3\xA9.com";  // "Deluxé.com"
const std::string Cp437 = "Delux\x82.com";         // the same in code page 437

// A .COM virus of the database and its name.
struct Virus {
  std::string name, bytes;
};

Virus ComVirus() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    const auto& entry = detect::SignatureDatabase[i];
    const std::string name(entry.name.View());
    if ((detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeCom &&
        entry.signature.length >= 10 && name.find("Israel") == std::string::npos &&
        name.find("Sunday") == std::string::npos)
      return {name, std::string(1000, '\x90') + std::string(entry.signature.chars, entry.signature.length) +
                        std::string(1000, '\x90')};
  }
  ADD_FAILURE() << "no .COM virus in the database";
  return {};
}

bool HasLine(const ProgramRun& r, const std::string& wanted) {
  for (const std::string& line : r.lines)
    if (line == wanted) return true;
  return false;
}

std::string Joined(const ProgramRun& r) {
  std::string out;
  for (const std::string& line : r.lines) out += line + "\n";
  return out;
}

struct Case {
  const char* what;
  std::string zip;       // the archive's bytes; empty: made with Debian's zip
  std::string hostName;  // the member's own name, UTF-8
  std::string dosName;   // its DOS name, as the screen shows it in UTF-8
};

TEST(ZipNames, TheDosNameAndTheListingFollowTheNamesCharacterSet) {
  const Virus virus = ComVirus();
  const std::string field = "Delux\xC3\xA9 \xE2\x98\x85.com";  // "Deluxé ★.com": ★ has no DOS form
  const std::vector<Case> cases = {
      {"Debian's zip in a UTF-8 locale", "", Accented, "DELUX\xC3\x89.COM"},
      {"bit 11", ZipBuilder().Add(Accented, virus.bytes, true).Build(), Accented, "DELUX\xC3\x89.COM"},
      {"a DOS archiver's byte 82h", ZipBuilder().Add(Cp437, virus.bytes).Build(), Accented, "DELUX\xC3\x89.COM"},
      {"UTF-8 bytes without a flag", ZipBuilder().Add(Accented, virus.bytes).Build(),
       "Delux\xE2\x94\x9C\xE2\x8C\x90.com", "DELUX\xE2\x94\x9C\xE2\x8C\x90.COM"},
      {"a Unicode Path field over a code page 437 name",
       ZipBuilder().Add(Cp437, virus.bytes, false, UnicodePathField(Crc32(Cp437), field)).Build(), field,
       "DELUX~1.COM"},
      {"a Unicode Path field whose CRC does not match",
       ZipBuilder().Add("DELUXE.COM", virus.bytes, false, UnicodePathField(Crc32("DELUXE.COM") ^ 1, field)).Build(),
       "DELUXE.COM", "DELUXE.COM"},
      {"bit 11 on a name that is no UTF-8", ZipBuilder().Add(Cp437, virus.bytes, true).Build(), Accented,
       "DELUX\xC3\x89.COM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string zip = dir.HostPath("names.zip");
    if (c.zip.empty()) {
      const std::string environment = archive_test::Utf8ZipEnvironment(dir.Path());
      ASSERT_FALSE(environment.empty()) << "localedef cannot make en_US.UTF-8 (packages locales, libc-bin)";
      dir.WriteFile("src/" + c.hostName, virus.bytes);
      image_test::Shell("cd " + Quote(dir.HostPath("src")) + " && " + environment + "zip -q ../names.zip *");
      const std::string made = archive_test::ReadHostFile(zip);
      ASSERT_GT(made.size(), 8u);
      ASSERT_NE(made[7] & 0x08, 0) << "zip set no bit 11";
    } else {
      archive_test::WriteHostFile(zip, c.zip);
    }
    const ProgramRun listed = scanner::testing::RunProgramLines(Quote(ZENTROVA_BINARY) + " --dir " + Quote(zip));
    EXPECT_TRUE(HasLine(listed, "D:\\" + c.dosName + "  " + std::to_string(virus.bytes.size()) + "  " + c.hostName))
        << Joined(listed);
    const ProgramRun scan =
        scanner::testing::RunProgramLines("DOS_DRIVES=" + Quote("D=" + zip) + " " + Quote(ZENTROVA_BINARY) + " D: /B");
    EXPECT_TRUE(HasLine(scan, c.dosName + " contains virulent code of " + virus.name)) << Joined(scan);
    EXPECT_EQ(scan.exitCode, 1) << Joined(scan);
  }
}

// Without a central directory (cut off) the local headers name the members
// by the same rule, each member once: a flagged name that is no UTF-8 is not
// a nameless member beside the one its local header tells of.
TEST(ZipNames, WithoutADirectoryTheLocalHeadersNameTheMembers) {
  const Virus virus = ComVirus();
  const std::string field = "Delux\xC3\xA9 \xE2\x98\x85.com";
  const std::vector<Case> cases = {
      {"a Unicode Path field over a code page 437 name",
       ZipBuilder().Add(Cp437, virus.bytes, false, UnicodePathField(Crc32(Cp437), field)).Build(), field,
       "DELUX~1.COM"},
      {"bit 11 on a name that is no UTF-8", ZipBuilder().Add(Cp437, virus.bytes, true).Build(), Accented,
       "DELUX\xC3\x89.COM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string zip = dir.HostPath("cut.zip");
    archive_test::WriteHostFile(zip, c.zip.substr(0, c.zip.find("PK\x01\x02")));
    const ProgramRun listed = scanner::testing::RunProgramLines(Quote(ZENTROVA_BINARY) + " --dir " + Quote(zip));
    std::size_t members = 0;
    for (const std::string& line : listed.lines) members += line.rfind("D:\\", 0) == 0 ? 1 : 0;
    EXPECT_EQ(members, 1u) << Joined(listed);
    EXPECT_TRUE(HasLine(listed, "D:\\" + c.dosName + "  " + std::to_string(virus.bytes.size()) + "  " + c.hostName))
        << Joined(listed);
  }
}

}  // namespace
