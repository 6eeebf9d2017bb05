// SPDX-License-Identifier: MIT
// The built program, run as a user runs it from a script: no terminal, the
// drives mapped with DOS_DRIVES; its report on standard output, its log
// file and its exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using platform::testing::ScratchDir;

using Result = scanner::testing::ProgramRun;

// Runs zentrova with parameters (each quoted for the shell) on drive C: =
// the folder, without a terminal; standard error joins the report.
// env: further assignments for the program's environment ("DOS_MEMORY='x'").
Result RunZentrova(const std::string& driveC, const std::vector<std::string>& params, const std::string& env = "") {
  std::string command = "cd '" + driveC + "' && DOS_DRIVES='C=" + driveC + "' " + env + " '" ZENTROVA_BINARY "'";
  for (const std::string& p : params) command += " '" + p + "'";
  return scanner::testing::RunProgramLines(command);
}

bool Has(const Result& r, const std::string& line) {
  for (const std::string& l : r.lines)
    if (l == line) return true;
  return false;
}

std::string Signature(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(sig.chars, sig.length);
}
std::string Name(int entry) { return std::string(detect::SignatureDatabase[entry].name.View()); }

TEST(Zentrova, ListInAScript) {
  ScratchDir c;
  detect::loadDatabase();
  Result r = RunZentrova(c.Path(), {"/L"});
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.lines.empty());
  std::string first = Name(1) + std::string(39 - Name(1).size(), ' ') + Name(2);
  EXPECT_TRUE(Has(r, first));
  std::string last = Name(157) + std::string(39 - Name(157).size(), ' ') + Name(158);
  EXPECT_TRUE(Has(r, last));
}

