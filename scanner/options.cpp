// SPDX-License-Identifier: MIT
// The command line, read one parameter at a time from the first.
//
// Two-character parameters are options ("/S") or drives ("D:") and never
// paths. A longer one is an option only for /BW... and /HEX...; anything else
// is the path parameter while searchSpec is still "*.*". The path is
// first tried as a directory; if that fails, its name and extension become
// the user mask and its directory part is entered. With C:\UTIL holding
// files:
//
//   C:\UTIL\*.COM   directory "C:\UTIL\" -> C:\UTIL, mask "*.COM"; a later
//                   path parameter is ignored (searchSpec is now "*.COM")
//   C:\UTIL         a directory: C:\UTIL, no mask, the standard masks are used;
//                   searchSpec stays "*.*", so "C:\UTIL SUB" ends in C:\UTIL\SUB
//   *.com           no directory part: the current directory, mask "*.COM"
//   C:\NOSUCH\*.EXE  the directory cannot be entered: error box, exit code 0

#include "scanner/options.h"

#include <cstdio>

#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/outcome.h"
#include "platform/dos/textfile.h"
#include "platform/runtime/runtime.h"
#include "run/log_file.h"
#include "run/results.h"
#include "run/screen.h"
#include "run/state.h"
#include "scanner/program.h"
#include "scanner/traversal.h"
#include "sigdb/database.h"

