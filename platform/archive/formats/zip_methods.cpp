// Placeholder: no ZIP method decoded yet.
#include "platform/archive/formats/archive_formats.h"

namespace archive_formats {

bool ZipMethodDecoded(unsigned) { return false; }

bool DecodeZipMember(int, std::uint64_t, std::uint64_t, unsigned method, std::uint16_t, std::uint64_t, Sink&,
                     std::string& reason) {
  reason = "unsupported compression method " + std::to_string(method);
  return false;
}

}  // namespace archive_formats
