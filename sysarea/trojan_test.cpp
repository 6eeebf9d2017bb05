// SPDX-License-Identifier: MIT
#include "sysarea/trojan.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/platform.h"
#include "platform/testing/scratch.h"

namespace sysarea {
namespace {

using platform::testing::ScratchDir;

// FFh of code page 437 is U+00A0 in host (UTF-8) names.
const std::string Nb = "\u00A0";

std::string HostName(int spaceAt) {
  std::string name;
  for (int k = 0; k < 7; ++k) name += k == spaceAt ? " " : Nb;
  return name;
}

// The marker directory as host folders, with the space of each name at the
// given positions (3, 2, 4 is the trojan's own).
std::string MarkerFolder(int first, int second, int third) {
  return HostName(first) + "/" + HostName(second) + "/" + HostName(third) + "/ERROR IN.THE";
}

std::string CurrentDir(std::uint8_t drive) {
  Text dir;
  EXPECT_EQ(dos::GetCurrentDir(drive, dir), dos::err::None);
  return std::string(dir.View());
}

class TrojanTest : public ::testing::Test {
 protected:
  void Start(const std::string& drives) {
    platform::Config config;
    config.drives = drives;
    config.hostCurrentDir = d_.Path();
    platform::testing::StartForTest(config);
  }
  void TearDown() override { platform::Shutdown(); }
  ScratchDir c_, d_;
};

// The marker path is the 39 bytes the trojan leaves, byte for byte.
TEST(TrojanMarkerPathTest, IsTheTrojansDirectory) {
  const std::string expected =
      "C:\\\xFF\xFF\xFF\x20\xFF\xFF\xFF\\\xFF\xFF\x20\xFF\xFF\xFF\xFF\\\xFF\xFF\xFF\xFF\x20\xFF\xFF\\"
      "ERROR IN.THE";
  EXPECT_EQ(TrojanMarkerPath.size(), 39u);
  EXPECT_EQ(std::string(TrojanMarkerPath), expected);
}

// The marker is found only where the spaces sit as the trojan puts them; a
// file in place of the last directory, or no C: at all, is no marker. After
// the check the current drive (D:) and directory are as before, and so is
// C:'s own current directory.
TEST_F(TrojanTest, FindsOnlyTheExactMarkerAndRestoresDirectories) {
  struct Case {
    const char* what;
    std::string folder;  // made on C: ("" none)
    std::string file;    // made on C: ("" none)
    bool driveC;
    bool found;
  };
  const Case cases[] = {
      {"the marker", MarkerFolder(3, 2, 4), "", true, true},
      {"one space elsewhere", MarkerFolder(3, 2, 5), "", true, false},
      {"a file at the last step", MarkerFolder(3, 2, 4).substr(0, MarkerFolder(3, 2, 4).rfind('/')),
       MarkerFolder(3, 2, 4), true, false},
      {"no drive C:", "", "", false, false},
  };
  for (const Case& c : cases) {
    ScratchDir c_drive;
    c_drive.MakeDir("UTIL");
    if (!c.folder.empty()) c_drive.MakeDir(c.folder);
    if (!c.file.empty()) c_drive.WriteFile(c.file, "not a directory");
    d_.MakeDir("WORK");
    std::string drives = "D=" + d_.Path();
    if (c.driveC) drives.insert(0, "C=" + c_drive.Path() + ";");
    Start(drives);
    ASSERT_EQ(dos::ChangeDir("D:\\WORK"), dos::err::None) << c.what;
    if (c.driveC) {
      ASSERT_EQ(dos::ChangeDir("C:\\UTIL"), dos::err::None) << c.what;
      ASSERT_EQ(dos::ChangeDir("D:\\WORK"), dos::err::None) << c.what;
    }
    EXPECT_EQ(CheckTrojanMarker(), c.found) << c.what;
    EXPECT_EQ(dos::CurrentDrive(), 3) << c.what;
    EXPECT_EQ(CurrentDir(0), "D:\\WORK") << c.what;
    if (c.driveC) {
      EXPECT_EQ(CurrentDir(3), "C:\\UTIL") << c.what;
    }
    platform::Shutdown();
  }
}

// Started on C: itself, the check leaves C: current in its directory.
TEST_F(TrojanTest, StartedOnDriveCComesBackToItsDirectory) {
  c_.MakeDir(MarkerFolder(3, 2, 4));
  c_.MakeDir("UTIL");
  Start("C=" + c_.Path());
  ASSERT_EQ(dos::ChangeDir("C:\\UTIL"), dos::err::None);
  EXPECT_TRUE(CheckTrojanMarker());
  EXPECT_EQ(dos::CurrentDrive(), 2);
  EXPECT_EQ(CurrentDir(0), "C:\\UTIL");
}

}  // namespace
}  // namespace sysarea
