#pragma once
// The trojan marker check: the marker directory on drive C:.

namespace sysarea {

/// True when the marker path exists as a directory; the current drive and
/// directory are the same afterwards.
bool CheckTrojanMarker();

}  // namespace sysarea
