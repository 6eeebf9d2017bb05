// SPDX-License-Identifier: MIT
// The scanner on archives and CD images, end to end: ZIP files made with
// Debian's zip, ISO images made with genisoimage, 7z with bsdtar, cabinets
// with gcab, LZH and RAR files made by the tests, mapped with DOS_DRIVES and scanned by the built program as a
// script runs it. What matters here: a compressed infected member deep in
// an archive is found under its DOS path, a member that cannot be read is
// reported and never passes as clean, a member claiming gigabytes costs
// little, and nothing in an archive ever changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/filescan.h"
#include "platform/archive/archive_library.h"
#include "platform/console/console.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "scanner/hooks.h"
#include "scanner/program.h"
#include "scanner/testing/e2e_support.h"
#include "scanner/testing/program_support.h"
#include "scanner/traversal.h"
#include "sigdb/database.h"

namespace scanner {
namespace {

using image_test::Quote;
using image_test::Shell;
using platform::testing::ScratchDir;
using Result = scanner::testing::ProgramRun;

Result RunZentrova(const std::string& drives, const std::string& params) {
  return scanner::testing::RunProgramLines("DOS_DRIVES=" + Quote(drives) + " " + Quote(ZENTROVA_BINARY) + " " + params);
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Lines(const Result& r) {
  std::string out;
  for (const std::string& l : r.lines) out += l + "\n";
  return out;
}

// Passes when the run shows line; else fails with all the run's lines.
::testing::AssertionResult HasLine(const Result& r, const std::string& line) {
  if (Has(r.lines, line)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << Lines(r);
}

// Packs the members a test wrote below src/: command runs there ("zip -q
// ../a.zip A.COM"), so the archive lands beside src/.
void PackSource(const ScratchDir& dir, const std::string& command) {
  Shell("cd " + Quote(dir.HostPath("src")) + " && " + command);
}

// A COM-only and an EXE-only file virus of the database.
struct Viruses {
  int com = 0, exe = 0;
};

Viruses PickViruses() {
  detect::loadDatabase();
  Viruses v;
  for (int i = 1; i <= detect::EntryCount && (!v.com || !v.exe); ++i) {
    std::string name(detect::SignatureDatabase[i].name.View());
    if (name.find("Israel") != std::string::npos || name.find("Sunday") != std::string::npos) continue;
    if (detect::SignatureDatabase[i].signature.length < 10) continue;
    std::uint8_t kind = detect::TypeMasks[i] & (detect::TypeCom | detect::TypeExe);
    if (!v.com && kind == detect::TypeCom) v.com = i;
    if (!v.exe && kind == detect::TypeExe) v.exe = i;
  }
  EXPECT_TRUE(v.com && v.exe);
  return v;
}

std::string Signature(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(sig.chars, sig.length);
}
std::string Name(int entry) { return std::string(detect::SignatureDatabase[entry].name.View()); }
std::string Infected(int entry) { return std::string(3000, '\x90') + Signature(entry) + std::string(3000, '\x90'); }
std::string InfectedExe(int entry) { return "MZ" + std::string(7000, '\0') + Signature(entry) + std::string(900, 'z'); }
std::string Found(const std::string& dosName, int entry) {
  return dosName + " contains virulent code of " + Name(entry);
}

// A deflated infected member three folders deep under long names is found
// under its DOS path; the clean members are tested; the archive has no
// boot sector to find anything in.
TEST(ArchiveScan, DeflatedMemberDeepInAZip) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/Games/Shareware Collection/Space Invaders Deluxe/Invaders Deluxe Edition.exe", InfectedExe(v.exe));
  dir.WriteFile("src/Games/Shareware Collection/Space Invaders Deluxe/SETUP.EXE", "MZ" + std::string(5000, 'c'));
  dir.WriteFile("src/Games/PACMAN.COM", std::string(4000, '\x90'));
  dir.WriteFile("src/README.TXT", Infected(v.com));  // no standard mask takes it
  PackSource(dir, "zip -q -r -9 ../shareware.zip .");
  Result r = RunZentrova("D=" + dir.HostPath("shareware.zip"), "D: /S /B");
  const std::vector<std::string> expected{
      "Scanning partition & boot sector ...",
      "Testing directory D:\\GAMES\\SHAREW~1\\SPACEI~1:",
      Found("INVADE~1.EXE", v.exe),
      "Testing directory D:\\GAMES\\SHAREW~1:",
      "Testing directory D:\\GAMES:",
      "Testing directory D:\\:",
      "",
      "",
      "     3 file(s) tested",
      "     1 virus(es) found",
  };
  EXPECT_EQ(r.lines, expected) << Lines(r);
  EXPECT_EQ(r.exitCode, 1);
}

// An LZH (-lh5- coded, DOS "\" paths) and an ISO with Joliet names only:
// both found under the names DOS gives them.
TEST(ArchiveScan, LzhAndJolietIso) {
  Viruses v = PickViruses();
  ScratchDir dir;
  archive_test::WriteHostFile(dir.HostPath("games.lzh"), archive_test::LzhBuilder()
                                                             .Add("UTIL\\DISKTOOL.COM", std::string(2000, '\x90'))
                                                             .Add("UTIL\\PACMAN.COM", Infected(v.com))
                                                             .Build());
  dir.WriteFile("cd/Program Files/Long Named Program.exe", InfectedExe(v.exe));
  dir.WriteFile("cd/CLEAN.COM", std::string(2000, '\x90'));
  dir.WriteFile(
      "cd/\xC3\x9C"
      "ber.com",
      Infected(v.com));  // "Über.com": code page 437 has "Ü"
  Shell("genisoimage -quiet -input-charset utf-8 -J -V DOSCD -o " + Quote(dir.HostPath("cd.iso")) + " " +
        Quote(dir.HostPath("cd")));

  Result lzh = RunZentrova("D=" + dir.HostPath("games.lzh"), "D: /S /B");
  EXPECT_TRUE(HasLine(lzh, "Testing directory D:\\UTIL:"));
  EXPECT_TRUE(HasLine(lzh, Found("PACMAN.COM", v.com)));
  EXPECT_TRUE(HasLine(lzh, "     2 file(s) tested"));
  EXPECT_EQ(lzh.exitCode, 1);

  Result iso = RunZentrova("E=" + dir.HostPath("cd.iso"), "E: /S /B");
  EXPECT_TRUE(HasLine(iso, "Testing directory E:\\PROGRA~1:"));
  EXPECT_TRUE(HasLine(iso, Found("LONGNA~1.EXE", v.exe)));
  EXPECT_TRUE(HasLine(iso, Found("\xC3\x9C"
                                 "BER.COM",
                                 v.com)));  // shown as UTF-8
  EXPECT_TRUE(HasLine(iso, "     3 file(s) tested"));
  EXPECT_EQ(iso.exitCode, 2);
}

// A cabinet made with gcab (MSZIP-compressed): its infected member is found
// in its folder.
TEST(ArchiveScan, CabinetMember) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/SETUP/Install Program.com", Infected(v.com));
  dir.WriteFile("src/README.TXT", "setup disk");
  PackSource(dir, "gcab -c -z ../setup.cab 'SETUP/Install Program.com' README.TXT");
  Result r = RunZentrova("D=" + dir.HostPath("setup.cab"), "D: /S /B");
  EXPECT_TRUE(HasLine(r, "Testing directory D:\\SETUP:"));
  EXPECT_TRUE(HasLine(r, Found("INSTAL~1.COM", v.com)));
  EXPECT_EQ(r.exitCode, 1);
}

// A RAR archive (stored members, made by the test: Debian has no RAR
// writer): its infected member is found under its DOS path.
TEST(ArchiveScan, RarMember) {
  Viruses v = PickViruses();
  ScratchDir dir;
  archive_test::WriteHostFile(dir.HostPath("tools.rar"), archive_test::RarBuilder()
                                                             .Add("UTIL\\Disk Doctor.com", Infected(v.com))
                                                             .Add("UTIL\\FORMAT.COM", std::string(2000, '\x90'))
                                                             .Build());
  Result r = RunZentrova("D=" + dir.HostPath("tools.rar"), "D: /S /B");
  EXPECT_TRUE(HasLine(r, "Testing directory D:\\UTIL:"));
  EXPECT_TRUE(HasLine(r, Found("DISKDO~1.COM", v.com)));
  EXPECT_TRUE(HasLine(r, "     2 file(s) tested"));
  EXPECT_EQ(r.exitCode, 1);
}

// Names that collide once made 8.3 get distinct names: both infected
// members are reported, each under its own name.
TEST(ArchiveScan, CollidingNamesAreEachReported) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/Program number one.com", Infected(v.com));
  dir.WriteFile("src/Program number two.com", Infected(v.com));
  dir.WriteFile("src/program.com", Infected(v.com));
  dir.WriteFile("src/PROGRAM.COM", Infected(v.com));
  PackSource(dir, "bsdtar --format 7zip -cf ../names.7z *");
  Result r = RunZentrova("D=" + dir.HostPath("names.7z"), "D: /B");
  for (const char* name : {"PROGRAM.COM", "PROGRA~1.COM", "PROGRA~2.COM", "PROGRA~3.COM"})
    EXPECT_TRUE(HasLine(r, Found(name, v.com))) << name;
  EXPECT_EQ(r.exitCode, 4);
}

// An encrypted member, a corrupt one and one that claims 3 GiB are each
// "Error reading file" on the screen and a line on standard error naming the
// archive, the member and the reason; the run is reported incomplete (a
// batch run ends with 255), does not end early, and the good member beside
// them is still found.
TEST(ArchiveScan, UnreadableMembersAreReported) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/SECRET.COM", Infected(v.com));
  dir.WriteFile("src/BROKEN.COM", Infected(v.com));
  dir.WriteFile("src/GOOD.COM", Infected(v.com));
  dir.WriteFile("src/BOMB.COM", std::string(1u << 20, '\0'));
  PackSource(dir, "zip -q -P secret ../secret.zip SECRET.COM && zip -q ../secret.zip GOOD.COM");
  PackSource(dir, "zip -q -9 ../broken.zip BROKEN.COM GOOD.COM");
  PackSource(dir, "zip -q -9 ../bomb.zip BOMB.COM GOOD.COM");
  archive_test::Bytes broken = archive_test::ReadHostFile(dir.HostPath("broken.zip"));
  for (std::size_t k = 60; k < 90; ++k) broken[k] = static_cast<char>(broken[k] ^ 0x5A);
  archive_test::WriteHostFile(dir.HostPath("broken.zip"), broken);
  archive_test::Bytes bomb = archive_test::ReadHostFile(dir.HostPath("bomb.zip"));
  archive_test::StateZipSize(bomb, 0xC0000000u);
  archive_test::WriteHostFile(dir.HostPath("bomb.zip"), bomb);

