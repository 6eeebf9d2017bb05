// SPDX-License-Identifier: MIT
#pragma once
// Drive and directory traversal: the drive loop (/A from C: upward), the
// per-drive scan, the file masks, and the post-order walk of the tree.

#include <string_view>

#include "platform/dos/dos.h"
#include "platform/dos/outcome.h"
#include "platform/text/pstring.h"

namespace scanner {

/// The masks used, in this order, when no user mask was given.
constexpr int StandardMaskCount = 10;
constexpr std::string_view StandardMasks[StandardMaskCount] = {
    "*.COM", "*.EXE", "*.SYS", "*.BIN", "*.OVR", "*.OVL", "*.OVG", "*.OV1", "*.OV2", "*.PIF",
};

/// Levels of the walk that have a find record; deeper directories are not
/// entered.
constexpr int MaxDepth = 40;

struct WalkRecord {
  /// The subdirectory search of each level, index 1..MaxDepth.
  dos::SearchRec DirectoryStack[MaxDepth + 1];
  int depth = 1;                 ///< 1 = the start directory
  bool firstInDirectory = true;  ///< the next search at depth starts afresh
  bool walkFinished = false;     ///< the walk came back above the start
  PString<3> drivePath;          ///< "C:\", its letter advanced per drive
  Text driveDirectory;           ///< the directory the /A drive had before
};
extern WalkRecord Walk;

/// The choices a test may change in the walk. The record starts with the
/// program's own; ResetHooks puts them back.
struct WalkHooks {
  /// The scan of one file that ScanMask calls: nullptr is detect::ScanFile;
  /// a test puts a recorder here.
  void (*scanFile)() = nullptr;
};
/// The record in force (the caller may change its members).
WalkHooks& Hooks();
/// Puts the program's own choices back.
void ResetHooks();

/// The current directory of the current drive ("C:\UTIL"); a DOS error
/// is a run-time error.
Text CurrentDirectory();
/// dos::ChangeDir(path) (a bare "D:" makes drive D: current); a DOS error
/// is a run-time error.
void ChangeDirOrFail(std::string_view path);
/// After a call that listed a directory and succeeded (a search, entering a
/// directory): when the drive noted a failure since watch, it gave the
/// listing only in part (an image directory that met damage, or entries
/// whose names DOS cannot ask for left out), so the files left out were
/// never scanned: the directory goes to the host's error channel as
/// "damaged directory:". An image drive notes each directory once.
void ReportListedInPart(std::string_view directory, unsigned watch);
/// Start-up step: depth 1, no walk in progress, abortRequested false,
/// currentDirectoryText and driveDirectory empty.
void ResetWalkState();
/// Without /A: ScanDrive on the current drive and directory. With /A: every
/// drive from C: up (each walked whole), each given back its directory;
/// stops at the first failed letter whose next letter is no drive, or on Esc.
void DriveLoop();
/// Boot sectors, then the directory (or with /S the tree below it).
void ScanDrive();
/// ScanFile for every file of the current directory matching mask. The
/// outcome of the search, with what it noted: error 0 (all files scanned,
/// or Esc), 18 or 2 (no file matches), any other: the directory could not
/// be searched.
dos::Outcome ScanMask(std::string_view mask);
/// Finds the next subdirectory of the current directory into the record of
/// the current depth; the DOS status (0 found, 18 no more).
dos::Error FindNextSubdirectory();
/// Notes the disk images and archives of the current directory (entries
/// whose names claim a kind of the kinds table): the scan reads them as
/// files at most, never opens them.
void NoteContainers();
/// Hands the closing notice of the containers noted to the error channel:
/// "N disk image(s) or archive(s) on the drive were not opened (FIRST, ...);
/// zentrova-collection opens them". Nothing when none was noted.
void ReportUnopenedContainers();
/// Goes down to the first leaf below the current directory and announces it.
void DescendAndAnnounce();
/// Back up one level and on to the next sibling's first leaf, or the parent.
void AdvanceWalk();

}  // namespace scanner
