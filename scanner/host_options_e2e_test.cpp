// SPDX-License-Identifier: MIT
// The host options of both programs, run as a Linux user types them: each
// answers on standard output with exit code 0 and never starts a DOS run;
// anywhere but first, or spelled otherwise, they are DOS parameters.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scratch.h"
#include "scanner/testing/e2e_support.h"
#include "sigdb/database.h"

namespace {

using platform::testing::ScratchDir;
using scanner::testing::ProgramRun;

// The signature of the first entry of the database a .COM file is searched
// for, to plant in a file.
std::string InfectedBytes() {
  detect::loadDatabase();
  for (int i = 1; i <= detect::EntryCount; ++i) {
    const auto& entry = detect::SignatureDatabase[i];
    const std::string_view name = entry.name.View();
    if ((detect::TypeMasks[i] & detect::TypeCom) != 0 && entry.signature.length >= 10 &&
        name.find("Israel") == std::string_view::npos && name.find("Sunday") == std::string_view::npos)
      return std::string(entry.signature.chars, entry.signature.length);
  }
  return {};
}

bool Has(const ProgramRun& r, const std::string& text) {
  for (const std::string& line : r.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

struct HostOptionCase {
  const char* program;
  const char* arguments;
  int exitCode;
  const char* expected;  ///< a text some output line contains
};

class HostOptions : public ::testing::TestWithParam<HostOptionCase> {};

TEST_P(HostOptions, AnswerWithoutADosRun) {
  const HostOptionCase& c = GetParam();
  ScratchDir drive;
  ProgramRun r = scanner::testing::RunProgramLines("cd '" + drive.Path() + "' && DOS_DRIVES='C=" + drive.Path() +
                                                   "' '" + c.program + "' " + c.arguments);
  EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments;
  EXPECT_TRUE(Has(r, c.expected)) << c.arguments << ": no line with \"" << c.expected << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, HostOptions,
    ::testing::Values(HostOptionCase{ZENTROVA_BINARY, "--help", 0, "Usage: zentrova [PATH][MASK] [/OPTION]..."},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "DOS_DRIVES"},
                      // Every kind of drive a DOS_DRIVES entry can be.
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "a folder: a folder drive"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "FAT12/FAT16 floppy image"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "hard-disk"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "an archive: ZIP, LZH/LHA, 7z, RAR, CAB, TAR"},
                      HostOptionCase{ZENTROVA_BINARY, "--help", 0, "a CD image (ISO 9660"},
                      HostOptionCase{ZENTROVA_BINARY, "--version", 0, "viruses and strains"},
                      HostOptionCase{TORVEK_BINARY, "--help", 0, "Usage: torvek FILE"},
                      HostOptionCase{TORVEK_BINARY, "--version", 0, "torvek " KIT_VERSION_TEXT},
                      // Not first, or not this spelling: the DOS command line as before.
                      HostOptionCase{ZENTROVA_BINARY, "/B --help", 0, "file(s) tested"},
                      HostOptionCase{ZENTROVA_BINARY, "-help", 0, "file(s) tested"},
                      HostOptionCase{TORVEK_BINARY, "--Help", 255, "File not found"},
                      HostOptionCase{ZENTROVA_BINARY, "--dir /nonexistent/folder", 1, "/nonexistent/folder"}));

// --dir shows the name a user must type for a long host name.
TEST(HostOptionDir, ShowsGeneratedShortNames) {
  ScratchDir drive;
  std::ofstream(drive.Path() + "/readme first.txt") << "x";
  std::ofstream(drive.Path() + "/PLAIN.COM") << "x";
  ProgramRun r = scanner::testing::RunProgramLines("DOS_DRIVES='C=" + drive.Path() + "' '" ZENTROVA_BINARY "' --dir '" +
                                                   drive.Path() + "'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r, "C:\\README~1.TXT  readme first.txt"));
  EXPECT_TRUE(Has(r, "C:\\PLAIN.COM  PLAIN.COM"));
}

// A host name with a blank gets a generated name too, one that can be typed
// as a parameter: the scan of that name finds the file (exit code 1), where
// the blank would have split it into two parameters.
TEST(HostOptionDir, NamesWithBlanksCanBeTypedAsParameters) {
  ScratchDir drive;
  std::ofstream(drive.Path() + "/inf lead.com") << std::string(300, '\x90') << InfectedBytes();
  const std::string env = "DOS_DRIVES='C=" + drive.Path() + "' '" ZENTROVA_BINARY "' ";
  ProgramRun listed = scanner::testing::RunProgramLines(env + "--dir '" + drive.Path() + "'");
  EXPECT_EQ(listed.lines, std::vector<std::string>{"C:\\INFLEA~1.COM  inf lead.com"});
  ProgramRun scanned = scanner::testing::RunProgramLines(env + "'C:\\INFLEA~1.COM' /B");
  EXPECT_EQ(scanned.exitCode, 1);
  EXPECT_TRUE(Has(scanned, "INFLEA~1.COM contains virulent code of "));
}

// --dir on a disk image, an archive or a CD image lists each entry's DOS
// path, size and own name (the member's path in an archive, the path inside
// an image), as the drive the file would be, through both programs: a
// floppy image on A:, the others from C: on past the table's letters, a file
// the table maps on its letter.
struct ImageDirCase {
  const char* what;
  const char* program;
  std::string drives;  ///< DOS_DRIVES ("" none: C: is the current folder)
  std::string file;
  std::string expected;
};

TEST(HostOptionDir, ListsImagesArchivesAndCdImages) {
  ScratchDir dir;
  dir.WriteFile("stage/zip/A.COM", "12");
  dir.WriteFile("stage/zip/Long Folder/long name.com", "abc");
  dir.WriteFile("stage/iso/Joliet Dir/Some Long Name.exe", "abcd");
  const std::string zip = dir.HostPath("pack.zip"), iso = dir.HostPath("cd.iso");
  ASSERT_EQ(std::system(("cd '" + dir.HostPath("stage/zip") + "' && zip -q -r '" + zip + "' .").c_str()), 0);
  ASSERT_EQ(std::system(("genisoimage -quiet -J -R -o '" + iso + "' '" + dir.HostPath("stage/iso") + "'").c_str()), 0);
  const std::string floppy =
      "A:\\README.TXT                128  \\README.TXT\n"
      "A:\\GAMES                   <DIR>  \\GAMES\n"
      "A:\\GAMES\\PACMAN.COM         9120  \\GAMES\\PACMAN.COM\n"
      "A:\\GAMES\\TETRIS.EXE        30211  \\GAMES\\TETRIS.EXE\n"
      "A:\\GAMES\\CHESS.EXE         48211  \\GAMES\\CHESS.EXE\n"
      "A:\\COMMAND.COM             25307  \\COMMAND.COM\n"
      "A:\\UTIL                    <DIR>  \\UTIL\n"
      "A:\\UTIL\\DISKTOOL.COM        3311  \\UTIL\\DISKTOOL.COM\n"
      "A:\\UTIL\\DRIVERS            <DIR>  \\UTIL\\DRIVERS\n"
      "A:\\UTIL\\DRIVERS\\MOUSE.SYS   6400  \\UTIL\\DRIVERS\\MOUSE.SYS\n";
  const std::string hardDisk =
      "D:\\DOS              <DIR>  \\DOS\n"
      "D:\\DOS\\FORMAT.COM   11616  \\DOS\\FORMAT.COM\n"
      "D:\\DOS\\XCOPY.EXE    15820  \\DOS\\XCOPY.EXE\n"
      "D:\\UTIL             <DIR>  \\UTIL\n"
      "D:\\UTIL\\EDITOR.COM   7777  \\UTIL\\EDITOR.COM\n";
  const std::string archive =
      ":\\A.COM                      2  A.COM\n"
      ":\\LONGFO~1               <DIR>  Long Folder\n"
      ":\\LONGFO~1\\LONGNA~1.COM      3  Long Folder/long name.com\n";
  auto on = [](char letter, const std::string& lines) {
    std::string out;
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t end = lines.find('\n', at) + 1;
      out += letter + lines.substr(at, end - at);
      at = end;
    }
    return out;
  };
  const ImageDirCase cases[] = {
      {"a floppy image", ZENTROVA_BINARY, "", SAMPLE_FLOPPY_IMAGE, floppy},
      {"a hard-disk image", TORVEK_BINARY, "", SAMPLE_HARDDISK_IMAGE, hardDisk},
      {"a ZIP", ZENTROVA_BINARY, "", zip, on('D', archive)},
      {"a ZIP the table maps", TORVEK_BINARY, "C=" + dir.Path() + ";E=" + zip, zip, on('E', archive)},
      {"a ZIP past the table's letters", ZENTROVA_BINARY, "C=" + dir.Path() + ";D=" + dir.Path(), zip,
       on('E', archive)},
      {"an ISO image", ZENTROVA_BINARY, "", iso,
       "D:\\JOLIET~1               <DIR>  Joliet Dir\n"
       "D:\\JOLIET~1\\SOMELO~1.EXE      4  Joliet Dir/Some Long Name.exe\n"},
  };
  for (const ImageDirCase& c : cases) {
    SCOPED_TRACE(c.what);
    scanner::testing::HostRunOptions options;
    options.cwd = dir.Path();
    if (!c.drives.empty()) options.env.push_back("DOS_DRIVES=" + c.drives);
    const auto r = scanner::testing::RunHost(c.program, {"--dir", c.file}, options);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
}

// A file that is no image or archive, and an archive cut short, are no
// listing that reads as whole: a line on standard error names the file and
// the reason, the exit code is 1, and what could be listed is listed.
TEST(HostOptionDir, DamagedImagesAndArchivesAreFailures) {
  ScratchDir dir;
  const std::string text = dir.WriteFile("notes.txt", "plain text, no disk");
  std::string tar;
  for (int k = 1; k <= 3; ++k) dir.WriteFile("stage/F" + std::to_string(k) + ".BIN", std::string(5000, 'x'));
  ASSERT_EQ(std::system(("tar cf '" + dir.HostPath("whole.tar") + "' -C '" + dir.HostPath("stage") +
                         "' F1.BIN F2.BIN F3.BIN && head -c 11000 '" + dir.HostPath("whole.tar") + "' >'" +
                         dir.HostPath("cut.tar") + "'")
                            .c_str()),
            0);
  for (const char* program : {ZENTROVA_BINARY, TORVEK_BINARY}) {
    SCOPED_TRACE(program);
    const auto none = scanner::testing::RunHost(program, {"--dir", text});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find(text), std::string::npos) << none.err;
    const auto cut = scanner::testing::RunHost(program, {"--dir", dir.HostPath("cut.tar")});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.out, "D:\\F1.BIN  5000  F1.BIN\nD:\\F2.BIN  5000  F2.BIN\n");
    EXPECT_NE(cut.err.find(dir.HostPath("cut.tar") + "//: the listing is incomplete"), std::string::npos) << cut.err;
  }
}

}  // namespace
