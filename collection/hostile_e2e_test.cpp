// SPDX-License-Identifier: MIT
// Containers a collection really holds that a scan can lose, through the
// built zentrova-collection, one row each: compressed and old tar forms,
// binary cpio, self-extractors, links (to files, to folders, looping,
// dangling), a program that looks like a boot sector, a compressed file
// that is no archive, misnamed containers in a folder and inside an
// archive, and a member too large for the temporary-disk budget. Each row
// gives the item lines it must produce (kind, view, status) and the exit
// code; every row is also run as `--list | --items -`, which must give the
// very same lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collection/testing/e2e_support.h"
#include "platform/testing/archive_fixture.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "sigdb/database.h"

namespace {

using collection_test::Collection;
using collection_test::Infected;
using collection_test::Lines;
using collection_test::RealPath;
using collection_test::RunShell;
using collection_test::ShellRun;
using collection_test::Signature;
using collection_test::Stderr;
using image_test::ImageBuilder;
using image_test::Quote;
using image_test::Shell;
using nlohmann::json;
using platform::testing::ScratchDir;

// One item line a row must produce: its name below the row's folder ("" is
// the folder itself), kind, view ("" for none) and the statuses allowed (an
// archive form the scanner's drive does not read yet may fail, never be
// clean).
struct Expect {
  std::string item;
  std::string kind;
  std::string view;
  std::set<std::string> statuses;
  std::string reasonPart = {};
};

struct Row {
  const char* what;
  // Makes the row's collection in folder "coll" of the scratch folder (the
  // folder "stage" is for inputs).
  std::function<void(const ScratchDir&)> make;
  std::vector<Expect> expects;
  std::set<int> exitCodes;
  std::string options = {};
};

const std::set<std::string> Found = {"infected"};
const std::set<std::string> FoundOrUnread = {"infected", "error"};
const std::set<std::string> Fails = {"error"};
const std::set<std::string> Clean = {"clean"};

void Run(const ScratchDir& d, const std::string& command) { Shell("cd " + Quote(d.Path()) + " && " + command); }

// The stage folder with one infected program, packed by command.
std::function<void(const ScratchDir&)> Packed(const std::string& command) {
  return [command](const ScratchDir& d) {
    d.WriteFile("stage/GAMES/PAC.COM", Infected());
    d.MakeDir("coll");
    Run(d, command);
  };
}

// A program stub whose header gives its own size (6002 bytes: 12 pages,
// 370 bytes in the last).
std::string Stub() {
  std::string stub = "MZ" + std::string(6000, '\x90');
  stub[2] = static_cast<char>(370 & 0xFF);
  stub[3] = static_cast<char>(370 >> 8);
  stub[4] = 12;
  stub[5] = 0;
  return stub;
}

std::vector<Row> Rows() {
  return {
      {"gzip tar", Packed("bsdtar -czf coll/games.tar.gz -C stage ."), {{"/games.tar.gz", "tar", "", Found}}, {1}},
      {"bzip2 tar named .tbz",
       Packed("bsdtar -cjf coll/games.tbz -C stage ."),
       {{"/games.tbz", "tar", "", Found}},
       {1}},
      {"xz tar without a suffix", Packed("bsdtar -cJf coll/bundle -C stage ."), {{"/bundle", "tar", "", Found}}, {1}},
      {"zstd tar",
       Packed("bsdtar --zstd -cf coll/g.tar.zst -C stage ."),
       {{"/g.tar.zst", "tar", "", FoundOrUnread}},
       {1, 2}},
      {"V7 tar", Packed("bsdtar --format=v7 -cf coll/old.tar -C stage ."), {{"/old.tar", "tar", "", Found}}, {1}},
      {"binary cpio", Packed("bsdtar --format=bin -cf coll/g.cpio -C stage ."), {{"/g.cpio", "cpio", "", Found}}, {1}},
      {"damaged gzip tar",
       [](const ScratchDir& d) { d.WriteFile("coll/broken.tar.gz", std::string(3000, 'x')); },
       {{"/broken.tar.gz", "tar", "", Fails, "named like a TAR archive"}},
       {2}},
      {"gzip tar inside a zip",
       Packed("bsdtar -czf t.tgz -C stage . && zip -q coll/outer.zip t.tgz"),
       {{"/outer.zip", "zip", "", Clean}, {"/outer.zip//t.tgz", "tar", "", Found}},
       {1}},
      {"text named like a zip inside a zip",
       [](const ScratchDir& d) {
         d.WriteFile("stage/fake.zip", "no archive at all");
         d.MakeDir("coll");
         Run(d, "cd stage && zip -q ../coll/outer.zip fake.zip");
       },
       {{"/outer.zip", "zip", "", Clean}, {"/outer.zip//fake.zip", "zip", "", Fails, "named like a ZIP archive"}},
       {2}},
      {"self-extractor: the program and its archive",
       [](const ScratchDir& d) {
         d.WriteFile("stage/GAMES/PAC.COM", Infected());
         d.WriteFile("coll/stub.bin", Stub());
         Run(d,
             "cd stage && zip -q -r ../z.zip . && cd .. && cat coll/stub.bin z.zip >coll/SETUP.EXE && rm "
             "coll/stub.bin");
       },
       {{"", "folder", "", Clean}, {"/SETUP.EXE", "zip", "zip", Found}},
       {1}},
      {"self-extractor inside a zip",
       [](const ScratchDir& d) {
         d.WriteFile("stage/GAMES/PAC.COM", Infected());
         d.WriteFile("stage/stub.bin", Stub());
         d.MakeDir("coll");
         Run(d,
             "cd stage && zip -q -r ../z.zip GAMES && cat stub.bin ../z.zip >SETUP.EXE && zip -q ../coll/outer.zip "
             "SETUP.EXE");
       },
       // The outer drive scans the program (its member is deflated inside it).
       {{"/outer.zip", "zip", "", Clean}, {"/outer.zip//SETUP.EXE", "zip", "zip", Found}},
       {1}},
      {"LZH self-extractor",
       [](const ScratchDir& d) {
         d.WriteFile("coll/INSTALL.EXE", Stub() + archive_test::LzhBuilder().Add("PAC.COM", Infected()).Build());
       },
       {{"", "folder", "", Clean}, {"/INSTALL.EXE", "lzh", "lzh", FoundOrUnread}},
       {1, 2}},
      {"RAR self-extractor",
       [](const ScratchDir& d) {
         d.WriteFile("coll/INSTALL.EXE", Stub() + archive_test::RarBuilder().Add("PAC.COM", Infected()).Build());
       },
       // Stored, the program's bytes are the stub's file's bytes too.
       {{"", "folder", "", Found}, {"/INSTALL.EXE", "rar", "rar", FoundOrUnread}},
       {1, 2}},
      {"floppy image with a zip appended",
       [](const ScratchDir& d) {
         d.WriteFile("stage/PAC.COM", Infected());
         d.MakeDir("coll");
         ImageBuilder image(d, "coll/disk.img", "-f 1440");
         image.File("\\TOOL.COM", std::string(100, '\x90'));
         Run(d, "cd stage && zip -q ../z.zip PAC.COM && cd .. && cat z.zip >>coll/disk.img");
       },
       {{"/disk.img", "floppy", "fat", Clean}, {"/disk.img", "zip", "zip", Found}},
       {1}},
      {"hybrid CD image with a FAT boot sector",
       [](const ScratchDir& d) {
         d.WriteFile("stage/cd/PAC.COM", Infected());
         d.MakeDir("coll");
         ImageBuilder boot(d, "boot.img", "-f 1440");
         Run(d,
             "genisoimage -quiet -o coll/cd.iso stage/cd && dd if=boot.img of=coll/cd.iso bs=512 count=1 "
             "conv=notrunc status=none");
       },
       // The FAT view holds what the boot sector's volume holds (the drive decides).
       {{"/cd.iso", "floppy", "fat", {"clean", "error", "infected"}}, {"/cd.iso", "iso", "iso", Found}},
       {1, 2}},
      {"link to a zip outside the collection",
       Packed("cd stage && zip -q -r ../outside.zip . && cd .. && ln -s ../outside.zip coll/link.zip"),
       {{"/link.zip", "zip", "", Found}},
       {1}},
      {"link to a folder outside the collection",
       [](const ScratchDir& d) {
         d.WriteFile("stage/BAD.COM", Infected());
         d.MakeDir("coll");
         Run(d, "ln -s ../stage coll/linked");
       },
       {{"/linked", "folder", "", Found}},
       {1}},
      {"link loop",
       [](const ScratchDir& d) {
         d.WriteFile("coll/sub/TOOL.COM", std::string(100, '\x90'));
         Run(d, "ln -s .. coll/sub/up");
       },
       {{"/sub", "folder", "", Clean}, {"/sub/up", "folder", "", Fails, "a link back to a folder"}},
       {2}},
      {"dangling link",
       [](const ScratchDir& d) {
         d.MakeDir("coll");
         Run(d, "ln -s ../nowhere.img coll/gone.img");
       },
       {{"/gone.img", "floppy", "", Fails, "symbolic link"}},
       {2}},
      {"program with a jump and 55 AA alone in its folder",
       [](const ScratchDir& d) {
         std::string com = "\xE9\x10\x01" + Infected();
         com.resize(2048, '\x90');
         com[510] = '\x55';
         com[511] = '\xAA';
         d.WriteFile("coll/GAME.COM", com);
       },
       {{"", "folder", "", Found}},
       {1}},
      {"gzip of a program",
       [](const ScratchDir& d) {
         d.WriteFile("coll/PAC.COM", Infected());
         Run(d, "gzip coll/PAC.COM");
       },
       {{"/PAC.COM.gz//PAC.COM", "file", "", Found}},
       {1}},
      {"gzip of a floppy image",
       [](const ScratchDir& d) {
         d.MakeDir("coll");
         ImageBuilder image(d, "coll/disk1.img", "-f 1440");
         image.File("\\PAC.COM", Infected());
         Run(d, "gzip coll/disk1.img");
       },
       {{"/disk1.img.gz//disk1.img", "floppy", "", Found}},
       {1}},
      {"text named like an image",
       [](const ScratchDir& d) { d.WriteFile("coll/foreign.IMA", std::string(5000, 'z')); },
       {{"/foreign.IMA", "floppy", "", Fails}},
       {2}},
      {"member larger than the temporary-disk budget",
       [](const ScratchDir& d) {
         d.WriteFile("stage/in/BIG.COM", Infected() + std::string(20000, 'r'));
         d.MakeDir("coll");
         Run(d, "cd stage/in && zip -q -0 ../inner.zip BIG.COM && cd .. && zip -q -0 ../coll/outer.zip inner.zip");
       },
       {{"/outer.zip", "zip", "", Clean}, {"/outer.zip//inner.zip", "zip", "", Fails, "--temp-budget"}},
       {2},
       "--temp-budget 10K"},
      {"members that fit the budget one at a time wait for each other",
       [](const ScratchDir& d) {
         for (const char* n : {"a", "b", "c"}) {
           d.WriteFile(std::string("stage/") + n + "/BIG.COM", Infected() + std::string(20000, 'r'));
           Run(d, std::string("cd stage/") + n + " && zip -q -0 ../" + n + ".zip BIG.COM");
         }
         d.MakeDir("coll");
         Run(d, "cd stage && zip -q -0 ../coll/outer.zip a.zip b.zip c.zip");
       },
       {{"/outer.zip", "zip", "", Clean},
        {"/outer.zip//a.zip", "zip", "", Found},
        {"/outer.zip//b.zip", "zip", "", Found},
        {"/outer.zip//c.zip", "zip", "", Found}},
       {1},
       "-j 3 --temp-budget 30K"},
  };
}

struct Line {
  std::string kind, view, status, firstReason;
};

std::map<std::string, Line> ByItem(const std::string& text, const std::string& root) {
  std::map<std::string, Line> items;
  for (const std::string& l : Lines(text)) {
    const json j = json::parse(l, nullptr, false);
    if (j.is_discarded()) continue;
    std::string item = j["item"];
    if (item.rfind(root, 0) == 0) item = item.substr(root.size());
    const std::string key = item + (j.contains("view") ? " view=" + j["view"].get<std::string>() : "");
    items[key] = Line{j["kind"], j.value("view", ""), j["status"],
                      j["errors"].empty() ? "" : j["errors"][0].value("reason", "")};
  }
  return items;
}

TEST(HostileContainers, EachEndsFoundOrFailedNeverClean) {
  for (const Row& row : Rows()) {
    ScratchDir d;
    row.make(d);
    const std::string root = RealPath(d.HostPath("coll"));
    const std::string options = " --keep-going --json - " + row.options + " ";
    ShellRun walk = RunShell(Collection + options + Quote(root), Stderr::Dropped);
    EXPECT_TRUE(row.exitCodes.count(walk.exitCode)) << row.what << ": exit " << walk.exitCode << "\n" << walk.out;
    const auto items = ByItem(walk.out, root);
    EXPECT_EQ(items.size(), row.expects.size()) << row.what << "\n" << walk.out;
    for (const Expect& e : row.expects) {
      const std::string key = e.item + (e.view.empty() ? "" : " view=" + e.view);
      const auto it = items.find(key);
      ASSERT_NE(it, items.end()) << row.what << ": no item " << key << "\n" << walk.out;
      EXPECT_EQ(it->second.kind, e.kind) << row.what << " " << key;
      EXPECT_TRUE(e.statuses.count(it->second.status)) << row.what << " " << key << ": " << it->second.status << "\n"
                                                       << walk.out;
      EXPECT_NE(it->second.firstReason.find(e.reasonPart), std::string::npos)
          << row.what << " " << key << ": " << it->second.firstReason;
    }
    // The list and --items: the very same lines.
    std::string pipeline = Collection + " --list " + row.options + " " + Quote(root);
    pipeline += " | " + Collection;
    pipeline += options + "--items -";
    ShellRun listed = RunShell(pipeline, Stderr::Dropped);
    auto a = Lines(walk.out), b = Lines(listed.out);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << row.what;
    EXPECT_EQ(listed.exitCode, walk.exitCode) << row.what;
  }
}

// No item is ever of a kind the documentation does not list.
TEST(HostileContainers, AFailedPathHasKindUnknown) {
  ScratchDir d;
  const std::string missing = d.HostPath("no such thing");
  ShellRun r = RunShell(Collection + " --json - " + Quote(missing), Stderr::Dropped);
  EXPECT_EQ(r.exitCode, 2);
  const json j = json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(j["kind"], "unknown");
  EXPECT_EQ(j["status"], "error");
}

}  // namespace
