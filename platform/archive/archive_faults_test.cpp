// SPDX-License-Identifier: MIT
// Archive drives on archives that hide or lose members: every member an
// archive holds is read (hard links whichever name holds the data, names no
// path can give, ZIP entries sharing a local header, members only local
// headers tell of, every compression filter, sparse and transparently
// compressed files), and whatever the reader could not list makes the
// drive's listing incomplete, noted when the root is listed. Each row is
// one archive, made by the test, and what must read from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/archive/archive_drive.h"
#include "platform/archive/formats_backend.h"
#include "platform/runtime/failure_note.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/drive_reads.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace platform::testing {
namespace {

using archive_test::Member;
using image_test::Quote;
using image_test::Shell;

// Body is 2 + 2000 + 11 = 2013 bytes. The long run of one byte compresses well, and the distinct
// start and end make a read that is shifted or cut short compare unequal.
const std::string Body = "MZ" + std::string(2000, '\x90') + "member body";
// A body of 3004 bytes whose letter tells which member it came from, so bytes handed out under the
// wrong name fail the comparison. The length does not depend on the letter, which TarWithNames
// relies on.
std::string BodyOf(char c) { return std::string(3000, c) + "tail"; }

// Little-endian read. Each char goes through uint8_t first, since a plain char of 0x80 or above
// may be negative and would spread its sign bits over the result. The caller keeps at + 1 inside
// the string.
std::uint16_t Get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}
// The low half comes first: bytes 78 56 34 12 give 0x5678 | 0x1234 << 16 = 0x12345678.
std::uint32_t Get32(const std::string& b, std::size_t at) {
  return Get16(b, at) | static_cast<std::uint32_t>(Get16(b, at + 2)) << 16;
}
// Overwrites two bytes in place without growing the string, so the field must already exist. Bits
// above the low 16 are dropped.
void Put16At(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void Put32At(std::string& b, std::size_t at, std::uint32_t v) {
  Put16At(b, at, v & 0xFFFF);
  Put16At(b, at + 2, v >> 16);
}

// A second central entry for the first member of a one-member ZIP, under
// another name, at the same local header.
std::string ZipWithTwinEntry(const std::string& name, const std::string& data, const std::string& twin) {
  std::string zip = archive_test::ZipBuilder().Add(name, data).Build();
  // An end record without a comment is 22 bytes, so it starts 22 before the end of the file. This
  // holds as long as the builder writes no archive comment.
  const std::size_t end = zip.size() - 22;
  // The end record keeps the central directory's offset at byte 16.
  const std::size_t centralAt = Get32(zip, end + 16);
  std::string entry = zip.substr(centralAt, end - centralAt);
  // The first 46 bytes are the fixed part of a central entry, including the local header offset at
  // byte 42. Copying them unchanged is what makes both entries point at one local header. The
  // extra field and comment lengths are copied too, so the builder's entry must have neither.
  std::string second = entry.substr(0, 46) + twin;
  // The name length at byte 28 still belongs to the first name. For TWIN.COM it becomes 8 and the
  // new entry is 46 + 8 = 54 bytes.
  Put16At(second, 28, static_cast<std::uint32_t>(twin.size()));
  std::string out = zip.substr(0, end) + second + zip.substr(end);
  const std::size_t newEnd = out.size() - 22;
  // The end record has to agree with the longer directory: entries on this disk at 8, entries in
  // total at 10, directory size at 12. The offset at 16 stays right, because the new entry goes in
  // behind the first and the directory's start does not move.
  Put16At(out, newEnd + 8, 2);
  Put16At(out, newEnd + 10, 2);
  Put32At(out, newEnd + 12, static_cast<std::uint32_t>(entry.size() + second.size()));
  return out;
}

// A ZIP whose comment ends with a second end record claiming no entries:
// a reader that takes the last end record sees an empty archive.
std::string ZipWithHiddenEndRecord() {
  std::string zip = archive_test::ZipBuilder().Add("A.COM", BodyOf('a')).Add("SUB/B.COM", BodyOf('b')).Build();
  const std::size_t end = zip.size() - 22;
  // Four signature bytes and 18 zeros make a full 22-byte end record, with both entry counts and
  // the directory size at zero.
  std::string fake = "PK\x05\x06" + std::string(18, '\0');
  // The empty directory is placed where the real end record starts, so the false record's offset
  // lies inside the file.
  Put32At(fake, 16, static_cast<std::uint32_t>(end));
  // The real record's comment length, at byte 20, becomes 22, which is exactly the size of the
  // false record appended below. The archive therefore stays well formed for a reader that finds
  // the real record.
  Put16At(zip, end + 20, 22);
  return zip + fake;
}

// A ZIP whose central directory lists only its first member.
std::string ZipWithShortDirectory() {
  std::string one = archive_test::ZipBuilder().Add("A.COM", BodyOf('a')).Build();
  std::string two = archive_test::ZipBuilder().Add("A.COM", BodyOf('a')).Add("B.COM", BodyOf('b')).Build();
  // Where the local headers and data end and the central directory begins, read from the end
  // record of each archive.
  const std::size_t locals = Get32(two, two.size() - 22 + 16);
  const std::size_t oneLocals = Get32(one, one.size() - 22 + 16);
  // Both members' local headers and data, followed by the directory and end record of the
  // one-member archive. A.COM is the first member in both, so the offset in its central entry
  // still fits.
  std::string out = two.substr(0, locals) + one.substr(oneLocals);
  // The borrowed end record gives the directory's place in the smaller archive. It now comes after
  // two members, so the offset is set to the larger value.
  Put32At(out, out.size() - 22 + 16, static_cast<std::uint32_t>(locals));
  return out;
}

// A ustar header's name replaced (its checksum made again).
void SetTarName(std::string& tar, std::size_t header, const std::string& name) {
  // The name field is 100 bytes. The rest is filled with NULs so nothing of the old name remains,
  // and an empty name gives a field of NULs alone.
  for (std::size_t k = 0; k < 100; ++k) tar[header + k] = k < name.size() ? name[k] : '\0';
  // The checksum is defined over the header with its own eight bytes taken as spaces, so they are
  // blanked before the sum is made.
  for (std::size_t k = 148; k < 156; ++k) tar[header + k] = ' ';
  unsigned sum = 0;
  for (std::size_t k = 0; k < 512; ++k) sum += static_cast<std::uint8_t>(tar[header + k]);
  char text[8];
  // The largest possible sum is 512 * 255 = 130560, octal 377000, so six digits are enough.
  std::snprintf(text, sizeof text, "%06o", sum);
  // Six digits and a NUL are stored. The eighth byte keeps the space written above.
  for (std::size_t k = 0; k < 7; ++k) tar[header + 148 + k] = k < 6 ? text[k] : '\0';
}

// Writes an archive under harmless names first and then patches the headers, so the names under
// test never pass through the archive writer. Member k holds BodyOf('a' + k), which lets a row
// tell the members apart whatever the drive calls them.
std::string TarWithNames(const ScratchDir& dir, const std::vector<std::string>& names) {
  std::vector<Member> members;
  for (std::size_t k = 0; k < names.size(); ++k)
    members.push_back(archive_test::FileMember("N" + std::to_string(k) + ".COM", BodyOf(static_cast<char>('a' + k))));
  std::string path = dir.HostPath("names.tar");
  EXPECT_TRUE(archive_test::WriteArchive(path, "ustar", "", members));
  std::string tar = archive_test::ReadHostFile(path);
  std::size_t header = 0;
  for (const std::string& name : names) {
    SetTarName(tar, header, name);
    // On to the next header: 512 bytes of header plus the body rounded up to whole blocks. 3004
    // bytes take 6 blocks, so the step is 512 + 3072 = 3584. This needs bodies of equal length and
    // no extra headers between members.
    header += 512 + (BodyOf('a').size() + 511) / 512 * 512;
  }
  archive_test::WriteHostFile(path, tar);
  return path;
}

// Files below src/ of dir, by path: the source of the archives the tools make.
void WriteSource(const ScratchDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, bytes] : files) dir.WriteFile("src/" + path, bytes);
}

