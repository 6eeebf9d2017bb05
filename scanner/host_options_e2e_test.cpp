// SPDX-License-Identifier: MIT
// The host options of both programs, run as a Linux user types them: each
// answers on standard output with exit code 0 and never starts a DOS run;
// anywhere but first, or spelled otherwise, they are DOS parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"

namespace {

using platform::testing::ScratchDir;
using scanner::testing::ProgramRun;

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

}  // namespace
