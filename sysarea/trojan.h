// SPDX-License-Identifier: MIT
#pragma once
// The trojan marker check: the marker directory on drive C:.

#include <string_view>

namespace sysarea {

/// "C:\" and three 7-byte names of FFh bytes with one space each, then
/// "ERROR IN.THE": the directory a known trojan horse leaves on drive C:.
inline constexpr std::string_view TrojanMarkerPath{
    "C:\\\xFF\xFF\xFF \xFF\xFF\xFF\\\xFF\xFF \xFF\xFF\xFF\xFF\\\xFF\xFF\xFF\xFF \xFF\xFF\\ERROR IN.THE", 39};

/// True when the marker path exists as a directory. The current drive, its
/// directory and the current directory of C: are the same afterwards.
bool CheckTrojanMarker();

}  // namespace sysarea