// Runs command with src/ as the current folder, and not at all if the cd fails. Commands write to
// ../name so that the archive lands beside src/ and does not become one of its own members.
std::string InSource(const ScratchDir& dir, const std::string& command) {
  return Shell("cd " + Quote(dir.HostPath("src")) + " && " + command);
}

// The newc, odc and ISO images of a folder holding one file under two
// linked names.
std::string LinkedPair(const ScratchDir& dir, const std::string& make, const std::string& archive) {
  WriteSource(dir, {{"GAME.COM", Body}});
  // A real hard link, so the archiver sees two names for one inode and may store the data just
  // once.
  InSource(dir, "mkdir -p BIN && ln GAME.COM BIN/LINK.COM");
  InSource(dir, make);
  return dir.HostPath(archive);
}

// Three members in a cpio of format, the second header's magic damaged.
std::string DamagedCpio(const ScratchDir& dir, const std::string& format, const std::string& magic) {
  WriteSource(dir, {{"A.COM", BodyOf('a')}, {"B.COM", BodyOf('b')}, {"C.COM", BodyOf('c')}});
  InSource(dir, "bsdtar --format " + format + " -cf ../a.cpio A.COM B.COM C.COM");
  std::string cpio = archive_test::ReadHostFile(dir.HostPath("a.cpio"));
  // The search starts at 6, past the first header's own six-byte magic, and A.COM's body has no
  // digits that could match. Changing the third character turns 070707 into 07X707.
  cpio[cpio.find(magic, 6) + 2] = 'X';
  archive_test::WriteHostFile(dir.HostPath("a.cpio"), cpio);
  return dir.HostPath("a.cpio");
}

