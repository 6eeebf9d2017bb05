// SPDX-License-Identifier: MIT
// The folder drive over the in-memory host: how it fails when the host
// refuses (each host call the drive makes is made to fail with one errno,
// and each row says what the DOS caller gets and what the failure note
// tells), and what it asks of the host where only the calls show it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/drives/folder_drive.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/fake_host_fs.h"

using namespace dos;
using platform::testing::FakeHostFs;

namespace {

// The DOS codes of a failed transfer (INT 21h reports them as the critical
// error's "write fault" and "read fault").
constexpr Error WriteFault = 29;
constexpr Error ReadFault = 30;

constexpr const char* Root = "/host/drive";

std::string At(std::string_view relative) { return std::string(Root) + "/" + std::string(relative); }

// A small drive: two files, a log that exists, a folder with one file.
void Plant(FakeHostFs& fs) {
  fs.MakeDir(Root);
  fs.WriteFile(At("README.TXT"), "readme text");
  fs.WriteFile(At("LOG.TXT"), "old log");
  fs.WriteFile(At("UTIL/X.EXE"), "MZ");
}

std::string Outcome(Error e) { return e == err::None ? "ok" : "error " + std::to_string(e); }

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// What one DOS call gives, as a short text the rows compare.
using Action = std::function<std::string(Drive&, FakeHostFs&)>;

Action List(const std::string& dir) {
  return [dir](Drive& d, FakeHostFs&) {
    std::vector<DirEntry> entries;
    return Outcome(d.ListDirectory(dir, entries));
  };
}

Action Read(const std::string& path) {
  return [path](Drive& d, FakeHostFs&) {
    std::unique_ptr<DriveFile> file;
    if (Error e = d.OpenFile(path, 0, file)) return Outcome(e);
    char buffer[64];
    std::uint32_t done = 0;
    return Outcome(file->ReadAt(0, buffer, sizeof buffer, done));
  };
}

Action OpenToWrite(const std::string& path) {
  return [path](Drive& d, FakeHostFs&) {
    std::unique_ptr<DriveFile> file;
    return Outcome(d.OpenFile(path, 2, file));
  };
}

// Writes "abc" at the start; a short write shows how much went.
Action Write(const std::string& path) {
  return [path](Drive& d, FakeHostFs&) {
    std::unique_ptr<DriveFile> file;
    if (Error e = d.OpenFile(path, 1, file)) return Outcome(e);
    std::uint32_t done = 0;
    Error e = file->WriteAt(0, "abc", 3, done);
    if (e == err::None && done < 3) return "wrote " + std::to_string(done) + " of 3";
    return Outcome(e);
  };
}

// Creates path and writes "new" into it; then tells what the host holds.
Action Create(const std::string& path, const std::string& hostFile, std::uint8_t attributes = 0) {
  return [path, hostFile, attributes](Drive& d, FakeHostFs& fs) {
    std::unique_ptr<DriveFile> file;
    Error e = d.CreateFile(path, attributes, file);
    if (e == err::None) {
      std::uint32_t done = 0;
      e = file->WriteAt(0, "new", 3, done);
      file.reset();
    }
    return Outcome(e) + "; host " + (fs.Exists(At(hostFile)) ? "\"" + fs.Content(At(hostFile)) + "\"" : "none");
  };
}

// Renames from over to; the outcome, and what the host then holds at
// hostFile.
Action RenameOver(const std::string& from, const std::string& to, const std::string& hostFile) {
  return [from, to, hostFile](Drive& d, FakeHostFs& fs) {
    const std::string outcome = Outcome(d.RenameReplacing(from, to));
    return outcome + "; host " + (fs.Exists(At(hostFile)) ? "\"" + fs.Content(At(hostFile)) + "\"" : "none");
  };
}

Action Delete(const std::string& path, const std::string& hostFile) {
  return [path, hostFile](Drive& d, FakeHostFs& fs) {
    const std::string outcome = Outcome(d.DeleteFile(path));
    return outcome + (fs.Exists(At(hostFile)) ? "; kept" : "; gone");
  };
}

Action GetAttributes(const std::string& path) {
  return [path](Drive& d, FakeHostFs&) {
    DirEntry entry;
    Error e = d.Stat(path, entry);
    return e == err::None ? "attr " + Hex(entry.attr) : Outcome(e);
  };
}

// Sets attributes, then tells what DOS now reads and what the host keeps.
Action SetAttributes(const std::string& path, const std::string& hostFile, std::uint8_t attributes) {
  return [path, hostFile, attributes](Drive& d, FakeHostFs& fs) {
    std::string out = Outcome(d.SetAttributes(path, attributes));
    DirEntry entry;
    if (d.Stat(path, entry) == err::None) out += "; attr " + Hex(entry.attr);
    std::string stored;
    out += fs.Xattr(At(hostFile), "user.DOSATTRIB", stored) ? "; host \"" + stored + "\"" : "; host none";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(fs.Mode(At(hostFile))));
    return out + " " + mode;
  };
}

