// SPDX-License-Identifier: MIT
#pragma once
// The character rules of DOS names: upper-casing, the bytes a name may not
// hold, wildcards. Freestanding (no C++ library beyond string_view), so the
// real-DOS programs share them with the host build.

#include <string_view>

namespace dos::shortname {

/// DOS upper-casing of one code page 437 byte: ASCII letters, and the
/// letters 81h-A5h through the country case table that search masks use too
/// (82h e-acute -> 90h E-acute, 84h a-umlaut -> 8Eh); every other byte is
/// kept. A folder drive still maps each DOS name back to its own host name.
char UpCase(char c);
/// True for a byte DOS refuses inside a name: below 20h and
/// . " / \ [ ] : | < > + = ; , * ?
bool IsForbiddenChar(char c);

/// True when the name holds "*" or "?".
bool HasWildcards(std::string_view name);

}  // namespace dos::shortname
