// SPDX-License-Identifier: MIT
// The host's error channel: what one line says, where its host path comes
// from, and when the lines reach standard error.
#include "platform/dos/host_errors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/outcome.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/drive_fixture.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

std::vector<std::string> seen;
void Collect(std::string_view line) { seen.emplace_back(line); }

// Standard error into a file for the life of the record.
class CapturedStderr {
 public:
  CapturedStderr() : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    int fd = ::open(file_.HostPath("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { Restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string Text() const { return file_.ReadFile("err"); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  ScratchDir file_;
  int saved_;
};

class HostErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("Long Name Folder/readme.txt", "r");
    platform::testing::StartWithDriveC(dir);
    // An earlier test in this process may have left standard error mid-line.
    dos::EndStandardErrorLine();
    seen.clear();
    host_errors::SetObserver(Collect);
  }
  void TearDown() override {
    host_errors::SetObserver(nullptr);
    host_errors::SetHoldForTest(false);
    host_errors::SetQuiet(true);
    host_errors::Finish();
  }
  ScratchDir dir;
};

// A drive's note made by the failing call gives the host path and reason;
// without one the DOS path is mapped back to exactly its host name, and a
// relative path is shown from the current directory.
TEST_F(HostErrors, LineNamesDosPathHostPathAndReason) {
  unsigned watch = host_errors::Watch();
  dos::host::NoteFailure("/srv/dos/a.com", "Permission denied");
  host_errors::ReportItem("cannot open", "C:\\A.COM", watch);

  dos::host::NoteFailure("/stale/note", "old");
  watch = host_errors::Watch();
  host_errors::ReportItem("cannot enter directory", "C:\\LONGNA~1", watch);
  ASSERT_EQ(dos::ChangeDir("C:\\LONGNA~1"), dos::err::None);
  host_errors::ReportItem("error reading file", "README.TXT", watch);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "dos: cannot open C:\\A.COM: /srv/dos/a.com: Permission denied");
  EXPECT_EQ(seen[1], "dos: cannot enter directory C:\\LONGNA~1: " + dir.Path() + "/Long Name Folder");
  EXPECT_EQ(seen[2],
            "dos: error reading file C:\\LONGNA~1\\README.TXT: " + dir.Path() + "/Long Name Folder/readme.txt");
  EXPECT_EQ(host_errors::Count(), 3);
}

// An outcome carries the note its own call made and no other: a stale note
// from before the call is not its reason, a call that notes nothing has
// none, and the texts stay the call's own after later notes.
TEST_F(HostErrors, OutcomeCarriesTheNoteOfItsOwnCall) {
  dos::host::NoteFailure("/stale/note", "old");
  const dos::Outcome quiet = dos::Noting([] { return dos::ChangeDir("C:\\LONGNA~1"); });
  EXPECT_TRUE(quiet.Ok());
  EXPECT_FALSE(quiet.noted);
  EXPECT_TRUE(quiet.HostPath().empty());
  host_errors::ReportItem("error reading file", "README.TXT", quiet);

  const dos::Outcome refused = dos::Noting([] {
    dos::host::NoteFailure("/srv/dos/a.com", "Permission denied");
    return dos::err::AccessDenied;
  });
  EXPECT_FALSE(refused.Ok());
  EXPECT_TRUE(refused.noted);
  host_errors::ReportItem("cannot open", "C:\\A.COM", refused);
  dos::host::NoteFailure("/a/later/and/longer/host/path", "Input/output error");
  EXPECT_EQ(refused.HostPath(), "/srv/dos/a.com");
  EXPECT_EQ(refused.Reason(), "Permission denied");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            "dos: error reading file C:\\LONGNA~1\\README.TXT: " + dir.Path() + "/Long Name Folder/readme.txt");
  EXPECT_EQ(seen[1], "dos: cannot open C:\\A.COM: /srv/dos/a.com: Permission denied");
}

