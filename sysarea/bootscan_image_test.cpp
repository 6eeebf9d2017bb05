// SPDX-License-Identifier: MIT
// The boot scan through the real platform: a partitioned hard-disk image as
// C:, a floppy image as A:, a host folder as D:, the shipped database, and
// the lines as the console shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/dos/platform.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "run/state.h"
#include "sigdb/database.h"
#include "sysarea/bootscan.h"

namespace sysarea {
namespace {

using image_test::Bytes;
using image_test::ImageBuilder;
using platform::testing::ScratchDir;

int EntryNamed(std::string_view name) {
  for (int i = 1; i <= detect::EntryCount; ++i)
    if (detect::SignatureDatabase[i].name == name) return i;
  return 0;
}

void Plant(Bytes& bytes, std::size_t at, int entry) {
  const auto& signature = detect::SignatureDatabase[entry].signature;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(signature.chars), signature.length, bytes.begin() + at);
}

std::vector<std::string> ScanDrive(std::uint8_t drive) {
  EXPECT_EQ(dos::SelectDrive(drive), dos::err::None);
  scanner::ResetRunState();
  con::ClearTranscript();
  ScanBootSectors();
  return con::Transcript();
}

// A hard disk's partition boot sector and its master boot sector are both
// searched (BIOS disk 80h is the first fixed-disk image); a floppy has only
// its boot sector; a folder drive has no sectors and gets the first line.
TEST(BootScanImageTest, FindsSignaturesInRealImages) {
  detect::loadDatabase();
  int brain = EntryNamed("Brain Virus"), stoned = EntryNamed("Stoned Virus");
  ASSERT_NE(brain, 0);
  ASSERT_NE(stoned, 0);

  ScratchDir dir;
  constexpr std::uint32_t Heads = 16, Spt = 63, Cylinders = 41, Start = 63;
  constexpr std::uint64_t Size = std::uint64_t{Cylinders} * Heads * Spt * 512;
  ImageBuilder disk(dir, "hd.img", "-t 40 -h 16 -s 63 -H 63 -v HARDDISK", Size, Start * 512);
  Bytes hd = disk.Read();
  image_test::WritePartitionTable(hd, 0x06, Start, 40 * Heads * Spt, Heads, Spt);
  hd[0] = 0xFA;
  Plant(hd, Start * 512 + 200, brain);  // boot code area of the partition's boot sector
  Plant(hd, 100, stoned);               // master boot code, before the table
  disk.Write(hd);

  ImageBuilder floppy(dir, "a.img", "-f 1440 -v FLOPPY");
  Bytes fd = floppy.Read();
  Plant(fd, 200, stoned);
  floppy.Write(fd);
  dir.MakeDir("folder");

  platform::Config config;
  config.drives = "A=" + floppy.Path() + ";C=" + disk.Path() + ";D=" + dir.HostPath("folder");
  platform::testing::StartForTest(config);

  const std::string first = "Scanning partition & boot sector ...";
  EXPECT_EQ(ScanDrive(2), (std::vector<std::string>{first, "The boot sector contains virulent code of Brain Virus",
                                                    "The master boot sector contains virulent code of Stoned Virus"}));
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 2);
  EXPECT_EQ(ScanDrive(0), (std::vector<std::string>{first, "The boot sector contains virulent code of Stoned Virus"}));
  EXPECT_EQ(ScanDrive(3), std::vector<std::string>{first});
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 0);
  platform::Shutdown();
}

}  // namespace
}  // namespace sysarea
