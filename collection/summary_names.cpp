// SPDX-License-Identifier: MIT
#include "collection/summary_names.h"

#include "platform/text/terminal_escape.h"

namespace collection {
namespace {

// The host path with the DOS path and a note (escaped already) beside it.
std::string NamedPlace(const std::string& host, const std::string& dos, const std::string& note) {
  using text::TerminalEscape;
  std::string beside = dos.empty() || dos == host ? "" : TerminalEscape(dos);
  // With DOS path "A:" and note "boot" this gives "A:, boot"; when the DOS path equals the host
  // path, only "boot" is left.
  if (!note.empty()) beside += (beside.empty() ? "" : ", ") + note;
  // Without a host path the DOS path moves out of the parentheses to stand first, so beside goes
  // unused.
  if (host.empty()) {
    if (dos.empty()) return note.empty() ? "" : "(" + note + ")";
    return TerminalEscape(dos) + (note.empty() ? "" : " (" + note + ")");
  }
  return TerminalEscape(host) + (beside.empty() ? "" : " (" + beside + ")");
}

}  // namespace

std::string SummaryFindText(const FindRecord& find, const std::string& placed) {
  // The area is escaped here because NamedPlace adds its note as it is.
  std::string line =
      text::TerminalEscape(find.virus) + ": " +
      NamedPlace(find.host, find.path, find.area == "file" || find.area.empty() ? "" : text::TerminalEscape(find.area));
  if (!find.quarantined.empty()) line += "; " + placed + " " + text::TerminalEscape(find.quarantined);
  return line;
}

std::string SummaryErrorText(const ErrorRecord& error) {
  // The place comes back already escaped, so only the reason still needs it below.
  const std::string place = NamedPlace(error.host, error.path, "");
  return (place.empty() ? "" : place + ": ") + text::TerminalEscape(error.reason);
}

}  // namespace collection
