// SPDX-License-Identifier: MIT
#include "checksum/checksum.h"

#include "common/crc.h"
#include "common/errout.h"
#include "common/fileopen.h"
#include "platform/dos/check_io.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/kit.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/runtime.h"

namespace checksum {

std::uint8_t ChecksumBuffer[BufferSize];
rt::TextFile Output;
ChecksumState state;

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";
constexpr std::int32_t MsPerDay = 24 * 60 * 60 * 1000;
// Run-time error 100, "Disk read error": a file that could not be read whole
// gives no checksum to trust.
constexpr rt::RunErrorCode DiskReadError = rt::RunErrorCode::DiskReadError;

ChecksumHooks hooks;

bool StdOutIsConsole() { return kit::HandleIsConsole(dos::StdOut); }

PString<12> Decimal(std::int32_t value) {
  char digits[12];
  int n = 0;
  // Widened first, so that the lowest 32-bit value has a text too.
  std::int64_t v = value;
  bool negative = v < 0;
  if (negative) v = -v;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  PString<12> text;
  if (negative) text.Append('-');
  while (n > 0) text.Append(digits[--n]);
  return text;
}

PString<10> RightAligned(std::int32_t value, std::size_t width) {
  PString<12> digits = Decimal(value);
  PString<10> text;
  for (std::size_t k = digits.Size(); k < width; ++k) text.Append(' ');
  text.Append(digits);
  return text;
}

PString<4> AttributeLetters(std::uint16_t attributes) {
  PString<4> letters;
  letters.Append(attributes & dos::attr::ReadOnly ? 'R' : '-');
  letters.Append(attributes & dos::attr::Hidden ? 'H' : '-');
  letters.Append(attributes & dos::attr::System ? 'S' : '-');
  letters.Append(attributes & dos::attr::Archive ? 'A' : '-');
  return letters;
}

// The read loop: every block is read once and walked by the three routines
// in turn. It ends when the position reaches the size DOS gave at the open,
// or when DOS delivers nothing more (a file cut short meanwhile must not
// keep the loop reading nothing forever).
// The " Open file" line waits for its " done in" part; a failure's line
// on the host's error channel must start a line of its own.
void EndOpenFileLine() { rt::WriteLn(common::StdErr); }

// The watches here stay host_errors::Watch() brackets, not dos::Noting()
// outcomes: this file is also built into TORVEK.COM for real DOS, whose
// error channel has no note to hand back (its Watch() is 0).
void ReadAndUpdate(std::uint16_t handle, ChecksumState& s) {
  std::int32_t position = 0;
  do {
    const unsigned watch = host_errors::Watch();
    const dos::Error error = dos::Read(handle, ChecksumBuffer, ReadSize, s.bytesRead);
    if (error != dos::err::None) {
      EndOpenFileLine();
      host_errors::ReportItem("error reading file", s.fileName, watch);
      rt::RunError(rt::FromIoResult(error));
    }
    ++s.reads;
    s.ccitt = common::UpdateXmodemCrc(s.ccitt, ChecksumBuffer, s.bytesRead);
    s.arc = common::UpdateArcCrc(s.arc, ChecksumBuffer, s.bytesRead);
    s.crc32 = common::UpdateCrc32(s.crc32, ChecksumBuffer, s.bytesRead);
    position += s.bytesRead;
  } while (position < s.fileSize && s.bytesRead != 0);
  // DOS gave nothing more before the size it reported at the open (a file
  // cut short meanwhile): the checksums would not be the file's.
  if (position < s.fileSize) {
    EndOpenFileLine();
    host_errors::ReportItem("file ended before its size, checksums not shown:", s.fileName, host_errors::Watch());
    rt::RunError(DiskReadError);
  }
}

// Gives the file's handle back when a run-time error leaves ChecksumFile
// while the file is open; a program run again in the same process must find
// its handles free.
struct CloseOnUnwind {
  common::UntypedFile& file;
  ~CloseOnUnwind() {
    if (file.mode != common::ModeClosed) common::CloseFile(file);
  }
};

// Augments the CCITT register into the XMODEM value, then makes the check an
// XModem receiver makes over the data and the CRC sent after it.
void FinishChecks(ChecksumState& s) {
  s.ccittBeforeAugment = s.ccitt;
  s.ccitt = common::FinishXmodemCrc(s.ccitt);
  s.crc32 = ~s.crc32;
  s.xmodemCheck = common::XmodemReceiverCheck(s.ccittBeforeAugment, s.ccitt);
}

}  // namespace

ChecksumHooks& Hooks() { return hooks; }
void ResetHooks() { hooks = ChecksumHooks{}; }
bool OutputIsConsole() { return (hooks.consoleQuery ? hooks.consoleQuery : StdOutIsConsole)(); }

PString<2> HexByte(std::uint8_t value) {
  PString<2> text;
  text.Append(HexDigits[value >> 4]);
  text.Append(HexDigits[value & 0x0F]);
  return text;
}

PString<4> HexWord(std::uint16_t value) {
  PString<4> text{HexByte(static_cast<std::uint8_t>(value >> 8)).View()};
  text.Append(HexByte(static_cast<std::uint8_t>(value)));
  return text;
}

PString<8> HexLong(std::uint32_t value) {
  PString<8> text{HexWord(static_cast<std::uint16_t>(value >> 16)).View()};
  text.Append(HexWord(static_cast<std::uint16_t>(value)));
  return text;
}

