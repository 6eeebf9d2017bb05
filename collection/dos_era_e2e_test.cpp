// SPDX-License-Identifier: MIT
// The archives of the DOS era end to end: ARJ (every method, folders, a
// self-extractor), ARC (as Debian's arc packs; stored, packed and crunched
// in folders), PAK (crushed, distilled), ZOO (stored, LZW, -lh5-), LZH (stored, -lh1-, -lh2-, -lh3-, -lh5-, -lzs-,
// -lz5-, -pm1-, -pm2-, header levels 0-2, behind an EXE stub) and the ZIP methods before deflate (shrink, reduce,
// implode) and deflate64. Each is made at test time (by Debian's arj and arc, or by the readers' test encoders), with
// an infected program in a folder and a clean one beside it, then scanned two ways a user would: mapped as a drive of
// zentrova, and as an item of zentrova-collection. What matters: the find under its DOS path, the item's kind, and a
// damaged copy that never passes as clean.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/archive/formats/arc_zoo_test_support.h"
#include "platform/archive/formats/formats_test_encoders.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "sigdb/database.h"

namespace {

using collection_test::RunShell;
using collection_test::ShellRun;
using collection_test::Signature;
using collection_test::Stderr;
using image_test::Quote;
using platform::testing::ScratchDir;

// A COM program with a COM and EXE virus's signature past the first
// window of the LZ methods, and a clean one.
std::string Infected() {
  return std::string(5000, '\x90') + Signature("Syslock Virus") + std::string(40000, 'A') + "tail";
}
std::string Clean() { return std::string(3000, '\x90') + "clean program"; }

bool Tool(const std::string& name) {
  return RunShell("command -v " + name + " >/dev/null", Stderr::Merged).exitCode == 0;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One form: the archive written to path (from the two programs at
// SUB\INFECT.COM and CLEAN.COM), the kind the collection names, the tool it
// needs (empty: none).
struct Form {
  std::string name, kind, tool;
  std::function<void(const ScratchDir&, const std::string& path)> make;
};

// Packs src/ (SUB/INFECT.COM, CLEAN.COM) with an archiver run there.
void PackSource(const ScratchDir& dir, const std::string& command) {
  dir.WriteFile("src/SUB/INFECT.COM", Infected());
  dir.WriteFile("src/CLEAN.COM", Clean());
  RunShell("cd " + Quote(dir.HostPath("src")) + " && " + command, Stderr::Merged);
}

std::string ArjForm(const ScratchDir& dir, const std::string& path, int method) {
  PackSource(dir, "arj a -r -y -m" + std::to_string(method) + " " + Quote(path) + " '*.*' >/dev/null");
  return path;
}

std::string ZipOf(unsigned method, std::uint16_t flags, std::function<std::string(std::string_view)> encode) {
  std::vector<formats_test::Placed> placed;
  return formats_test::BuildZip({{"SUB/", ""}, {"SUB/INFECT.COM", Infected()}, {"CLEAN.COM", Clean()}}, method, flags,
                                std::move(encode), placed);
}

std::string LzhOf(std::string_view method, int level) {
  return formats_test::LzhFile({{"SUB", "INFECT.COM", Infected()}, {"", "CLEAN.COM", Clean()}}, method, level);
}

std::string ZooOf(unsigned method) {
  return arczoo_test::ZooArchive({{"INFECT.COM", "SUB", method, Infected()}, {"CLEAN.COM", "", method, Clean()}});
}

std::string ArcOf(unsigned method) {
  return arczoo_test::ArcFolder("SUB", arczoo_test::ArcMember(method, "INFECT.COM", Infected())) +
         arczoo_test::ArcMember(method, "CLEAN.COM", Clean()) + arczoo_test::kArcEnd;
}

std::vector<Form> Forms() {
  std::vector<Form> forms;
  for (int method = 0; method <= 4; ++method)
    forms.push_back({"arj -m" + std::to_string(method), "arj", "arj",
                     [method](const ScratchDir& d, const std::string& p) { ArjForm(d, p, method); }});
  forms.push_back({"arc (as arc packs)", "arc", "arc", [](const ScratchDir& d, const std::string& p) {
                     d.WriteFile("src/INFECT.COM", Infected());
                     d.WriteFile("src/CLEAN.COM", Clean());
                     RunShell("cd " + Quote(d.HostPath("src")) + " && arc a " + Quote(p) +
                                  " INFECT.COM CLEAN.COM >/dev/null",
                              Stderr::Merged);
                   }});
  for (unsigned method : {2u, 3u, 5u, 7u})
    forms.push_back({"arc method " + std::to_string(method) + " in a folder", "arc", "",
                     [method](const ScratchDir&, const std::string& p) { Write(p, ArcOf(method)); }});
  // PAK's own methods: no program writes them; unar checks each fixture.
  for (const auto& pak : {std::pair{10u, "crushed"}, std::pair{11u, "distilled"}}) {
    const unsigned method = pak.first;
    forms.push_back(
        {std::string("pak ") + pak.second + " in a folder", "arc", "unar",
         [method](const ScratchDir&, const std::string& p) {
           // (unar takes a file for ARC by its first header, which must be a file's.)
           Write(p, arczoo_test::ArcMember(method, "CLEAN.COM", Clean()) +
                        arczoo_test::ArcFolder("SUB", arczoo_test::ArcMember(method, "INFECT.COM", Infected())) +
                        arczoo_test::kArcEnd);
           const bool same =
               RunShell("unar -q -o - " + Quote(p) + " SUB/INFECT.COM", Stderr::Dropped).out == Infected();
           EXPECT_TRUE(same) << "unar reads the fixture differently";
         }});
  }
  // Self-extractors the kinds table finds behind their stubs.
  forms.push_back({"arc behind an EXE stub", "arc", "",
                   [](const ScratchDir&, const std::string& p) { Write(p, arczoo_test::ExeStub(3000) + ArcOf(5)); }});
  forms.push_back({"zoo behind an EXE stub", "zoo", "",
                   [](const ScratchDir&, const std::string& p) { Write(p, arczoo_test::ExeStub(3000) + ZooOf(2)); }});
  for (unsigned method : {0u, 1u, 2u})
    forms.push_back({"zoo method " + std::to_string(method), "zoo", "",
                     [method](const ScratchDir&, const std::string& p) { Write(p, ZooOf(method)); }});
  for (const char* method : {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh5-", "-lzs-", "-lz5-", "-pm1-", "-pm2-"})
    for (int level : {0, 1, 2})
      forms.push_back({std::string("lzh ") + method + " level " + std::to_string(level), "lzh", "",
                       [method, level](const ScratchDir&, const std::string& p) { Write(p, LzhOf(method, level)); }});
  forms.push_back({"lzh behind an EXE stub", "lzh", "", [](const ScratchDir&, const std::string& p) {
                     Write(p, arczoo_test::ExeStub(2048) + LzhOf("-lh5-", 1));
                   }});
  forms.push_back({"zip shrink", "zip", "", [](const ScratchDir&, const std::string& p) {
                     Write(p, ZipOf(1, 0, [](std::string_view s) { return formats_test::Shrink(s); }));
                   }});
  forms.push_back({"zip reduce 4", "zip", "", [](const ScratchDir&, const std::string& p) {
                     Write(p, ZipOf(5, 0, [](std::string_view s) { return formats_test::Reduce(s, 4); }));
                   }});
  forms.push_back({"zip implode 8K 3 trees", "zip", "", [](const ScratchDir&, const std::string& p) {
                     Write(p, ZipOf(6, 6, [](std::string_view s) { return formats_test::Implode(s, 6, true); }));
                   }});
  forms.push_back({"zip deflate64", "zip", "", [](const ScratchDir&, const std::string& p) {
                     Write(p, ZipOf(9, 0, [](std::string_view s) { return formats_test::Deflate64(s); }));
                   }});
  return forms;
}

using collection_test::Collection;

// Every form as a drive: the find under its DOS path, exit code 1 (one
// find, everything read); as an item of a collection: infected, its kind.
TEST(DosEraArchives, EachFormFindsTheVirusAsADriveAndInACollection) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    if (!form.tool.empty() && !Tool(form.tool)) {
      ADD_FAILURE() << form.tool << " is missing (scripts/install-deps installs it)";
      continue;
    }
    ScratchDir dir;
    const std::string archive = dir.HostPath("coll/GAME.PAK");
    dir.WriteFile("coll/.keep", "");
    form.make(dir, archive);
    const ShellRun drive =
        RunShell("DOS_DRIVES=" + Quote("D=" + archive) + " '" ZENTROVA_BINARY "' 'D:\\' /S /B", Stderr::Merged);
    EXPECT_EQ(drive.exitCode, 1) << drive.out;
    EXPECT_NE(drive.out.find("INFECT.COM contains virulent code of Syslock Virus"), std::string::npos) << drive.out;

    const ShellRun coll = RunShell(Collection + " --json - " + Quote(archive), Stderr::Merged);
    EXPECT_EQ(coll.exitCode, 1) << coll.out;
    // A self-extractor has a line of its own as a program of the folder.
    nlohmann::json line;
    std::istringstream lines(coll.out);
    for (std::string text; std::getline(lines, text);) {
      const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
      if (parsed.is_object() && parsed.value("kind", "") == form.kind) line = parsed;
    }
    ASSERT_TRUE(line.is_object()) << "no " << form.kind << " item in:\n" << coll.out;
    EXPECT_EQ(line.value("status", ""), "infected");
    EXPECT_EQ(line.value("tested", 0), 2);
  }
}

// Damage never reads as clean: each form cut in half or with a flipped
// byte in its packed data is a find, or a run that says it is incomplete
// (255 from the drive, "error" from the collection).
TEST(DosEraArchives, DamagedFormsAreFoundOrReportedNeverClean) {
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    if (!form.tool.empty() && !Tool(form.tool)) continue;
    ScratchDir dir;
    const std::string archive = dir.HostPath("GAME.PAK");
    form.make(dir, archive);
    const std::string whole = Read(archive);
    for (const std::string& damaged :
         {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() / 3) + char(whole[whole.size() / 3] ^ 0x5A) +
                                                 whole.substr(whole.size() / 3 + 1)}) {
      Write(archive, damaged);
      const ShellRun drive =
          RunShell("DOS_DRIVES=" + Quote("D=" + archive) + " '" ZENTROVA_BINARY "' 'D:\\*.*' /S /B", Stderr::Merged);
      EXPECT_TRUE(drive.exitCode == 1 || drive.exitCode == 255) << drive.exitCode << "\n" << drive.out;
      const ShellRun coll = RunShell(Collection + " --keep-going " + Quote(archive), Stderr::Merged);
      EXPECT_TRUE(coll.exitCode == 1 || coll.exitCode == 2) << coll.exitCode << "\n" << coll.out;
    }
  }
}

// A self-extracting ARJ (an ELF or MZ program, then the archive) is a
// program of its folder and an ARJ item: the find of the archive inside.
TEST(DosEraArchives, AnArjSelfExtractorIsAlsoAnArchiveItem) {
  if (!Tool("arj")) GTEST_SKIP() << "no arj program";
  ScratchDir dir;
  const std::string archive = dir.HostPath("coll/SETUP.EXE");
  dir.WriteFile("coll/.keep", "");
  ArjForm(dir, dir.HostPath("plain.arj"), 1);
  Write(archive, arczoo_test::ExeStub(4096) + Read(dir.HostPath("plain.arj")));
  const ShellRun coll = RunShell(Collection + " --json - " + Quote(dir.HostPath("coll")), Stderr::Merged);
  EXPECT_EQ(coll.exitCode, 1) << coll.out;
  EXPECT_NE(coll.out.find("\"kind\":\"arj\""), std::string::npos) << coll.out;
  EXPECT_NE(coll.out.find("Syslock Virus"), std::string::npos) << coll.out;
}

}  // namespace
