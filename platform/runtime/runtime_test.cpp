// SPDX-License-Identifier: MIT
// The run-time library: the exit chain's order and re-entry, Halt and
// run-time errors, and the command line as DOS splits it.

#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

void First() { calls.push_back("first"); }
void Second() { calls.push_back("second"); }
void Failing() {
  calls.push_back("failing");
  rt::RunError(rt::RunErrorCode::DiskWriteError);
}
void RemovesSecond() {
  calls.push_back("removes");
  rt::RemoveExitProc(Second);
}

int RunBody(void (*body)(), std::vector<const char*> args = {"prog"}) {
  calls.clear();
  return rt::Run(body, static_cast<int>(args.size()), args.data());
}

// The exit chain at the end of a run: the most recently installed procedure
// runs first, each once; a halt inside an exit procedure does not stop the
// rest of the chain, and its code becomes the exit code (a run-time error
// during the exit); a procedure may take another out of the chain before it
// runs; and procedures may change the final exit code (the error box turns
// a fatal error into exit code 0).
TEST(ExitChain, OrderAndExitCodes) {
  struct Case {
    const char* what;
    void (*body)();
    int exitCode;
    int errorCode;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"newest first on a normal end",
       [] {
         rt::InstallExitProc(First);
         rt::InstallExitProc(Second);
       },
       0,
       0,
       {"second", "first"}},
      {"a halt inside an exit procedure goes on with the chain",
       [] {
         rt::InstallExitProc(First);
         rt::InstallExitProc(Failing);
         rt::Halt(3);
       },
       101,
       101,
       {"failing", "first"}},
      {"a procedure removes another",
       [] {
         rt::InstallExitProc(Second);
         rt::InstallExitProc(RemovesSecond);
       },
       0,
       0,
       {"removes"}},
      {"a procedure changes the exit code",
       [] {
         rt::InstallExitProc([] { rt::SetExitCode(0); });
         rt::RunError(rt::RunErrorCode::DriveNotReady);
       },
       0,
       152,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunBody(c.body), c.exitCode);
    EXPECT_EQ(rt::ErrorCode(), c.errorCode);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(Runtime, BreakEndsWithCode255) {
  int code = RunBody([] {
    rt::RequestBreak();
    rt::CheckBreak();
    calls.push_back("not reached");
  });
  EXPECT_EQ(code, 255);
  EXPECT_TRUE(calls.empty());
}

struct ParamCase {
  std::vector<const char*> argv;
  std::vector<std::string> params;
};

// Parameters are split from one command tail at blanks, as DOS hands them,
// whatever the host's argument boundaries were; UTF-8 becomes code page 437.
TEST(Runtime, CommandLineSplitsAtBlanks) {
  const ParamCase cases[] = {
      {{"prog"}, {}},
      {{"prog", "C:\\UTIL", "/S"}, {"C:\\UTIL", "/S"}},
      {{"prog", "a b", "c"}, {"a", "b", "c"}},
      {{"prog", "  ", "x\ty"}, {"x", "y"}},
      {{"prog", ">x"}, {">x"}},
      {{"prog", "\xC3\xA9"}, {"\x82"}},
  };
  for (const auto& c : cases) {
    static std::vector<std::string> seen;
    seen.clear();
    rt::Run(
        [] {
          for (int k = 1; k <= rt::ParamCount(); ++k) seen.emplace_back(rt::ParamStr(k).View());
        },
        static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(seen, c.params) << c.argv.size();
  }
}

// A long command line keeps every parameter: the ones after the 64th are
// the options a user typed last (/S /B after many masks or /X).
TEST(Runtime, CommandLineKeepsEveryParameter) {
  static std::vector<std::string> seen;
  seen.clear();
  std::vector<std::string> words{"prog"};
  for (int k = 0; k < 64; ++k) words.push_back("/X");
  words.push_back("/S");
  words.push_back("/B");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  rt::Run(
      [] {
        for (int k = 1; k <= rt::ParamCount(); ++k) seen.emplace_back(rt::ParamStr(k).View());
      },
      static_cast<int>(argv.size()), argv.data());
  ASSERT_EQ(seen.size(), 66u);
  EXPECT_EQ(seen[64], "/S");
  EXPECT_EQ(seen[65], "/B");
  EXPECT_EQ(seen[0], "/X");
}

}  // namespace
