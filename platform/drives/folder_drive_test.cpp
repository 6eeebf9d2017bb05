// SPDX-License-Identifier: MIT
// What a host folder looks like through DOS: names, entry kinds,
// attributes, times, sizes, links and permissions.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/drive_fixture.h"
#include "platform/testing/host_state.h"
#include "platform/testing/scratch.h"
#include "platform/text/shortname.h"

using namespace dos;
using platform::testing::HostState;
using platform::testing::ScratchDir;
using platform::testing::StateOf;

namespace {

std::string Listing(std::string_view pattern = "*.*", std::uint8_t attr = 0x16) {
  SearchRec rec;
  std::string names;
  for (Error e = FindFirst(pattern, attr, rec); e == err::None; e = FindNext(rec))
    names += (names.empty() ? "" : " ") + std::string(rec.name.View());
  return names;
}

using platform::testing::ReadAll;

std::uint16_t AttrOf(std::string_view name) {
  std::uint16_t a = 0xFFFF;
  GetAttributes(name, a);
  return a;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

// Host names become DOS names: valid ones upper-cased (accented letters
// through the country case table: u-umlaut -> U-umlaut, i-umlaut -> I), the
// rest generated short names; a name typed in lower case still opens.
TEST(FolderDrive, NamesAsDosShowsThem) {
  ScratchDir dir;
  dir.WriteFile("readme.txt", "r");
  dir.WriteFile("Long File Name.doc", "l");
  dir.WriteFile("Makefile", "m");
  dir.WriteFile(
      "\xC3\xBCn\xC3\xAF"
      "code.txt",
      "u");                                            // "ünïcode.txt"
  dir.WriteFile("with\xE2\x98\xBAglyph.txt", "g");     // a smiley: code page 437 01h, no name character
  dir.WriteFile("\xE6\x97\xA5\xE6\x9C\xAC.txt", "j");  // no code page 437 form
  dir.WriteFile("bad\xFFname.txt", "b");               // not UTF-8 at all
  dir.WriteFile("x+y.txt", "p");
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(),
            "BADNAM~1.TXT LONGFI~1.DOC MAKEFILE README.TXT WITHGL~1.TXT X_Y~1.TXT _~1.TXT \x9A"
            "NICODE.TXT");
  EXPECT_EQ(ReadAll("bad~1.txt"), "<error 2>");
  EXPECT_EQ(ReadAll("badnam~1.txt"), "b");
  EXPECT_EQ(ReadAll("_~1.TXT"), "j");
  EXPECT_EQ(ReadAll("\x81N\x8B"
                    "CODE.TXT"),
            "u");
  EXPECT_EQ(ReadAll("C:\\LONGFI~1.DOC"), "l");
}

// Look-ups ignore case, as DOS upper-cases every name it is given.
TEST(FolderDrive, CaseInsensitiveLookup) {
  ScratchDir dir;
  dir.WriteFile("Sub/ReadMe.Txt", "hello");
  platform::testing::StartWithDriveC(dir);
  for (const char* name : {"SUB\\README.TXT", "sub\\readme.txt", "Sub/ReAdMe.tXt", "c:\\SUB\\readme.TXT"})
    EXPECT_EQ(ReadAll(name), "hello") << name;
}

// Accented letters compare in either case, and each DOS name still leads
// to exactly its own host file, also where two host names upper-case alike.
TEST(FolderDrive, AccentedNamesMapBackToTheirHostFiles) {
  ScratchDir dir;
  dir.WriteFile("caf\xC3\xA9.com", "cafe-acute");  // "café.com"
  dir.WriteFile("CAF\xC3\x89.COM", "CAFE-ACUTE");  // "CAFÉ.COM": the same DOS name
  dir.WriteFile("p\xC3\xA2te.txt", "pate-circumflex");
  dir.WriteFile("pate.txt", "pate");
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "CAF\x90.COM CAF\x90~1.COM PATE.TXT PATE~1.TXT");
  EXPECT_EQ(ReadAll("CAF\x90.COM"), "CAFE-ACUTE");  // the first in host byte order keeps the name
  EXPECT_EQ(ReadAll("caf\x82.com"), "CAFE-ACUTE");
  EXPECT_EQ(ReadAll("caf\x82~1.com"), "cafe-acute");
  EXPECT_EQ(ReadAll("PATE.TXT"), "pate");
  EXPECT_EQ(ReadAll("PATE~1.TXT"), "pate-circumflex");
}

