// SPDX-License-Identifier: MIT
// The command line: every parameter list of the option table and the path
// rules, with the options, user mask, current directory, remembered
// directory and log file each one leaves.
#include "scanner/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"
#include "run/screen.h"
#include "run/state.h"
#include "scanner/program.h"
#include "scanner/testing/program_support.h"

namespace scanner {
namespace {

using platform::testing::ScratchDir;

struct Observed {
  ScanOptionsRecord options;
  Text currentDirectory;
  Text target;
};
Observed observed;

// Start-up as far as the scan window, then a normal end.
void ParseOnly() {
  StartScreen();
  PrepareRun();
  observed.options = ScanOptions;
  dos::GetCurrentDir(0, observed.currentDirectory);
  observed.target = targetDriveDirectory;
  rt::Halt(0);
}

// The set options as letters: a b d e f h m p s, and w for /BW.
std::string Flags(const ScanOptionsRecord& o) {
  std::string f;
  if (o.allDrives) f += 'a';
  if (o.batchMode) f += 'b';
  if (o.deleteInfected) f += 'd';
  if (o.extensiveSearch) f += 'e';
  if (o.tailOnly) f += 'f';
  if (o.showHelp) f += 'h';
  if (o.testMemory) f += 'm';
  if (o.writeLog) f += 'p';
  if (o.scanSubdirectories) f += 's';
  if (o.monochrome) f += 'w';
  return f;
}

struct ParameterCase {
  std::vector<const char*> params;
  std::string flags;
  std::string userMask;
  std::string currentDirectory;
  std::string target;   ///< targetDriveDirectory after parsing
  std::string logFile;  ///< host file of the log, relative to its drive: "C:ZENTROVA.LOG"
};

// C: holds UTIL (and UTIL\SUB); D: holds TOOLS and OLD, with D:\OLD current
// on D:, so a path on D: shows which directory D: had before.
TEST(CommandLine, ParameterTable) {
  const ParameterCase cases[] = {
      {{}, "", "", "C:\\", "C:\\", ""},
      {{"/s"}, "s", "", "C:\\", "C:\\", ""},
      {{"/S", "/A", "/B", "/D", "/E", "/F", "/M"}, "abdefms", "", "C:\\", "C:\\", ""},
      {{"/a", "/b", "/d", "/e", "/f", "/m", "/s"}, "abdefms", "", "C:\\", "C:\\", ""},
      {{"/SUB"}, "", "/SUB", "C:\\", "C:\\", ""},
      {{"/bw"}, "w", "", "C:\\", "C:\\", ""},
      {{"/Bw"}, "w", "", "C:\\", "C:\\", ""},
      {{"/BWX", "/s"}, "sw", "", "C:\\", "C:\\", ""},
      {{"/hexdump", "/HEX"}, "", "", "C:\\", "C:\\", ""},
      {{"/x", "XY", "/?x"}, "", "/?X", "C:\\", "C:\\", ""},
      {{"C:\\UTIL\\*.COM"}, "", "*.COM", "C:\\UTIL", "C:\\", ""},
      {{"C:\\UTIL"}, "", "", "C:\\UTIL", "C:\\", ""},
      {{"C:\\UTIL\\"}, "", "", "C:\\UTIL", "C:\\", ""},
      {{"*.com"}, "", "*.COM", "C:\\", "C:\\", ""},
      {{"util\\sub\\*.ex?"}, "", "*.EX?", "C:\\UTIL\\SUB", "C:\\", ""},
      {{"C:\\", "UTIL"}, "", "", "C:\\UTIL", "C:\\", ""},
      {{"UTIL", "SUB", "*.BIN"}, "", "*.BIN", "C:\\UTIL\\SUB", "C:\\", ""},
      {{"*.EXE", "*.COM"}, "", "*.EXE", "C:\\", "C:\\", ""},
      {{"*.EXE", "UTIL"}, "", "*.EXE", "C:\\", "C:\\", ""},
      {{"*.*", "UTIL"}, "", "", "C:\\UTIL", "C:\\", ""},
      {{"VERYLONGNAME.EXEC"}, "", "VERYLONG.EXE", "C:\\", "C:\\", ""},
      {{"D:"}, "", "", "D:\\OLD", "C:\\", ""},
      {{"D:\\TOOLS\\*.EXE", "/S"}, "s", "*.EXE", "D:\\TOOLS", "D:\\OLD", ""},
      {{"d:\\tools"}, "", "", "D:\\TOOLS", "D:\\OLD", ""},
      {{"/P"}, "p", "", "C:\\", "C:\\", "C:ZENTROVA.LOG"},
      {{"C:\\UTIL\\*.COM", "/p"}, "p", "*.COM", "C:\\UTIL", "C:\\", "C:ZENTROVA.LOG"},
      {{"D:\\TOOLS", "/P"}, "p", "", "D:\\TOOLS", "D:\\OLD", "D:ZENTROVA.LOG"},
  };
  for (const ParameterCase& c : cases) {
    std::string trace;
    for (const char* p : c.params) trace += std::string(p) + " ";
    SCOPED_TRACE(trace);
    ScratchDir driveC, driveD;
    driveC.MakeDir("UTIL/SUB");
    driveD.MakeDir("TOOLS");
    driveD.MakeDir("OLD");
    platform::Config config;
    config.drives = "C=" + driveC.Path() + ";D=" + driveD.Path();
    config.hostCurrentDir = driveC.Path();
    platform::testing::StartForTest(config);
    ASSERT_EQ(dos::ChangeDir("D:\\OLD"), 0);
    ASSERT_EQ(dos::ChangeDir("C:\\"), 0);

    std::vector<const char*> argv{"ZENTROVA.EXE"};
    argv.insert(argv.end(), c.params.begin(), c.params.end());
    observed = Observed{};
    EXPECT_EQ(rt::Run(ParseOnly, static_cast<int>(argv.size()), argv.data()), 0);

    EXPECT_EQ(Flags(observed.options), c.flags);
    EXPECT_EQ(observed.options.userMask.View(), c.userMask);
    EXPECT_EQ(observed.currentDirectory.View(), c.currentDirectory);
    EXPECT_EQ(observed.target.View(), c.target);
    // A normal end puts the new log in the place of \ZENTROVA.LOG.
    EXPECT_EQ(driveC.Exists("ZENTROVA.LOG"), c.logFile == "C:ZENTROVA.LOG");
    EXPECT_EQ(driveD.Exists("ZENTROVA.LOG"), c.logFile == "D:ZENTROVA.LOG");
    EXPECT_FALSE(driveC.Exists("ZENTROVA.$$$") || driveD.Exists("ZENTROVA.$$$"));
  }
}

// A log file that cannot be created switches logging off and says so; the
// run goes on.
TEST(CommandLine, LogFileThatCannotBeCreated) {
  ScratchDir drive;
  drive.MakeDir("ZENTROVA.LOG");  // a directory where the file would go
  platform::testing::StartWithDriveC(drive);
  EXPECT_EQ(testing::RunWith(ParseOnly, {"/P"}), 0);
  EXPECT_FALSE(observed.options.writeLog);
  EXPECT_EQ(testing::Row(8), "    Error: Cannot open logfile \\ZENTROVA.LOG");
}

// The log file is created when the command line has been read, so /P with
// /H leaves an empty one (the new log takes the old one's place); /L ends
// before that and leaves none.
TEST(CommandLine, LogFileWithHelpAndList) {
  struct Case {
    std::vector<const char*> params;
    bool logFile;
  };
  for (const Case& c : {Case{{"/P", "/H"}, true}, Case{{"/H", "/P"}, true}, Case{{"/P", "/L"}, false}}) {
    ScratchDir drive;
    platform::testing::StartWithDriveC(drive);
    EXPECT_EQ(testing::RunWith(ZentrovaProgram, c.params), 0);
    EXPECT_EQ(drive.Exists("ZENTROVA.LOG"), c.logFile) << c.params[0] << c.params[1];
    EXPECT_EQ(drive.ReadFile("ZENTROVA.LOG"), "");
    EXPECT_FALSE(drive.Exists("ZENTROVA.$$$"));
  }
}

TEST(CommandLine, BannerTitleCarriesTheReleaseDate) {
  EXPECT_EQ(BannerTitle(), "Zentrova - Virus Search Program 2.24  [1-17-1991]");
}

}  // namespace
}  // namespace scanner
