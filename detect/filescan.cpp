// SPDX-License-Identifier: MIT
// The file scanner.
//
// A file is read in chunks of ChunkSize bytes; every chunk after the first
// starts ChunkOverlap (24) bytes before the end of the one before, so a
// signature of up to 25 bytes that crosses a chunk edge lies whole in the
// next chunk. A 63,000-byte file is read as 0 .. 31742 and 31719 .. 62999.
// A read that comes back short is the file's end (a host file cut short
// while it is open reads short of its size); a read that fails is "Error
// reading file" (on a disk image, a damaged cluster chain).
// Within a chunk the entries are tried in entry order; a find is dropped when
// it repeats the name last reported for the same file in this chunk, or when
// one of the two name rules for related strains holds (SuppressedAfter), so one infection is
// not reported as several viruses. The prefilter (prefilter.h) only spares
// the search of entries that do not occur in the chunk.
#include "detect/filescan.h"

#include <algorithm>

#include "common/fileopen.h"
#include "detect/prefilter.h"
#include "detect/search.h"
#include "platform/console/colors.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dos/check_io.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/outcome.h"
#include "platform/dos/textfile.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/runtime.h"
#include "run/results.h"
#include "run/screen.h"
#include "run/state.h"
#include "sigdb/database.h"

namespace detect {

bool deletePending = false;

namespace {

constexpr std::uint8_t SeekFromStart = 0, SeekFromCurrent = 1;
constexpr std::size_t LogPathWidth = 30;

// Whether the file being scanned starts with "MZ". The first two bytes of a
// file do not change while this program has it open for reading, so
// ScanFile asks once per file; ScanChunk called on its own asks every time.
struct ExeHeaderMemo {
  bool active = false;  ///< inside ScanFile
  bool known = false;
  bool exeHeader = false;
};
ExeHeaderMemo headerMemo;
ScanHooks hooks;
// Where in the file the chunk being searched starts, so a find can name the
// byte offset of its signature's first byte (the report's "offset").
std::int32_t chunkStart = 0;

// The state of one ScanFile call. A run-time error that leaves the scan
// half way (a failing seek, a log line that cannot be written) unwinds
// through here, and the file is closed and given back its attributes then
// too.
struct OpenScanFile {
  common::UntypedFile record;
  std::uint16_t savedAttributes = 0;  ///< 0: the attributes were not changed
  dos::FileIdentity identity;         ///< the file read, the only one a delete may remove
  bool done = false;                  ///< closed and attributes given back
  dos::Outcome opened;                ///< the last open, with what it noted

