// SPDX-License-Identifier: MIT
// The kinds table on files the Debian tools write: every tar and cpio
// form, every compression filter around them (looked into with the
// collection's libarchive unpacker), a compressed file that is no archive,
// a self-extractor and a floppy image with a ZIP appended (two views each),
// and ISO images. The byte-level cases of each format are the kinds room's.
#include "collection/kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"

namespace collection {
namespace {

using image_test::Quote;
using image_test::Shell;
using platform::testing::ScratchDir;

std::string Views(const kinds::Identity& id) {
  std::string text;
  for (std::size_t k = 0; k < id.viewCount; ++k) text += std::string(KindName(id.views[k])) + " ";
  return text + (id.program ? "program" : "");
}

bool Have(const char* tool) { return std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) == 0; }

TEST(CollectionKinds, FilesTheToolsWrite) {
  ScratchDir d;
  d.WriteFile("in/GAMES/PAC.COM", std::string(3000, '\x90'));
  const std::string in = Quote(d.HostPath("in"));
  struct Made {
    const char* file;
    const char* command;  // run in the scratch folder; IN is the input folder
    const char* views;
    const char* tool;
  };
  const std::vector<Made> made = {
      {"a.tar", "bsdtar -cf a.tar -C IN .", "tar ", "bsdtar"},
      {"v7.tar", "bsdtar --format=v7 -cf v7.tar -C IN .", "tar ", "bsdtar"},
      {"gnu.tar", "bsdtar --format=gnutar -cf gnu.tar -C IN .", "tar ", "bsdtar"},
      {"pax.tar", "bsdtar --format=pax -cf pax.tar -C IN .", "tar ", "bsdtar"},
      {"t.gz", "bsdtar -czf t.gz -C IN .", "tar ", "bsdtar"},
      {"t.bz2", "bsdtar -cjf t.bz2 -C IN .", "tar ", "bsdtar"},
      {"t.xz", "bsdtar -cJf t.xz -C IN .", "tar ", "bsdtar"},
      {"t.lzma", "bsdtar --lzma -cf t.lzma -C IN .", "tar ", "bsdtar"},
      {"t.zst", "bsdtar --zstd -cf t.zst -C IN .", "tar ", "bsdtar"},
      {"t.lz4", "bsdtar --lz4 -cf t.lz4 -C IN .", "tar ", "bsdtar"},
      {"t.lz", "bsdtar --lzip -cf t.lz -C IN .", "tar ", "bsdtar"},
      {"t.Z", "bsdtar -cZf t.Z -C IN .", "tar ", "bsdtar"},
      {"newc", "bsdtar --format=newc -cf newc -C IN .", "cpio ", "bsdtar"},
      {"odc", "bsdtar --format=odc -cf odc -C IN .", "cpio ", "bsdtar"},
      {"bin", "bsdtar --format=bin -cf bin -C IN .", "cpio ", "bsdtar"},
      {"newc.xz", "bsdtar --format=newc -cJf newc.xz -C IN .", "cpio ", "bsdtar"},
      {"notes.txt.gz", "echo plain text | gzip >notes.txt.gz", "compressed ", "gzip"},
      {"a.zip", "cd IN && zip -q -r ../a.zip .", "zip ", "zip"},
      {"SETUP.EXE",
       "cd IN && zip -q -r ../z.zip . && cd .. && (printf MZ; head -c 6000 /dev/zero; cat z.zip) >SETUP.EXE",
       "zip program", "zip"},
      {"cd.iso", "genisoimage -quiet -J -R -o cd.iso IN", "iso ", "genisoimage"},
      {"disk.img",
       "mformat -C -f 1440 -i disk.img :: && cd IN && zip -q -r ../y.zip . && cd .. && cat y.zip >>disk.img",
       "zip floppy ", "mformat"},
  };
  for (const Made& m : made) {
    if (!Have(m.tool)) {
      std::printf("no %s: %s not made\n", m.tool, m.file);
      continue;
    }
    std::string command = m.command;
    for (std::size_t at; (at = command.find("IN")) != std::string::npos;) command.replace(at, 2, in);
    Shell("cd " + Quote(d.Path()) + " && " + command);
    const std::string path = d.HostPath(m.file);
    EXPECT_EQ(Views(IdentifyHostFile(path, m.file)), m.views) << m.file;
  }
}

TEST(CollectionKinds, DamagedCompressedTarIsNamedLikeOne) {
  ScratchDir d;
  const std::string path = d.WriteFile("broken.tar.gz", std::string(600, 'x'));
  const kinds::Identity id = IdentifyHostFile(path, "broken.tar.gz");
  EXPECT_EQ(id.viewCount, 0u);
  EXPECT_EQ(id.claimed, Kind::Tar);
}

}  // namespace
}  // namespace collection