// One row of the table. The archive is made by a function, not in advance, so that it is built in
// the scratch folder of the row being run.
struct Fault {
  const char* what;
  std::function<std::string(ScratchDir&)> make;            ///< the archive's host path
  std::vector<std::pair<std::string, std::string>> reads;  ///< DOS path, bytes
  // Checked both ways: a row that leaves this false also fails if listing the root notes anything.
  bool incomplete = false;                                 ///< the root's listing notes lost members
};

// The filter's name doubles as the file's extension and as the message if the archive cannot be
// written.
std::string Filtered(ScratchDir& dir, const char* filter) {
  std::string path = dir.HostPath(std::string("tree.tar.") + filter);
  EXPECT_TRUE(archive_test::WriteArchive(
      path, "ustar", filter,
      {archive_test::FileMember("GAMES/GAME.COM", Body), archive_test::FileMember("README.TXT", BodyOf('r'))}))
      << filter;
  return path;
}

// Built on the first call, made from within a test, when the file-level strings the rows copy have
// been initialised.
const std::vector<Fault>& Faults() {
  static const std::vector<Fault> faults = {
      {"hard link in a newc cpio (the data with the last name)",
       [](ScratchDir& d) {
         // GAME.COM is archived first, so its entry is the one without data, and its bytes have to
         // come from BIN/LINK.COM further on.
         return LinkedPair(d, "bsdtar --format newc -cf ../a.cpio GAME.COM BIN/LINK.COM", "a.cpio");
       },
       {{"D:\\GAME.COM", Body}, {"D:\\BIN\\LINK.COM", Body}}},
      {"hard link in an odc cpio",
       [](ScratchDir& d) { return LinkedPair(d, "bsdtar --format odc -cf ../a.cpio GAME.COM BIN/LINK.COM", "a.cpio"); },
       {{"D:\\GAME.COM", Body}, {"D:\\BIN\\LINK.COM", Body}}},
      {"hard link in a plain ISO image",
       [](ScratchDir& d) { return LinkedPair(d, "genisoimage -quiet -o ../a.iso .", "a.iso"); },
       {{"D:\\GAME.COM", Body}, {"D:\\BIN\\LINK.COM", Body}}},
      {"hard link in a Joliet ISO image",
       [](ScratchDir& d) { return LinkedPair(d, "genisoimage -quiet -J -o ../a.iso .", "a.iso"); },
       {{"D:\\GAME.COM", Body}, {"D:\\BIN\\LINK.COM", Body}}},
      {"hard link in a Rock Ridge ISO image",
       [](ScratchDir& d) { return LinkedPair(d, "genisoimage -quiet -R -o ../a.iso .", "a.iso"); },
       {{"D:\\GAME.COM", Body}, {"D:\\BIN\\LINK.COM", Body}}},
      {"an odc cpio header whose magic is damaged (the reader skips to the next, warning)",
       [](ScratchDir& d) { return DamagedCpio(d, "odc", "070707"); },
       {{"D:\\A.COM", BodyOf('a')}, {"D:\\C.COM", BodyOf('c')}},
       true},
      {"a newc cpio header whose magic is damaged (the reader stops)",
       [](ScratchDir& d) { return DamagedCpio(d, "newc", "070701"); },
       {{"D:\\A.COM", BodyOf('a')}},
       true},
      {"member names that are no path",
       [](ScratchDir& d) {
         // The names get bodies 'a' to 'f' in this order, so GOOD.COM holds 'f'. The other five
         // are expected as _~1 to _~5, numbered in archive order.
         return TarWithNames(d, {"", ".", "..", "../..", "\\", "GOOD.COM"});
       },
       {{"D:\\GOOD.COM", BodyOf('f')},
        {"D:\\_~1", BodyOf('a')},
        {"D:\\_~2", BodyOf('b')},
        {"D:\\_~3", BodyOf('c')},
        {"D:\\_~4", BodyOf('d')},
        {"D:\\_~5", BodyOf('e')}}},
      {"ZIP entries sharing one local header",
       [](ScratchDir& d) {
         archive_test::WriteHostFile(d.HostPath("twin.zip"), ZipWithTwinEntry("A.COM", Body, "TWIN.COM"));
         return d.HostPath("twin.zip");
       },
       {{"D:\\A.COM", Body}, {"D:\\TWIN.COM", Body}}},
      {"a ZIP end record hidden in the comment, claiming no entries",
       [](ScratchDir& d) {
         // Both members are expected to read, and the listing must still be noted as incomplete.
         archive_test::WriteHostFile(d.HostPath("hidden.zip"), ZipWithHiddenEndRecord());
         return d.HostPath("hidden.zip");
       },
       {{"D:\\A.COM", BodyOf('a')}, {"D:\\SUB\\B.COM", BodyOf('b')}},
       true},
      {"a ZIP central directory listing fewer members than its local headers",
       [](ScratchDir& d) {
         archive_test::WriteHostFile(d.HostPath("short.zip"), ZipWithShortDirectory());
         return d.HostPath("short.zip");
       },
       {{"D:\\A.COM", BodyOf('a')}, {"D:\\B.COM", BodyOf('b')}},
       true},
      {"a ZIP cut before its central directory (its members read once each)",
       [](ScratchDir& d) {
         const std::string zip = archive_test::ZipBuilder().Add("A.COM", BodyOf('a')).Add("B.COM", BodyOf('b')).Build();
         // Cuts at the first central entry's signature, leaving local headers and data alone.
         // A.COM found twice would give a second name such as A~1.COM, so the row expects no
         // member of that name.
         archive_test::WriteHostFile(d.HostPath("cut.zip"), zip.substr(0, zip.find("PK\x01\x02")));
         return d.HostPath("cut.zip");
       },
       {{"D:\\A.COM", BodyOf('a')}, {"D:\\B.COM", BodyOf('b')}, {"D:\\A~1.COM", "(no such member)"}},
       true},
      {"a DOS ZIP with \\ between folders and code page 437 names (nothing to report)",
       [](ScratchDir& d) {
         // Byte 0x82 is a small e with an acute accent in code page 437 and 0x90 is its capital.
         // The row therefore checks that names are upper-cased by that code page, not just for the
         // letters A to Z.
         archive_test::WriteHostFile(
             d.HostPath("dos.zip"),
             archive_test::ZipBuilder().Add("GAMES\\CHESS.COM", Body).Add("\x82T\x82.COM", BodyOf('e')).Build());
         return d.HostPath("dos.zip");
       },
       {{"D:\\GAMES\\CHESS.COM", Body}, {"D:\\\x90T\x90.COM", BodyOf('e')}}},
      {"tar and lz4", [](ScratchDir& d) { return Filtered(d, "lz4"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"tar and zstd", [](ScratchDir& d) { return Filtered(d, "zstd"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"tar and lzip", [](ScratchDir& d) { return Filtered(d, "lzip"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"tar and compress", [](ScratchDir& d) { return Filtered(d, "compress"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"tar and lzma", [](ScratchDir& d) { return Filtered(d, "lzma"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"tar and bzip2", [](ScratchDir& d) { return Filtered(d, "bzip2"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"tar and xz", [](ScratchDir& d) { return Filtered(d, "xz"); }, {{"D:\\GAMES\\GAME.COM", Body}}},
      {"a gzip stream of one program",
       [](ScratchDir& d) {
         WriteSource(d, {{"GAME.EXE", Body}});
         // gzip replaces GAME.EXE with GAME.EXE.gz, which is moved out of src/. The drive is
         // expected to show the single stream as one member, GAME.EXE.
         InSource(d, "gzip -9 GAME.EXE && mv GAME.EXE.gz ..");
         return d.HostPath("GAME.EXE.gz");
       },
       {{"D:\\GAME.EXE", Body}}},
      {"a GNU sparse file ending in a hole",
       [](ScratchDir& d) {
         WriteSource(d, {{"SPARSE.DAT", Body}});
         // truncate extends the 2013-byte file to 3 MiB without writing data, leaving a hole at
         // its end. The archive stores no bytes for it, so the reader must supply the final
         // 3143715 zeros itself.
         InSource(d, "truncate -s 3145728 SPARSE.DAT && tar --sparse --format=gnu -cf ../a.tar SPARSE.DAT");
         return d.HostPath("a.tar");
       },
       {{"D:\\SPARSE.DAT", Body + std::string(3145728 - Body.size(), '\0')}}},
      {"a pax sparse file (1.0) ending in a hole",
       [](ScratchDir& d) {
         WriteSource(d, {{"SPARSE.DAT", Body}});
         InSource(d,
                  "truncate -s 2097152 SPARSE.DAT && tar --sparse --format=pax --sparse-version=1.0 -cf ../a.tar "
                  "SPARSE.DAT");
         return d.HostPath("a.tar");
       },
       {{"D:\\SPARSE.DAT", Body + std::string(2097152 - Body.size(), '\0')}}},
      {"an ISO image whose system area holds a FAT boot sector",
       [](ScratchDir& d) {
         WriteSource(d, {{"GAME.COM", Body}});
         InSource(d, "genisoimage -quiet -R -o ../hybrid.iso .");
         image_test::ImageBuilder fat(d, "boot.img", "-f 1440");
         std::string iso = archive_test::ReadHostFile(d.HostPath("hybrid.iso"));
         // ISO 9660 leaves the first 32768 bytes of an image to the system, so replacing 512 of
         // them harms no file. The image now begins like a FAT floppy and must still be read as an
         // ISO.
         iso.replace(0, 512, archive_test::ReadHostFile(fat.Path()).substr(0, 512));
         archive_test::WriteHostFile(d.HostPath("hybrid.iso"), iso);
         return d.HostPath("hybrid.iso");
       },
       {{"D:\\GAME.COM", Body}}},
      {"a FAT image with a ZIP appended",
       [](ScratchDir& d) {
         image_test::ImageBuilder fat(d, "disk.img", "-f 360");
         fat.File("\\ON.DSK", "on the disk");
         // The ZIP's offsets count from its own start, not from the start of the combined file, so
         // the reader has to allow for the floppy image in front.
         const std::string zip = archive_test::ZipBuilder().Add("IN.ZIP", Body).Build();
         archive_test::WriteHostFile(d.HostPath("both.img"), archive_test::ReadHostFile(fat.Path()) + zip);
         return d.HostPath("both.img");
       },
       {{"D:\\IN.ZIP", Body}}},
      {"a pax file with Solaris hole data ending in a hole",
       [](ScratchDir& d) {
         // The holes list gives offsets where data and holes begin in turn: data from 0, a hole
         // from 4096, the end at 1048576. The member stores 4096 bytes, and the remaining 1044480
         // must read as zeros. The script uses double quotes alone, because the shell takes it
         // between single quotes.
         Shell(
             "python3 -c 'import io, sys, tarfile\n"
             "t = tarfile.open(sys.argv[1], \"w\", format=tarfile.PAX_FORMAT)\n"
             "i = tarfile.TarInfo(\"SPARSE.DAT\")\n"
             "i.size = 4096\n"
             "i.pax_headers = {\"SUN.holesdata\": \" 0 4096 1048576\", \"SCHILY.realsize\": \"1048576\"}\n"
             "t.addfile(i, io.BytesIO(b\"S\" * 4096))' " +
             Quote(d.HostPath("sun.tar")));
         return d.HostPath("sun.tar");
       },
       {{"D:\\SPARSE.DAT", std::string(4096, 'S') + std::string(1048576 - 4096, '\0')}}},
      {"a zisofs ISO image",
       [](ScratchDir& d) {
         std::string big;
         for (int k = 0; k < 40000; ++k) big += "line " + std::to_string(k) + "\n";
         WriteSource(d, {{"BIG.TXT", big}, {"GAME.COM", Body}});
         // mkzftree writes a compressed copy of the tree to zf, and genisoimage -z marks its files
         // as compressed in the Rock Ridge data. The drive must give back GAME.COM's original
         // bytes, not the stored form.
         Shell("mkzftree " + Quote(d.HostPath("src")) + " " + Quote(d.HostPath("zf")));
         Shell("genisoimage -quiet -z -R -o " + Quote(d.HostPath("z.iso")) + " " + Quote(d.HostPath("zf")));
         return d.HostPath("z.iso");
       },
       {{"D:\\GAME.COM", Body}}},
  };
  return faults;
}

// A stream of a filter the installed libarchive would read only through an
// external program is a drive that is not ready, naming the filter: never a
// plain file that passes for clean.
TEST(ArchiveFaults, AFilterOnlyAProgramReadsIsNotReady) {
  ScratchDir dir;
  WriteSource(dir, {{"GAME.COM", Body}});
  // The tar goes through lzop in a pipe, so no uncompressed archive is left in the folder.
  InSource(dir, "bsdtar -cf - GAME.COM | lzop -c >../a.tar.lzo");
  auto drive = dos::MakeArchiveDrive(dir.HostPath("a.tar.lzo"));
  ASSERT_TRUE(drive);
  // Whether lzop streams can be read in-process depends on how libarchive was built. If they can,
  // the member's bytes are checked and there is no failure to look for.
  if (drive->CheckReady() == dos::err::None) {
    EXPECT_EQ(ReadWholeFile(*drive, "D:\\GAME.COM"), Body) << "lzop read in-process";
    return;
  }
  // The last failure is the one CheckReady has just noted. It must carry the archive's host path,
  // and its reason must name the filter.
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), dir.HostPath("a.tar.lzo"));
  EXPECT_NE(std::string(dos::host::LastFailure().reason).find("lzop"), std::string::npos)
      << dos::host::LastFailure().reason;
}

TEST(ArchiveFaults, EveryMemberIsReadOrTheListingIsIncomplete) {
  for (const Fault& f : Faults()) {
    SCOPED_TRACE(f.what);
    // A fresh folder for each row, since many rows use the same names, such as a.cpio and
    // src/GAME.COM.
    ScratchDir dir;
    const std::string path = f.make(dir);
    auto drive = dos::MakeArchiveDrive(path);
    ASSERT_TRUE(drive);
    ASSERT_EQ(drive->CheckReady(), dos::err::None) << dos::host::LastFailure().reason;
    // Taken after CheckReady and just before the listing, so that a note made while opening the
    // archive is not counted as one made by listing the root.
    const unsigned before = dos::host::LastFailure().serial;
    std::vector<dos::DirEntry> root;
    ASSERT_EQ(drive->ListDirectory("\\", root), dos::err::None);
    const bool noted = dos::host::FailureNotedSince(before);
    EXPECT_EQ(noted, f.incomplete) << dos::host::LastFailure().reason;
    if (noted) {
      // The failure is noted against the archive's path followed by "//", not against the bare
      // host path.
      EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), path + "//");
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the DOS path and not bodies of up to 3
    // MiB.
    for (const auto& [dosPath, bytes] : f.reads) EXPECT_TRUE(ReadWholeFile(*drive, dosPath) == bytes) << dosPath;
  }
}

// What a scan of the drive would meet: the files it lists and reads, and
// whether anything was reported (not ready, an incomplete listing, a read
// fault).
struct Walked {
  int files = 0;
  // Set but never cleared during a walk, so one report anywhere in the tree marks the whole drive.
  bool reported = false;
};

// Lists folder, reads its files and calls itself for each subfolder, adding to w. The serial is
// taken anew for each folder, so a note made in any of the listings is seen.
void WalkFolder(dos::Drive& drive, const std::string& folder, int depth, Walked& w) {
  const unsigned before = dos::host::LastFailure().serial;
  std::vector<dos::DirEntry> entries;
  if (drive.ListDirectory(folder, entries) != dos::err::None) {
    w.reported = true;
    return;
  }
  // An incomplete listing still gives entries, so the walk goes on, unlike after a listing that
  // failed.
  if (dos::host::FailureNotedSince(before)) w.reported = true;
  for (const dos::DirEntry& e : entries) {
    const std::string name(e.name.View());
    // The dot entries would lead the walk back into folders already visited, and a volume label is
    // not a file.
    if (name == "." || name == ".." || (e.attr & dos::attr::VolumeId) != 0) continue;
    // The root already ends in a backslash: "\" and A.COM give "\A.COM", while "\SUB" and B.COM
    // need one put between them.
    std::string path = folder == "\\" ? folder : folder + "\\";
    path += name;
    if ((e.attr & dos::attr::Directory) != 0) {
      // Bounds the recursion on a damaged tree. The root is depth 0 and folders down to depth 16
      // are listed; files below that are neither counted nor reported.
      if (depth < 16) WalkFolder(drive, path, depth + 1, w);
      continue;
    }
    ++w.files;
    // ReadWholeFile gives a failure back as text in place of the bytes, so the fault is recognised
    // by its marker. The file has been counted by then, but the report takes the drive out of the
    // comparison.
    if (ReadWholeFile(drive, "D:" + path).find("(read fault: ") != std::string::npos) w.reported = true;
  }
}

// The files bsdtar lists (regular files and hard links), however it ends.
int ListedByBsdtar(const std::string& path) {
  // The final true hides bsdtar's exit status, because on a damaged archive it may list some
  // members and then fail. What it printed until then still counts.
  const std::string out = Shell("bsdtar -tvf " + Quote(path) + " 2>/dev/null; true");
  int files = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The first column is the type: '-' for a regular file, 'h' for a hard link, with folders and
    // other types left out. The length and the non-space second character keep out lines that do
    // not begin with a mode string.
    if (line.size() > 10 && (line[0] == '-' || line[0] == 'h') && line[1] != ' ') ++files;
    // A last line without a newline ends the loop.
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return files;
}

// Mutants of each format (bytes flipped, the file cut short): a drive that
// reports nothing (a scan that would end below 255) read every member that
// bsdtar lists for the same mutant.
TEST(ArchiveFaults, MutantsThatReportNothingReadEveryListedMember) {
  ScratchDir dir;
  WriteSource(dir, {{"A.COM", BodyOf('a')}, {"SUB/B.COM", Body}, {"SUB/DEEP/C.TXT", BodyOf('c')}, {"D.EXE", Body}});
  // A null command means the archive is already in the folder, built by the fixtures below.
  struct Kind {
    const char* name;
    const char* command;
  } kinds[] = {
      {"a.zip", "zip -q -r ../a.zip ."},
      {"a.tar", "bsdtar --format ustar -cf ../a.tar ."},
      {"a.tgz", "bsdtar --format pax -czf ../a.tgz ."},
      {"a.newc", "bsdtar --format newc -cf ../a.newc ."},
      {"a.odc", "bsdtar --format odc -cf ../a.odc ."},
      {"a.7z", "bsdtar --format 7zip -cf ../a.7z ."},
      {"a.iso", "genisoimage -quiet -R -J -o ../a.iso ."},
      {"a.rar", nullptr},
      {"a.lzh", nullptr},
  };
  // The formats no Debian program writes, as the fixtures build them.
  archive_test::RarBuilder rar;
  archive_test::LzhBuilder lzh;
  // The same four files as in src/, with the backslash as folder separator.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"A.COM", BodyOf('a')}, {"SUB\\B.COM", Body}, {"SUB\\DEEP\\C.TXT", BodyOf('c')}, {"D.EXE", Body}}) {
    rar.Add(name, bytes);
    lzh.Add(name, bytes);
  }
  archive_test::WriteHostFile(dir.HostPath("a.rar"), rar.Build());
  archive_test::WriteHostFile(dir.HostPath("a.lzh"), lzh.Build());
  // A fixed start makes the draws repeatable for the same ranges. The state runs on through all
  // formats, so adding a format or changing the number of mutants changes the mutants of the
  // formats after it.
  std::uint32_t x = 20;
  auto next = [&x](std::uint32_t below) {
    // The multiplication wraps modulo 2^32. The low 8 bits are dropped because in such a generator
    // they repeat with short periods. A range of 0 gives 0 and so avoids a division by zero.
    x = x * 1664525u + 1013904223u;
    return below == 0 ? 0 : (x >> 8) % below;
  };
  for (const Kind& k : kinds) {
    if (k.command) InSource(dir, k.command);
    const std::string original = archive_test::ReadHostFile(dir.HostPath(k.name));
    for (int m = 0; m < 60; ++m) {
      std::string mutant = original;
      // An ISO image's headers are in its first sectors, the rest is data.
      const std::uint32_t span = std::string(k.name) == "a.iso" ? 40000 : static_cast<std::uint32_t>(mutant.size());
      // Every third mutant is cut, making 20 of the 60; the other 40 have bytes changed. The new
      // length is below the old one and may be 0.
      if (m % 3 == 2) {
        mutant.resize(next(static_cast<std::uint32_t>(mutant.size())));
      } else {
        // The limit is drawn again at each test of the loop. f = 0 passes whatever is drawn, f = 1
        // needs at least 1, f = 2 needs 2 and f = 3 cannot pass, so one to three bytes are
        // changed.
        for (std::uint32_t f = 0; f <= next(3); ++f) {
          // The smaller of the two keeps the position inside the file even if an ISO image is
          // shorter than 40000 bytes.
          const std::uint32_t at = next(std::min<std::uint32_t>(span, static_cast<std::uint32_t>(mutant.size())));
          // The value is 1 to 255, never 0, so each XOR does change the byte it hits.
          mutant[at] = static_cast<char>(mutant[at] ^ (1 + next(255)));
        }
      }
      const std::string path = dir.HostPath(std::string("mutant-") + k.name);
      archive_test::WriteHostFile(path, mutant);
      auto drive = dos::MakeArchiveDrive(path);
      if (!drive) continue;  // no archive at all: the scanner never takes it for an empty drive
      if (drive->CheckReady() != dos::err::None) continue;  // not ready: reported
      Walked w;
      WalkFolder(*drive, "\\", 0, w);
      if (w.reported) continue;
      // At least as many, not equally many: the drive may find members that bsdtar does not list,
      // for instance from local headers alone. Counts are compared, not names or contents.
      EXPECT_GE(w.files, ListedByBsdtar(path)) << k.name << " mutant " << m;
    }
  }
}

}  // namespace
}  // namespace platform::testing
