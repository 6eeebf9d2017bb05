// SPDX-License-Identifier: MIT
#include "platform/dos/host_options.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/platform.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace platform {
namespace {

bool Is(const char* argument, std::string_view spelling) { return argument && spelling == argument; }

std::vector<std::string> SortedEntries(DIR* dir) {
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the listing of an image or archive ---------------------------------------
//
// A disk image, archive or CD image is listed through the DOS services, as a
// program walking its drive sees it: each directory's entries in the
// drive's order (the image's directory order, the archive's), every
// subdirectory's entries right after its own line. Each line is the DOS
// path, the size (<DIR> for a directory) and the entry's own name: the
// member's path in an archive ("Long Folder/long name.com"), the path
// inside a disk image, whose names are DOS names. A directory's entries are
// gathered before any of them is entered, so one search is open at a time,
// and paths longer than DOS takes are not entered but named as a failure.

struct ListedEntry {
  PString<12> name;
  std::uint8_t attr = 0;
  std::int32_t size = 0;
};

struct ListedLine {
  std::string dosPath;  ///< UTF-8
  std::string size;     ///< digits, or "<DIR>"
  std::string ownName;  ///< escaped for a terminal
};

struct ImageListing {
  std::string mappedPath;         ///< the host file as the drive table names it
  std::vector<ListedLine> lines;  ///< the entries so far
  bool failed = false;            ///< a line on standard error was written
};

constexpr std::uint8_t EveryEntry = dos::attr::Directory | dos::attr::Hidden | dos::attr::System;

void ListingFailure(ImageListing& listing, std::string_view dosPath, unsigned watch, const char* fallback) {
  const auto& note = dos::host::LastFailure();
  const bool noted = dos::host::FailureNotedSince(watch) && note.hostPath[0] != '\0';
  std::fprintf(
      stderr, "%s: --dir: %s: %s: %s\n", program_invocation_short_name,
      text::TerminalEscape(cp437::ToUtf8(dosPath)).c_str(),
      text::TerminalEscape(noted ? std::string_view(note.hostPath) : std::string_view(listing.mappedPath)).c_str(),
      text::TerminalEscape(noted && note.reason[0] != '\0' ? std::string_view(note.reason) : fallback).c_str());
  listing.failed = true;
}

// The entry's own name: what follows the mapped file in its host path
// ("ARCHIVE//member path", "IMAGE:\\DOS PATH"); "-" when there is none.
std::string OwnName(const ImageListing& listing, std::string_view dosPath) {
  std::string host;
  if (!dos::host::HostPathOf(dosPath, host) || host.compare(0, listing.mappedPath.size(), listing.mappedPath) != 0)
    return "-";
  std::string_view rest = std::string_view(host).substr(listing.mappedPath.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  else if (rest.starts_with(":")) rest.remove_prefix(1);
  return rest.empty() ? std::string("-") : std::string(rest);
}

void AddLine(ImageListing& listing, std::string_view dosPath, const ListedEntry& entry) {
  ListedLine line;
  line.dosPath = cp437::ToUtf8(dosPath);
  char size[16];
  if (entry.attr & dos::attr::Directory) std::snprintf(size, sizeof size, "%s", "<DIR>");
  else std::snprintf(size, sizeof size, "%ld", static_cast<long>(entry.size));
  line.size = size;
  // One entry a line, whatever its name holds (platform/text/terminal_escape.h).
  line.ownName = text::TerminalEscape(OwnName(listing, dosPath));
  listing.lines.push_back(std::move(line));
}

// The lines in columns: the DOS paths padded to the longest (up to a
// width past which a path just takes its room), the sizes right-aligned.
std::string Columns(const std::vector<ListedLine>& lines) {
  constexpr std::size_t WidestPadding = 48;
  std::size_t pathWidth = 0, sizeWidth = 0;
  for (const ListedLine& l : lines) {
    if (l.dosPath.size() <= WidestPadding) pathWidth = std::max(pathWidth, l.dosPath.size());
    sizeWidth = std::max(sizeWidth, l.size.size());
  }
  std::string text;
  for (const ListedLine& l : lines) {
    text += l.dosPath;
    if (l.dosPath.size() < pathWidth) text.append(pathWidth - l.dosPath.size(), ' ');
    text += "  ";
    text.append(sizeWidth - l.size.size(), ' ');
    text += l.size;
    text += "  ";
    text += l.ownName;
    text += '\n';
  }
  return text;
}

// The entries of one directory ("A:\\" or "A:\\GAMES"), "." and ".." and the
// volume label left out; false with a line on standard error when it cannot
// be listed (or was listed only in part).
bool GatherDirectory(ImageListing& listing, std::string_view dir, std::vector<ListedEntry>& entries) {
  Text pattern{dir};
  if (pattern[pattern.Size() - 1] != '\\') pattern.Append('\\');
  pattern.Append("*.*");
  const unsigned watch = dos::host::LastFailure().serial;
  dos::SearchRec rec;
  dos::Error status = dos::FindFirst(pattern.View(), EveryEntry, rec);
  for (; status == dos::err::None; status = dos::FindNext(rec)) {
    if (rec.name[0] == '.' || (rec.attr & dos::attr::VolumeId)) continue;
    entries.push_back(ListedEntry{rec.name, rec.attr, rec.size});
  }
  if ((status != dos::err::NoMoreFiles && status != dos::err::FileNotFound) || dos::host::FailureNotedSince(watch)) {
    ListingFailure(listing, dir, watch, "the directory cannot be read");
    return status == dos::err::NoMoreFiles || status == dos::err::FileNotFound;
  }
  return true;
}

void ListDirectoryTree(ImageListing& listing, std::string_view dir) {
  std::vector<ListedEntry> entries;
  GatherDirectory(listing, dir, entries);
  for (const ListedEntry& entry : entries) {
    Text path{dir};
    if (path[path.Size() - 1] != '\\') path.Append('\\');
    // Room for the name, and for "\\*.*" when it is a directory to enter.
    if (path.Size() + entry.name.Size() + 4 > Text::Capacity()) {
      ListingFailure(listing, dir, dos::host::LastFailure().serial, "a path too long for DOS: not listed");
      continue;
    }
    path.Append(entry.name.View());
    AddLine(listing, path.View(), entry);
    if (entry.attr & dos::attr::Directory) ListDirectoryTree(listing, path.View());
  }
}

int ListImageEntries(const char* hostFile) {
  std::uint8_t drive = 0;
  if (!MapHostFile(hostFile, drive)) {
    std::fprintf(stderr, "%s: --dir: %s: no drive letter is free for it\n", program_invocation_short_name,
                 text::TerminalEscape(hostFile).c_str());
    return 1;
  }
  const char root[4] = {static_cast<char>('A' + drive), ':', '\\', '\0'};
  ImageListing listing;
  if (!dos::host::HostPathOf(std::string_view(root, 2), listing.mappedPath)) listing.mappedPath = hostFile;
  ListDirectoryTree(listing, root);
  const int written = WriteHostText(Columns(listing.lines));
  return listing.failed ? 1 : written;
}

bool IsRegularFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

HostOption FindHostOption(int argc, char** argv) {
  if (argc < 2) return HostOption::None;
  if (Is(argv[1], "--help")) return HostOption::Help;
  if (Is(argv[1], "--version")) return HostOption::Version;
  if (Is(argv[1], "--dir")) return HostOption::Dir;
  return HostOption::None;
}

int WriteHostText(std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok)
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program_invocation_short_name,
                 std::strerror(errno));
  return ok ? 0 : 1;
}

int ListDosNames(const char* hostDir) {
  if (IsRegularFile(hostDir)) return ListImageEntries(hostDir);
  DIR* dir = opendir(hostDir);
  if (!dir) {
    std::fprintf(stderr, "%s: --dir: %s: %s\n", program_invocation_short_name, text::TerminalEscape(hostDir).c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::vector<std::string> names = SortedEntries(dir);
  closedir(dir);
  std::string listing;
  for (const std::string& name : names) {
    Text dosPath;
    std::string shown = dos::host::DosPathOfHostFile(std::string(hostDir) + "/" + name, dosPath)
                            ? cp437::ToUtf8(dosPath.View())
                            : std::string("-");
    listing += shown;
    listing += "  ";
    // One entry a line, whatever its name holds (platform/text/terminal_escape.h).
    listing += text::TerminalEscape(name);
    listing += '\n';
  }
  return WriteHostText(listing);
}

bool RunHostOption(int argc, char** argv, std::string_view helpText, std::string_view versionText, int& exitCode) {
  switch (FindHostOption(argc, argv)) {
    case HostOption::None: return false;
    case HostOption::Help: exitCode = WriteHostText(helpText); return true;
    case HostOption::Version: exitCode = WriteHostText(versionText); return true;
    case HostOption::Dir: break;
  }
  // The drive table decides the DOS names; the listing is plain text, so
  // the console never takes the terminal.
  const char* listed = argc > 2 ? argv[2] : ".";
  // An image or archive is read as a scan reads it: under the supervisor's
  // bounds (a child process), whatever the drive table holds.
  if (IsRegularFile(listed)) supervisor::Start(argv[0], true);
  Needs needs;
  needs.face = Config::Face::Transcript;
  Startup(argv[0], needs);
  exitCode = ListDosNames(listed);
  Shutdown();
  supervisor::MarkKitExit();
  return true;
}

}  // namespace platform
