// SPDX-License-Identifier: MIT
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
  void SetUp() override { Begin(); }
  // A fresh start: the platform, an empty ERR.TXT as StdErr, no lines or
  // pauses recorded.
  void Begin() {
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

// A message is written after an empty line and followed by the prompt and a
// pause; with halt false the program then goes on (the caller decides what
// follows), with halt it ends with exit code 255 through the exit chain. An
// empty message gives only the empty line: no prompt, no pause.
TEST_F(ErrorExitTest, MessagePromptPauseAndHalt) {
  struct Case {
    const char* message;
    bool halt;
    const char* errText;
    std::vector<std::string> prompts;
    int keyWaits;
  };
  const Case cases[] = {
      {" Sorry, DOS 3.0 or higher required",
       false,
       "\r\nError:  Sorry, DOS 3.0 or higher required\r\n",
       {"Press any key to continue ..."},
       1},
      {" Youre're running low on handles ",
       true,
       "\r\nError:  Youre're running low on handles \r\n",
       {"Press any key to continue ..."},
       1},
      {"", true, "\r\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Begin();
    bool halted = false;
    try {
      common::ErrorExit(c.message, c.halt);
    } catch (const rt::HaltSignal& halt) {
      halted = true;
      EXPECT_EQ(halt.code, 255);
      EXPECT_EQ(rt::ExitCode(), 255);
    }
    EXPECT_EQ(halted, c.halt);
    EXPECT_EQ(ErrText(), c.errText);
    EXPECT_EQ(stdOutLines, c.prompts);
    EXPECT_EQ(keyWaits, c.keyWaits);
  }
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
