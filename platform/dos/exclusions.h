// SPDX-License-Identifier: MIT
#pragma once
// The exclusions of the running program (DOS_EXCLUDE, read at start-up;
// the rules: platform/text/exclusion_rules.h): entries every directory
// search leaves out, so a walk of a drive neither lists nor enters them.
// The path an entry is matched by uses the host's names where the drive
// has them (a folder's files, an archive's members: exact case) and the DOS
// names elsewhere (a disk image: case folded, "\" as "/"). Every entry left
// out is named once in the report (report.h, event "excluded"), never left
// out in silence.

#include <string>

#include "platform/text/exclusion_rules.h"

namespace exclusions {

/// Installs the rules of the running program (empty: none).
void Install(text::ExclusionRules rules);
/// True when the running program has rules that leave something out.
bool Active();
/// The running program's rules.
const text::ExclusionRules& Current();
/// True the first time an entry (its full DOS path) is passed: its report
/// line is still to be written. A bounded number are kept (past it an
/// entry listed again is reported again, never lost).
bool FirstTime(const std::string& dosPath);

}  // namespace exclusions
