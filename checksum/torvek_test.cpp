// SPDX-License-Identifier: MIT
#include "checksum/torvek.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/hooks.h"
#include "checksum/zentrova_reference.h"
#include "common/errout.h"
#include "platform/dos/dos.h"
#include "platform/dos/kit.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Only one redirection character is acted on, in the order ">", "|", "<",
// so text before the first of the preferred kind survives.
TEST(StripRedirection, CutsAtTheFirstPreferredMark) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"FILE.TXT", "FILE.TXT"},
      {"FILE.TXT>OUT", "FILE.TXT"},
      {">x", ""},
      {"A<B>C", "A<B"},
      {"A|B<C", "A"},
      {"A<B", "A"},
      {"A>B|C>D", "A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Text t{std::string_view(c.in)};
    checksum::StripRedirection(t);
    EXPECT_EQ(t.View(), c.out) << c.in;
  }
}

// How a typed name becomes the name handed to the checksum: kept as typed,
// replaced by the kit's mask, or found along PATH.
TEST(SettleFileName, Cases) {
  ScratchDir dir;
  dir.WriteFile("FILE.TXT", "x");
  dir.WriteFile("SUB/INSIDE.TXT", "x");
  dir.WriteFile("BIN/ONPATH.TXT", "x");
  platform::Config config;
  config.drives = "C=" + dir.Path();
  config.hostCurrentDir = dir.Path();
  config.dosPath = "C:\\BIN";
  platform::testing::StartForTest(config);
  struct Case {
    const char* typed;
    bool settled;
    const char* argument;
  };
  const Case cases[] = {
      {"file.txt", true, "file.txt"},  // an existing file stays as typed
      {"sub", true, "SUB\\*.*"},       // a directory becomes its mask
      {"C:\\", true, "C:\\*.*"},
      {"nodir\\x.txt", true, "NODIR\\X.TXT"},  // a directory DOS cannot find: the mask
      {"*.txt", true, "*.TXT"},
      {"onpath.txt", true, "C:\\BIN\\onpath.txt"},  // found along PATH: directory joined with the name
      {"missing.txt", false, "missing.txt"},        // missing in an existing directory
  };
  for (const Case& c : cases) {
    checksum::argument.Assign(c.typed);
    EXPECT_EQ(checksum::SettleFileName(), c.settled) << c.typed;
    EXPECT_EQ(checksum::argument.View(), c.argument) << c.typed;
  }
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::StartWithDriveC(dir);
    std::uint16_t err = 0;
    ASSERT_EQ(dos::Create("C:\\ERR.$$$", 0, err), dos::err::None);
    rt::BindHandle(common::StdErr, err, 1);
  }
  std::vector<std::string> ErrLines() {
    rt::Close(common::StdErr);
    return Lines(dir.ReadFile("ERR.$$$"));
  }
  ScratchDir dir;
};

// The usage text is seven exact lines and always ends with exit code 255.
TEST_F(ChannelTest, UsageIsSevenLinesAndExit255) {
  try {
    checksum::ShowUsage();
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, 255);
  }
  const std::vector<std::string> expected = {
      " ", " usage",        " TORVEK filename  [>redirection]", " ", "       filename may not include wildcards",
      " ", " Program ended"};
  EXPECT_EQ(ErrLines(), expected);
}

// The closing texts: the prompt, then the maker's notices in groups of
// four, two and two lines between empty lines, then the scanner's reference
// lines and an empty line. Every line fits the 80-column screen.
TEST_F(ChannelTest, ClosingTextsLayout) {
  checksum::ClosingTexts();
  std::vector<std::string> lines = ErrLines();
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], " Press any key to continue");
  for (std::size_t empty : {1u, 6u, 9u, 12u, 15u}) EXPECT_EQ(lines[empty], "") << empty;
  for (std::size_t text : {2u, 3u, 4u, 5u, 7u, 8u, 10u, 11u}) {
    EXPECT_FALSE(lines[text].empty()) << text;
    EXPECT_EQ(lines[text][0], ' ') << text;
  }
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_EQ(lines[13], " File size for Zentrova (2.24)  " + std::string(checksum::reference::SizeText) + " Bytes");
  char expected[64];
  std::snprintf(expected, sizeof expected, " XM %04X  CRC %04X  ARCCRC %04X  CRC32 %08X", checksum::reference::XModem,
                checksum::reference::Crc16, checksum::reference::ArcCrc,
                static_cast<unsigned>(checksum::reference::Crc32));
  EXPECT_EQ(lines[14], expected);
}

