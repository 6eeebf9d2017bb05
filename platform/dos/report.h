// SPDX-License-Identifier: MIT
#pragma once
// The machine-readable report of a run: one JSON line per find, per error
// and a closing summary, written to a host file a calling program names
// (zentrova reads the variable ZENTROVA_REPORT). The screen, log and exit
// code of the program do not change with it.
//
//   {"event":"find","path":"A:\\GAMES\\PACMAN.COM","host":"/c/disk.img:\\GAMES\\PACMAN.COM","virus":"...","area":"file","offset":9192}
//   {"event":"error","path":"C:\\UTIL","host":"/srv/dos/util","reason":"Cannot enter directory: Permission denied"}
//   {"event":"excluded","path":"C:\\DOCS","host":"/srv/dos/docs"}
//   {"event":"summary","tested":6,"finds":4,"errors":0,"finished":true}
//
// DOS paths and virus names are code page 437 and are written as UTF-8;
// host paths are written as they are, with malformed UTF-8 replaced by
// U+FFFD; such a line also carries "host_base64", the host path's exact
// bytes in base64, so a reader can still find, move or delete the file. "host" is the host file on a folder drive; in
// an archive or CD image the archive, "//" and the member's own path ("/c/pack.zip//GAMES/ Long Name.com"); on a disk
// image the image, ":" and the DOS path inside.
//
// Every line is built in a fixed buffer and written with one write call, so
// a reader of a file that grows never sees half a line; nothing on these
// paths allocates. A line too long for the buffer has its texts cut.

#include <cstdint>
#include <string_view>

namespace report {

enum class Area { File, Boot, MasterBoot };

/// When the host environment variable names a file, opens it as the report
/// (created, or emptied when it exists). The file is opened without
/// following a final symbolic link and without handing it to child
/// processes; a terminal is refused. A file that cannot be opened ends the
/// process with a one-line message on stderr and exit code 255, as a
/// malformed drive table does. An unset or empty variable: no report.
void StartFromEnvironment(const char* variable);

/// Opens hostPath as the report (as above). False when it cannot be opened
/// or is a terminal; the failure note (failure_note.h) says why.
bool Open(const char* hostPath);

/// True while a report is open.
bool Active();

/// A find at dosPath ("A:\GAMES\X.COM"; for the system areas the drive,
/// "A:"), with the name of the virus (code page 437) and the byte offset of
/// the signature's first byte (in the file; in the sector for a system area).
void Find(Area area, std::string_view dosPath, std::string_view virus, std::int32_t offset);

/// An error at dosPath (empty for a failure without one) with the
/// program's reason ("cannot open", code page 437) and a host detail (host
/// text, may be empty). When a drive noted a failure since watch (a
/// failure note serial), its host path is the line's host and its reason is
/// added ("cannot open: Permission denied"); otherwise the host path is the
/// one dosPath maps to. The host's error channel (host_errors.h) calls it
/// for every failure it reports.
void Error(std::string_view dosPath, std::string_view reason, std::string_view detail, unsigned watch);

/// An entry the exclusions (exclusions.h) left out of the searches, at
/// dosPath ("C:\\DOCS\\README.TXT"), with its host path as for a find.
void Excluded(std::string_view dosPath);

/// The closing line: files tested, finds, the error lines written, whether
/// the run came to its end. The report is closed afterwards.
void Summary(std::int32_t tested, std::int32_t finds, bool finished);

/// Closes the report without a summary (tests).
void Close();

}  // namespace report