  struct Case {
    const char* archive;
    const char* member;
    const char* reason;  // a part of the host reason on standard error
  } cases[] = {{"secret.zip", "SECRET.COM", "the member is encrypted"},
               {"broken.zip", "BROKEN.COM", ""},
               {"bomb.zip", "BOMB.COM", "states 3221225472 bytes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    scanner::testing::HostRunOptions options;
    options.env = {"DOS_DRIVES=D=" + dir.HostPath(c.archive)};
    options.timeoutMs = 20000;  // the member claiming 3 GiB is refused, never inflated
    scanner::testing::HostRun r = scanner::testing::RunHost(ZENTROVA_BINARY, {"D:", "/B"}, options);
    ASSERT_TRUE(r.finished);
    EXPECT_NE(r.out.find(std::string("Error reading file ") + c.member + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Found("GOOD.COM", v.com) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     2 file(s) tested\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(Found(c.member, v.com)), std::string::npos) << r.out;
    // Not clean: standard error names the member inside its archive, and
    // the run is incomplete.
    const std::string line = std::string("zentrova: error reading file D:\\") + c.member + ": " +
                             dir.HostPath(c.archive) + "//" + c.member + ": ";
    const std::size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(at + line.size(), r.err.find('\n', at) - at - line.size()).find(c.reason), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("zentrova: 1 item(s) could not be scanned; the result is incomplete\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.exitCode, 255);  // a batch run that left an item unscanned
  }
}

// A solid 7z of many members with bytes flipped in the middle of its
// packed stream: the infected first member is still found; the member the
// reader fails on and every later one are each an error with the reader's
// reason (one reason for all), and the run is incomplete. The drive keeps
// the damage it met, so the scan reads the folder about once (the archive
// tests count the rereads).
TEST(ArchiveScan, DamagedSolidSevenZipFailsTheMembersAfterTheDamage) {
  Viruses v = PickViruses();
  ScratchDir dir;
  constexpr int Count = 30;
  std::uint32_t seed = 5;
  for (int k = 0; k < Count; ++k) {
    std::string bytes = k == 0 ? Infected(v.com) : std::string(20000, '\x90');
    for (char& c : bytes)  // 16 values: packed to about half, LZMA throughout
      if (c == '\x90') c = static_cast<char>(0x40 + ((seed = seed * 1664525u + 1013904223u) >> 28));
    dir.WriteFile("src/F" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".COM", bytes);
  }
  PackSource(dir, "bsdtar --format 7zip -cf ../solid.7z F*");
  archive_test::Bytes bytes = archive_test::ReadHostFile(dir.HostPath("solid.7z"));
  for (std::size_t k = bytes.size() / 2; k < bytes.size() / 2 + 64; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x5A);
  archive_test::WriteHostFile(dir.HostPath("solid.7z"), bytes);
  scanner::testing::HostRunOptions options;
  options.env = {"DOS_DRIVES=D=" + dir.HostPath("solid.7z")};
  scanner::testing::HostRun r = scanner::testing::RunHost(ZENTROVA_BINARY, {"D:", "/B"}, options);
  ASSERT_TRUE(r.finished);
  EXPECT_NE(r.out.find(Found("F00.COM", v.com) + "\n"), std::string::npos) << r.out;
  int first = -1;
  std::string reason;
  for (int k = 0; k < Count; ++k) {
    const std::string name = "F" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".COM";
    const bool error = r.out.find("Error reading file " + name + "\n") != std::string::npos;
    if (first < 0 && error) first = k;
    EXPECT_EQ(error, first >= 0) << name << " after the damage at member " << first << ":\n" << r.out;
    if (!error) continue;
    std::string line = "zentrova: error reading file D:\\";
    line.append(name).append(": ").append(dir.HostPath("solid.7z")).append("//").append(name).append(": ");
    const std::size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string said = r.err.substr(at + line.size(), r.err.find('\n', at) - at - line.size());
    EXPECT_FALSE(said.empty()) << name;
    if (reason.empty()) reason = said;
    EXPECT_EQ(said, reason) << name;
  }
  EXPECT_GT(first, 0) << r.out;
  EXPECT_NE(r.err.find("the result is incomplete\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.exitCode, 255);
}

// The peak memory GNU time reported ("peak N KB"), -1 without it.
long PeakKb(const Result& r) {
  long peakKb = -1;
  for (const std::string& l : r.lines)
    if (l.rfind("peak ", 0) == 0) peakKb = std::stol(l.substr(5));
  return peakKb;
}

// A member of 200 MiB (under the limit, over the memory bound) is inflated
// as it is read, into a window of its output: the scan finds the signature
// at its end while the program's peak memory stays far below the member's
// size.
TEST(ArchiveScan, LargeMemberKeepsMemoryBounded) {
  Viruses v = PickViruses();
  ScratchDir dir;
  std::string big(200u << 20, '\0');
  std::string sig = Signature(v.com);
  std::copy(sig.begin(), sig.end(), big.end() - 5000);
  dir.WriteFile("src/HUGE.COM", big);
  big.clear();
  big.shrink_to_fit();
  PackSource(dir, "zip -q -1 ../huge.zip HUGE.COM");
  Result r = scanner::testing::RunProgramLines("DOS_DRIVES=" + Quote("D=" + dir.HostPath("huge.zip")) +
                                               " TMPDIR=" + Quote(dir.Path()) + " /usr/bin/time -f 'peak %M KB' " +
                                               Quote(ZENTROVA_BINARY) + " D: /B");
  EXPECT_TRUE(HasLine(r, Found("HUGE.COM", v.com)));
  const long peakKb = PeakKb(r);
  EXPECT_GT(peakKb, 0) << Lines(r);
  EXPECT_LT(peakKb, 64 * 1024) << "peak memory " << peakKb << " KB for a 200 MiB member";
}

// Members read ahead in threads wait for the program in a bounded amount of
// memory, however many the archive holds: 600 members of 100 kB (60 MB)
// in one folder, of six kinds, so that the standard masks take them in
// several passes and much is read ahead that is not opened next.
TEST(ArchiveScan, ManyMembersReadAheadKeepMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory back and adds its shadow: peak memory grows with all that was read";
#endif
  ScratchDir dir;
  static const char* const kinds[] = {"COM", "EXE", "DAT", "SYS", "TXT", "OVL"};
  std::uint32_t x = 1991;
  std::string bytes(100000, '\0');
  for (int k = 0; k < 600; ++k) {
    for (char& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    dir.WriteFile("src/M" + std::to_string(k) + "." + kinds[k % 6], bytes);
  }
  PackSource(dir, "zip -q -1 ../many.zip *");
  Result r = scanner::testing::RunProgramLines("DOS_DRIVES=" + Quote("D=" + dir.HostPath("many.zip")) +
                                               " /usr/bin/time -f 'peak %M KB' " + Quote(ZENTROVA_BINARY) + " D: /B");
  EXPECT_EQ(r.exitCode, 0) << Lines(r);
  const long peakKb = PeakKb(r);
  EXPECT_GT(peakKb, 0) << Lines(r);
  EXPECT_LT(peakKb, 48 * 1024) << "peak memory " << peakKb << " KB for 60 MB of members";
}

// Nothing in an archive changes: the log file cannot be made (the scan
// goes on without it), and the archive's bytes stay as they were.
TEST(ArchiveScan, ArchiveIsWriteProtected) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/A.COM", Infected(v.com));
  PackSource(dir, "zip -q ../a.zip A.COM");
  const archive_test::Bytes before = archive_test::ReadHostFile(dir.HostPath("a.zip"));
  Result r = RunZentrova("D=" + dir.HostPath("a.zip"), "D: /B /P /D");
  EXPECT_TRUE(HasLine(r, "    Error: Cannot open logfile \\ZENTROVA.LOG"));
  EXPECT_TRUE(HasLine(r, Found("A.COM", v.com)));
  EXPECT_EQ(archive_test::ReadHostFile(dir.HostPath("a.zip")), before);
}

// The program loads libarchive only when it maps an archive. Where the
// library found under its name is no library (a broken install, here an
// empty file first in LD_LIBRARY_PATH), the archive is a drive that is not
// ready: the batch run ends incomplete, naming the archive and the library,
// and the infected member never passes as clean.
TEST(ArchiveScan, WithoutLibarchiveTheArchiveIsNotReady) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/A.COM", Infected(v.com));
  PackSource(dir, "zip -q ../a.zip A.COM");
  const std::string soname = dos::archive_library::LibraryName();
  dir.WriteFile("lib/" + soname, "");
  scanner::testing::HostRunOptions options;
  options.env = {"DOS_DRIVES=D=" + dir.HostPath("a.zip"), "LD_LIBRARY_PATH=" + dir.HostPath("lib")};
  scanner::testing::HostRun r = scanner::testing::RunHost(ZENTROVA_BINARY, {"D:", "/B"}, options);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.out.find("D: cannot be found or drive not ready.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("A.COM"), std::string::npos) << r.out;
  const std::string line = "zentrova: cannot enter start directory D:\\: " + dir.HostPath("a.zip") +
                           ": archives cannot be read: " + soname + " cannot be loaded: ";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}

// "y" to the delete question in an archive (an in-process run, for the
// key): the delete fails as on a write-protected disk, the run ends in the
// "Error" box with exit code 255, and the archive keeps every byte.
TEST(ArchiveRun, DeletingInAnArchiveEndsInTheWriteProtectedBox) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/PACMAN.COM", Infected(v.com));
  PackSource(dir, "zip -q ../a.zip PACMAN.COM");
  const archive_test::Bytes before = archive_test::ReadHostFile(dir.HostPath("a.zip"));
  const std::string find = Found("PACMAN.COM", v.com);  // the run wipes the names
  platform::Config config;
  config.drives = "D=" + dir.HostPath("a.zip");
  config.hostCurrentDir = dir.Path();
  platform::testing::StartForTest(config);
  // The keys the file scan reads: any key at the file's start and at its
  // one chunk (dropped), then "y" for the delete question.
  ProgramHooksInUse().walk.scanFile = [] {
    con::PushKeys("aby");
    detect::ScanFile();
  };
  EXPECT_EQ(testing::RunWith(ZentrovaProgram, {"D:\\", "/D", "/B"}), 255);
  ResetProgramHooks();
  const std::vector<std::string>& lines = con::Transcript();
  EXPECT_TRUE(Has(lines, find));
  EXPECT_TRUE(Has(lines, "Disk is write-protected"));
  for (const std::string& l : lines) EXPECT_EQ(l.find("has been deleted"), std::string::npos) << l;
  EXPECT_EQ(archive_test::ReadHostFile(dir.HostPath("a.zip")), before);
}

// A tar compressed with lzop, which this system's libarchive reads only
// through an external program (never started): the drive is not ready and
// says why; where the library reads lzop itself, the find.
TEST(ArchiveScan, LzopTarIsFoundOrNotReady) {
  Viruses v = PickViruses();
  ScratchDir dir;
  dir.WriteFile("src/GAME.COM", Infected(v.com));
  PackSource(dir, "bsdtar -cf - GAME.COM | lzop -c >../a.tar.lzo");
  scanner::testing::HostRunOptions options;
  options.env = {"DOS_DRIVES=D=" + dir.HostPath("a.tar.lzo")};
  scanner::testing::HostRun r = scanner::testing::RunHost(ZENTROVA_BINARY, {"D:", "/B"}, options);
  ASSERT_TRUE(r.finished);
  if (r.exitCode == 1) {
    EXPECT_NE(r.out.find(Found("GAME.COM", v.com)), std::string::npos) << r.out;
    return;
  }
  EXPECT_EQ(r.exitCode, 255) << r.out;
  EXPECT_NE(r.err.find(dir.HostPath("a.tar.lzo") + ": compressed with lzop"), std::string::npos) << r.err;
}

// Archives that hide or lose members, scanned as a batch run would: each
// planted signature is found wherever the archive keeps it (a hard link's
// other name, a name no path can give, a ZIP entry sharing a local header,
// a member only its local header tells of, every compression filter, a
// compressed stream of one program, a sparse file, a zisofs image), and
// whatever could not be listed or read ends the run with 255 and a line on
// standard error naming the archive and the reason. Never a silent clean.
TEST(ArchiveScan, HiddenOrLostMembersAreFoundOrReported) {
  Viruses v = PickViruses();
  const std::string virus = Infected(v.com);
  struct Case {
    const char* what;
    std::function<std::string(const ScratchDir&)> make;  ///< the archive's host path
    std::vector<std::string> finds;                      ///< DOS names found
    const char* error;                                   ///< a part of a standard error line; nullptr: none
    int exitCode;                                        ///< with no error: the number of finds
  };
  auto pack = [](const ScratchDir& d, const std::string& command, const std::string& archive) {
    PackSource(d, command);
    return d.HostPath(archive);
  };
  auto filtered = [virus, pack](const ScratchDir& d, const std::string& option) {
    d.WriteFile("src/GAMES/GAME.COM", virus);
    return pack(d, "bsdtar " + option + " -cf ../a.tar.x GAMES", "a.tar.x");
  };
  const std::vector<Case> cases = {
      {"hard link in a Rock Ridge ISO image",
       [&](const ScratchDir& d) {
         d.WriteFile("src/GAME.COM", virus);
         return pack(d, "mkdir BIN && ln GAME.COM BIN/LINK.COM && genisoimage -quiet -R -o ../a.iso .", "a.iso");
       },
       {"LINK.COM", "GAME.COM"},
       nullptr,
       2},
      {"hard link in a newc cpio",
       [&](const ScratchDir& d) {
         d.WriteFile("src/GAME.COM", virus);
         return pack(d, "ln GAME.COM LINK.COM && bsdtar --format newc -cf ../a.cpio GAME.COM LINK.COM", "a.cpio");
       },
       {"GAME.COM", "LINK.COM"},
       nullptr,
       2},
      {"a damaged cpio header the reader skips with a warning",
       [&](const ScratchDir& d) {
         for (const char* name : {"A.COM", "B.COM", "C.COM"}) d.WriteFile(std::string("src/") + name, virus);
         std::string path = pack(d, "bsdtar --format odc -cf ../a.cpio A.COM B.COM C.COM", "a.cpio");
         archive_test::Bytes cpio = archive_test::ReadHostFile(path);
         cpio[cpio.find("070707", 6) + 2] = 'X';
         archive_test::WriteHostFile(path, cpio);
         return path;
       },
       {"A.COM", "C.COM"},
       "//: the listing is incomplete: Skipped",
       255},
      {"a tar whose first name is empty",
       [&](const ScratchDir& d) {
         d.WriteFile("src/X.COM", virus);
         std::string path = pack(d, "bsdtar --format ustar -cf ../a.tar X.COM", "a.tar");
         archive_test::Bytes tar = archive_test::ReadHostFile(path);
         for (std::size_t k = 0; k < 100; ++k) tar[k] = '\0';
         unsigned sum = 0;
         for (std::size_t k = 148; k < 156; ++k) tar[k] = ' ';
         for (std::size_t k = 0; k < 512; ++k) sum += static_cast<std::uint8_t>(tar[k]);
         char text[8];
         std::snprintf(text, sizeof text, "%06o", sum);
         tar.replace(148, 7, std::string(text, 6) + '\0');
         archive_test::WriteHostFile(path, tar);
         return path;
       },
       {"_~1"},
       nullptr,
       1},
      {"ZIP entries sharing one local header",
       [&](const ScratchDir& d) {
         archive_test::Bytes zip = archive_test::ZipBuilder().Add("A.COM", virus).Build();
         const std::size_t end = zip.size() - 22, central = end - (46 + 5);
         std::string twin = zip.substr(central, 46) + "TWIN.COM";
         twin[28] = 8;
         zip = zip.substr(0, end) + twin + zip.substr(end);
         zip[zip.size() - 22 + 8] = zip[zip.size() - 22 + 10] = 2;
         archive_test::Set32(zip, zip.size() - 22 + 12, static_cast<std::uint32_t>(46 + 5 + twin.size()));
         archive_test::WriteHostFile(d.HostPath("twin.zip"), zip);
         return d.HostPath("twin.zip");
       },
       {"A.COM", "TWIN.COM"},
       nullptr,
       2},
      {"a ZIP end record hidden in the comment",
       [&](const ScratchDir& d) {
         archive_test::Bytes zip = archive_test::ZipBuilder().Add("A.COM", virus).Build();
         std::string fake = "PK\x05\x06" + std::string(18, '\0');
         archive_test::Set32(fake, 16, static_cast<std::uint32_t>(zip.size() - 22));
         zip[zip.size() - 2] = 22;
         archive_test::WriteHostFile(d.HostPath("hidden.zip"), zip + fake);
         return d.HostPath("hidden.zip");
       },
       {"A.COM"},
       "//: the listing is incomplete: the ZIP's central directory does not list 1 member(s)",
       255},
      {"tar and lz4", [&](const ScratchDir& d) { return filtered(d, "--lz4"); }, {"GAME.COM"}, nullptr, 1},
      {"tar and zstd", [&](const ScratchDir& d) { return filtered(d, "--zstd"); }, {"GAME.COM"}, nullptr, 1},
      {"tar and lzip", [&](const ScratchDir& d) { return filtered(d, "--lzip"); }, {"GAME.COM"}, nullptr, 1},
      {"tar and compress", [&](const ScratchDir& d) { return filtered(d, "-Z"); }, {"GAME.COM"}, nullptr, 1},
      {"a gzip stream of one program",
       [&](const ScratchDir& d) {
         d.WriteFile("src/GAME.COM", virus);
         return pack(d, "gzip GAME.COM && mv GAME.COM.gz ..", "GAME.COM.gz");
       },
       {"GAME.COM"},
       nullptr,
       1},
      {"a GNU sparse file ending in a hole",
       [&](const ScratchDir& d) {
         d.WriteFile("src/SPARSE.COM", virus);
         return pack(d, "truncate -s 60000 SPARSE.COM && tar --sparse --format=gnu -cf ../a.tar SPARSE.COM", "a.tar");
       },
       {"SPARSE.COM"},
       nullptr,
       1},
      {"a zisofs ISO image",
       [&](const ScratchDir& d) {
         d.WriteFile("src/GAME.COM", virus + std::string(40000, 'z'));
         Shell("mkzftree " + Quote(d.HostPath("src")) + " " + Quote(d.HostPath("zf")));
         Shell("genisoimage -quiet -z -R -o " + Quote(d.HostPath("z.iso")) + " " + Quote(d.HostPath("zf")));
         return d.HostPath("z.iso");
       },
       {"GAME.COM"},
       nullptr,
       1},
      {"a damaged zisofs file",
       [&](const ScratchDir& d) {
         d.WriteFile("src/GAME.COM", virus + std::string(200000, 'z'));
         Shell("mkzftree " + Quote(d.HostPath("src")) + " " + Quote(d.HostPath("zf")));
         Shell("genisoimage -quiet -z -R -o " + Quote(d.HostPath("z.iso")) + " " + Quote(d.HostPath("zf")));
         archive_test::Bytes iso = archive_test::ReadHostFile(d.HostPath("z.iso"));
         const std::size_t at = iso.find("\x37\xE4\x53\x96\xC9\xDB\xD6\x07");
         EXPECT_NE(at, std::string::npos);
         for (std::size_t k = at + 40; k < at + 90; ++k) iso[k] = static_cast<char>(iso[k] ^ 0x5A);
         archive_test::WriteHostFile(d.HostPath("z.iso"), iso);
         return d.HostPath("z.iso");
       },
       {},
       "//GAME.COM: ",
       255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = c.make(dir);
    scanner::testing::HostRunOptions options;
    options.env = {"DOS_DRIVES=D=" + path};
    // Every file, as a member named for want of a usable name has no extension.
    scanner::testing::HostRun r = scanner::testing::RunHost(ZENTROVA_BINARY, {"D:\\*.*", "/S", "/B"}, options);
    ASSERT_TRUE(r.finished);
    for (const std::string& name : c.finds)
      EXPECT_NE(r.out.find(Found(name, v.com) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     " + std::to_string(c.finds.size()) + " virus(es) found\n"), std::string::npos) << r.out;
    if (c.error) {
      EXPECT_NE(r.err.find(path + c.error), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  }
}

// A big member read where it lies (an ISO extent, a stored ZIP member, an
// uncompressed tar's) or inflated as it is read (deflated, over the memory
// bound): a signature across the boundary of two chunks the scan reads,
// past the first few megabytes, is found.
TEST(ArchiveScan, SignatureAcrossAChunkBoundaryOfABigMember) {
  Viruses v = PickViruses();
  const std::string sig = Signature(v.exe);
  ASSERT_LE(sig.size(), std::size_t{detect::ChunkOverlap});
  constexpr std::size_t Stride = detect::ChunkSize - detect::ChunkOverlap;
  const std::size_t boundary = 150 * Stride + detect::ChunkSize;  // the end of the 151st chunk, past 4.5 MB
  std::string big = "MZ";
  for (std::uint32_t k = 0; big.size() < (6u << 20); ++k) big += "record " + std::to_string(k * 2654435761u) + ";";
  big.replace(boundary - sig.size() / 2, sig.size(), sig);
  const struct {
    const char* what;
    const char* archive;
    const char* command;
  } cases[] = {
      {"deflated", "big.zip", "zip -q -6 ../big.zip BIG.EXE"},
      {"stored", "big.zip", "zip -q -0 ../big.zip BIG.EXE"},
      {"ISO 9660", "big.iso", "genisoimage -quiet -o ../big.iso ."},
      {"tar", "big.tar", "tar cf ../big.tar BIG.EXE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.WriteFile("src/BIG.EXE", big);
    PackSource(dir, c.command);
    // No temporary file can be made: the member is read without one.
    Result r = scanner::testing::RunProgramLines("DOS_DRIVES=" + Quote("D=" + dir.HostPath(c.archive)) +
                                                 " TMPDIR=" + Quote(dir.HostPath("missing")) + " " +
                                                 Quote(ZENTROVA_BINARY) + " D: /B");
    EXPECT_TRUE(HasLine(r, Found("BIG.EXE", v.exe)));
    EXPECT_EQ(r.exitCode, 1) << Lines(r);
  }
}

}  // namespace
}  // namespace scanner