struct Row {
  const char* what;
  const char* call;  // the host call made to fail
  std::string path;  // the host path it fails on (a trailing "*": any starting so)
  int errnoValue;
  Action action;
  std::string outcome;  // what the DOS call gives (and what follows from it)
  std::string noted;    // the failure note's reason ("" when nothing is noted)
  std::string notedPath;
  // Instead of a failure: what another process does just before the call.
  std::function<void(FakeHostFs&)> race = nullptr;
};

std::string Reason(int errnoValue) { return std::strerror(errnoValue); }

class FolderDriveFailures : public ::testing::Test {
 protected:
  void Run(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      FakeHostFs fs;
      Plant(fs);
      std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
      ASSERT_EQ(drive->CheckReady(), err::None);
      // The drive has read its root before the host starts refusing.
      std::vector<DirEntry> entries;
      ASSERT_EQ(drive->ListDirectory("\\", entries), err::None);
      fs.ClearCalls();
      if (row.race) fs.Before(row.call, row.path, [&fs, &row] { row.race(fs); });
      else fs.Fail(row.call, row.path, row.errnoValue);
      host::ClearFailure();
      const unsigned serial = host::LastFailure().serial;
      EXPECT_EQ(row.action(*drive, fs), row.outcome);
      EXPECT_TRUE(fs.Called(row.call, row.path)) << "the drive never made the refused call";
      if (row.noted.empty()) {
        EXPECT_FALSE(host::FailureNotedSince(serial)) << host::LastFailure().reason;
      } else {
        EXPECT_EQ(host::LastFailure().reason, row.noted);
        EXPECT_EQ(host::LastFailure().hostPath, row.notedPath);
      }
      // A refusal leaves no host descriptor open behind it.
      EXPECT_EQ(fs.OpenDescriptors(), 0u);
    }
  }
};

// A full disk: a write ends short, as DOS reports a full disk; a create is
// refused and the old file (of a log written anew) stays as it was.
TEST_F(FolderDriveFailures, NoSpace) {
  Run({
      // A short write, as DOS has it; the note names the file for the
      // program's error line.
      {"write", "pwrite", At("README.TXT"), ENOSPC, Write("\\README.TXT"), "wrote 0 of 3", Reason(ENOSPC),
       At("README.TXT")},
      {"create", "openat", At("NEW.TXT"), ENOSPC, Create("\\NEW.TXT", "NEW.TXT"), "error 5; host none", Reason(ENOSPC),
       At("NEW.TXT")},
      {"create over a file: the new file", "openat", At(".LOG.TXT.*"), ENOSPC, Create("\\LOG.TXT", "LOG.TXT"),
       "error 5; host \"old log\"", Reason(ENOSPC), At("LOG.TXT")},
      {"create over a file: the rename", "renameat", At("LOG.TXT"), ENOSPC, Create("\\LOG.TXT", "LOG.TXT"),
       "error 5; host \"old log\"", Reason(ENOSPC), At("LOG.TXT")},
  });
}

// A file system that keeps no permission bits (FAT through FUSE answers
// ENOSYS): the copy of the old file's bits is skipped, and the file is
// still created or replaced; a failing rename keeps the old file.
TEST_F(FolderDriveFailures, NoPermissionBitsAndReplacing) {
  Run({
      {"create over a file: the mode copy", "fchmod", At(".LOG.TXT.*"), ENOSYS, Create("\\LOG.TXT", "LOG.TXT"),
       "ok; host \"new\"", "", ""},
      {"rename over a file: the mode copy", "fchmod", At("README.TXT"), ENOSYS,
       RenameOver("\\README.TXT", "\\LOG.TXT", "LOG.TXT"), "ok; host \"readme text\"", "", ""},
      {"rename over a file: the rename", "renameat", At("README.TXT"), EIO,
       RenameOver("\\README.TXT", "\\LOG.TXT", "LOG.TXT"), "error 5; host \"old log\"", Reason(EIO), At("LOG.TXT")},
  });
}

