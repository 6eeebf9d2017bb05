// SPDX-License-Identifier: MIT
// Builds the sample drive: a small DOS tree of program-like files for the
// demo and for trying the scanner by hand. A few files carry signatures
// taken from the loaded database when the tree is made, so no file with a
// signature is ever kept in the repository. The tree holds a hidden
// directory (user.DOSATTRIB 0x12, or a name starting with "." where the
// file system keeps no extended attributes) and a read-only file.
//
// Besides the folder it can make two disk images with the mtools programs,
// kept outside the folder (inside it an image would be just another file):
// - a 1.44 MB FAT12 floppy whose boot sector carries a boot-sector signature
//   in its boot code, after the BIOS parameter block, so the disk still
//   mounts, and a tree of programs of which some are infected;
// - a small hard disk: a master boot sector with a partition table and a
//   planted signature in its code, and one FAT12 partition with programs.
// The images are the same on every build: fixed serial numbers and times.
//
// Usage: make_sample OUTPUT_FOLDER [FLOPPY_IMAGE [HARDDISK_IMAGE]]
// (each output is made afresh)

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>  // environ

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sigdb/database.h"

namespace fs = std::filesystem;

namespace {

// Bytes that look like code: a fixed pseudo-random stream, so every build
// makes the same files.
std::string Filler(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string ExeImage(std::size_t size, std::uint32_t seed) {
  std::string bytes = Filler(size, seed);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  return bytes;
}

std::string Signature(int entry) {
  const auto& sig = detect::SignatureDatabase[entry].signature;
  return std::string(sig.chars, sig.length);
}

// The first entry whose type mask has every bit of want and whose name is
// not one the file scanner treats specially, skipping entries already used.
int PickEntry(std::uint8_t want, int after) {
  for (int i = after + 1; i <= detect::EntryCount; ++i) {
    std::string_view name = detect::SignatureDatabase[i].name;
    if ((detect::TypeMasks[i] & want) != want) continue;
    if (name.find("Israel") != std::string_view::npos || name.find("Sunday") != std::string_view::npos) continue;
    if (detect::SignatureDatabase[i].signature.length < 8) continue;
    return i;
  }
  return 0;
}

std::string Planted(std::string bytes, int entry, std::size_t at) {
  std::string sig = Signature(entry);
  bytes.replace(at, sig.size(), sig);
  return bytes;
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Hidden + directory, as DOS keeps it; "." names are hidden without it.
fs::path MakeHiddenDir(const fs::path& root, const std::string& name) {
  fs::path dir = root / name;
  fs::create_directories(dir);
  static constexpr char Attr[] = "0x12";
  if (setxattr(dir.c_str(), "user.DOSATTRIB", Attr, sizeof Attr - 1, 0) == 0) return dir;
  fs::path dotted = root / ("." + name);
  fs::rename(dir, dotted);
  return dotted;
}

std::string Bytes(std::string_view text) { return std::string(text); }

// --- Disk images ------------------------------------------------------------

constexpr std::size_t SectorSize = 512;
// Where planted boot signatures go: inside the boot code, past the BPB
// (which ends at 3Eh) and well before the partition table (1BEh) and the
// 55AAh mark.
constexpr std::size_t BootCodeOffset = 0x80;
constexpr std::size_t MasterCodeOffset = 0x40;
// 17 January 1991, 12:00 UTC: every file in the images carries this time.
constexpr std::time_t SampleTime = 664113600;

// Runs a program with arguments, no shell between (paths are data, never
// command text); throws when it cannot start or fails.
void Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start " + args[0] + " (mtools is installed by scripts/install-deps)");
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
}

// A file to put on an image: its DOS path ("GAMES/PACMAN.COM") and bytes.
struct ImageFile {
  std::string dosPath;
  std::string bytes;
};

// Writes the files into a staging folder with the fixed time and copies the
// tree onto the volume (target as mtools names it: "-i" "disk.img@@offset").
void CopyTree(const std::vector<std::string>& target, const fs::path& staging, const std::vector<ImageFile>& files) {
  fs::remove_all(staging);
  for (const ImageFile& f : files) Write(staging / f.dosPath, f.bytes);
  const timespec times[2] = {{SampleTime, 0}, {SampleTime, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(staging))
    utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
  for (const auto& entry : fs::directory_iterator(staging)) {
    std::vector<std::string> copy{"mcopy", "-s", "-m", "-o"};
    copy.insert(copy.end(), target.begin(), target.end());
    copy.push_back(entry.path().string());
    copy.push_back("::/");
    Run(copy);
  }
  fs::remove_all(staging);
}

// Overwrites bytes of an image in place.
void Patch(const fs::path& image, std::size_t at, const std::string& bytes) {
  std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(at));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!io) throw std::runtime_error("cannot patch " + image.string());
}

void MakeFloppy(const fs::path& image, int bootVirus, int comVirus, int exeVirus, int otherVirus) {
  fs::remove(image);
  const std::vector<std::string> target{"-i", image.string()};
  Run({"mformat", "-C", "-f", "1440", "-v", "INFECTED", "-N", "19910117", "-i", image.string(), "::"});
  CopyTree(target, image.string() + ".files",
           {{"COMMAND.COM", Filler(25307, 21)},
            {"GAMES/PACMAN.COM", Planted(Filler(9120, 22), comVirus, 0x0310)},
            {"GAMES/TETRIS.EXE", ExeImage(30211, 23)},
            {"GAMES/CHESS.EXE", Planted(ExeImage(48211, 24), exeVirus, 40000)},
            {"UTIL/DISKTOOL.COM", Filler(3311, 25)},
            {"UTIL/DRIVERS/MOUSE.SYS", Planted(Filler(6400, 26), otherVirus, 1200)},
            {"README.TXT", Bytes("Sample floppy of the Zentrova anti-virus kit: an infected boot sector\r\n"
                                 "and infected programs, planted when the image was made.\r\n")}});
  Patch(image, BootCodeOffset, Signature(bootVirus));
}

void MakeHardDisk(const fs::path& image, int masterVirus, int comVirus) {
  // 31 cylinders of 4 heads and 17 sectors; the partition fills cylinders
  // 0-29 from head 1 (sector 17), and one spare cylinder follows it.
  constexpr std::uint32_t Heads = 4, SectorsPerTrack = 17, Cylinders = 30;
  constexpr std::uint32_t Start = SectorsPerTrack;
  constexpr std::uint32_t Sectors = Cylinders * Heads * SectorsPerTrack;
  fs::remove(image);
  {
    std::ofstream out(image, std::ios::binary);
    out.seekp(static_cast<std::streamoff>((Cylinders + 1) * Heads * SectorsPerTrack * SectorSize - 1));
    out.put('\0');
    if (!out) throw std::runtime_error("cannot write " + image.string());
  }
  const std::string volume = image.string() + "@@" + std::to_string(Start * SectorSize);
  Run({"mformat", "-t", std::to_string(Cylinders), "-h", std::to_string(Heads), "-s", std::to_string(SectorsPerTrack),
       "-H", std::to_string(Start), "-v", "HARDDISK", "-N", "19910117", "-i", volume, "::"});
  CopyTree({"-i", volume}, image.string() + ".files",
           {{"DOS/FORMAT.COM", Filler(11616, 31)},
            {"DOS/XCOPY.EXE", ExeImage(15820, 32)},
            {"UTIL/EDITOR.COM", Planted(Filler(7777, 33), comVirus, 4000)}});

  // The master boot sector: a little code (planted signature included) and
  // one active FAT12 partition entry.
  std::string master(SectorSize, '\0');
  master[0] = '\xFA';  // cli: code, so the sector never passes for a boot sector
  std::string signature = Signature(masterVirus);
  master.replace(MasterCodeOffset, signature.size(), signature);
  const std::uint32_t last = Start + Sectors - 1;
  const std::uint32_t lastCylinder = last / (Heads * SectorsPerTrack);
  const unsigned char entry[16] = {0x80,
                                   1,
                                   1,
                                   0,     // active; starts at head 1, sector 1, cylinder 0
                                   0x01,  // FAT12
                                   static_cast<unsigned char>(Heads - 1),
                                   static_cast<unsigned char>(SectorsPerTrack | ((lastCylinder >> 2) & 0xC0)),
                                   static_cast<unsigned char>(lastCylinder),
                                   static_cast<unsigned char>(Start),
                                   static_cast<unsigned char>(Start >> 8),
                                   0,
                                   0,
                                   static_cast<unsigned char>(Sectors),
                                   static_cast<unsigned char>(Sectors >> 8),
                                   0,
                                   0};
  master.replace(446, sizeof entry, reinterpret_cast<const char*>(entry), sizeof entry);
  master[510] = '\x55';
  master[511] = '\xAA';
  Patch(image, 0, master);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make_sample OUTPUT_FOLDER [FLOPPY_IMAGE [HARDDISK_IMAGE]]\n");
    return 2;
  }
  detect::loadDatabase();
  const int comVirus = PickEntry(detect::TypeCom | detect::ListForRemoval, 0);
  const int exeVirus = PickEntry(detect::TypeExe | detect::ListForRemoval, 0);
  const int otherVirus = PickEntry(detect::TypeOther, 0);
  const int secondComVirus = PickEntry(detect::TypeCom | detect::ListForRemoval, comVirus);
  const int bootVirus = PickEntry(detect::TypeBoot | detect::ListForRemoval, 0);
  const int masterVirus = PickEntry(detect::TypeBoot | detect::ListForRemoval, bootVirus);
  if (!comVirus || !exeVirus || !otherVirus || !secondComVirus || !bootVirus || !masterVirus) {
    std::fprintf(stderr, "make_sample: the database has no entry of a needed kind\n");
    return 1;
  }

