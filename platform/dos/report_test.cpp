// SPDX-License-Identifier: MIT
// The machine-readable report: lines a script can parse whatever the names
// hold, the host file behind each DOS path, and a report file that is never
// a terminal nor reached through a link.
#include "platform/dos/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/failure_note.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

std::vector<nlohmann::json> ReportLines(const ScratchDir& dir) {
  std::istringstream text(dir.ReadFile("report.json"));
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

struct ReportTest : ::testing::Test {
  ScratchDir dir;
  void SetUp() override {
    dir.WriteFile("drive/UTIL/X.COM", "x");
    dir.WriteFile("drive/Long Name.exe", "y");
    platform::Config config;
    config.drives = "C=" + dir.HostPath("drive") + ";A=" + dir.HostPath("disk.img");
    platform::testing::StartForTest(config);
    ASSERT_TRUE(report::Open(dir.HostPath("report.json").c_str()));
  }
  void TearDown() override {
    report::Close();
    platform::Shutdown();
  }
};

// Names in code page 437 come out as UTF-8; quotes, backslashes and control
// characters are escaped; each line is one JSON object.
TEST_F(ReportTest, FindsAndSummaryAreJsonLinesWithUtf8Names) {
  report::Find(report::Area::File, "C:\\UTIL\\X.COM", "Caf\x82 \"Q\"\\\x01", 2147483647);
  report::Find(report::Area::Boot, "A:", "Brain", 0);
  report::Find(report::Area::MasterBoot, "A:", "Stoned", 446);
  report::Summary(7, 3, true);
  auto lines = ReportLines(dir);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "find");
  EXPECT_EQ(lines[0]["path"], "C:\\UTIL\\X.COM");
  EXPECT_EQ(lines[0]["virus"], "Caf\xC3\xA9 \"Q\"\\\x01");
  EXPECT_EQ(lines[0]["area"], "file");
  EXPECT_EQ(lines[0]["offset"], 2147483647);
  EXPECT_EQ(lines[1]["area"], "boot");
  EXPECT_EQ(lines[1]["offset"], 0);
  EXPECT_EQ(lines[2]["offset"], 446);
  EXPECT_EQ(lines[1]["host"], dir.HostPath("disk.img"));
  EXPECT_EQ(lines[2]["area"], "mbr");
  EXPECT_EQ(lines[3], nlohmann::json::parse(R"({"event":"summary","tested":7,"finds":3,"errors":0,"finished":true})"));
  EXPECT_FALSE(report::Active());
}

// A folder drive names the host file itself, with its long name; an image
// names the image and the path inside it.
TEST_F(ReportTest, HostPathsOfFolderAndImageDrives) {
  report::Find(report::Area::File, "C:\\UTIL\\X.COM", "V", 0);
  report::Find(report::Area::File, "C:\\LONGNA~1.EXE", "V", 0);
  report::Find(report::Area::File, "A:\\GAMES\\PAC.COM", "V", 0);
  report::Find(report::Area::File, "C:\\NOSUCH\\Y.COM", "V", 0);
  report::Close();
  auto lines = ReportLines(dir);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["host"], dir.HostPath("drive/UTIL/X.COM"));
  EXPECT_EQ(lines[1]["host"], dir.HostPath("drive/Long Name.exe"));
  EXPECT_EQ(lines[2]["host"], dir.HostPath("disk.img") + ":\\GAMES\\PAC.COM");
  EXPECT_EQ(lines[3]["host"], dir.HostPath("drive") + ":\\NOSUCH\\Y.COM");
}

// An error takes the host path and reason a drive noted since the last
// error line; malformed UTF-8 in a host name is replaced, never passed on.
TEST_F(ReportTest, ErrorsCarryTheFreshFailureNote) {
  const unsigned watch = dos::host::LastFailure().serial;
  dos::host::NoteFailure("/srv/caf\xE9\nx", "Permission denied");
  report::Error("C:\\UTIL\\X.COM", "Cannot open", {}, watch);
  const unsigned later = dos::host::LastFailure().serial;
  report::Error("C:\\UTIL", "Cannot enter directory", "as typed", later);
  report::Summary(1, 0, false);
  auto lines = ReportLines(dir);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["host"], "/srv/caf\xEF\xBF\xBD\nx");
  EXPECT_EQ(lines[0]["reason"], "Cannot open: Permission denied");
  EXPECT_EQ(lines[1]["host"], dir.HostPath("drive/UTIL"));
  EXPECT_EQ(lines[1]["reason"], "Cannot enter directory: as typed");
  EXPECT_EQ(lines[2]["errors"], 2);
  EXPECT_EQ(lines[2]["finished"], false);
}

