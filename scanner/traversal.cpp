// SPDX-License-Identifier: MIT
// The walk over drives and directories.
//
// The tree is walked depth first and post-order without recursion: each
// level keeps its open subdirectory search in DirectoryStack[depth], and the
// walk always works in the DOS current directory, so the file scanner opens
// files by their bare names. For C:\ with A (holding A1 and A2) and B:
//
//   DescendAndAnnounce   C:\ -> A -> A1 (no subdirectory): announce C:\A\A1
//   AdvanceWalk          up to A, its search goes on: A2, announce C:\A\A2
//   AdvanceWalk          up to A, no more: announce C:\A
//   AdvanceWalk          up to C:\, its search goes on: B, announce C:\B
//   AdvanceWalk          up to C:\, no more: announce C:\ (the root)
//   AdvanceWalk          depth 0: the walk is finished
//
// Every directory is scanned right after its announcement, so each is
// scanned after all of its subdirectories, the start directory last.

#include "scanner/traversal.h"

#include <string>

#include "detect/filescan.h"
#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/dos/check_io.h"
#include "platform/dos/host_errors.h"
#include "platform/kinds/kinds.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/runtime.h"
#include "run/results.h"
#include "run/screen.h"
#include "run/state.h"
#include "sysarea/bootscan.h"

