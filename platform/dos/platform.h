// SPDX-License-Identifier: MIT
#pragma once
// Start-up of the host platform: the drive table from DOS_DRIVES, the console
// face, the emulated memory. A program's main calls Startup once; tests call
// StartupForTest with their own drive table and the in-memory console.

#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Config {
  /// "C=/srv/dos;D=/images/a.img"; empty: C: is the host's current folder.
  std::string drives;
  /// Host folder that counts as the process's current folder (empty: getcwd).
  std::string hostCurrentDir;
  /// DOS version text ("5.00" when empty).
  std::string dosVersion;
  /// Host path of a raw memory dump for the emulated first megabyte.
  std::string memoryDump;
  /// Host path of the running program's executable (for its DOS directory).
  std::string programPath;
  /// Console face: interactive when stdin and stdout are terminals, else the
  /// plain transcript; tests force the in-memory face.
  enum class Face { Auto, Transcript, Memory } face = Face::Auto;
  bool monoVideo = false;  ///< DOS_VIDEO=mono
  /// PATH as programs see it, DOS form ("C:\\UTIL;D:\\BIN"); DOS_PATH.
  std::string dosPath;
  /// Entries left out of directory searches (DOS_EXCLUDE; exclusions.h).
  std::string exclude;
  /// The name that starts the program's lines on standard error ("zentrova").
  std::string programName = "dos";
};

/// What a program asks of the platform beyond drives and console.
struct Needs {
  bool memoryDump = true;                  ///< load DOS_MEMORY (only the scanner looks at memory)
  Config::Face face = Config::Face::Auto;  ///< the console face (Auto: by the terminals)
  /// A standard handle the host started the program without stays closed
  /// for DOS too (the checksum utility then reports "Error opening StdErr");
  /// otherwise DOS sees it open, writing to /dev/null.
  bool closedHandlesStayClosed = false;
};

/// Reads the configuration from the host environment (DOS_DRIVES, DOS_VERSION,
/// DOS_MEMORY, DOS_VIDEO, DOS_PATH, DOS_EXCLUDE) and starts every service. A malformed
/// setting, or a drive or memory dump that names neither a folder nor a
/// regular file (a FIFO, a device: opening it could block), ends the process
/// with a one-line message on stderr and exit code 255. A standard
/// descriptor the host started the program without is taken by /dev/null,
/// so no file opened later takes its place (see Needs for what DOS sees).
void Startup(const char* argv0, Needs needs = {});

/// Starts the services from an explicit configuration; returns false and an
/// error text instead of ending the process.
bool Start(const Config& config, std::string& error);

/// Gives a host file (a disk image, an archive or a CD image) a drive for a
/// host option that looks inside it: the letter the drive table maps it to,
/// else a free one, A: or B: for a floppy image and from C: on for the
/// others, as the table would be written. drive is 0 for A:. False when
/// every letter it could take is mapped.
bool MapHostFile(const std::string& hostFile, std::uint8_t& drive);

/// Stops timers, gives the terminal back and then writes the lines the
/// host's error channel kept (platform/dos/host_errors.h); safe to call more
/// than once.
void Shutdown();

}  // namespace platform
