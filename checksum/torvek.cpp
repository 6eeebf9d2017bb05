// SPDX-License-Identifier: MIT
#include "checksum/torvek.h"

#include "checksum/checksum.h"
#include "checksum/zentrova_reference.h"
#include "common/errout.h"
#include "common/fileopen.h"
#include "platform/console/terminal.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/kit.h"
#include "platform/runtime/runtime.h"

namespace checksum {

Text argument;
Text searchMask;

namespace {

constexpr int MinFreeHandles = 5;
constexpr std::uint16_t MinDosVersion = 0x0300;
// Read-only, hidden, system, archive: plain files only, no directories and
// no volume label.
constexpr std::uint8_t ExistAttributes = 0x27;

constexpr std::string_view Banner = " TORVEK CRC-Check  (c) 1989 Orvelund Software Works, all rights reserved  V.1.04";

constexpr std::string_view UsageLines[] = {
    " ", " usage",         " TORVEK filename  [>redirection]", " ", "       filename may not include wildcards",
    " ", " Program ended",
};

// The maker's notices of the closing texts, with the empty lines between
// the groups; the scanner's reference lines follow them.
constexpr std::string_view NoticeLines[] = {
    "",
    " Struck by a virus? ORVAID from Orvelund Software Works removes the viruses",
    " that Zentrova finds from programs and boot sectors, without losing data.",
    " No time to do it yourself? Send us the infected disk: our removal",
    " service cleans it and returns it within three working days.",
    "",
    " ORVAID costs DM 89,- including Zentrova. Telephone 0999 / 555-0191,",
    " fax 0999 / 555-0193, online: OrveNet mailbox ORVELUND, ID 70555,1204",
    "",
    " Our free virus mailbox answers day and night: dial 0999 / 555-0192,",
    " 300 to 2400 baud, 8 data bits, no parity, 1 stop bit.",
    "",
};

void WriteOutputLine(std::string_view line) { rt::WriteLn(Output, line); }

// hostReason: why, for the host's error channel (empty: the message says it).
void NotFound(std::string_view hostReason = {}) {
  rt::Write(common::StdErr, " File not found: ");
  rt::WriteLn(common::StdErr, argument);
  if (!hostReason.empty()) host_errors::ReportMessage(hostReason, rt::HostParamStr(1));
  ShowUsage();
}

void InvalidCommandLine() {
  rt::WriteLn(common::StdErr, " Invalid commandline");
  ShowUsage();
}

void StartUpChecks() {
  if (kit::FreeHandles() < MinFreeHandles) common::ErrorExit(" Youre're running low on handles ", true);
  if (kit::DosVersion() < MinDosVersion) common::ErrorExit(" Sorry, DOS 3.0 or higher required", true);
}

void TakeArgument() {
  if (rt::ParamCount() == 0) InvalidCommandLine();
  argument = rt::ParamStr(1);
  StripRedirection(argument);
  if (argument.Empty()) InvalidCommandLine();
  // A character without a code page 437 form would read as "?", a
  // wildcard, and could name another file.
  if (!rt::ParamIsCodePage437(1)) NotFound("file not found: invalid character in parameter");
  if (!SettleFileName()) NotFound();
}

}  // namespace

bool OutputRedirected() { return !OutputIsConsole(); }

void ShowBanner() { rt::WriteLn(common::StdErr, Banner); }

void StripRedirection(Text& text) {
  for (char mark : {'>', '|', '<'}) {
    std::size_t at = text.View().find(mark);
    if (at == std::string_view::npos) continue;
    text.Truncate(at);
    return;
  }
}

void ShowUsage() {
  for (std::string_view line : UsageLines) rt::WriteLn(common::StdErr, line);
  rt::Halt(255);
}

bool SettleFileName() {
  if (kit::ParseFileSpec(argument, searchMask)) {
    // Accepted: a plain file stays as typed; a directory or a mask is
    // replaced by the mask the check built.
    if (!common::TestFileExists(argument)) argument = searchMask;
    return true;
  }
  // Rejected, yet an existing plain file: the check refused a name that DOS
  // would open, so there is nothing sound to look for along the path.
  if (common::TestFileExists(argument)) return false;
  Text fullName;
  if (!common::LocateOnPath(argument, fullName)) return false;
  argument = fullName;
  return true;
}

void ClosingTexts() {
  rt::WriteLn(common::StdErr, " Press any key to continue");
  con::TerminalWaitKey(con::Prompt::OnStandardError);
  con::TerminalClear();
  for (std::string_view line : NoticeLines) rt::WriteLn(common::StdErr, line);
  Text sizeLine{std::string_view(" File size for Zentrova (")};
  sizeLine.Append(reference::Version);
  sizeLine.Append(")  ");
  sizeLine.Append(reference::SizeText);
  sizeLine.Append(" Bytes");
  rt::WriteLn(common::StdErr, sizeLine);
  rt::WriteLn(common::StdErr,
              ChecksumLine(reference::XModem, "CRC", reference::Crc16, reference::ArcCrc, reference::Crc32));
  rt::WriteLn(common::StdErr);
}

void TorvekProgram() {
  // Standard output is open before the error channel, as the run-time
  // library opens it first: a missing handle 2 is reported through it, never
  // through what an earlier run in the same process left behind.
  rt::BindHandle(Output, dos::StdOut, sizeof(Output.buffer));
  common::Hooks().stdOutWriter = WriteOutputLine;
  common::OpenStdErr();
  con::TerminalClear();
  ShowBanner();
  // Where standard output goes does not change during the run: asked once.
  const bool redirected = OutputRedirected();
  if (redirected) rt::WriteLn(common::StdErr, " Output redirected");
  StartUpChecks();
  TakeArgument();
  rt::InstallExitProc(ClosingTexts);

  dos::SearchRec entry;
  if (dos::FindFirst(argument, ExistAttributes, entry) != dos::err::None) NotFound();
  // The list form is a DOS file: its lines end in CR LF, as the DOS
  // program's redirected output did. (Fails only on a closed handle 1.)
  if (redirected) static_cast<void>(dos::SetDeviceInfo(dos::StdOut, dos::RawBit));
  ChecksumFile(argument);

  if (redirected) {
    rt::Write(Output, "\x1A");
    rt::WriteLn(Output);
  }
}

}  // namespace checksum
