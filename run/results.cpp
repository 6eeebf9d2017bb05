// SPDX-License-Identifier: MIT
#include "run/results.h"

#include <cstdio>

#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/report.h"
#include "platform/dos/textfile.h"
#include "platform/runtime/runtime.h"
#include "run/log_file.h"
#include "run/screen.h"
#include "run/state.h"
#include "sigdb/database.h"

namespace scanner {
namespace {

constexpr int SummaryColor = con::color::Yellow;

// Set when the run reached its summary.
bool runCompleted = false;

// The full DOS path of a name of the current directory.
Text FullPath(std::string_view name) {
  Text path;
  if (dos::GetCurrentDir(0, path) != dos::err::None) path.Clear();
  if (path.Empty() || path[path.Size() - 1] != '\\') path.Append('\\');
  path.Append(name);
  return path;
}

// The closing notice: the removal program, its offer for viruses it does not
// remove yet, its price, and the mailbox. Empty texts are the blank lines.
constexpr std::string_view ClosingNotice[] = {
    " ORVAID, the removal program of Orvelund Software Works, cleans the viruses",
    " that Zentrova finds from programs and boot sectors. A virus that ORVAID",
    " cannot remove yet is analysed free of charge when you send us an infected",
    " file; registered users receive every new version of both programs by mail.",
    "",
    " ORVAID costs DM 89,- including Zentrova. Orders: telephone 0999 / 555-0191.",
    "",
    " Free virus mailbox, day and night, with the latest versions and signatures:",
    " telephone 0999 / 555-0192, 300-2400 baud, 8 data bits, no parity, 1 stop bit.",
};

void WriteCount(int value, std::string_view label) {
  char field[16];
  std::snprintf(field, sizeof field, "%6d", value);
  con::Write(field);
  con::WriteLn(label);
}

// "Press any key to continue..." on the last row but one of the scan window.
void Pause() {
  con::GotoXY(50, 17);
  con::Write("Press any key to continue...");
  ReadKeyStroke();
  ClearWindow();
}

bool AnyFoundFlag() {
  for (int i = 1; i <= detect::EntryCount; ++i)
    if (ScanTotals.found[i]) return true;
  return false;
}

void NewRowIndented() {
  con::WriteLn();
  con::Write("     ");
}

// The found entries' names, each followed by ", ", wrapped before a name
// that would pass column 80; continuation rows start with five blanks.
void RepairOffer() {
  WriteCentered(con::WhereY(), house::RemovalAdvice1);
  con::WriteLn();
  WriteCentered(con::WhereY(), house::RemovalAdvice2);
  con::WriteLn();
  con::WriteLn();
  con::Write("     If you wish repair of the virus(es) ");
  for (int i = 1; i <= detect::EntryCount; ++i) {
    if (!ScanTotals.found[i]) continue;
    std::string_view name = detect::SignatureDatabase[i].name;
    if (con::WhereX() + static_cast<int>(name.size()) + 2 > 80) NewRowIndented();
    con::Write(name);
    con::Write(", ");
  }
  if (con::WhereX() + 27 >= 80) NewRowIndented();
  con::WriteLn("send the infected files to:");
  con::WriteLn();
  WriteCentered(con::WhereY(), house::CompanyName);
  con::WriteLn();
  WriteCentered(con::WhereY(), house::CompanyStreet);
  con::WriteLn();
  WriteCentered(con::WhereY(), house::CompanyTown);
  // The town's row gets no line end before the pause clears the window, so
  // a report without a terminal takes it as a line of its own.
  Text townRow;
  for (int column = 1; column < con::WhereX() - static_cast<int>(house::CompanyTown.size()); ++column)
    townRow.Append(' ');
  townRow.Append(house::CompanyTown);
  con::TranscriptLine(townRow);
  Pause();
}

}  // namespace

void ReportFind() {
  ++ScanTotals.virusesFound;
  con::Sound(1000);
  con::Delay(100);
  con::Sound(800);
  con::Delay(100);
  con::Sound(1200);
  con::Delay(100);
  con::NoSound();
}

void RecordFileFind(std::string_view fileName, std::string_view virus, std::int32_t offset) {
  if (report::Active()) report::Find(report::Area::File, FullPath(fileName), virus, offset);
}

void RecordSystemFind(bool masterBoot, std::string_view virus, std::int32_t offset) {
  if (!report::Active()) return;
  const char drive[2] = {static_cast<char>('A' + dos::CurrentDrive()), ':'};
  report::Find(masterBoot ? report::Area::MasterBoot : report::Area::Boot, std::string_view(drive, 2), virus, offset);
}

void FinishReport() {
  rt::RemoveExitProc(FinishReport);
  report::Summary(ScanTotals.filesTested, ScanTotals.virusesFound, runCompleted && !abortRequested);
  runCompleted = false;
  // The last way a batch result can become incomplete: an output (the
  // report's summary, the last lines) that could not be written after the
  // exit code was chosen.
  if (BatchModeRequested() && host_errors::Count() > 0) rt::SetExitCode(IncompleteRunExitCode());
}

int BatchExitCode(int virusesFound) {
  if (virusesFound <= 0) return 0;
  if (virusesFound > 254) return 254;
  return virusesFound;
}

void EndOfRun() {
  // The cursor is on the row of the last "Scanning" status: wipe it.
  con::WriteLn("                               ");
  SetColor(SummaryColor);
  con::WriteLn();
  WriteCount(ScanTotals.filesTested, " file(s) tested");
  WriteCount(ScanTotals.virusesFound, " virus(es) found");
  runCompleted = true;
  if (ScanOptions.writeLog) {
    if (ScanTotals.virusesFound == 0) rt::WriteLn(LogFile, "No virus found");
    CommitLogFile();
  }
  if (ScanOptions.batchMode) {
    resultExit = true;
    // A batch code counts finds only when everything asked for was scanned:
    // a file that could not be opened or read, or a directory or drive that
    // could not be entered, makes the run incomplete, and a script must not
    // read 0 (or a count of finds) as the whole answer.
    bool incomplete = drivesMissed || host_errors::Count() > 0;
    rt::Halt(incomplete ? IncompleteRunExitCode() : BatchExitCode(ScanTotals.virusesFound));
  }
  Pause();
  if (ScanTotals.virusesFound != 0 && AnyFoundFlag()) RepairOffer();
  for (std::string_view line : ClosingNotice) con::WriteLn(line);
  rt::Halt(0);
}

}  // namespace scanner