namespace scanner {

WalkRecord Walk;

namespace {
WalkHooks hooks;
}  // namespace

WalkHooks& Hooks() { return hooks; }
void ResetHooks() { hooks = WalkHooks{}; }

namespace {

constexpr std::uint8_t FileSearchAttr =
    dos::attr::ReadOnly | dos::attr::Hidden | dos::attr::System | dos::attr::Archive;  // 27h
constexpr std::uint8_t DirectorySearchAttr =
    dos::attr::Directory | dos::attr::Hidden | dos::attr::System | dos::attr::ReadOnly;  // 17h
constexpr std::string_view AnnouncementTail = ":              ";
constexpr std::size_t AnnouncementWidth = 79;
// A directory is entered only when the DOS path of every file in it ("\"
// and an 8.3 name of up to 12 characters after its own path) fits the 255
// characters DOS paths hold; deeper, its files could be listed but never
// opened, and its masks never searched.
constexpr std::size_t MaxDosPath = 255;
constexpr std::size_t LongestEntryName = 12;

// The full path of an entry of the current directory; its length is that
// of the path, even where the text had to be cut.
Text PathOf(std::string_view name, std::size_t* fullLength = nullptr) {
  Text path = CurrentDirectory();
  if (path.Empty() || path[path.Size() - 1] != '\\') path.Append('\\');
  if (fullLength) *fullLength = path.Size() + name.size();
  path.Append(name);
  return path;
}

void WriteError(std::string_view text, std::string_view path);

// An error line on the screen, and the same failure on the host's error
// channel.
void ReportError(std::string_view screenText, std::string_view hostText, std::string_view path, unsigned watch) {
  host_errors::ReportItem(hostText, path, watch);
  WriteError(screenText, path);
}

void ReportError(std::string_view screenText, std::string_view hostText, std::string_view path,
                 const dos::Outcome& outcome) {
  host_errors::ReportItem(hostText, path, outcome);
  WriteError(screenText, path);
}

// A call that listed a directory and succeeded, with what it noted.
void ReportListedInPart(std::string_view directory, const dos::Outcome& listed) {
  if (listed.noted) host_errors::ReportItem("damaged directory:", directory, listed);
}

void WriteError(std::string_view text, std::string_view path) {
  SetColor(con::color::LightRed);
  con::Write(text);
  con::WriteLn(path);
  SetColor(con::color::White);
}

void Announce(std::string_view directory, bool cut) {
  PString<255> line{"Testing directory "};
  line.Append(directory);
  line.Append(AnnouncementTail);
  if (cut) line.Truncate(AnnouncementWidth);
  con::WriteLn(line);
}

// True when the search of a mask ran (whether or not a file matched); a
// directory that cannot be searched (gone, or its drive not ready since it
// was entered) is reported once instead of passing for an empty one.
bool Searched(const dos::Outcome& search) {
  const dos::Error status = search.error;
  if (status == dos::err::None || status == dos::err::NoMoreFiles || status == dos::err::FileNotFound) return true;
  ReportError("    Error: Cannot enter directory ", "cannot search directory", CurrentDirectory(), search);
  return false;
}

// The containers noted on the way: how many, and the first few by name.
struct Unopened {
  static constexpr int Named = 3;
  int count = 0;
  Text first[Named];
};
Unopened unopened;

void ScanCurrentDirectory() {
  if (ScanOptions.userMask.Empty()) {
    for (std::string_view mask : StandardMasks)
      if (!abortRequested && !Searched(ScanMask(mask))) return;
  } else if (!abortRequested) {
    if (!Searched(ScanMask(ScanOptions.userMask))) return;
  }
  if (!abortRequested) NoteContainers();
}

void StartDriveWalk() {
  Walk.depth = 1;
  Walk.firstInDirectory = true;
  Walk.walkFinished = false;
}

}  // namespace

Text CurrentDirectory() {
  Text dir;
  rt::CheckIo(dos::GetCurrentDir(0, dir));
  return dir;
}

void ChangeDirOrFail(std::string_view path) { rt::CheckIo(dos::ChangeDir(path)); }

void ReportListedInPart(std::string_view directory, unsigned watch) {
  if (dos::host::FailureNotedSince(watch)) host_errors::ReportItem("damaged directory:", directory, watch);
}

void NoteContainers() {
  dos::SearchRec entry;
  if (dos::FindFirst("*.*", FileSearchAttr, entry) != dos::err::None) return;
  do {
    if (kinds::KindClaimedByName(entry.name.View()) == kinds::Kind::Unknown) continue;
    if (unopened.count < Unopened::Named) unopened.first[unopened.count] = PathOf(entry.name.View());
    ++unopened.count;
  } while (dos::FindNext(entry) == dos::err::None);
}

void ReportUnopenedContainers() {
  if (unopened.count == 0) return;
  std::string text = std::to_string(unopened.count) + " disk image(s) or archive(s) on the drive were not opened (";
  for (int k = 0; k < unopened.count && k < Unopened::Named; ++k) {
    if (k > 0) text += ", ";
    text += unopened.first[k].View();
  }
  text += unopened.count > Unopened::Named ? ", ...); " : "); ";
  text += "zentrova-collection opens them";
  host_errors::SetClosingNote(text);
  unopened = Unopened{};
}

void ResetWalkState() {
  StartDriveWalk();
  unopened = Unopened{};
  abortRequested = false;
  currentDirectoryText.Clear();
  // The exit step restores it when /A is set: never a drive of an earlier run.
  Walk.driveDirectory.Clear();
}

dos::Outcome ScanMask(std::string_view mask) {
  const dos::Outcome search = dos::Noting([&] { return dos::FindFirst(mask, FileSearchAttr, FileSearch); });
  const dos::Error status = search.error;
  if (status == dos::err::None || status == dos::err::NoMoreFiles || status == dos::err::FileNotFound)
    ReportListedInPart(CurrentDirectory(), search);
  if (status) return search;
  do {
    (hooks.scanFile ? hooks.scanFile : detect::ScanFile)();
    if (abortRequested) return dos::Outcome{};
  } while (dos::FindNext(FileSearch) == dos::err::None);
  return dos::Outcome{};
}

dos::Error FindNextSubdirectory() {
  dos::SearchRec& rec = Walk.DirectoryStack[Walk.depth];
  const dos::Outcome found = dos::Noting(
      [&] { return Walk.firstInDirectory ? dos::FindFirst("*.*", DirectorySearchAttr, rec) : dos::FindNext(rec); });
  dos::Error status = found.error;
  if (Walk.firstInDirectory && (status == dos::err::None || status == dos::err::NoMoreFiles))
    ReportListedInPart(CurrentDirectory(), found);
  while (status == dos::err::None && (!(rec.attr & dos::attr::Directory) || rec.name[0] == '.'))
    status = dos::FindNext(rec);
  Walk.firstInDirectory = false;
  return status;
}

void DescendAndAnnounce() {
  while (FindNextSubdirectory() == dos::err::None) {
    const dos::SearchRec& found = Walk.DirectoryStack[Walk.depth];
    if (Walk.depth >= MaxDepth) {
      // No record beyond the last level: this directory is scanned, what lies
      // below it is not. No DOS call failed here: the watch of now lets the
      // line name no note.
      ReportError("    Error: Directory tree too deep: ", "directory tree too deep, not searched below",
                  CurrentDirectory(), host_errors::Watch());
      break;
    }
    std::size_t pathLength = 0;
    const Text path = PathOf(found.name, &pathLength);
    if (pathLength + 1 + LongestEntryName > MaxDosPath) {
      ReportError("    Error: Directory path too long: ", "directory path too long, not searched:", path,
                  host_errors::Watch());
      continue;
    }
    const dos::Outcome entered = dos::Noting([&] { return dos::ChangeDir(found.name); });
    if (!entered.Ok()) {
      // A host permission or a folder removed during the scan: skip it and
      // its subtree, go on with its siblings.
      ReportError("    Error: Cannot enter directory ", "cannot enter directory", path, entered);
      continue;
    }
    ReportListedInPart(path, entered);
    ++Walk.depth;
    Walk.firstInDirectory = true;
  }
  currentDirectoryText = CurrentDirectory();
  if (Walk.depth != 1 && (Walk.DirectoryStack[Walk.depth - 1].attr & dos::attr::Hidden))
    currentDirectoryText.Append(" [Hidden Directory]");
  Announce(currentDirectoryText, true);
}

void AdvanceWalk() {
  --Walk.depth;
  if (Walk.depth == 0) {
    Walk.walkFinished = true;
    return;
  }
  ChangeDirOrFail("..");
  DescendAndAnnounce();
}

void ScanDrive() {
  sysarea::ScanBootSectors();
  if (ScanOptions.scanSubdirectories) {
    DescendAndAnnounce();
  } else {
    currentDirectoryText = CurrentDirectory();
    Announce(currentDirectoryText, false);
  }
  do {
    ScanCurrentDirectory();
    if (abortRequested) return;
    AdvanceWalk();
  } while (!Walk.walkFinished);
}

void DriveLoop() {
  if (!ScanOptions.allDrives) {
    ScanDrive();
    return;
  }
  Walk.drivePath.Assign("C:\\");
  do {
    if (Walk.drivePath[0] > 'Z') {
      ScanOptions.allDrives = false;  // past the last letter DOS can have
      break;
    }
    ScanOptions.scanSubdirectories = true;
    Walk.driveDirectory.Clear();
    if (dos::GetCurrentDir(static_cast<std::uint8_t>(Walk.drivePath[0] - 'A' + 1), Walk.driveDirectory) !=
        dos::err::None)
      Walk.driveDirectory.Assign(Walk.drivePath);
    const dos::Outcome entered = dos::Noting([&] { return dos::ChangeDir(Walk.drivePath); });
    if (!entered.Ok() && dos::DriveExists(static_cast<std::uint8_t>(Walk.drivePath[0] - 'A'))) {
      // A drive that is mapped but cannot be used (a damaged image, a folder
      // gone) is no empty drive: the scan asked for is not whole.
      ReportError("    Error: Cannot enter drive ", "cannot enter drive", Walk.drivePath, entered);
      drivesMissed = true;
    }
    ++Walk.drivePath[0];
    StartDriveWalk();
    if (!entered.Ok()) {
      // A drive that cannot be entered is skipped; when the next letter is no
      // drive at all, the loop ends there.
      if (Walk.drivePath[0] > 'Z' || dos::ChangeDir(Walk.drivePath) == dos::err::InvalidDrive) {
        ScanOptions.allDrives = false;
        break;
      }
      continue;
    }
    ScanDrive();
    ChangeDirOrFail(Walk.driveDirectory);
  } while (ScanOptions.allDrives && !abortRequested);
}

}  // namespace scanner
