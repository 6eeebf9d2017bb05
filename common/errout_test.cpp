#include "common/errout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/scratch.h"

namespace {

using platform::testing::ScratchDir;

std::vector<std::string> stdOutLines;
int keyWaits = 0;

void RecordLine(std::string_view line) { stdOutLines.emplace_back(line); }
void CountKeyWait() { ++keyWaits; }

// StdErr is bound to a file on the scratch drive, so that what the error
// exit writes can be read back byte for byte.
class ErrorExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::StartWithDriveC(dir);
    std::uint16_t handle = 0;
    ASSERT_EQ(dos::Create("C:\\ERR.TXT", 0, handle), dos::err::None);
    rt::BindHandle(common::StdErr, handle, 1);
    stdOutLines.clear();
    keyWaits = 0;
    common::Hooks().stdOutWriter = RecordLine;
    common::Hooks().keyWaiter = CountKeyWait;
  }
  void TearDown() override { common::ResetHooks(); }
  std::string ErrText() {
    rt::Close(common::StdErr);
    return dir.ReadFile("ERR.TXT");
  }
  ScratchDir dir;
};

// With halt false the program goes on after the message and the pause (the
// caller decides what follows).
TEST_F(ErrorExitTest, MessageWithoutHaltPausesAndReturns) {
  common::ErrorExit(" Sorry, DOS 3.0 or higher required", false);
  EXPECT_EQ(ErrText(), "\r\nError:  Sorry, DOS 3.0 or higher required\r\n");
  EXPECT_EQ(stdOutLines, std::vector<std::string>{"Press any key to continue ..."});
  EXPECT_EQ(keyWaits, 1);
}

// With halt the program ends with exit code 255 through the exit chain.
TEST_F(ErrorExitTest, MessageWithHaltEndsWith255) {
  try {
    common::ErrorExit(" Youre're running low on handles ", true);
    FAIL() << "ErrorExit returned";
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, 255);
  }
  EXPECT_EQ(rt::ExitCode(), 255);
  EXPECT_EQ(ErrText(), "\r\nError:  Youre're running low on handles \r\n");
  EXPECT_EQ(keyWaits, 1);
}

// An empty message gives only the empty line: no prompt, no pause.
TEST_F(ErrorExitTest, EmptyMessageHaltsWithoutPause) {
  EXPECT_THROW(common::ErrorExit("", true), rt::HaltSignal);
  EXPECT_EQ(ErrText(), "\r\n");
  EXPECT_TRUE(stdOutLines.empty());
  EXPECT_EQ(keyWaits, 0);
}

// The channel writes every character at once (one-character buffer), so a
// message is never left in a buffer when the program stops abruptly.
TEST(StdErrChannel, BoundToHandleTwoUnbuffered) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  common::OpenStdErr();
  EXPECT_TRUE(common::StdErr.open);
  EXPECT_EQ(common::StdErr.handle, 2);
  EXPECT_EQ(common::StdErr.bufferSize, 1);
}

// Without a handle 2 the program cannot report anything on the error
// channel: it says so on standard output and ends with 255 before its own
// start-up steps.
TEST(StdErrChannel, MissingHandleTwoEndsWith255) {
  ScratchDir dir;
  platform::testing::StartWithDriveC(dir);
  ASSERT_EQ(dos::Close(dos::StdErr), dos::err::None);
  stdOutLines.clear();
  common::Hooks().stdOutWriter = RecordLine;
  try {
    common::OpenStdErr();
    ADD_FAILURE() << "OpenStdErr returned";
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, 255);
  }
  common::ResetHooks();
  EXPECT_EQ(stdOutLines, std::vector<std::string>{"Error opening StdErr"});
}

}  // namespace
