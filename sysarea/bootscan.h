#pragma once
// The partition and boot sector scan of the current drive.

namespace sysarea {

/// Searches the DOS boot sector of the current drive and, on a fixed disk, the
/// master boot sector of its physical disk for the boot-sector signatures.
void ScanBootSectors();

}  // namespace sysarea
