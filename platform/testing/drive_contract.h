// SPDX-License-Identifier: MIT
#pragma once
// The DOS contract every drive kind keeps, as parameterised tests. The tests
// live in drive_contract.cpp, compiled once into the platform_contract
// object library; a test binary links it and instantiates the suite with
// its kinds:
//   using platform::testing::DriveContract;
//   INSTANTIATE_TEST_SUITE_P(Folder, DriveContract,
//       ::testing::Values(&platform::testing::FolderDriveKind()),
//       platform::testing::KindName);
// The tables hold what a program sees; every kind must give the same.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/testing/drive_fixture.h"

namespace platform::testing {

inline std::string KindName(const ::testing::TestParamInfo<const DriveKind*>& info) { return info.param->name; }

/// The contract fixture, in DOS name order (so directory order and sorted
/// order agree for every kind).
inline const Fixture& ContractFixture() {
  static const Fixture fixture = {
      File("A.COM", "a"),
      File("AB.COM", "ab"),
      File("HIDDEN.SYS", "hs", 0x26),
      Folder("HIDDIR", 0x02),
      File("MAKEFILE", "all:"),
      File("README.TXT", "readme text"),
      File("RO.TXT", "ro", 0x21),
      Folder("UTIL"),
      Folder("UTIL\\SUB"),
      File("UTIL\\SUB\\DEEP.DAT", "deep"),
      File("UTIL\\X.EXE", "MZ"),
  };
  return fixture;
}

class DriveContract : public ::testing::TestWithParam<const DriveKind*> {
 protected:
  void SetUp() override { StartOnFixture(*GetParam(), dir_, ContractFixture()); }

  static std::string Found(std::string_view pattern, std::uint8_t attr, dos::Error* first = nullptr) {
    dos::SearchRec rec;
    std::string names;
    dos::Error e = dos::FindFirst(pattern, attr, rec);
    if (first) *first = e;
    for (; e == dos::err::None; e = dos::FindNext(rec))
      names += (names.empty() ? "" : " ") + std::string(rec.name.View());
    return names;
  }

  ScratchDir dir_;
};

}  // namespace platform::testing