  const fs::path root = argv[1];
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root, ignored);
  fs::create_directories(root);

  try {
    Write(root / "COMMAND.COM", Filler(25307, 1));
    Write(root / "AUTOEXEC.BAT", Bytes("@ECHO OFF\r\nPROMPT $P$G\r\nPATH C:\\DOS;C:\\UTIL\r\n"));
    Write(root / "CONFIG.SYS", Bytes("FILES=20\r\nBUFFERS=15\r\nDEVICE=C:\\UTIL\\DRIVERS\\MOUSE.SYS\r\n"));
    Write(root / "DOS" / "FORMAT.COM", Filler(11616, 2));
    Write(root / "DOS" / "XCOPY.EXE", ExeImage(15820, 3));
    Write(root / "GAMES" / "PACMAN.COM", Planted(Filler(9120, 4), comVirus, 0x0310));
    Write(root / "GAMES" / "CHESS.EXE", Planted(ExeImage(48211, 5), exeVirus, 40000));
    Write(root / "GAMES" / "CHESS.OVL", Filler(7000, 6));
    Write(root / "UTIL" / "DISKTOOL.COM", Filler(3311, 7));
    Write(root / "UTIL" / "DRIVERS" / "MOUSE.SYS", Planted(Filler(6400, 8), otherVirus, 1200));
    Write(root / "DOCS" / "README.TXT",
          Bytes("Sample drive of the Zentrova anti-virus kit.\r\n"
                "Some programs here carry virus signatures planted when the drive was made.\r\n"));

    // A read-only program with a find: scanned as it is, never changed.
    fs::path readOnly = root / "UTIL" / "ARCHIVER.EXE";
    Write(readOnly, Planted(ExeImage(20480, 9), exeVirus, 512));
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    fs::path hidden = MakeHiddenDir(root, "SYSTEM");
    Write(hidden / "LOADER.COM", Planted(Filler(1536, 10), secondComVirus, 100));

    // mtools reads no configuration file of the user's for these runs.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    setenv("MTOOLSRC", "/dev/null", 1);
    // The volume labels' creation time, so that every build makes the same bytes.
    setenv("SOURCE_DATE_EPOCH", std::to_string(SampleTime).c_str(), 1);
    if (argc >= 3) MakeFloppy(argv[2], bootVirus, comVirus, exeVirus, otherVirus);
    if (argc >= 4) MakeHardDisk(argv[3], masterVirus, secondComVirus);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