// Without a note the line still says why when the host can tell: a file
// or folder removed or renamed since the listing. A note (the log file
// that cannot be opened) is a line but no failure; host text with
// controls reaches the line escaped.
TEST_F(HostErrors, ReasonsWithoutANoteNotesAndEscapedHostText) {
  dir.WriteFile("GONE.COM", "x");
  dir.MakeDir("GONEDIR");
  std::remove(dir.HostPath("GONE.COM").c_str());
  ::rmdir(dir.HostPath("GONEDIR").c_str());
  unsigned watch = host_errors::Watch();
  host_errors::ReportItem("cannot open", "C:\\GONE.COM", watch);
  host_errors::ReportItem("cannot enter directory", "C:\\GONEDIR", watch);
  watch = host_errors::Watch();
  dos::host::NoteFailure(dir.Path() + "/ZENTROVA.LOG", "Read-only file system");
  host_errors::ReportNote("Cannot open logfile", "\\ZENTROVA.LOG", watch);
  watch = host_errors::Watch();
  dos::host::NoteFailure("/srv/\x1b]0;PWN\x07.com\n", "Permission denied");
  host_errors::ReportItem("cannot open", "C:\\X.COM", watch);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "dos: cannot open C:\\GONE.COM: " + dir.Path() + "/GONE.COM: No such file or directory");
  EXPECT_EQ(seen[1], "dos: cannot enter directory C:\\GONEDIR: " + dir.Path() + "/GONEDIR: No such file or directory");
  EXPECT_EQ(seen[2],
            "dos: Cannot open logfile C:\\ZENTROVA.LOG: " + dir.Path() + "/ZENTROVA.LOG: Read-only file system");
  EXPECT_EQ(seen[3], "dos: cannot open C:\\X.COM: /srv/\\x1B]0;PWN\\x07.com\\x0A: Permission denied");
  EXPECT_EQ(host_errors::Count(), 3);
}

// A message takes a note no line has reported yet, never one reported
// already.
TEST_F(HostErrors, MessageCarriesAnUnreportedNote) {
  host_errors::ReportMessage("fatal error, the run ended: Disk write error");
  dos::host::NoteFailure("/srv/dos/ZENTROVA.LOG", "No space left on device");
  host_errors::ReportMessage("fatal error, the run ended: Disk write error");
  host_errors::ReportMessage("Invalid character in parameter", "\xE6\x97\xA5.COM");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "dos: fatal error, the run ended: Disk write error");
  EXPECT_EQ(seen[1],
            "dos: fatal error, the run ended: Disk write error: /srv/dos/ZENTROVA.LOG: No space left on device");
  EXPECT_EQ(seen[2], "dos: Invalid character in parameter: \xE6\x97\xA5.COM");
}

// Without a full screen the lines go out at once; Finish adds the count.
// While held, nothing goes out until Finish, which writes the kept lines
// (a bounded number, then one "... more" line) and then the count.
TEST_F(HostErrors, WhenLinesReachStandardError) {
  host_errors::SetQuiet(false);
  {
    CapturedStderr err;
    host_errors::ReportMessage("first");
    EXPECT_EQ(err.Text(), "dos: first\n");
    host_errors::Finish();
    EXPECT_EQ(err.Text(), "dos: first\ndos: 1 item(s) could not be scanned; the result is incomplete\n");
  }
  host_errors::SetHoldForTest(true);
  CapturedStderr err;
  const int total = host_errors::KeptLineCapacity + 6;
  for (int k = 0; k < total; ++k) host_errors::ReportMessage("item " + std::to_string(k));
  EXPECT_EQ(err.Text(), "");
  host_errors::Finish();
  std::string expected;
  for (int k = 0; k < host_errors::KeptLineCapacity; ++k) expected += "dos: item " + std::to_string(k) + "\n";
  expected += "dos: ... 6 more\n";
  expected += "dos: " + std::to_string(total) + " item(s) could not be scanned; the result is incomplete\n";
  EXPECT_EQ(err.Text(), expected);
  EXPECT_EQ(host_errors::Count(), 0);  // Finish empties the channel
}

// A run without failures writes nothing at all.
TEST_F(HostErrors, CleanRunWritesNothing) {
  host_errors::SetQuiet(false);
  CapturedStderr err;
  host_errors::Finish();
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
