// SPDX-License-Identifier: MIT
// The host options of both programs, run as a Linux user types them: each
// answers on standard output with exit code 0 and never starts a DOS run;
// anywhere but first, or spelled otherwise, they are DOS parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using platform::testing::ScratchDir;
using scanner::testing::ProgramRun;

// The signature of the first entry of the database a .COM file is searched
// for, to plant in a file.
std::string InfectedBytes() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    const auto& entry = detect::SignatureDatabase[i];
    const std::string_view name = entry.name.View();
    if ((detect::TypeMasks[i] & detect::TypeCom) != 0 && entry.signature.length >= 10 &&
        name.find("Israel") == std::string_view::npos && name.find("Sunday") == std::string_view::npos)
      return std::string(entry.signature.chars, entry.signature.length);
  }
  return {};
}

bool Has(const ProgramRun& r, const std::string& text) {
  for (const std::string& line : r.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

struct HostOptionCase {
  const char* program;
  const char* arguments;
  int exitCode;
  const char* expected;  ///< a text some output line contains
};

class HostOptions : public ::testing::TestWithParam<HostOptionCase> {};

TEST_P(HostOptions, AnswerWithoutADosRun) {
  const HostOptionCase& c = GetParam();
  ScratchDir drive;
  ProgramRun r = scanner::testing::RunProgramLines("cd '" + drive.Path() + "' && DOS_DRIVES='C=" + drive.Path() +
                                                   "' '" + c.program + "' " + c.arguments);
  EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments;
  EXPECT_TRUE(Has(r, c.expected)) << c.arguments << ": no line with \"" << c.expected << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, HostOptions,
    ::testing::Values(HostOptionCase{ZENTROVA_BINARY, "--help", 0, "Usage: zentrova [PATH][MASK] [/OPTION]..."},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "DOS_DRIVES"},
                      // Every kind of drive a DOS_DRIVES entry can be.
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "a folder: a folder drive"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "FAT12/FAT16 floppy image"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "hard-disk"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "an archive: ZIP, LZH/LHA, 7z, RAR, CAB, TAR"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "a CD image (ISO 9660"},
                      HostOptionCase{ZENTROVA_BINARY, "--version", 0, "viruses and strains"},
                      HostOptionCase{TORVEK_BINARY, "--help", 0, "Usage: torvek FILE"},
                      HostOptionCase{TORVEK_BINARY, "--version", 0, "torvek " KIT_VERSION_TEXT},
                      // Not first, or not this spelling: the DOS command line as before.
                      HostOptionCase{ZENTROVA_BINARY, "/B --help", 0, "file(s) tested"},
                      HostOptionCase{ZENTROVA_BINARY, "-help", 0, "file(s) tested"},
                      HostOptionCase{TORVEK_BINARY, "--Help", 255, "File not found"},
                      HostOptionCase{ZENTROVA_BINARY, "--dir /nonexistent/folder", 1, "/nonexistent/folder"}));

// --dir shows the name a user must type for a long host name.
TEST(HostOptionDir, ShowsGeneratedShortNames) {
  ScratchDir drive;
  std::ofstream(drive.Path() + "/readme first.txt") << "x";
  std::ofstream(drive.Path() + "/PLAIN.COM") << "x";
  ProgramRun r = scanner::testing::RunProgramLines("DOS_DRIVES='C=" + drive.Path() + "' '" ZENTROVA_BINARY "' --dir '" +
                                                   drive.Path() + "'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r, "C:\\README~1.TXT  readme first.txt"));
  EXPECT_TRUE(Has(r, "C:\\PLAIN.COM  PLAIN.COM"));
}

// A host name with a blank gets a generated name too, one that can be typed
// as a parameter: the scan of that name finds the file (exit code 1), where
// the blank would have split it into two parameters.
TEST(HostOptionDir, NamesWithBlanksCanBeTypedAsParameters) {
  ScratchDir drive;
  std::ofstream(drive.Path() + "/inf lead.com") << std::string(300, '\x90') << InfectedBytes();
  const std::string env = "DOS_DRIVES='C=" + drive.Path() + "' '" ZENTROVA_BINARY "' ";
  ProgramRun listed = scanner::testing::RunProgramLines(env + "--dir '" + drive.Path() + "'");
  EXPECT_EQ(listed.lines, std::vector<std::string>{"C:\\INFLEA~1.COM  inf lead.com"});
  ProgramRun scanned = scanner::testing::RunProgramLines(env + "'C:\\INFLEA~1.COM' /B");
  EXPECT_EQ(scanned.exitCode, 1);
  EXPECT_TRUE(Has(scanned, "INFLEA~1.COM contains virulent code of "));
}

}  // namespace