// A read-only host file system is a write-protected disk.
TEST_F(FolderDriveFailures, ReadOnlyFileSystem) {
  Run({
      {"create", "openat", At("NEW.TXT"), EROFS, Create("\\NEW.TXT", "NEW.TXT"),
       "error " + std::to_string(err::WriteProtected) + "; host none", Reason(EROFS), At("NEW.TXT")},
      {"open to write", "open", At("README.TXT"), EROFS, OpenToWrite("\\README.TXT"),
       "error " + std::to_string(err::WriteProtected), Reason(EROFS), At("README.TXT")},
      {"write", "pwrite", At("README.TXT"), EROFS, Write("\\README.TXT"),
       "error " + std::to_string(err::WriteProtected), Reason(EROFS), At("README.TXT")},
      {"delete", "unlinkat", At("README.TXT"), EROFS, Delete("\\README.TXT", "README.TXT"),
       "error " + std::to_string(err::WriteProtected) + "; kept", Reason(EROFS), At("README.TXT")},
      // The attributes cannot be stored: they are kept for the run.
      {"attributes", "fsetxattr", At("README.TXT"), EROFS, SetAttributes("\\README.TXT", "README.TXT", 0x22),
       "ok; attr 0x22; host none 0644", "", ""},
  });
}

// Permission refused: opening, listing and searching a folder, reading
// stored attributes.
TEST_F(FolderDriveFailures, PermissionDenied) {
  Run({
      {"open to read", "open", At("README.TXT"), EACCES, Read("\\README.TXT"), "error 5", Reason(EACCES),
       At("README.TXT")},
      {"list a folder", "opendir", At("UTIL"), EACCES, List("\\UTIL"), "error 5", Reason(EACCES), At("UTIL")},
      {"search a folder", "access", At("UTIL"), EACCES, List("\\UTIL"), "error 5", Reason(EACCES), At("UTIL")},
      // A file in a folder that cannot be listed lies on no path DOS knows.
      {"open in a folder not listed", "opendir", At("UTIL"), EACCES, Read("\\UTIL\\X.EXE"), "error 3", Reason(EACCES),
       At("UTIL")},
      // Stored attributes that cannot be read are unknown: DOS is told so,
      // and nothing is changed on their strength.
      {"read stored attributes", "getxattr", At("README.TXT"), EACCES, GetAttributes("\\README.TXT"), "error 5", "",
       ""},
      {"change unreadable attributes", "fgetxattr", At("README.TXT"), EACCES,
       SetAttributes("\\README.TXT", "README.TXT", 0x21), "error 5; attr 0x20; host none 0644",
       "its attributes cannot be read", At("README.TXT")},
  });
}

// A host that keeps no extended attributes, or refuses to store them:
// the attributes are remembered for the rest of the run instead, the host
// file is left as it was, and the call succeeds.
TEST_F(FolderDriveFailures, AttributesRememberedWhenTheHostWillNotStoreThem) {
  Run({
      {"EPERM on set", "fsetxattr", At("README.TXT"), EPERM, SetAttributes("\\README.TXT", "README.TXT", 0x26),
       "ok; attr 0x26; host none 0644", "", ""},
      {"ENOTSUP on set", "fsetxattr", At("README.TXT"), ENOTSUP, SetAttributes("\\README.TXT", "README.TXT", 0x22),
       "ok; attr 0x22; host none 0644", "", ""},
      {"read-only refused", "fchmod", At("README.TXT"), EPERM, SetAttributes("\\README.TXT", "README.TXT", 0x21),
       "ok; attr 0x21; host \"0x21\" 0644", "", ""},
      {"on a new file", "fsetxattr", At("NEW.TXT"), ENOTSUP, Create("\\NEW.TXT", "NEW.TXT", attr::Hidden),
       "ok; host \"new\"", "", ""},
  });
}

// The file goes away between the drive's look at the folder and its call.
TEST_F(FolderDriveFailures, FileGoneMeanwhile) {
  Run({
      {"open", "open", At("README.TXT"), ENOENT, Read("\\README.TXT"), "error 2", Reason(ENOENT), At("README.TXT")},
      {"delete: the look", "fstatat", At("README.TXT"), ENOENT, Delete("\\README.TXT", "README.TXT"), "error 2; kept",
       Reason(ENOENT), At("README.TXT")},
      {"delete: the unlink", "unlinkat", At("README.TXT"), ENOENT, Delete("\\README.TXT", "README.TXT"),
       "error 2; kept", Reason(ENOENT), At("README.TXT")},
      {"attributes", "openat", At("README.TXT"), ENOENT, SetAttributes("\\README.TXT", "README.TXT", 0x22),
       "error 2; attr 0x20; host none 0644", Reason(ENOENT), At("README.TXT")},
  });
}

