// What a host folder looks like through DOS: names, entry kinds,
// attributes, times, sizes, links and permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dos/dos.h"
#include "platform/testing/drive_fixture.h"
#include "platform/testing/scratch.h"

using namespace dos;
using platform::testing::ScratchDir;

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

// Host names become DOS names: valid ones upper-cased, the rest generated
// short names; code page 437 characters survive the trip.
TEST(FolderDrive, NamesAsDosShowsThem) {
  ScratchDir dir;
  dir.WriteFile("readme.txt", "r");
  dir.WriteFile("Long File Name.doc", "l");
  dir.WriteFile("Makefile", "m");
  dir.WriteFile("\xC3\xBCn\xC3\xAF" "code.txt", "u");  // "ünïcode.txt"
  dir.WriteFile("with\xE2\x98\xBAglyph.txt", "g");   // a smiley: code page 437 01h, no name character
  dir.WriteFile("\xE6\x97\xA5\xE6\x9C\xAC.txt", "j");  // no code page 437 form
  dir.WriteFile("bad\xFFname.txt", "b");             // not UTF-8 at all
  dir.WriteFile("x+y.txt", "p");
  platform::testing::StartWithDriveC(dir);
  EXPECT_EQ(Listing(), "BADNAM~1.TXT LONGFI~1.DOC MAKEFILE README.TXT WITHGL~1.TXT X_Y~1.TXT _~1.TXT \x81N\x8B" "CODE.TXT");
  EXPECT_EQ(ReadAll("bad~1.txt"), "<error 2>");
  EXPECT_EQ(ReadAll("badnam~1.txt"), "b");
  EXPECT_EQ(ReadAll("_~1.TXT"), "j");
  EXPECT_EQ(ReadAll("\x81N\x8B" "CODE.TXT"), "u");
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

// Only files and folders are shown: a link to a file is a file, but links
// to folders (cycles), broken and looping links, pipes and sockets are not.
TEST(FolderDrive, OnlyFilesAndFoldersShown) {
  ScratchDir dir;
  dir.WriteFile("target.txt", "target");
  dir.MakeDir("folder");
  ASSERT_EQ(::symlink("target.txt", dir.HostPath("tofile.txt").c_str()), 0);
  ASSERT_EQ(::symlink("folder", dir.HostPath("todir").c_str()), 0);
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
  EXPECT_EQ(Listing(), "FOLDER TARGET.TXT TOFILE.TXT");
  EXPECT_EQ(ReadAll("TOFILE.TXT"), "target");
  std::uint16_t h = 0;
  for (const char* hidden : {"TODIR", "BROKEN", "SELF", "PIPE", "SOCK"}) {
    EXPECT_EQ(Open(hidden, 0, h), err::FileNotFound) << hidden;
    EXPECT_EQ(AttrOf(hidden), 0xFFFF) << hidden;
  }
  EXPECT_EQ(ChangeDir("TODIR"), err::PathNotFound);
  EXPECT_EQ(FindFirst("TODIR\\*.*", 0x16, *std::make_unique<SearchRec>()), err::PathNotFound);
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
  ::chmod(dir.Path().c_str(), 0755);
  ::chmod(dir.HostPath("secret.txt").c_str(), 0);
  ::chmod(dir.HostPath("closed").c_str(), 0);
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
        check(Listing() == "CLOSED SECRET.TXT", "listed");
        check(ChangeDir("CLOSED") == err::PathNotFound, "enter closed folder");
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

}  // namespace