// The banner names the program, the title, the year and the version mark
// after two spaces.
TEST_F(ChannelTest, BannerLine) {
  checksum::ShowBanner();
  std::vector<std::string> lines = ErrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" TORVEK CRC-Check", 0), 0u);
  EXPECT_NE(lines[0].find("1989"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 8), "  V.1.04");
}

// The program's standard output and standard error go to host files while
// it runs in this process, so that both channels can be read back.
class HostStreamsToFiles {
 public:
  explicit HostStreamsToFiles(const ScratchDir& captures)
      : outPath_(captures.HostPath("stdout")), errPath_(captures.HostPath("stderr")) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
  }
  ~HostStreamsToFiles() { Restore(); }
  void Restore() {
    if (savedOut_ < 0) return;
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  std::string Out(const ScratchDir& captures) const { return captures.ReadFile("stdout"); }
  std::string Err(const ScratchDir& captures) const { return captures.ReadFile("stderr"); }

 private:
  std::string outPath_, errPath_;
  int savedOut_ = -1, savedErr_ = -1;
};

// Fewer than five free handles stop the run before the command line is
// read, through the error exit: with output redirected its prompt goes into
// the output, and no closing texts follow. Five free handles are enough.
TEST(TorvekHandles, FewerThanFiveFreeHandlesEndTheRun) {
  struct Case {
    int freeHandles;
    int exitCode;
  };
  const Case cases[] = {{4, 255}, {5, 0}};
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.WriteFile("CHECK.TXT", "123456789");
    platform::testing::StartWithDriveC(dir);
    std::uint16_t taken[20];
    int opened = 0;
    while (kit::FreeHandles() > c.freeHandles) ASSERT_EQ(dos::Open("NUL", 0, taken[opened++]), dos::err::None);
    ScratchDir captures;
    HostStreamsToFiles streams(captures);
    const char* argv[] = {"torvek", "CHECK.TXT"};
    int code = rt::Run(checksum::TorvekProgram, 2, argv);
    streams.Restore();
    for (int k = 0; k < opened; ++k) dos::Close(taken[k]);
    EXPECT_EQ(code, c.exitCode) << c.freeHandles;
    const std::string out = streams.Out(captures), err = streams.Err(captures);
    const std::string refusal = "\nError:  Youre're running low on handles \n";
    if (c.exitCode == 255) {
      EXPECT_EQ(out, "Press any key to continue ...\n");
      EXPECT_NE(err.find(" Output redirected\n" + refusal), std::string::npos) << err;
      EXPECT_EQ(err.find(" Press any key to continue"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find(refusal), std::string::npos) << err;
      EXPECT_NE(out.find(" XM 0000  CRC16 31C3"), std::string::npos) << out;
    }
  }
}

// Without a handle 2 the program says so on standard output and ends with
// 255 before its banner, also when an earlier run in the same process left
// the result channel closed.
TEST(TorvekHandles, MissingErrorChannelReportedOnStandardOutput) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  std::uint16_t stale = 0;
  ASSERT_EQ(dos::Create("C:\\STALE.$$$", 0, stale), dos::err::None);
  rt::BindHandle(checksum::Output, stale, sizeof(checksum::Output.buffer));
  rt::Close(checksum::Output);
  checksum::ProgramHooksInUse().output.stdOutWriter = [](std::string_view line) {
    rt::WriteLn(checksum::Output, line);
  };
  ASSERT_EQ(dos::Close(dos::StdErr), dos::err::None);
  ScratchDir captures;
  HostStreamsToFiles streams(captures);
  const char* argv[] = {"torvek", "X.TXT"};
  int code = rt::Run(checksum::TorvekProgram, 2, argv);
  streams.Restore();
  checksum::ResetProgramHooks();
  EXPECT_EQ(code, 255);
  EXPECT_EQ(streams.Out(captures), "Error opening StdErr\n");
  EXPECT_EQ(streams.Err(captures), "");
}

}  // namespace