// Runs on an empty drive, each with the lines a script must find in its
// report (and must not): the help text is the program's manual and comes out
// whole; a batch run reports its totals; a path that does not exist shows the
// error box's text before any totals and ends with 0, in batch mode with 255
// as a run that scanned nothing.
TEST(Zentrova, ScriptRunsOnAnEmptyDrive) {
  struct Case {
    const char* name;
    std::vector<std::string> params;
    int exitCode;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"help", {"/H"}, 0, {"Syntax:", "     The program can be terminated anytime by pressing ESC"}, {}},
      {"batch run", {"/B"}, 0, {"Testing directory C:\\:", "     0 file(s) tested", "     0 virus(es) found"}, {}},
      {"bad path",
       {"C:\\NOSUCH\\*.EXE"},
       0,
       {"Error", "C:\\NOSUCH cannot be found or drive not ready."},
       {"     0 file(s) tested"}},
      {"bad path in batch mode",
       {"C:\\NOSUCH\\*.EXE", "/B"},
       255,
       {"Error", "C:\\NOSUCH cannot be found or drive not ready."},
       {"     0 file(s) tested"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir drive;
    Result r = RunZentrova(drive.Path(), c.params);
    EXPECT_EQ(r.exitCode, c.exitCode);
    for (const std::string& line : c.shown) EXPECT_TRUE(Has(r, line)) << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(Has(r, line)) << line;
  }
}

// A scratch drive with planted signatures: each find on the report and in
// the log, the count as exit code.
TEST(Zentrova, BatchScanWithLogFindsWhatIsPlanted) {
  detect::loadDatabase();
  int com = 0, exe = 0;
  for (int i = 1; i <= detect::EntryCount && (!com || !exe); ++i) {
    std::string name = Name(i);
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (detect::SignatureDatabase[i].signature.length < 10) continue;
    if (!com && (detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeCom) com = i;
    else if (!exe && (detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeExe) exe = i;
  }
  ASSERT_TRUE(com && exe);
  ScratchDir c;
  c.WriteFile("CLEAN.COM", std::string(3000, '\x90'));
  c.WriteFile("GAMES/PACMAN.COM", std::string(100, '\x90') + Signature(com) + std::string(100, '\x90'));
  c.WriteFile("GAMES/CHESS.EXE", "MZ" + std::string(500, '\0') + Signature(exe));
  c.WriteFile("DOCS/README.TXT", Signature(com));

  Result r = RunZentrova(c.Path(), {"/S", "/B", "/P"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Has(r, "PACMAN.COM contains virulent code of " + Name(com)));
  EXPECT_TRUE(Has(r, "CHESS.EXE contains virulent code of " + Name(exe)));
  EXPECT_TRUE(Has(r, "     3 file(s) tested"));
  EXPECT_TRUE(Has(r, "     2 virus(es) found"));

  char field[64];
  std::snprintf(field, sizeof field, "%30s", "C:\\GAMES\\CHESS.EXE");
  std::string chess = std::string(field) + " contains virulent code of " + Name(exe) + "\r\n";
  std::snprintf(field, sizeof field, "%30s", "C:\\GAMES\\PACMAN.COM");
  std::string pacman = std::string(field) + " contains virulent code of " + Name(com) + "\r\n";
  EXPECT_EQ(c.ReadFile("ZENTROVA.LOG"), pacman + chess);
}

TEST(Zentrova, NoFindWritesNoVirusFoundToTheLog) {
  ScratchDir c;
  c.WriteFile("CLEAN.EXE", "MZ clean");
  Result r = RunZentrova(c.Path(), {"/B", "/P"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(c.ReadFile("ZENTROVA.LOG"), "No virus found\r\n");
}

// Every parameter counts, however many come before it: /S and /B after 64
// others still make a batch run over the whole tree.
TEST(Zentrova, ParametersPastTheSixtyFourthCount) {
  detect::loadDatabase();
  int com = 0;
  for (int i = 1; i <= detect::EntryCount && !com; ++i)
    if (detect::SignatureDatabase[i].signature.length >= 10 &&
        (detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe)) == detect::TypeCom &&
        Name(i).find("Israel") == std::string::npos && Name(i).find("Sunday") == std::string::npos)
      com = i;
  ASSERT_NE(com, 0);
  ScratchDir c;
  c.WriteFile("SUB/SICK.COM", std::string(100, '\x90') + Signature(com) + std::string(100, '\x90'));
  std::vector<std::string> params{"C:\\"};
  for (int k = 0; k < 64; ++k) params.push_back("/X");
  params.push_back("/S");
  params.push_back("/B");
  Result r = RunZentrova(c.Path(), params);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r, "SICK.COM contains virulent code of " + Name(com)));
}

// A memory dump of a machine whose handler of one vector, at the given
// address, begins with a resident virus's entry code: every other vector
// points at an IRET in the BIOS area.
std::string DumpWithHandler(int vector, unsigned segment, unsigned offset, const std::string& entryCode) {
  std::string memory(0x100000, '\0');
  const unsigned iretAddress = 0xFFF53;  // F000:FF53
  memory[iretAddress] = '\xCF';
  auto setVector = [&](int n, unsigned seg, unsigned off) {
    memory[n * 4] = static_cast<char>(off & 0xFF);
    memory[n * 4 + 1] = static_cast<char>(off >> 8);
    memory[n * 4 + 2] = static_cast<char>(seg & 0xFF);
    memory[n * 4 + 3] = static_cast<char>(seg >> 8);
  };
  for (int n = 0; n < 256; ++n) setVector(n, 0xF000, 0xFF53);
  setVector(vector, segment, offset);
  memory.replace(segment * 16 + offset, entryCode.size(), entryCode);
  return memory;
}

std::string DumpWithInt21Handler(const std::string& entryCode) {
  return DumpWithHandler(0x21, 0x5000, 0x0100, entryCode);
}

// Wherever a dump's handler lies, the memory test reads the dump's bytes:
// the platform's own blocks never cover them (F700:0040 in the BIOS area,
// E800:0000 among option ROMs).
TEST(Zentrova, MemoryTestFindsHandlersAnywhereInTheDump) {
  ScratchDir c, dumps;
  const std::string pingPong("\xFB\x80\xFC\xDD\x75\x03\x8A", 7);
  struct Place {
    unsigned segment, offset;
  };
  for (Place p : {Place{0xF700, 0x0040}, Place{0xF700, 0x0000}, Place{0xE800, 0x0000}, Place{0x0070, 0x0100}}) {
    SCOPED_TRACE(p.segment);
    std::string dump = dumps.WriteFile("pingpong.bin", DumpWithHandler(0x16, p.segment, p.offset, pingPong));
    Result r = RunZentrova(c.Path(), {"/M", "/B"}, "DOS_MEMORY='" + dump + "'");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], "Memory infected with Ping Pong Virus");
  }
}

// /M examines the snapshot DOS_MEMORY names: the find is shown before any
// drive is scanned and is not counted as a find of the run.
TEST(Zentrova, MemoryTestOnADump) {
  ScratchDir c, dumps;
  std::string dump = dumps.WriteFile("infected.bin", DumpWithInt21Handler("\x55\x8B\xEC\xFF\x76\x06\x9D"));
  std::string clean = dumps.WriteFile("clean.bin", DumpWithInt21Handler("\xCF"));
  Result r = RunZentrova(c.Path(), {"/M", "/B"}, "DOS_MEMORY='" + dump + "'");
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "Memory infected with Dark Avenger");
  EXPECT_EQ(r.lines[1], "");
  EXPECT_EQ(r.lines[2], "Scanning partition & boot sector ...");

  Result quiet = RunZentrova(c.Path(), {"/M", "/B"}, "DOS_MEMORY='" + clean + "'");
  EXPECT_EQ(quiet.exitCode, 0);
  ASSERT_FALSE(quiet.lines.empty());
  EXPECT_EQ(quiet.lines[0], "");
  EXPECT_FALSE(Has(quiet, "Memory infected with Dark Avenger"));
}

// A dump that cannot be read stops the program at once with one line.
TEST(Zentrova, MissingMemoryDumpEndsAtStart) {
  ScratchDir c;
  Result r = RunZentrova(c.Path(), {"/M", "/B"}, "DOS_MEMORY='" + c.HostPath("none.bin") + "'");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.lines.size(), 1u);
}

}  // namespace

namespace {

// A run through pipes never draws the full screen, so it never loads the
// terminal library: the dynamic loader's own trace (LD_DEBUG=files) names
// every library a run maps, at start or later by name. A collection starts
// one such run per item.
TEST(Zentrova, ARunWithoutATerminalLoadsNoTerminalLibrary) {
  ScratchDir c;
  c.WriteFile("A.COM", std::string(2000, '\x90'));
  Result r = RunZentrova(c.Path(), {"C:", "/B"}, "LD_DEBUG=files");
  bool traced = false;
  for (const std::string& line : r.lines) {
    traced = traced || line.find("file=libc.so") != std::string::npos;
    EXPECT_EQ(line.find("curses"), std::string::npos) << line;
    EXPECT_EQ(line.find("libtinfo"), std::string::npos) << line;
  }
  EXPECT_TRUE(traced) << "the loader's trace is missing: nothing was checked";
}

}  // namespace
