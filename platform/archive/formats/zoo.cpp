// Placeholder reader: takes no file yet.
#include "platform/archive/formats/readers.h"

namespace archive_formats {

std::unique_ptr<Archive> OpenZoo(int, std::uint64_t, std::string&) { return nullptr; }

}  // namespace archive_formats