// Another process changes the folder at the moment of the drive's call.
TEST_F(FolderDriveFailures, Races) {
  auto removes = [](const std::string& relative) { return [relative](FakeHostFs& fs) { fs.Remove(At(relative)); }; };
  Run({
      // Gone from the folder read again: nothing failed on the host.
      {"removed before the open", "open", At("README.TXT"), 0, Read("\\README.TXT"), "error 2", "", "",
       removes("README.TXT")},
      {"removed before the delete", "fstatat", At("README.TXT"), 0, Delete("\\README.TXT", "README.TXT"),
       "error 2; gone", Reason(ENOENT), At("README.TXT"), removes("README.TXT")},
      // The old file went before the new one was made: it is simply created.
      {"removed before a create over it", "fstatat", At("LOG.TXT"), 0, Create("\\LOG.TXT", "LOG.TXT"),
       "ok; host \"new\"", "", "", removes("LOG.TXT")},
      // Made by another just before: it is replaced as a file that existed.
      {"made before a create", "openat", At("NEW.TXT"), 0, Create("\\NEW.TXT", "NEW.TXT"), "ok; host \"new\"", "", "",
       [](FakeHostFs& fs) { fs.WriteFile(At("NEW.TXT"), "theirs"); }},
      // An entry gone while its folder is read is not shown.
      {"removed while the folder is read", "fstatat", At("UTIL/X.EXE"), 0, Read("\\UTIL\\X.EXE"), "error 2", "", "",
       removes("UTIL/X.EXE")},
  });
}

// The disk fails under a transfer.
TEST_F(FolderDriveFailures, InputOutputError) {
  Run({
      {"read", "pread", At("README.TXT"), EIO, Read("\\README.TXT"), "error " + std::to_string(ReadFault), Reason(EIO),
       At("README.TXT")},
      {"write", "pwrite", At("README.TXT"), EIO, Write("\\README.TXT"), "error " + std::to_string(WriteFault),
       Reason(EIO), At("README.TXT")},
      {"list", "opendir", At("UTIL"), EIO, List("\\UTIL"), "error 5", Reason(EIO), At("UTIL")},
  });
}

// A folder that takes no new names: a log without other links is emptied
// in place and written; one with another link is refused and kept.
TEST_F(FolderDriveFailures, FolderTakesNoNewNames) {
  Run({
      {"sole link", "openat", At(".LOG.TXT.*"), EACCES, Create("\\LOG.TXT", "LOG.TXT"), "ok; host \"new\"", "", ""},
  });
  FakeHostFs fs;
  Plant(fs);
  fs.MakeHardLink(At("LOG.TXT"), At("OTHER.TXT"));
  std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
  fs.Fail("openat", At(".LOG.TXT.*"), EACCES);
  EXPECT_EQ(Create("\\LOG.TXT", "LOG.TXT")(*drive, fs), "error 5; host \"old log\"");
  EXPECT_EQ(host::LastFailure().reason, Reason(EACCES));
  EXPECT_EQ(fs.Content(At("OTHER.TXT")), "old log");
}

// The drive's own folder goes away: the drive is not ready, as DOS reports
// a disk taken out.
TEST_F(FolderDriveFailures, DriveFolderGone) {
  FakeHostFs fs;
  Plant(fs);
  std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
  ASSERT_EQ(drive->CheckReady(), err::None);
  fs.Remove(Root);
  std::vector<DirEntry> entries;
  EXPECT_EQ(drive->ListDirectory("\\UTIL", entries), err::DriveNotReady);
  EXPECT_EQ(host::LastFailure().reason, Reason(ENOENT));
  EXPECT_EQ(host::LastFailure().hostPath, std::string(Root));
}