// Host files named like DOS devices get generated names and read whole;
// the device names themselves open the device (NUL), whatever state the
// current drive is in.
TEST(FolderDrive, DeviceNamedHostFiles) {
  ScratchDir dir;
  dir.WriteFile("nul.com", std::string(9120, 'n'));
  dir.WriteFile("CON", "console");
  dir.WriteFile("lpt1.txt", "printer");
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "CON~1 LPT1~1.TXT NUL~1.COM");
  EXPECT_EQ(ReadAll("NUL~1.COM").size(), 9120u);
  EXPECT_EQ(ReadAll("CON~1"), "console");
  EXPECT_EQ(ReadAll("NUL.COM"), "");  // the null device
  platform::Config gone;
  gone.drives = "C=" + dir.HostPath("gone");
  platform::testing::StartForTest(gone);
  std::uint16_t h = 0;
  EXPECT_EQ(Open("NUL", 0, h), err::None);
  Close(h);
}

// The same folder contents give the same short names, however the host
// happens to list them.
TEST(FolderDrive, ShortNamesAreStable) {
  ScratchDir first, second;
  const char* names[] = {"alpha version one.txt", "alpha version two.txt", "Alpha Version Three.txt"};
  for (int k = 0; k < 3; ++k) first.WriteFile(names[k], "x");
  for (int k = 2; k >= 0; --k) second.WriteFile(names[k], "x");
  platform::testing::StartWithDriveC(first);
  std::string a = Listing();
  platform::testing::StartWithDriveC(second);
  EXPECT_EQ(Listing(), a);
  EXPECT_EQ(a, "ALPHAV~1.TXT ALPHAV~2.TXT ALPHAV~3.TXT");
}

// Files, folders and links to them are shown: a link to a file is a file,
// a link to a folder is the folder it names; a link back up the path is
// shown but never entered (its walk would never end), and nothing in a
// followed link is deleted (the path is no longer the drive's own). Broken
// and looping links, pipes and sockets are not shown.
TEST(FolderDrive, FilesFoldersAndLinksToThemShown) {
  ScratchDir dir;
  dir.WriteFile("target.txt", "target");
  dir.WriteFile("folder/inner.txt", "inner");
  ASSERT_EQ(::symlink("target.txt", dir.HostPath("tofile.txt").c_str()), 0);
  ASSERT_EQ(::symlink("folder", dir.HostPath("todir").c_str()), 0);
  ASSERT_EQ(::symlink("..", dir.HostPath("folder/up").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.HostPath("broken").c_str()), 0);
  ASSERT_EQ(::symlink("self", dir.HostPath("self").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.HostPath("pipe").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir.HostPath("sock");
  if (sock.size() < sizeof addr.sun_path) {
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "cannot make the socket";
  }
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "FOLDER TARGET.TXT TODIR TOFILE.TXT");
  EXPECT_EQ(ReadAll("TOFILE.TXT"), "target");
  std::uint16_t h = 0;
  for (const char* hidden : {"BROKEN", "SELF", "PIPE", "SOCK"}) {
    EXPECT_EQ(Open(hidden, 0, h), err::FileNotFound) << hidden;
    EXPECT_EQ(AttrOf(hidden), 0xFFFF) << hidden;
  }
  EXPECT_EQ(AttrOf("TODIR") & attr::Directory, attr::Directory);
  EXPECT_EQ(Listing("TODIR\\*.*"), ". .. INNER.TXT UP");
  EXPECT_EQ(ReadAll("TODIR\\INNER.TXT"), "inner");
  for (const char* loop : {"FOLDER\\UP", "TODIR\\UP"}) {
    EXPECT_EQ(ChangeDir(loop), err::PathNotFound) << loop;
    EXPECT_NE(std::string(host::LastFailure().reason).find("a symbolic link back to a folder above it"),
              std::string::npos)
        << loop;
  }
  EXPECT_NE(Delete("TODIR\\INNER.TXT"), err::None);
  EXPECT_TRUE(dir.Exists("folder/inner.txt"));
  ::close(s);
}

// Creating a file never writes through a link planted under its name.
TEST(FolderDrive, CreateAndWriteNeverFollowLinks) {
  ScratchDir dir, outside;
  std::string victim = outside.WriteFile("victim.txt", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), dir.HostPath("LOG.TXT").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.txt", dir.HostPath("DANGLING.TXT").c_str()), 0);
  platform::testing::StartWithDriveC(dir);
  std::uint16_t h = 0;
  EXPECT_EQ(Create("LOG.TXT", 0, h), err::AccessDenied);
  EXPECT_EQ(Open("LOG.TXT", 1, h), err::AccessDenied);
  EXPECT_EQ(Open("LOG.TXT", 2, h), err::AccessDenied);
  EXPECT_EQ(Create("DANGLING.TXT", 0, h), err::AccessDenied);
  EXPECT_EQ(outside.ReadFile("victim.txt"), "keep me");
  EXPECT_FALSE(outside.Exists("nowhere.txt"));
  EXPECT_EQ(ReadAll("LOG.TXT"), "keep me");  // reading through it is fine
}

// Attributes: read-only is the owner's write bit, the others live in
// user.DOSATTRIB as "0xHH", a leading dot means hidden, and a file with
// nothing stored has the archive bit.
TEST(FolderDrive, AttributesOnTheHost) {
  ScratchDir dir;
  dir.WriteFile("plain.txt", "");
  dir.WriteFile("locked.txt", "");
  dir.WriteFile("marked.txt", "");
  dir.WriteFile(".profile", "");
  dir.MakeDir("folder");
  dir.MakeDir(".config");
  ::chmod(dir.HostPath("locked.txt").c_str(), 0444);
  bool xattrs = ::setxattr(dir.HostPath("marked.txt").c_str(), "user.DOSATTRIB", "0x06", 4, 0) == 0;
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(AttrOf("PLAIN.TXT"), 0x20);
  EXPECT_EQ(AttrOf("LOCKED.TXT"), 0x21);
  if (xattrs) {
    EXPECT_EQ(AttrOf("MARKED.TXT"), 0x06);
  }
  EXPECT_EQ(AttrOf("PROFIL~1"), 0x22);
  EXPECT_EQ(AttrOf("FOLDER"), 0x10);
  EXPECT_EQ(AttrOf("CONFIG~1"), 0x12);

  ASSERT_EQ(SetAttributes("PLAIN.TXT", 0x03), err::None);
  struct stat st {};
  ::stat(dir.HostPath("plain.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  if (xattrs) {
    char text[16] = {};
    ssize_t n = ::getxattr(dir.HostPath("plain.txt").c_str(), "user.DOSATTRIB", text, sizeof text);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), "0x03");
  }
  ASSERT_EQ(SetAttributes("PLAIN.TXT", 0x20), err::None);
  ::stat(dir.HostPath("plain.txt").c_str(), &st);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(AttrOf("PLAIN.TXT"), 0x20);
}