// Every control character (C0 and DEL) in a host name or a DOS text is
// escaped, and what is not well-formed UTF-8 (a stray continuation byte,
// overlong forms, surrogates) becomes U+FFFD byte by byte; the parsed
// line gives back the rest exactly.
TEST_F(ReportTest, ControlCharactersAndMalformedUtf8InNames) {
  std::string controls;
  for (int c = 0x01; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7F';
  const std::string replacement = "\xEF\xBF\xBD";
  struct Row {
    const char* what;
    std::string host;
    std::string expected;
  } rows[] = {
      {"every control character", "/srv/" + controls, "/srv/" + controls},
      {"a stray continuation byte",
       "/srv/a\x80"
       "b",
       "/srv/a" + replacement + "b"},
      {"overlong two bytes", "/srv/\xC0\xAF", "/srv/" + replacement + replacement},
      {"overlong three bytes", "/srv/\xE0\x80\xAF", "/srv/" + replacement + replacement + replacement},
      {"overlong four bytes", "/srv/\xF0\x80\x80\xAF", "/srv/" + replacement + replacement + replacement + replacement},
      {"a surrogate", "/srv/\xED\xA0\x80", "/srv/" + replacement + replacement + replacement},
      {"past U+10FFFF", "/srv/\xF4\x90\x80\x80", "/srv/" + replacement + replacement + replacement + replacement},
      {"well-formed", "/srv/caf\xC3\xA9 \xF0\x9F\x98\x80", "/srv/caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const Row& row : rows) {
    const unsigned watch = dos::host::LastFailure().serial;
    dos::host::NoteFailure(row.host, "reason");
    report::Error("C:\\X", "Cannot open", {}, watch);
  }
  report::Find(report::Area::File, "C:\\X", controls, 0);
  report::Close();
  const std::string text = dir.ReadFile("report.json");
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  const auto lines = ReportLines(dir);
  ASSERT_EQ(lines.size(), std::size(rows) + 1);
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].what);
    EXPECT_EQ(lines[k]["host"], rows[k].expected);
  }
  EXPECT_EQ(lines.back()["virus"], controls);
}

// Texts longer than a line holds are cut; the line still parses.
TEST_F(ReportTest, OverlongTextsAreCutIntoAWellFormedLine) {
  std::string longName(40000, '\x01');
  dos::host::NoteFailure(std::string(2000, '"'), std::string(300, '\\'));
  report::Error("C:\\X", longName, std::string(3000, '\xFF'), 0);
  report::Find(report::Area::File, "C:\\X", longName, 0);
  report::Close();
  auto lines = ReportLines(dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "error");
  EXPECT_EQ(lines[1]["area"], "file");
}

// In an archive a find names the archive and the member's own path, long
// names and all; a DOS path the archive does not hold keeps its DOS form.
TEST(ReportArchive, MembersAreNamedByTheirOwnPaths) {
  ScratchDir dir;
  dir.WriteFile("stage/Long Folder/long name.com", "x");
  ASSERT_EQ(std::system(("cd '" + dir.HostPath("stage") + "' && zip -q -r ../pack.zip .").c_str()), 0);
  platform::Config config;
  config.drives = "D=" + dir.HostPath("pack.zip");
  platform::testing::StartForTest(config);
  ASSERT_TRUE(report::Open(dir.HostPath("report.json").c_str()));
  report::Find(report::Area::File, "D:\\LONGFO~1\\LONGNA~1.COM", "V", 0);
  report::Find(report::Area::File, "D:\\NOSUCH.COM", "V", 0);
  report::Close();
  platform::Shutdown();
  auto lines = ReportLines(dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["host"], dir.HostPath("pack.zip") + "//Long Folder/long name.com");
  EXPECT_EQ(lines[1]["host"], dir.HostPath("pack.zip") + ":\\NOSUCH.COM");
}

TEST(ReportOpen, RefusesALinkAndATerminalAndEmptiesAnOldReport) {
  ScratchDir dir;
  const std::string target = dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.HostPath("link").c_str()), 0);
  EXPECT_FALSE(report::Open(dir.HostPath("link").c_str()));
  EXPECT_NE(std::string(dos::host::LastFailure().reason), "");
  EXPECT_EQ(dir.ReadFile("target"), "keep");

  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
    EXPECT_FALSE(report::Open(name));
    ::close(master);
    ::close(slave);
  } else {
    ADD_FAILURE() << "no pseudo-terminal";
  }

  dir.WriteFile("old.json", "an earlier report\n");
  ASSERT_TRUE(report::Open(dir.HostPath("old.json").c_str()));
  report::Summary(0, 0, true);
  EXPECT_EQ(dir.ReadFile("old.json").rfind("{\"event\":\"summary\"", 0), 0u);
  EXPECT_FALSE(report::Active());
}

}  // namespace
