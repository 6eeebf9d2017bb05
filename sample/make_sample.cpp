// Builds the sample drive: a small DOS tree of program-like files for the
// demo and for trying the scanner by hand. A few files carry signatures
// taken from the loaded database when the tree is made, so no file with a
// signature is ever kept in the repository. The tree holds a hidden
// directory (user.DOSATTRIB 0x12, or a name starting with "." where the
// file system keeps no extended attributes) and a read-only file.
//
// Usage: make_sample OUTPUT_FOLDER   (the folder is made afresh)

#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "detect/database.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUTPUT_FOLDER\n");
    return 2;
  }
  detect::loadDatabase();
  const int comVirus = PickEntry(detect::TypeCom | detect::ListForRemoval, 0);
  const int exeVirus = PickEntry(detect::TypeExe | detect::ListForRemoval, 0);
  const int otherVirus = PickEntry(detect::TypeOther, 0);
  const int secondComVirus = PickEntry(detect::TypeCom | detect::ListForRemoval, comVirus);
  if (!comVirus || !exeVirus || !otherVirus || !secondComVirus) {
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