// Times before 1980 cannot be packed: they show as 1 January 1980.
TEST(FolderDrive, TimesBefore1980) {
  ScratchDir dir;
  dir.WriteFile("old.txt", "");
  timespec times[2] = {{0, 0}, {86400 * 365 * 5, 0}};  // 1975
  ::utimensat(AT_FDCWD, dir.HostPath("old.txt").c_str(), times, 0);
  platform::testing::StartWithDriveC(dir);
  SearchRec rec;
  ASSERT_EQ(FindFirst("OLD.TXT", 0, rec), err::None);
  EXPECT_EQ(rec.date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(rec.time, 0);
}

// A host file over 2 GiB - 1 shows that size and reads to it.
TEST(FolderDrive, HugeFilesStopAtTheDosLimit) {
  ScratchDir dir;
  std::string path = dir.WriteFile("huge.bin", "");
  if (::truncate(path.c_str(), 3LL << 30) != 0) GTEST_SKIP() << "no sparse files here";
  platform::testing::StartWithDriveC(dir);
  SearchRec rec;
  ASSERT_EQ(FindFirst("HUGE.BIN", 0, rec), err::None);
  EXPECT_EQ(rec.size, 0x7FFFFFFF);
  std::uint16_t h = 0;
  ASSERT_EQ(Open("HUGE.BIN", 0, h), err::None);
  std::int32_t pos = 0, size = 0;
  EXPECT_EQ(FileSize(h, size), err::None);
  EXPECT_EQ(size, 0x7FFFFFFF);
  EXPECT_EQ(Seek(h, 0x7FFFFFFE, 0, pos), err::None);
  char buffer[16];
  std::uint16_t done = 0;
  EXPECT_EQ(Read(h, buffer, sizeof buffer, done), err::None);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Read(h, buffer, sizeof buffer, done), err::None);
  EXPECT_EQ(done, 0);
  Close(h);
  // The open succeeded, with a note that the file is seen in part.
  const unsigned before = host::LastFailure().serial;
  ASSERT_EQ(Open("HUGE.BIN", 0, h), err::None);
  EXPECT_TRUE(host::FailureNotedSince(before));
  EXPECT_EQ(std::string(host::LastFailure().hostPath), path);
  EXPECT_EQ(std::string(host::LastFailure().reason),
            "larger than 2 GiB - 1 bytes: only the first 2147483647 bytes can be read");
  Close(h);
}

