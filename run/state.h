// SPDX-License-Identifier: MIT
#pragma once
// The scanner's shared run state: the options of the command line, the
// counters of the run, the Esc flag, the directory being scanned, the log
// file. Each record has one owner (the command line sets ScanOptions, the
// results module and the scans update ScanTotals); everyone else reads.

#include <cstdint>

#include "platform/dos/dos.h"
#include "platform/dos/textfile.h"
#include "platform/text/pstring.h"
#include "sigdb/database.h"

namespace scanner {

struct ScanOptionsRecord {
  bool deleteInfected = false;      ///< /D
  bool testMemory = false;          ///< /M
  bool extensiveSearch = false;     ///< /E
  bool scanSubdirectories = false;  ///< /S
  bool batchMode = false;           ///< /B
  bool writeLog = false;            ///< /P
  bool allDrives = false;           ///< /A
  bool monochrome = false;          ///< /BW
  bool showHelp = false;            ///< /H, /?
  bool tailOnly = false;            ///< /F
  Text userMask;                    ///< mask of the path parameter, empty: standard masks
};
extern ScanOptionsRecord ScanOptions;

// The counters are 32-bit: a 16-bit count wraps on a host tree of more than
// 32,767 files (the summary would show a wrong number) and, for finds, could
// turn into a batch exit code of 0 after many finds.
struct ScanTotalsRecord {
  std::int32_t filesTested = 0;
  std::int32_t virusesFound = 0;
  bool found[detect::EntryCount + 1] = {};  ///< indexed 1..EntryCount
};
extern ScanTotalsRecord ScanTotals;

/// Set by Esc during a file scan or the boot scan; never cleared in a run.
extern bool abortRequested;
/// Set when /A met a mapped drive that could not be entered: the run did
/// not scan everything it was asked to (a batch run then ends with 255).
extern bool drivesMissed;
/// The directory being scanned, as announced (with " [Hidden Directory]").
extern Text currentDirectoryText;
/// The find record of the file search in the current directory; the file
/// scanner reads the name of the file just found from it.
extern dos::SearchRec FileSearch;
/// The log file "\ZENTROVA.LOG", open while ScanOptions.writeLog is set.
extern rt::TextFile LogFile;

/// Sets the options and totals to their start values and unbinds the log
/// record (PrepareRun).
void ResetRunState();

/// True when the command line holds /B anywhere: the ways out before the
/// options are read (the DOS version, a refused parameter, a path that
/// cannot be entered) know it too.
bool BatchModeRequested();
/// The exit code of a run that ends without finishing the scan it was asked
/// for (a fatal error, a start directory or drive that cannot be entered, a
/// DOS too old, a refused parameter, a drive of /A that cannot be used): 255
/// in batch mode, so a script never reads it as "no virus found"; else 0.
int IncompleteRunExitCode();

}  // namespace scanner
