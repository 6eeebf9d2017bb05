// The drive contract over host folders.
#include "platform/testing/drive_contract.h"

using platform::testing::DriveContract;

INSTANTIATE_TEST_SUITE_P(Folder, DriveContract, ::testing::Values(&platform::testing::FolderDriveKind()),
                         platform::testing::KindName);