  OpenScanFile() = default;
  OpenScanFile(const OpenScanFile&) = delete;
  OpenScanFile& operator=(const OpenScanFile&) = delete;
  ~OpenScanFile() {
    if (done) return;
    if (record.mode != common::ModeClosed) common::CloseFile(record);
    if (savedAttributes != 0) dos::SetAttributes(record.name, savedAttributes);
  }
};

// The header memo and the delete request belong to the file being scanned;
// they are cleared on every way out of its scan, a run-time error included,
// so nothing of one file reaches the next run.
struct FileScanScope {
  FileScanScope() { headerMemo = ExeHeaderMemo{true, false, false}; }
  ~FileScanScope() {
    headerMemo = ExeHeaderMemo{};
    deletePending = false;
  }
  FileScanScope(const FileScanScope&) = delete;
  FileScanScope& operator=(const FileScanScope&) = delete;
};

std::string_view Spaces(std::size_t count) {
  static constexpr char blanks[] = "                              ";
  return std::string_view(blanks, std::min(count, sizeof blanks - 1));
}

// Polls the keyboard without waiting; any key but Esc is dropped.
bool EscapePressed() {
  if (!con::KeyPressed()) return false;
  return scanner::ReadKeyStroke() == con::key::Esc;
}

void ShowProgress(std::string_view name) {
  con::GotoXY(7, con::WhereY());
  scanner::SetColor(con::color::Yellow);
  con::Write("Scanning ");
  con::Write(name);
  con::Write(Spaces(25));
  con::GotoXY(1, con::WhereY());
  scanner::SetColor(con::color::White);
}

// The read-only open of the common support unit (access 0 whatever the
// run-time library's default mode is), judged by the error it leaves.
bool OpenReadOnlyRecord(OpenScanFile& file) {
  file.opened = dos::Noting([&] {
    (hooks.open ? hooks.open : common::OpenReadOnly)(file.record, 1);
    return static_cast<dos::Error>(common::dosError);
  });
  return file.opened.Ok();
}

// The DOS path of a file of the current directory, for the host's error
// channel.
Text PathInCurrentDirectory(std::string_view name) {
  Text path;
  if (dos::GetCurrentDir(0, path) != dos::err::None) path.Clear();
  if (path.Empty() || path[path.Size() - 1] != '\\') path.Append('\\');
  path.Append(name);
  return path;
}

// Read-only, hidden and system files open at once; a file that does not
// (a sharing conflict) is tried again with its attributes cleared. A file
// whose attributes cannot be read (it vanished since the search, or the
// host lets this user read neither it nor its stored attributes) is not
// changed at all: it cannot be given back what nobody could read, and
// clearing attributes would not make it readable.
bool OpenForScan(std::string_view name, OpenScanFile& file) {
  common::Assign(file.record, name);
  if (!OpenReadOnlyRecord(file)) {
    std::uint16_t attributes = 0;
    if (dos::GetAttributes(name, attributes) != dos::err::None) return false;
    file.savedAttributes = attributes;
    if (dos::SetAttributes(name, 0) != dos::err::None) file.savedAttributes = 0;
    if (!OpenReadOnlyRecord(file)) return false;
  }
  // Only a delete asks which file was read: without /D the host is not asked.
  if (scanner::ScanOptions.deleteInfected && dos::GetFileIdentity(file.record.handle, file.identity) != dos::err::None)
    file.identity = dos::FileIdentity{};
  return true;
}

void RestoreAttributes(std::string_view name, OpenScanFile& file) {
  file.done = true;
  if (file.savedAttributes != 0) dos::SetAttributes(name, file.savedAttributes);
}

void CloseAndRestore(std::string_view name, OpenScanFile& file) {
  const dos::Error closed = common::CloseFile(file.record);
  RestoreAttributes(name, file);
  rt::CheckIo(closed);
}

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The two strain rules: after one Israel strain no other Israel strain is
// reported in the chunk, and after Sunday no Israel strain whose signature
// starts with one of four bytes.
bool SuppressedAfter(const VirusEntry& last, const VirusEntry& current) {
  const bool currentIsIsrael = Contains(current.name, "Israel");
  if (!currentIsIsrael) return false;
  if (Contains(last.name, "Israel")) return true;
  if (!Contains(last.name, "Sunday")) return false;
  const auto first = static_cast<std::uint8_t>(current.signature.chars[0]);
  return first == 0x12 || first == 0x3D || first == 0xB4 || first == 0xBE;
}

void WriteLogLine(std::string_view name, std::string_view message) {
  const std::size_t pathLength = scanner::currentDirectoryText.Size() + 1 + name.size();
  if (pathLength < LogPathWidth) rt::Write(scanner::LogFile, Spaces(LogPathWidth - pathLength));
  rt::Write(scanner::LogFile, scanner::currentDirectoryText);
  rt::Write(scanner::LogFile, "\\");
  rt::Write(scanner::LogFile, name);
  rt::Write(scanner::LogFile, message);
  rt::WriteLn(scanner::LogFile, FindMemory.current.name);
}

void ReportCurrent(int entry, std::string_view name, std::int32_t offset) {
  const auto& options = scanner::ScanOptions;
  scanner::ReportFind();
  if (options.deleteInfected) deletePending = true;
  scanner::SetColor(con::color::LightRed);
  const std::string_view message =
      options.extensiveSearch ? " contains the signature of " : " contains virulent code of ";
  con::Write(name);
  con::Write(message);
  con::WriteLn(FindMemory.current.name);
  scanner::RecordFileFind(name, FindMemory.current.name, offset);
  if (options.writeLog) WriteLogLine(name, message);
  if (!options.extensiveSearch && (TypeMasks[entry] & ListForRemoval)) scanner::ScanTotals.found[entry] = true;
  scanner::SetColor(con::color::White);
  FindMemory.lastReported = FindMemory.current;
  FindMemory.lastReportedFile = name;
}

// Entry i is in FindMemory.current and occurs in the chunk, its first byte
// at offset in the file.
void JudgeFind(int entry, std::string_view name, std::int32_t offset) {
  const VirusEntry& current = FindMemory.current;
  const VirusEntry& last = FindMemory.lastReported;
  if (current.name == last.name && FindMemory.lastReportedFile.View() == name) return;
  if (SuppressedAfter(last, current)) return;
  ReportCurrent(entry, name, offset);
}

// Where FindMemory.current's signature first occurs in the chunk, or NotFound.
std::uint16_t PlaceInChunk(const std::uint8_t* chunk, std::uint16_t count) {
  ShiftTable table;
  const PString<25>& pattern = FindMemory.current.signature;
  BuildShiftTable(pattern, table);
  return FindPattern(chunk, count, table, pattern);
}

// The chunk's bytes at chunk: ScanBuffer, or where the drive lent them.
void SearchChunk(std::uint16_t file, const std::uint8_t* chunk, std::uint16_t count);

// Offers to delete a file with a reported find; a failing delete (a
// read-only file, a write-protected disk, a name that is no longer the file
// that was scanned) is a run-time error. Only the file scanned is removed.
void OfferDelete(std::string_view name, const dos::FileIdentity& scanned) {
  scanner::SetColor(con::color::White);
  con::Write("Delete file ");
  con::Write(name);
  con::Write(" (Y/N)? ");
  if (scanner::UpCaseChar(scanner::ReadKeyStroke()) != 'Y') return;
  rt::CheckIo(dos::DeleteIdentified(name, scanned));
  con::GotoXY(1, con::WhereY());
  con::Write(name);
  con::Write(" has been deleted");
  con::WriteLn(Spaces(18));
}

// Inside ScanFile, the header is asked once per file.
void NoteExeHeader(std::uint16_t file) {
  if (headerMemo.active && headerMemo.known) return;
  headerMemo.exeHeader = HasExeHeader(file);
  headerMemo.known = true;
}

// The chunk loop; false when Esc ended it.
bool ScanChunks(std::string_view name, const OpenScanFile& file) {
  std::int32_t size = 0, position = 0;
  rt::CheckIo(dos::FileSize(file.record.handle, size));
  std::int32_t remaining = size;
  const std::uint16_t chunkSize = std::clamp<std::uint16_t>(hooks.chunkSize, ChunkOverlap + 1, ChunkSize);
  // Asked before the first chunk: a chunk's bytes lent by the drive stay
  // only until the next read, and the header check reads.
  NoteExeHeader(file.record.handle);
  chunkStart = 0;
  do {
    if (EscapePressed()) {
      scanner::abortRequested = true;
      return false;
    }
    std::uint16_t chunk = chunkSize;
    if (remaining <= chunkSize) {
      chunk = static_cast<std::uint16_t>(remaining);
      remaining = 0;
    } else {
      remaining -= chunkSize;
    }
    if (scanner::ScanOptions.tailOnly) {
      if (size >= TailSize) {
        rt::CheckIo(dos::Seek(file.record.handle, size - TailSize, SeekFromStart, position));
        chunkStart = size - TailSize;
        chunk = TailSize;
      } else {
        chunk = static_cast<std::uint16_t>(size);
      }
      remaining = 0;
    }
    std::uint16_t done = 0;
    const std::uint8_t* bytes = ScanBuffer;
    const dos::Outcome read =
        dos::Noting([&] { return dos::ReadLent(file.record.handle, ScanBuffer, chunk, bytes, done); });
    if (!read.Ok()) {
      host_errors::ReportItem("error reading file", PathInCurrentDirectory(name), read);
      scanner::SetColor(con::color::LightRed);
      con::Write("Error reading file ");
      con::WriteLn(name);
      scanner::SetColor(con::color::White);
      remaining = 0;
    } else {
      SearchChunk(file.record.handle, bytes, done);
      // A short read is the file's end, wherever the size at the open put
      // it (a host file cut short meanwhile): nothing lies beyond it to
      // read, and the step back below is taken only after a whole chunk, so
      // it never reaches before the file's start. The bytes the size
      // promised were not all there: the host's channel says so.
      if (done < chunk) {
        host_errors::ReportItem("file ended before its size, scanned in part:", PathInCurrentDirectory(name), read);
        remaining = 0;
      }
    }
    if (remaining > 0) {
      rt::CheckIo(dos::Seek(file.record.handle, -static_cast<std::int32_t>(ChunkOverlap), SeekFromCurrent, position));
      remaining += ChunkOverlap;
      chunkStart += chunk - ChunkOverlap;
    }
  } while (remaining > 0 && !scanner::abortRequested);
  return true;
}

}  // namespace

ScanHooks& Hooks() { return hooks; }
void ResetHooks() { hooks = ScanHooks{}; }

std::uint8_t FileTypeMask(std::string_view name, bool exeHeader, bool extensiveSearch) {
  const Text ending = scanner::UpperCase(name.substr(name.size() < 3 ? 0 : name.size() - 3));
  static constexpr std::string_view OtherEndings[] = {"OVR", "OVL", "SYS", "BIN", "OVG", "OV1", "OV2", "PIF"};
  std::uint8_t mask = TypeCom | TypeExe;
  for (std::string_view other : OtherEndings)
    if (ending == other) mask = TypeOther;
  if (exeHeader) mask = static_cast<std::uint8_t>((mask | TypeExe) ^ TypeCom);
  return extensiveSearch ? 0xFF : mask;
}

bool HasExeHeader(std::uint16_t file) {
  std::int32_t noted = 0, position = 0;
  rt::CheckIo(dos::Seek(file, 0, SeekFromCurrent, noted));
  rt::CheckIo(dos::Seek(file, 0, SeekFromStart, position));
  char header[2] = {};
  std::uint16_t done = 0;
  const bool read = dos::Read(file, header, sizeof header, done) == dos::err::None && done == sizeof header;
  rt::CheckIo(dos::Seek(file, noted, SeekFromStart, position));
  return read && header[0] == 'M' && header[1] == 'Z';
}

void ScanChunk(std::uint16_t file, std::uint16_t count) {
  chunkStart = 0;
  SearchChunk(file, ScanBuffer, count);
}

namespace {

void SearchChunk(std::uint16_t file, const std::uint8_t* chunk, std::uint16_t count) {
  const std::string_view name = scanner::FileSearch.name;
  NoteExeHeader(file);
  const std::uint8_t fileMask = FileTypeMask(name, headerMemo.exeHeader, scanner::ScanOptions.extensiveSearch);
  FindMemory.lastReported.name.Clear();

  const bool prefiltered = hooks.searchMode == SearchMode::Prefiltered;
  EntrySet candidates;
  if (prefiltered) {
    PreparePrefilter();
    FindCandidates(chunk, count, candidates);
  }
  int lastTried = 0;
  for (int i = 1; i <= EntryCount; ++i) {
    if ((TypeMasks[i] & fileMask) == 0) continue;
    lastTried = i;
    // An entry the prefilter rules out would not be found; its copy into
    // FindMemory.current is made up for after the loop.
    if (prefiltered && !candidates.Has(i)) continue;
    FindMemory.current = SignatureDatabase[i];
    const std::uint16_t place = PlaceInChunk(chunk, count);
    if (place != NotFound) JudgeFind(i, name, chunkStart + place);
  }
  if (prefiltered && lastTried != 0) FindMemory.current = SignatureDatabase[lastTried];
}

}  // namespace

void ScanFile() {
  ++scanner::ScanTotals.filesTested;
  if (EscapePressed()) {
    scanner::abortRequested = true;
    return;
  }
  const PString<12> fileName = scanner::FileSearch.name;
  const std::string_view name = fileName;
  ShowProgress(name);

  OpenScanFile file;
  if (!OpenForScan(name, file)) {
    host_errors::ReportItem("cannot open", PathInCurrentDirectory(name), file.opened);
    con::Write("    Error: Cannot open ");
    con::Write(name);
    con::Write(Spaces(17));
    RestoreAttributes(name, file);
    return;
  }
  // An open that succeeds with a note sees the file in part only (a host
  // file larger than DOS sizes go): scanned up to there, and said so.
  if (file.opened.noted) host_errors::ReportItem("scanned only in part:", PathInCurrentDirectory(name), file.opened);
  FileScanScope scope;
  const bool completed = ScanChunks(name, file);
  CloseAndRestore(name, file);
  if (completed && deletePending) OfferDelete(name, file.identity);
}

}  // namespace detect