// A folder the process may not read is listed, but cannot be entered; a
// file it may not read fails to open with "access denied". Permissions do
// not bind root, so as root the checks run in a child that gives its
// rights up.
TEST(FolderDriveDeathTest, UnreadableEntries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  dir.WriteFile("closed/inner.txt", "x");
  dir.WriteFile("secret.txt", "x");
  dir.WriteFile("listonly/inner.txt", "x");
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(dir.HostPath("secret.txt").c_str(), 0);
  ::chmod(dir.HostPath("closed").c_str(), 0);
  ::chmod(dir.HostPath("listonly").c_str(), 0744);  // others may list it, not search it
  EXPECT_EXIT(
      {
        if (RunningAsRoot() && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        platform::testing::StartWithDriveC(dir);
        SearchRec rec;
        std::uint16_t h = 0;
        int failures = 0;
        auto check = [&](bool ok, const char* what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        check(Listing() == "CLOSED LISTONLY SECRET.TXT", "listed");
        check(ChangeDir("CLOSED") == err::PathNotFound, "enter closed folder");
        // Listable but not searchable: its names could be read, its entries
        // not; it must not pass for an empty folder.
        check(ChangeDir("LISTONLY") == err::PathNotFound, "enter list-only folder");
        check(std::string(host::LastFailure().hostPath) == dir.HostPath("listonly"), "note names the folder");
        check(std::string(host::LastFailure().reason) == "Permission denied", "note gives the reason");
        check(FindFirst("CLOSED\\*.*", 0x16, rec) != err::None, "search closed folder");
        check(Open("SECRET.TXT", 0, h) == err::AccessDenied, "open unreadable file");
        check(Open("CLOSED\\INNER.TXT", 0, h) == err::PathNotFound, "open inside closed folder");
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The root's volume label is the folder's name, cut to 11 characters, as
// find first shows labels (a dot after the eighth).
TEST(FolderDrive, VolumeLabelFromFolderName) {
  ScratchDir dir;
  dir.MakeDir("Project Tools 2");
  platform::Config config;
  config.drives = "D=" + dir.HostPath("Project Tools 2");
  platform::testing::StartForTest(config);
  SearchRec rec;
  ASSERT_EQ(FindFirst("D:\\*.*", attr::VolumeId, rec), err::None);
  EXPECT_EQ(rec.name.View(), "PROJECT .TOO");
}

// Entries made on the host after a listing are seen at once.
TEST(FolderDrive, HostChangesSeenAtOnce) {
  ScratchDir dir;
  dir.WriteFile("first.txt", "1");
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "FIRST.TXT");
  dir.WriteFile("second.txt", "2");
  EXPECT_EQ(ReadAll("SECOND.TXT"), "2");
  ::unlink(dir.HostPath("first.txt").c_str());
  EXPECT_EQ(ReadAll("FIRST.TXT"), "<error 2>");
}

// Paths up to 255 characters work; beyond, "path not found".
TEST(FolderDrive, LongPaths) {
  ScratchDir dir;
  std::string host, dos;
  for (int k = 0; k < 27; ++k) {
    host += (k ? "/" : "") + std::string("DIRNAME") + static_cast<char>('A' + k % 26);
    dos += (k ? "\\" : "") + std::string("DIRNAME") + static_cast<char>('A' + k % 26);
  }
  dir.WriteFile(host + "/F.TXT", "deep");
  platform::testing::StartWithDriveC(dir);
  std::string name = "C:\\" + dos + "\\F.TXT";
  ASSERT_LE(name.size(), 255u);
  EXPECT_EQ(ReadAll(name), "deep");
  EXPECT_EQ(ChangeDir("C:\\" + dos), err::None);
  EXPECT_EQ(ReadAll("F.TXT"), "deep");
  std::string longer = "..\\" + dos.substr(dos.rfind('\\') + 1) + "\\" + std::string(240, 'X');
  EXPECT_EQ(ReadAll(longer), "<error 3>");
}

// ---- cached listings ----------------------------------------------------------

// Folder listings are reused only once the folder's stamp is older than a
// host clock step; the fixtures below wait that long so that what follows
// goes through cached listings.
void LetStampsAge() { ::usleep(150000); }

struct Found {
  Error error = err::None;
  std::uint8_t attr = 0;
  std::int32_t size = -1;
};

Found FindOne(std::string_view name) {
  SearchRec rec;
  Found f;
  f.error = FindFirst(name, 0x37, rec);
  if (f.error == err::None) {
    f.attr = rec.attr;
    f.size = rec.size;
  }
  return f;
}

// What the program changes itself (writing, attributes, new and deleted
// files, in the root and in a subfolder) shows at once in later searches,
// although the folders' listings are cached.
TEST(FolderDriveCache, OwnChangesSeenAtOnce) {
  ScratchDir dir;
  dir.WriteFile("a.txt", "1");
  dir.WriteFile("sub/b.txt", "22");
  LetStampsAge();
  platform::testing::StartWithDriveC(dir);
  for (const char* folder : {"C:\\", "C:\\SUB"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(ChangeDir(folder), err::None);
    EXPECT_EQ(Listing("*.TXT"), folder == std::string("C:\\") ? "A.TXT" : "B.TXT");
    std::string name = folder == std::string("C:\\") ? "A.TXT" : "B.TXT";
    std::uint16_t h = 0;
    std::uint16_t done = 0;
    ASSERT_EQ(Open(name, 2, h), err::None);
    ASSERT_EQ(Write(h, "12345", 5, done), err::None);
    ASSERT_EQ(Close(h), err::None);
    EXPECT_EQ(FindOne(name).size, 5);

    ASSERT_EQ(SetAttributes(name, attr::ReadOnly | attr::Hidden), err::None);
    EXPECT_EQ(FindOne(name).attr, attr::ReadOnly | attr::Hidden);
    ASSERT_EQ(SetAttributes(name, attr::Archive), err::None);
    EXPECT_EQ(FindOne(name).attr, attr::Archive);

    ASSERT_EQ(Create("NEW.TXT", 0, h), err::None);
    ASSERT_EQ(Close(h), err::None);
    EXPECT_EQ(Listing("*.TXT"), name + " NEW.TXT");
    ASSERT_EQ(Delete("NEW.TXT"), err::None);
    EXPECT_EQ(Listing("*.TXT"), name);
    EXPECT_EQ(ReadAll("NEW.TXT"), "<error 2>");
  }
}

// Entries made, removed or renamed on the host while the listing is cached
// are seen by the next search and the next open.
TEST(FolderDriveCache, HostChangesSeenThroughCachedListings) {
  ScratchDir dir;
  dir.WriteFile("first.txt", "1");
  dir.WriteFile("old/inner.txt", "i");
  LetStampsAge();
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "FIRST.TXT OLD");
  EXPECT_EQ(ReadAll("FIRST.TXT"), "1");
  EXPECT_EQ(ReadAll("OLD\\INNER.TXT"), "i");
  dir.WriteFile("second.txt", "2");
  ::unlink(dir.HostPath("first.txt").c_str());
  ::rename(dir.HostPath("old").c_str(), dir.HostPath("new").c_str());
  EXPECT_EQ(ReadAll("SECOND.TXT"), "2");
  EXPECT_EQ(ReadAll("FIRST.TXT"), "<error 2>");
  EXPECT_EQ(ReadAll("OLD\\INNER.TXT"), "<error 3>");
  EXPECT_EQ(ReadAll("NEW\\INNER.TXT"), "i");
  EXPECT_EQ(Listing(), "NEW SECOND.TXT");
}

// A drive whose host folder goes away during the run becomes "not ready",
// as it is when the folder is missing from the start.
TEST(FolderDriveCache, FolderGoneMidRunIsNotReady) {
  ScratchDir dir;
  dir.WriteFile("drive/x.txt", "x");
  LetStampsAge();
  platform::Config config;
  config.drives = "C=" + dir.Path() + ";D=" + dir.HostPath("drive");
  platform::testing::StartForTest(config);
  EXPECT_EQ(ReadAll("D:\\X.TXT"), "x");
  EXPECT_EQ(Listing("D:\\*.*"), "X.TXT");
  ASSERT_EQ(std::system(("rm -rf '" + dir.HostPath("drive") + "'").c_str()), 0);
  SearchRec rec;
  EXPECT_EQ(FindFirst("D:\\*.*", 0, rec), err::DriveNotReady);
  EXPECT_EQ(ReadAll("D:\\X.TXT"), "<error 152>");
  EXPECT_EQ(ReadAll("C:\\DRIVE\\X.TXT"), "<error 3>");
}

// A file's size follows writes through another handle of the same run.
TEST(FolderDriveCache, SizeFollowsWritesThroughOtherHandles) {
  ScratchDir dir;
  dir.WriteFile("grow.dat", "abc");
  platform::testing::StartWithDriveC(dir);
  std::uint16_t reader = 0, writer = 0, done = 0;
  ASSERT_EQ(Open("GROW.DAT", 0, reader), err::None);
  std::int32_t size = 0;
  ASSERT_EQ(FileSize(reader, size), err::None);
  EXPECT_EQ(size, 3);
  ASSERT_EQ(Open("GROW.DAT", 1, writer), err::None);
  std::int32_t at = 0;
  ASSERT_EQ(Seek(writer, 0, 2, at), err::None);
  ASSERT_EQ(Write(writer, "defg", 4, done), err::None);
  ASSERT_EQ(FileSize(reader, size), err::None);
  EXPECT_EQ(size, 7);
  Close(writer);
  Close(reader);
}

// ---- changes reach only what was meant ------------------------------------

// Names stay put for the run: a program that saw three look-alike names
// deletes the first and finds the other two where they were; a file made
// on the host meanwhile gets a new number, not the freed one, and a host
// file named like a generated name does not take it from its holder.
TEST(FolderDriveSafety, NamesStayWhileTheFolderChanges) {
  ScratchDir dir;
  for (const char* n : {"virus_1long.com", "virus_2long.com", "virus_3long.com"}) dir.WriteFile(n, n);
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "VIRUS_~1.COM VIRUS_~2.COM VIRUS_~3.COM");
  ASSERT_EQ(Delete("VIRUS_~1.COM"), err::None);
  EXPECT_FALSE(dir.Exists("virus_1long.com"));
  EXPECT_EQ(Listing(), "VIRUS_~2.COM VIRUS_~3.COM");
  EXPECT_EQ(ReadAll("VIRUS_~2.COM"), "virus_2long.com");
  dir.WriteFile("virus_0long.com", "new");
  dir.WriteFile("VIRUS_~3.COM", "look-alike");
  EXPECT_EQ(Listing(), "VIRUS_~2.COM VIRUS_~3.COM VIRUS_~4.COM VIRUS_~5.COM");
  EXPECT_EQ(ReadAll("VIRUS_~3.COM"), "virus_3long.com");
  EXPECT_EQ(ReadAll("VIRUS_~4.COM"), "look-alike");
  EXPECT_EQ(ReadAll("VIRUS_~5.COM"), "new");
}

// The names outlive the listing cache: a folder read again after many
// others pushed its listing out still names its entries as before.
TEST(FolderDriveSafety, NamesStayAfterTheListingWasEvicted) {
  ScratchDir dir;
  for (const char* n : {"virus_1long.com", "virus_2long.com", "virus_3long.com"})
    dir.WriteFile(std::string("a/") + n, n);
  for (int k = 0; k < 80; ++k) dir.WriteFile("b" + std::to_string(k) + "/x.com", "x");
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing("A\\*.*", 0), "VIRUS_~1.COM VIRUS_~2.COM VIRUS_~3.COM");
  for (int k = 0; k < 80; ++k) EXPECT_EQ(Listing("B" + std::to_string(k) + "\\*.*", 0), "X.COM");
  ::unlink(dir.HostPath("a/virus_1long.com").c_str());
  dir.WriteFile("a/virus_0long.com", "new");
  EXPECT_EQ(Listing("A\\*.*", 0), "VIRUS_~2.COM VIRUS_~3.COM VIRUS_~4.COM");
  EXPECT_EQ(ReadAll("A\\VIRUS_~4.COM"), "new");
}

// What a delete of an opened file's identity leaves on the host, when the
// name or a folder on its path changed after the open. Each row says which
// host files exist afterwards.
TEST(FolderDriveSafety, DeleteRemovesOnlyTheFileOpened) {
  struct Row {
    const char* what;
    std::function<void(ScratchDir& drive, ScratchDir& outside)> change;
    Error expected;
    std::vector<std::pair<std::string, bool>> driveFiles;  // host path, exists afterwards
    std::vector<std::pair<std::string, bool>> outsideFiles;
  } rows[] = {
      {"unchanged", [](ScratchDir&, ScratchDir&) {}, err::None, {{"sub/long name.com", false}}, {}},
      {"name re-created",
       [](ScratchDir& d, ScratchDir&) {
         ::unlink(d.HostPath("sub/long name.com").c_str());
         d.WriteFile("sub/long name.com", "other file");
       },
       err::AccessDenied,
       {{"sub/long name.com", true}},
       {}},
      {"folder swapped for a link",
       [](ScratchDir& d, ScratchDir& o) {
         ::rename(d.HostPath("sub").c_str(), d.HostPath("old").c_str());
         o.WriteFile("sub/long name.com", "outside");
         ASSERT_EQ(::symlink(o.HostPath("sub").c_str(), d.HostPath("sub").c_str()), 0);
       },
       err::PathNotFound,
       {{"old/long name.com", true}},
       {{"sub/long name.com", true}}},
      {"folder swapped for another folder",
       [](ScratchDir& d, ScratchDir&) {
         ::rename(d.HostPath("sub").c_str(), d.HostPath("old").c_str());
         d.MakeDir("sub");
         ASSERT_EQ(::link(d.HostPath("old/long name.com").c_str(), d.HostPath("sub/long name.com").c_str()), 0);
       },
       err::PathNotFound,
       {{"old/long name.com", true}, {"sub/long name.com", true}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir drive, outside;
    drive.WriteFile("sub/long name.com", "scanned");
    platform::testing::StartWithDriveC(drive);
    std::uint16_t h = 0;
    ASSERT_EQ(Open("SUB\\LONGNA~1.COM", 0, h), err::None);
    FileIdentity id;
    ASSERT_EQ(GetFileIdentity(h, id), err::None);
    ASSERT_EQ(Close(h), err::None);
    row.change(drive, outside);
    EXPECT_EQ(DeleteIdentified("SUB\\LONGNA~1.COM", id), row.expected);
    for (const auto& [path, exists] : row.driveFiles) EXPECT_EQ(drive.Exists(path), exists) << path;
    for (const auto& [path, exists] : row.outsideFiles) EXPECT_EQ(outside.Exists(path), exists) << path;
    FileIdentity otherDrive = id;
    otherDrive.drive = 3;
    EXPECT_EQ(DeleteIdentified("SUB\\LONGNA~1.COM", otherDrive), err::AccessDenied);
  }
}

// A link shown as a file: the delete removes the link, never the file it
// leads to outside the drive.
TEST(FolderDriveSafety, DeleteOfALinkLeavesItsTarget) {
  ScratchDir dir, outside;
  std::string target = outside.WriteFile("target.com", "outside");
  ASSERT_EQ(::symlink(target.c_str(), dir.HostPath("LINK.COM").c_str()), 0);
  platform::testing::StartWithDriveC(dir);
  std::uint16_t h = 0;
  ASSERT_EQ(Open("LINK.COM", 0, h), err::None);
  FileIdentity id;
  ASSERT_EQ(GetFileIdentity(h, id), err::None);
  ASSERT_EQ(Close(h), err::None);
  EXPECT_EQ(DeleteIdentified("LINK.COM", id), err::None);
  EXPECT_FALSE(dir.Exists("LINK.COM"));
  EXPECT_EQ(outside.ReadFile("target.com"), "outside");
}

// Creating a file that exists gives it a new inode: a hard link to the old
// one elsewhere keeps its contents, the old permission bits stay.
TEST(FolderDriveSafety, CreateOverAnExistingFileLeavesItsOtherLinks) {
  ScratchDir dir, outside;
  std::string kept = outside.WriteFile("precious.txt", "precious");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_EQ(::link(kept.c_str(), dir.HostPath("LOG.TXT").c_str()), 0);
  platform::testing::StartWithDriveC(dir);
  std::uint16_t h = 0, done = 0;
  ASSERT_EQ(Create("LOG.TXT", 0, h), err::None);
  ASSERT_EQ(Write(h, "log", 3, done), err::None);
  ASSERT_EQ(Close(h), err::None);
  EXPECT_EQ(outside.ReadFile("precious.txt"), "precious");
  EXPECT_EQ(dir.ReadFile("LOG.TXT"), "log");
  struct stat st {};
  ASSERT_EQ(::stat(dir.HostPath("LOG.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(Listing(), "LOG.TXT");  // no temporary name left behind
}

// Runs body as user 65534 (nobody) in a child process when the tests run as
// root, where permission bits are ignored; in-process when they already run
// as an ordinary user. Its text is what went wrong ("" when nothing did);
// "skip: ..." when the user cannot be taken on.
std::string AsOrdinaryUser(const std::function<std::string()>& body) {
  if (!RunningAsRoot()) return body();
  int channel[2];
  if (::pipe(channel) != 0) return "skip: no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string result;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      result = "skip: cannot become user 65534";
    else result = body();
    ssize_t ignored = ::write(channel[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) result += " (the child did not end normally)";
  return result;
}

// Attribute changes as an ordinary user: toggling read-only gives back the
// exact mode, setting the attributes a file had gives back its exact bytes,
// a file whose stored attributes cannot be read is not changed, nor is
// anything behind a link. The host files are set up (as root: chown to the
// user) and compared afterwards.
TEST(FolderDriveSafety, AttributeChangesGiveBackExactly) {
  ScratchDir dir, outside;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(outside.Path().c_str(), 0777), 0);
  struct Row {
    const char* name;
    unsigned mode;
    const char* xattr;                                   // null: none stored
    std::vector<std::pair<std::uint16_t, Error>> calls;  // SetAttributes(value) -> error
    Error get;                                           // what GetAttributes gives
  } rows[] = {
      {"shared.txt", 0666, nullptr, {{0x21, err::None}, {0x20, err::None}, {0x21, err::None}, {0x20, err::None}}, 0},
      {"marked.txt", 0644, "0X22", {{0x00, err::None}, {0x22, err::None}}, 0},
      {"secret.txt", 0200, "0x06", {{0x00, err::AccessDenied}}, err::AccessDenied},
      {"sealed.txt", 0000, nullptr, {{0x00, err::AccessDenied}}, err::AccessDenied},
  };
  std::vector<HostState> before;
  for (const Row& row : rows) {
    std::string path = dir.WriteFile(row.name, row.name);
    if (row.xattr) {
      ASSERT_EQ(::setxattr(path.c_str(), "user.DOSATTRIB", row.xattr, std::strlen(row.xattr), 0), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    if (RunningAsRoot()) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    before.push_back(StateOf(path));
  }
  std::string target = outside.WriteFile("target.txt", "outside");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  if (RunningAsRoot()) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::symlink(target.c_str(), dir.HostPath("link.txt").c_str()), 0);
  HostState targetBefore = StateOf(target);

  std::string failures = AsOrdinaryUser([&]() {
    std::string out;
    platform::testing::StartWithDriveC(dir);
    for (const Row& row : rows) {
      std::string name = row.name;
      shortname::UpCaseInPlace(name);
      std::uint16_t a = 0;
      Error got = GetAttributes(name, a);
      if (got != row.get) out += std::string(row.name) + ": get gave " + std::to_string(got) + "\n";
      for (const auto& [value, expected] : row.calls) {
        Error e = SetAttributes(name, value);
        if (e != expected)
          out += std::string(row.name) + ": set " + std::to_string(value) + " gave " + std::to_string(e) + "\n";
      }
    }
    Error e = SetAttributes("LINK.TXT", attr::ReadOnly);
    if (e != err::AccessDenied) out += "link: set gave " + std::to_string(e) + "\n";
    return out;
  });
  if (failures.rfind("skip:", 0) == 0) GTEST_SKIP() << failures;
  EXPECT_EQ(failures, "");
  for (std::size_t k = 0; k < std::size(rows); ++k)
    EXPECT_EQ(StateOf(dir.HostPath(rows[k].name)), before[k]) << rows[k].name;
  EXPECT_EQ(StateOf(target), targetBefore);
}

// A folder the user may not add names to: a log file with no other link is
// emptied in place and written; one with another link is refused and both
// keep their contents.
TEST(FolderDriveSafety, CreateInAFolderThatTakesNoNewNames) {
  ScratchDir dir, outside;
  ASSERT_EQ(::chmod(outside.Path().c_str(), 0777), 0);
  std::string sole = dir.WriteFile("SOLE.LOG", "old log");
  std::string linked = dir.WriteFile("LINKED.LOG", "precious");
  ASSERT_EQ(::link(linked.c_str(), outside.HostPath("precious.txt").c_str()), 0);
  for (const std::string& p : {sole, linked}) ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  std::string failures = AsOrdinaryUser([&]() {
    std::string out;
    platform::testing::StartWithDriveC(dir);
    std::uint16_t h = 0, done = 0;
    Error e = Create("SOLE.LOG", 0, h);
    if (e != err::None) return "SOLE.LOG: create gave " + std::to_string(e);
    if (Write(h, "new", 3, done) != err::None || Close(h) != err::None) out += "SOLE.LOG: write failed\n";
    e = Create("LINKED.LOG", 0, h);
    if (e != err::AccessDenied) out += "LINKED.LOG: create gave " + std::to_string(e) + "\n";
    return out;
  });
  ::chmod(dir.Path().c_str(), 0755);
  if (failures.rfind("skip:", 0) == 0) GTEST_SKIP() << failures;
  EXPECT_EQ(failures, "");
  EXPECT_EQ(dir.ReadFile("SOLE.LOG"), "new");
  EXPECT_EQ(dir.ReadFile("LINKED.LOG"), "precious");
  EXPECT_EQ(outside.ReadFile("precious.txt"), "precious");
}

}  // namespace
