// SPDX-License-Identifier: MIT
// zentrova on a drive that holds disk images and archives reads them as
// files at most: the run ends with one notice naming the first few (their
// DOS paths) and pointing to zentrova-collection, on folder drives and
// inside archives alike; the exit code stays what the scan gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using platform::testing::ScratchDir;
using scanner::testing::RunHost;

std::string Signature(std::string_view name) {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i)
    if (detect::SignatureDatabase[i].name == name) {
      const auto& sig = detect::SignatureDatabase[i].signature;
      return std::string(sig.chars, sig.length);
    }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

std::string NoticeOf(const std::string& err) {
  const std::size_t at = err.find("disk image(s) or archive(s)");
  if (at == std::string::npos) return {};
  const std::size_t start = err.rfind('\n', at);
  const std::size_t end = err.find('\n', at);
  return err.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

struct Case {
  const char* what;
  std::vector<std::string> files;  // below the drive
  bool infected;                   // a program with a find beside them
  std::string notice;              // "" for none
};

TEST(UnopenedContainers, OneNoticeAtTheEndExitCodeUnchanged) {
  const std::string sig = std::string(1000, '\x90') + Signature("Syslock Virus") + std::string(1000, '\x90');
  const std::vector<Case> cases = {
      {"none", {"TOOL.COM", "README.TXT"}, false, ""},
      {"one image",
       {"DISKS/DISK1.IMG"},
       false,
       "zentrova: 1 disk image(s) or archive(s) on the drive were not opened (C:\\DISKS\\DISK1.IMG); "
       "zentrova-collection opens them"},
      {"more than three, with a find",
       {"A.ZIP", "B.ISO", "SUB/C.TGZ", "SUB/game disk.ima", "SUB/OLD.ARJ"},
       true,
       "zentrova: 5 disk image(s) or archive(s) on the drive were not opened (C:\\SUB\\C.TGZ, C:\\SUB\\GAMEDI~1.IMA, "
       "C:\\SUB\\OLD.ARJ, ...); zentrova-collection opens them"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    d.WriteFile("TOOL.COM", c.infected ? sig : std::string(100, '\x90'));
    for (const std::string& f : c.files) d.WriteFile(f, "contents");
    scanner::testing::HostRunOptions options;
    options.env = {"DOS_DRIVES=C=" + d.Path()};
    const auto run = RunHost(ZENTROVA_BINARY, {"C:\\", "/S", "/B"}, options);
    EXPECT_EQ(run.exitCode, c.infected ? 1 : 0) << c.what << "\n" << run.err;
    EXPECT_EQ(NoticeOf(run.err), c.notice) << c.what << "\n" << run.err;
    EXPECT_EQ(run.err.find("could not be scanned"), std::string::npos) << c.what;  // no failure
  }
}

TEST(UnopenedContainers, InsideAnArchiveDrive) {
  ScratchDir d;
  d.WriteFile("stage/DISKS/DISK1.IMG", "contents");
  d.WriteFile("stage/TOOL.COM", std::string(100, '\x90'));
  ASSERT_EQ(std::system(("cd '" + d.HostPath("stage") + "' && zip -q -r ../pack.zip .").c_str()), 0);
  scanner::testing::HostRunOptions options;
  options.env = {"DOS_DRIVES=D=" + d.HostPath("pack.zip")};
  const auto run = RunHost(ZENTROVA_BINARY, {"D:\\", "/S", "/B"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(NoticeOf(run.err),
            "zentrova: 1 disk image(s) or archive(s) on the drive were not opened (D:\\DISKS\\DISK1.IMG); "
            "zentrova-collection opens them");
}

}  // namespace