namespace scanner {

Text searchSpec{"*.*"};
bool logFileFailed = false;

namespace {

constexpr std::string_view AnyFile = "*.*";

// The three pieces of a path parameter, each kept to the length DOS allows.
struct PathParts {
  PString<67> directory;  ///< up to and including the last "\" or ":"
  PString<8> name;        ///< from there up to the first "."
  PString<4> extension;   ///< from that "." on, the dot included
};

PathParts SplitPath(std::string_view p) {
  std::size_t nameStart = 0;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (p[k] == '\\' || p[k] == ':') nameStart = k + 1;
  std::size_t dot = p.find('.', nameStart);
  if (dot == std::string_view::npos) dot = p.size();
  PathParts parts;
  parts.directory.Assign(p.substr(0, nameStart));
  parts.name.Assign(p.substr(nameStart, dot - nameStart));
  parts.extension.Assign(p.substr(dot));
  return parts;
}

// "C:\UTIL\" names the directory C:\UTIL, but "C:\" and "\" are roots.
PString<67> WithoutFinalBackslash(PString<67> directory) {
  std::size_t n = directory.Size();
  if (n > 1 && directory[n - 1] == '\\' && directory[n - 2] != ':') directory.Truncate(n - 1);
  return directory;
}

// GetDir of an unknown drive gives its root, as the run-time library does.
Text CurrentDirOf(char letter) {
  Text dir;
  auto drive = static_cast<std::uint8_t>(UpCaseChar(letter) - 'A' + 1);
  if (dos::GetCurrentDir(drive, dir) != dos::err::None) {
    dir.Clear();
    dir.Append(UpCaseChar(letter));
    dir.Append(":\\");
  }
  return dir;
}

// The DOS path a directory parameter names, for the host's error channel:
// a relative one is taken from the current directory of its drive.
Text AbsoluteDirectory(std::string_view directory) {
  bool hasDrive = directory.size() >= 2 && directory[1] == ':';
  std::string_view rest = hasDrive ? directory.substr(2) : directory;
  if (!rest.empty() && rest[0] == '\\') {
    Text path;
    path.Append(hasDrive ? UpCaseChar(directory[0]) : CurrentDirectory()[0]);
    path.Append(':');
    path.Append(rest);
    return UpperCase(path);
  }
  Text path = hasDrive ? CurrentDirOf(directory[0]) : CurrentDirectory();
  if (!rest.empty()) {
    if (path[path.Size() - 1] != '\\') path.Append('\\');
    path.Append(rest);
  }
  return UpperCase(path);
}

[[noreturn]] void PathError(std::string_view directory) {
  const Text absolute = AbsoluteDirectory(directory);
  // Asked again, so that the drive notes why (a not-ready drive, a missing
  // or unreadable host folder).
  const dos::Outcome entered = dos::Noting([&] { return dos::ChangeDir(absolute); });
  host_errors::ReportItem("cannot enter start directory", absolute, entered);
  SetColor(con::color::LightRed);
  Text message = UpperCase(directory);
  message.Append(" cannot be found or drive not ready.");
  ShowError(message);
  con::WriteLn();
  dos::ChangeDir(startDirectory);
  rt::Halt(IncompleteRunExitCode());
}

// A parameter with a character code page 437 has no form for would read
// as "?", a wildcard: it is refused before anything is scanned.
[[noreturn]] void InvalidParameter(int index) {
  constexpr std::string_view Message = "Invalid character in parameter";
  host_errors::ReportMessage(Message, rt::HostParamStr(index));
  ShowError(Message);
  rt::Halt(IncompleteRunExitCode());
}

void TakePathParameter(std::string_view p) {
  searchSpec.Assign(p);
  PathParts parts = SplitPath(p);
  if (p.size() >= 2 && p[1] == ':') targetDriveDirectory = CurrentDirOf(p[0]);
  if (dos::ChangeDir(p) == dos::err::None) {
    ScanOptions.userMask.Clear();
  } else {
    ScanOptions.userMask.Assign(parts.name);
    ScanOptions.userMask.Append(parts.extension);
    PString<67> directory = WithoutFinalBackslash(parts.directory);
    if (!directory.Empty() && dos::ChangeDir(directory) != dos::err::None) PathError(directory);
  }
  if (ScanOptions.userMask.Empty()) searchSpec.Assign(AnyFile);
  else searchSpec.Assign(ScanOptions.userMask);
}

// Two-character parameters are compared as typed; they are never paths.
void TakeTwoCharacterParameter(std::string_view p) {
  // A drive parameter makes that drive current with the directory it has.
  // Selecting a drive never asks its disk, so the directory is entered
  // too: a drive that cannot be used ends the run as a path would, instead
  // of being walked as if it were empty.
  if (p[1] == ':') {
    ChangeDirOrFail(p);
    if (dos::ChangeDir(CurrentDirOf(p[0])) != dos::err::None) PathError(p);
    return;
  }
  if (p[0] != '/') return;
  switch (p[1]) {
    case 'a':
    case 'A': ScanOptions.allDrives = true; break;
    case 'b':
    case 'B': ScanOptions.batchMode = true; break;
    case 'd':
    case 'D': ScanOptions.deleteInfected = true; break;
    case 'e':
    case 'E': ScanOptions.extensiveSearch = true; break;
    case 'f':
    case 'F': ScanOptions.tailOnly = true; break;
    case 'h':
    case 'H':
    case '?': ScanOptions.showHelp = true; break;
    case 'l':
    case 'L': ListViruses();
    case 'm':
    case 'M': ScanOptions.testMemory = true; break;
    case 'p':
    case 'P': ScanOptions.writeLog = true; break;
    case 's':
    case 'S': ScanOptions.scanSubdirectories = true; break;
    default: break;
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void CreateLogFile() {
  if (!ScanOptions.writeLog) return;
  if (OpenLogFile()) return;
  con::Write("    Error: Cannot open logfile \\ZENTROVA.LOG           ");
  ScanOptions.writeLog = false;
  logFileFailed = true;
}

void WaitForKeyAt50TwoRowsDown() {
  con::GotoXY(50, con::WhereY() + 2);
  con::Write("Press any key to continue...");
  ReadKeyStroke();
}

struct HelpLine {
  int color;
  std::string_view text;
};
constexpr HelpLine HelpScreen[] = {
    {con::color::LightGreen, "Syntax:"},
    {con::color::Yellow, "  ZENTROVA [Path][Searchmask] [/Option] [/Option] [...]"},
    {con::color::Yellow, "       [Path]       path to test"},
    {con::color::Yellow, "       [Searchmask] files to test (standard = *.EXE, *.COM, *.PIF,"},
    {con::color::Yellow, "                    *.BIN, *.SYS, *.OVL, *.OVR, *.OVG, *.OV1, *.OV2)"},
    {con::color::Yellow, "       [/A]         test all drives/all subdirectories"},
    {con::color::Yellow, "       [/B]         Batch-Mode"},
    {con::color::Yellow, "       [/BW]        must be set for some laptops with monochrome display"},
    {con::color::Yellow, "       [/D]         delete infected files"},
    {con::color::Yellow, "       [/E]         extensive search: search any file for any virus"},
    {con::color::Yellow, "       [/H]         this help message"},
    {con::color::Yellow, "       [/L]         list of supported virus types"},
    {con::color::Yellow, "       [/P]         write protokoll to \\ZENTROVA.LOG"},
    {con::color::Yellow, "       [/S]         scan all subdirectories"},
    {con::color::Yellow, "       [/M]         test memory for virus infection"},
    {con::color::LightGreen, "Examples:"},
    {con::color::White, "     ZENTROVA C:\\ /S         test all files with standard extentions"},
    {con::color::White, "                             in all subdirectories of drive C:"},
    {con::color::White, "     ZENTROVA C:\\UTIL\\*.COM  test all .COM files in C:\\UTIL\\"},
    {con::color::Yellow, "     The program can be terminated anytime by pressing ESC"},
};

}  // namespace

void ParseCommandLine() {
  for (int i = 1; i <= rt::ParamCount(); ++i)
    if (!rt::ParamIsCodePage437(i)) InvalidParameter(i);
  // Entering the start directory lists it; a listing given only in part is
  // reported as the walk's own listings are. The watch spans the whole
  // loop (a drive or directory parameter enters it among the options), so
  // it stays a bracket rather than one call's outcome.
  const unsigned watch = host_errors::Watch();
  for (int i = 1; i <= rt::ParamCount(); ++i) {
    Text p = rt::ParamStr(i);
    Text u = UpperCase(p);
    bool isOption = false;
    if (p.Size() > 2 && u[0] == '/') {
      if (StartsWith(u, "/HEX")) isOption = true;
      if (StartsWith(u, "/BW")) {
        isOption = true;
        ScanOptions.monochrome = true;
      }
    }
    if (p.Size() == 2) {
      TakeTwoCharacterParameter(p);
      continue;
    }
    if (!isOption && searchSpec == AnyFile) TakePathParameter(p);
  }
  ReportListedInPart(CurrentDirectory(), watch);
  Walk.depth = 1;
  CreateLogFile();
}

Text BannerTitle() {
  char date[32];
  std::snprintf(date, sizeof date, "%d-%d-%d", ReleaseDate.month, ReleaseDate.day, ReleaseDate.year);
  Text title{"Zentrova - Virus Search Program 2.24  ["};
  title.Append(date);
  title.Append("]");
  return title;
}

void ShowBanner() {
  SetColor(con::color::White);
  SetBackground(con::color::Blue);
  ClearWindow();
  ShowTitleScreen(BannerTitle(), house::NoticeLine);
  SetColor(con::color::LightGreen);
  char count[8];
  std::snprintf(count, sizeof count, "%d", detect::EntryCount);
  Text line{"This version of Zentrova can recognize "};
  line.Append(count);
  line.Append(" different viruses/strains");
  WriteCentered(1, line);
  con::Window(1, 1, con::Columns, con::Rows);
  SetColor(con::color::White);
}

void ShowHelp() {
  con::Window(1, 5, con::Columns, con::Rows);
  ClearWindow();
  con::WriteLn();
  for (const HelpLine& line : HelpScreen) {
    SetColor(line.color);
    con::WriteLn(line.text);
  }
  ReadKeyStroke();
  rt::Halt(0);
}

void ListViruses() {
  ClearWindow();
  ShowBanner();
  con::Window(1, 7, con::Columns, con::Rows);
  for (int i = 1; i <= detect::EntryCount; ++i) {
    if (con::WhereY() == 17) {
      WaitForKeyAt50TwoRowsDown();
      ClearWindow();
    }
    bool even = i % 2 == 0;
    if (even) con::GotoXY(40, con::WhereY());
    con::Write(detect::SignatureDatabase[i].name);
    if (even) con::WriteLn();
  }
  WaitForKeyAt50TwoRowsDown();
  rt::Halt(0);
}

}  // namespace scanner
