// SPDX-License-Identifier: MIT
#include "scanner/program.h"

#include "common/errout.h"
#include "detect/filescan.h"
#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/runtime/runtime.h"
#include "run/log_file.h"
#include "run/results.h"
#include "run/screen.h"
#include "run/state.h"
#include "scanner/options.h"
#include "scanner/traversal.h"
#include "sigdb/database.h"
#include "sysarea/guard.h"
#include "sysarea/memscan.h"
#include "sysarea/trojan.h"

namespace scanner {

Text startDirectory;
Text targetDriveDirectory;

namespace {

constexpr std::uint16_t MinimumDosVersion = 0x0300;

void MainSequence() {
  if (dos::Version() < MinimumDosVersion) {
    host_errors::ReportMessage("DOS version must be 3.0 or higher: nothing scanned");
    ShowError("DOS version must be 3.0 or higher");
    rt::Halt(IncompleteRunExitCode());
  }
  PrepareRun();
  if (ScanOptions.testMemory) {
    sysarea::ShowMemoryResult(sysarea::ScanMemory());
    con::WriteLn();
  }
  if (sysarea::CheckTrojanMarker()) {
    SetColor(con::color::LightRed);
    con::WriteLn("AIDS Information (trojan horse) found on drive C:");
    SetColor(con::color::White);
  }
  DriveLoop();
  ChangeDirOrFail(startDirectory);
  EndOfRun();
}

// A run that ends before its summary (help screen, fatal error, break) still
// has its log open: kept after the help screen, dropped (the old log stays
// whole) after a failure; nothing here changes the way out.
void ReleaseLogFile() { scanner::ReleaseLogFile(rt::ExitCode() == 0 && rt::ErrorCode() == 0); }

}  // namespace

void PrepareRun() {
  rt::InstallExitProc(ScannerExit);
  Walk.firstInDirectory = true;
  abortRequested = false;
  ResetRunState();
  searchSpec.Assign("*.*");
  logFileFailed = false;
  detect::deletePending = false;
  detect::FindMemory.lastReported.name.Clear();
  detect::FindMemory.lastReportedFile.Clear();
  startDirectory = CurrentDirectory();
  targetDriveDirectory = startDirectory;
  ParseCommandLine();
  ShowBanner();
  if (ScanOptions.showHelp) ShowHelp();
  con::Window(1, 8, con::Columns, con::Rows);
  ScanOptions.userMask = UpperCase(ScanOptions.userMask);
  // The banner has cleared the first report of this; show it where it stays.
  if (logFileFailed) con::WriteLn("    Error: Cannot open logfile \\ZENTROVA.LOG");
}

void ScannerExit() {
  rt::RemoveExitProc(ScannerExit);
  ReportUnopenedContainers();
  dos::ChangeDir(targetDriveDirectory);
  if (ScanOptions.allDrives) dos::ChangeDir(Walk.driveDirectory);
  dos::ChangeDir(startDirectory);
  detect::wipeDatabase();
  ReleaseLogFile();
}

void ZentrovaProgram() {
  // The console is up already (platform start-up). The report's summary
  // comes last on every way out.
  rt::InstallExitProc(FinishReport);
  ResetWalkState();
  StartScreen();
  detect::loadDatabase();
  common::OpenStdErr();
  sysarea::InstallResidentGuard();
  MainSequence();
}

}  // namespace scanner