PString<16> FormatSeconds(std::int32_t milliseconds) {
  PString<16> t{Decimal(milliseconds).View()};
  while (t.Size() < 3) {
    PString<16> padded{std::string_view("0")};
    padded.Append(t);
    t = padded;
  }
  t.Truncate(t.Size() - 2);
  char last = t[t.Size() - 1];
  t.Truncate(t.Size() - 1);
  t.Append('.');
  t.Append(last);
  if (t.Size() == 2) {
    PString<16> padded{std::string_view("0")};
    padded.Append(t);
    t = padded;
  }
  return t;
}

Text ChecksumLine(std::uint16_t xmodem, std::string_view crc16Label, std::uint16_t crc16, std::uint16_t arc,
                  std::uint32_t crc32) {
  Text line{std::string_view(" XM ")};
  line.Append(HexWord(xmodem));
  line.Append("  ");
  line.Append(crc16Label);
  line.Append(' ');
  line.Append(HexWord(crc16));
  line.Append("  ARCCRC ");
  line.Append(HexWord(arc));
  line.Append("  CRC32 ");
  line.Append(HexLong(crc32));
  return line;
}

// One line of the screen form: its label and the value's hex digits.
void WriteValueLine(std::string_view label, std::string_view hex) {
  Text line{label};
  line.Append(hex);
  rt::WriteLn(Output, line);
}

void WriteScreenForm(const ChecksumState& s, const dos::CountryInfo& country) {
  Text line{std::string_view(" ")};
  line.Append(kit::DatePicture(s.stamp, country));
  line.Append("  ");
  line.Append(kit::TimePicture(s.stamp, country, false));
  line.Append(' ');
  rt::WriteLn(Output, line);
  WriteValueLine(" XModem CRC = ", HexWord(s.xmodemCheck));
  WriteValueLine(" CRC16      = ", HexWord(s.ccitt));
  WriteValueLine(" ARCCRC     = ", HexWord(s.arc));
  WriteValueLine(" CRC32      = ", HexLong(s.crc32));
}

void WriteListForm(const ChecksumState& s, const dos::CountryInfo& country) {
  // The name may be up to 255 characters, so the first line is written in
  // pieces rather than built in one text.
  rt::Write(Output, " ");
  rt::Write(Output, RightAligned(s.fileSize, 10));
  rt::Write(Output, " ");
  rt::Write(Output, kit::DatePicture(s.stamp, country));
  rt::Write(Output, " ");
  rt::Write(Output, kit::TimePicture(s.stamp, country, true));
  rt::Write(Output, " ");
  rt::Write(Output, AttributeLetters(s.attributes));
  rt::Write(Output, " ");
  rt::WriteLn(Output, s.fileName);
  rt::WriteLn(Output, ChecksumLine(s.xmodemCheck, "CRC16", s.ccitt, s.arc, s.crc32));
}

void ChecksumFile(std::string_view fileName) {
  state = ChecksumState{};
  ChecksumState& s = state;
  s.fileName.Assign(fileName);

  common::UntypedFile file;
  common::Assign(file, s.fileName);
  const unsigned openWatch = host_errors::Watch();
  common::OpenReadOnly(file, 1);
  if (common::dosError != 0) {
    rt::Write(common::StdErr, " Unable to open file ");
    rt::WriteLn(common::StdErr, s.fileName);
    host_errors::ReportItem("unable to open file", s.fileName, openWatch);
    // Nothing was checked: the DOS error of the open is the exit code, as
    // a run-time error's number is.
    rt::Halt(common::dosError);
  }
  // An open that succeeds with a note sees the file in part only (a host
  // file larger than DOS sizes go).
  const bool seenInPart = dos::host::FailureNotedSince(openWatch);
  CloseOnUnwind closer{file};
  rt::CheckIo(dos::FileSize(file.handle, s.fileSize));
  rt::Write(common::StdErr, " Open file ");
  rt::Write(common::StdErr, s.fileName);
  rt::Write(common::StdErr, "  ");
  rt::Write(common::StdErr, Decimal(s.fileSize));
  rt::Write(common::StdErr, " Bytes  ");

  s.startMs = kit::TimeMs();
  ReadAndUpdate(file.handle, s);
  s.elapsedMs = kit::TimeMs() - s.startMs;
  // The clock restarts at midnight; a run across it still took the time
  // from the start to midnight plus the time after.
  if (s.elapsedMs < 0) s.elapsedMs += MsPerDay;

  // Stamp and attributes are shown as DOS gives them; a failure there is
  // not worth ending the run for.
  if (dos::GetFileTime(file.handle, s.stamp) != dos::err::None) s.stamp = 0;
  rt::CheckIo(common::CloseFile(file));
  if (dos::GetAttributes(s.fileName, s.attributes) != dos::err::None) s.attributes = 0;

  FinishChecks(s);

  const dos::CountryInfo country = (hooks.countrySource ? hooks.countrySource : dos::GetCountryInfo)();
  if (OutputIsConsole()) {
    WriteScreenForm(s, country);
  } else {
    WriteListForm(s, country);
  }
  rt::Write(common::StdErr, " done in ");
  rt::Write(common::StdErr, FormatSeconds(s.elapsedMs));
  rt::WriteLn(common::StdErr, " seconds");
  rt::WriteLn(common::StdErr);
  if (seenInPart) {
    host_errors::ReportItem("checksums cover only the first 2147483647 bytes of", s.fileName, openWatch);
    rt::RunError(DiskReadError);
  }
}

}  // namespace checksum
