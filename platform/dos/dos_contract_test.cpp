// SPDX-License-Identifier: MIT
// The drive contract over host folders, and over a folder drive whose host
// is the in-memory fake.
#include "platform/testing/drive_contract.h"

using platform::testing::DriveContract;

INSTANTIATE_TEST_SUITE_P(Folder, DriveContract,
                         ::testing::Values(&platform::testing::FolderDriveKind(),
                                           &platform::testing::FakeFolderDriveKind()),
                         platform::testing::KindName);
