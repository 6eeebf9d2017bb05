#pragma once
// Names from a collection (host paths, archive members, report lines) are
// chosen by whoever made the collection: written to standard error as they
// are, a name could move the cursor, retitle the terminal or split one line
// into two. Each byte of a C0 control, DEL, a C1 control or a byte that is
// not part of valid UTF-8 is written as \xHH; everything else as it is.

#include <string>
#include <string_view>

namespace collection {

/// The text with control characters and invalid UTF-8 as \xHH.
std::string Printable(std::string_view text);

}  // namespace collection