// Setting the attributes a file had before this run's first change gives
// back its mode and stored bytes exactly, also bytes this layer would not
// write, and removes a stored attribute the file did not have.
TEST(FolderDriveSeam, AttributesGivenBackExactly) {
  FakeHostFs fs;
  Plant(fs);
  const std::string odd("0x20\0\0", 6);
  fs.SetXattr(At("README.TXT"), "user.DOSATTRIB", odd);
  fs.SetMode(At("README.TXT"), 0640);
  std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
  struct Case {
    const char* file;
    std::uint8_t set;
    const char* between;  // what the host keeps after the change
  } cases[] = {
      {"README.TXT", 0x23, "host \"0x23\" 0440"},
      {"LOG.TXT", 0x22, "host \"0x22\" 0644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string dosPath = std::string("\\") + c.file;
    EXPECT_EQ(SetAttributes(dosPath, c.file, c.set)(*drive, fs), "ok; attr " + Hex(c.set) + "; " + c.between);
    EXPECT_EQ(drive->SetAttributes(dosPath, attr::Archive), err::None);
  }
  std::string stored;
  ASSERT_TRUE(fs.Xattr(At("README.TXT"), "user.DOSATTRIB", stored));
  EXPECT_EQ(stored, odd);
  EXPECT_EQ(fs.Mode(At("README.TXT")), 0640u);
  EXPECT_FALSE(fs.Xattr(At("LOG.TXT"), "user.DOSATTRIB", stored));
  EXPECT_EQ(fs.Mode(At("LOG.TXT")), 0644u);
}

// A read-ahead hint asks the host for nothing but the hint: never a
// listing, a look-up or an open, and only for a file the cache knows.
TEST(FolderDriveSeam, ReadAheadHintsOnlyWhatTheCacheKnows) {
  FakeHostFs fs;
  Plant(fs);
  std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
  fs.ClearCalls();
  drive->ReadAhead("\\README.TXT");
  EXPECT_TRUE(fs.Calls().empty()) << fs.Calls().front();
  std::vector<DirEntry> entries;
  ASSERT_EQ(drive->ListDirectory("\\", entries), err::None);
  fs.ClearCalls();
  drive->ReadAhead("\\README.TXT");
  drive->ReadAhead("\\UTIL");
  drive->ReadAhead("\\UTIL\\X.EXE");
  EXPECT_EQ(fs.Calls(), std::vector<std::string>{"readahead " + At("README.TXT")});
}

// The folder a walk enters after a directory's files, found in the listings
// the walk made on its way down: the first subfolder, else the next one
// after it, climbing as far as needed; nothing at the walk's end, nothing
// where a listing is not cached, and never a host call but the hint.
TEST(FolderDriveSeam, NextFolderHintFollowsTheWalk) {
  FakeHostFs fs;
  fs.MakeDir(Root);
  fs.WriteFile(At("ROOT.COM"), "r");
  fs.WriteFile(At("A/A.COM"), "a");
  fs.WriteFile(At("A/A1/X.COM"), "x");
  fs.WriteFile(At("A/A2/Y.COM"), "y");
  fs.WriteFile(At("B/Z.COM"), "z");
  fs.WriteFile(At("C/W.COM"), "w");
  std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
  std::vector<DirEntry> entries;
  for (const char* dir : {"\\", "\\A", "\\A\\A1", "\\A\\A2", "\\C"})
    ASSERT_EQ(drive->ListDirectory(dir, entries), err::None);
  struct Case {
    const char* dir;
    std::string hinted;  // empty: no hint
  } cases[] = {{"\\", At("A")},      {"\\A", At("A/A1")}, {"\\A\\A1", At("A/A2")},
               {"\\A\\A2", At("B")}, {"\\C", ""},         {"\\B", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    fs.ClearCalls();
    drive->ReadAheadNextFolder(c.dir);
    EXPECT_EQ(fs.Calls(),
              c.hinted.empty() ? std::vector<std::string>{} : std::vector<std::string>{"readahead-folder " + c.hinted});
  }
}

}  // namespace

// On a file system that gives a freed inode to the next new file (ext4,
// tmpfs), a file made in the place of the one scanned has its device and
// inode: only the birth time tells the two apart, and the delete of a
// scanned file is refused for the newcomer. The file itself still goes.
TEST(FolderDriveIdentity, ReusedInodeIsNotTheFileScanned) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced in the same inode" : "unchanged");
    FakeHostFs fs;
    Plant(fs);
    fs.ReuseInodes();
    std::unique_ptr<Drive> drive = MakeFolderDriveOn(fs, Root);
    ASSERT_EQ(drive->CheckReady(), err::None);
    auto identify = [&drive](FileIdentity& id) {
      std::unique_ptr<DriveFile> file;
      return drive->OpenFile("\\README.TXT", 0, file) == err::None && file->Identify(id);
    };
    FileIdentity scanned;
    ASSERT_TRUE(identify(scanned));
    if (replaced) {
      fs.Remove(At("README.TXT"));
      fs.WriteFile(At("README.TXT"), "another file");
      FileIdentity newcomer;
      ASSERT_TRUE(identify(newcomer));
      ASSERT_EQ(newcomer.file, scanned.file) << "the inode was not given again";
      ASSERT_NE(newcomer.birth, scanned.birth);
    }
    EXPECT_EQ(drive->DeleteIdentified("\\README.TXT", scanned), replaced ? err::AccessDenied : err::None);
    EXPECT_EQ(fs.Exists(At("README.TXT")), replaced);
  }
}
