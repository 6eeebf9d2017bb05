// SPDX-License-Identifier: MIT
// Start-up and shut-down of the host platform.
//
// Start reads the drive table ("C=/srv/dos;D=/images/a.img"), the DOS
// version, the memory dump and the console face, then starts memory,
// console and drives in that order. Every service it started is stopped by
// Shutdown, which the process runs on every way out (atexit), so the
// terminal is always given back.
#include "platform/dos/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/archive/archive_drive.h"
#include "platform/console/console.h"
#include "platform/console/console_host.h"
#include "platform/dos/dos_host.h"
#include "platform/dos/exclusions.h"
#include "platform/dos/host_errors.h"
#include "platform/machine/memory.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/supervisor.h"
#include "platform/text/cp437.h"
#include "platform/text/terminal_escape.h"

namespace platform {
namespace {

bool running = false;
bool memoryStarted = false;
bool consoleStarted = false;

void OnInterrupt(int) { rt::RequestBreak(); }
void OnEndingSignal(int number) { rt::RequestBreakBySignal(number); }

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  // A request to end (kill, a closed terminal, Ctrl-\) ends the run as
  // Ctrl-C does: through the exit chain, the terminal given back, the
  // report closed as unfinished, exit code 255. Without SA_RESTART, so a
  // key wait blocked in read wakes up to it.
  struct sigaction ending {};
  ending.sa_handler = OnEndingSignal;
  sigemptyset(&ending.sa_mask);
  for (int number : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(number, &ending, nullptr);
  // A closed pipe on standard output is a write error, not a silent death;
  // so is a file larger than the file-size limit (EFBIG).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

struct DriveEntry {
  std::uint8_t drive;
  std::string path;
};

bool ParseDrives(const std::string& table, std::vector<DriveEntry>& out, std::string& error) {
  out.clear();
  std::size_t pos = 0;
  bool seen[26] = {};
  while (pos <= table.size()) {
    std::size_t end = table.find(';', pos);
    if (end == std::string::npos) end = table.size();
    std::string entry = table.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) {
      if (end >= table.size()) break;
      continue;
    }
    char letter = entry[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    bool ok = entry.size() >= 3 && entry[1] == '=' && letter >= 'A' && letter <= 'Z' &&
              entry.find('=', 2) == std::string::npos && !seen[letter - 'A'];
    if (!ok) {
      error = "DOS_DRIVES: bad entry \"" + entry + "\"";
      return false;
    }
    seen[letter - 'A'] = true;
    out.push_back(DriveEntry{static_cast<std::uint8_t>(letter - 'A'), entry.substr(2)});
  }
  return true;
}

// What a path of the environment names when it is neither a folder nor a
// regular file (nor missing); empty when it is one of those.
std::string_view SpecialFileKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "no regular file";
}

bool RefuseSpecialFiles(const Config& config, const std::vector<DriveEntry>& entries, std::string& error) {
  for (const DriveEntry& e : entries) {
    std::string_view kind = SpecialFileKind(e.path);
    if (kind.empty()) continue;
    error = "DOS_DRIVES: ";
    error += static_cast<char>('A' + e.drive);
    error += "=" + e.path + " is " + std::string(kind) + ", not a folder or a disk image";
    return false;
  }
  std::string_view kind = config.memoryDump.empty() ? std::string_view{} : SpecialFileKind(config.memoryDump);
  if (kind.empty()) return true;
  error = "DOS_MEMORY: " + config.memoryDump + " is " + std::string(kind) + ", not a memory dump file";
  return false;
}

// A regular file is a FAT disk image when the FAT reader takes it, else an
// archive or CD image when its contents are one, else an image that is not
// ready.
std::unique_ptr<dos::Drive> MakeDrive(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return dos::MakeFolderDrive(path);
  std::unique_ptr<dos::Drive> image = dos::MakeImageDrive(path);
  if (image->CheckReady() == dos::err::None) return image;
  std::unique_ptr<dos::Drive> archive = dos::MakeArchiveDrive(path);
  return archive ? std::move(archive) : std::move(image);
}

std::string HostCurrentDir() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string{};
}

// Lines that could not reach standard output make the result incomplete,
// as a file that could not be read does.
void ReportStandardOutputFailure(int hostErrno) {
  host_errors::ReportWriteFailure("standard output", std::strerror(hostErrno));
}

con::Face ChooseFace(Config::Face face) {
  switch (face) {
    case Config::Face::Memory: return con::Face::Memory;
    case Config::Face::Transcript: return con::Face::Transcript;
    case Config::Face::Auto: break;
  }
  // A terminal that cannot move its cursor (TERM=dumb, an unknown TERM)
  // could not show the screen: it gets the lines.
  const bool terminals = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  return terminals && con::host::TerminalCanAddressCursor() ? con::Face::Interactive : con::Face::Transcript;
}

std::string ExecutablePath(const char* argv0) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
  if (argv0 && ::realpath(argv0, buffer)) return buffer;
  return {};
}

void ShutdownAtExit() { Shutdown(); }

// A standard descriptor the parent left closed would be the next one any
// open returns: the log file would then receive the screen text. Each closed
// one is held by /dev/null (open returns the lowest free descriptor).
unsigned HoldClosedStandardDescriptors() {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) ::close(held);  // another one was free first: cannot happen in order
  }
  return closed;
}

// Without TZ, each conversion of a time (mktime, localtime) looks at the
// host's zone file anew, a file lookup per call: reading the headers of an
// archive of thousands of members (each with a DOS time) spent most of its
// time there. Naming the same zone file in TZ has the C library read it
// once; the times are the same.
void ReadTheTimeZoneOnce() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
}

}  // namespace

bool Start(const Config& config, std::string& error) {
  Shutdown();
  ReadTheTimeZoneOnce();
  std::uint16_t version = 0x0500;
  if (!config.dosVersion.empty() && !dos::host::ParseVersion(config.dosVersion, version)) {
    error = "DOS_VERSION: bad value \"" + config.dosVersion + "\"";
    return false;
  }
  exclusions::Rules excluded;
  if (!exclusions::Parse(config.exclude, excluded, error)) return false;
  std::vector<DriveEntry> entries;
  std::string cwd = config.hostCurrentDir.empty() ? HostCurrentDir() : config.hostCurrentDir;
  if (config.drives.empty()) {
    entries.push_back(DriveEntry{2, cwd});
  } else if (!ParseDrives(config.drives, entries, error)) {
    return false;
  }
  if (!RefuseSpecialFiles(config, entries, error)) return false;
  if (!mem::Start(config.memoryDump, error)) {
    if (error.empty()) error = "DOS_MEMORY: cannot load \"" + config.memoryDump + "\"";
    return false;
  }
  memoryStarted = true;
  // Claimed before the console starts, so the console leaves it to us.
  InstallSignalHandlers();
  con::Start(ChooseFace(config.face), config.monoVideo);
  consoleStarted = true;

  dos::host::Reset();
  dos::host::SetVersion(version);
  dos::host::SetCountryInfo(dos::host::CountryFromLocale());
  exclusions::Install(std::move(excluded));
  for (const DriveEntry& e : entries) dos::host::InstallDrive(e.drive, e.path, MakeDrive(e.path));
  dos::host::ChooseStartDirectory(cwd);
  if (!config.programPath.empty()) {
    Text dosPath;
    rt::SetProgramPath(dos::host::DosPathOfHostFile(config.programPath, dosPath) ? dosPath.View() : std::string_view{});
  }
  std::string path;
  cp437::FromUtf8(config.dosPath, path);
  dos::host::SetDosPath(path);
  dos::host::BuildDriveParameterBlocks();
  host_errors::SetQuiet(config.face == Config::Face::Memory);
  host_errors::Start(config.programName);
  con::SetOutputFailureHandler(ReportStandardOutputFailure);
  static bool exitHookInstalled = false;
  if (!exitHookInstalled) {
    std::atexit(ShutdownAtExit);
    exitHookInstalled = true;
  }
  running = true;
  return true;
}

bool MapHostFile(const std::string& hostFile, std::uint8_t& drive) {
  const int mapped = dos::host::DriveOfHostFile(hostFile);
  if (mapped >= 0) {
    drive = static_cast<std::uint8_t>(mapped);
    return true;
  }
  std::unique_ptr<dos::Drive> impl = MakeDrive(hostFile);
  // A floppy image is a removable disk (its media byte is no F8h); a drive
  // that is not ready goes where a hard disk would, and says why when used.
  const bool floppy = impl->CheckReady() == dos::err::None && impl->MediaByte() != 0xF8 && !impl->IsHardDiskImage();
  int free = floppy ? dos::host::FreeDriveFrom(0) : -1;
  if (free < 0 || free > 1) free = dos::host::FreeDriveFrom(2);
  if (free < 0) return false;
  drive = static_cast<std::uint8_t>(free);
  dos::host::InstallDrive(drive, hostFile, std::move(impl));
  return true;
}

void Startup(const char* argv0, Needs needs) {
  const unsigned closed = HoldClosedStandardDescriptors();
  dos::host::SetClosedStandardHandles(needs.closedHandlesStayClosed ? closed : 0u);
  Config config;
  config.face = needs.face;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string{};
  };
  config.drives = env("DOS_DRIVES");
  config.dosVersion = env("DOS_VERSION");
  if (needs.memoryDump) config.memoryDump = env("DOS_MEMORY");
  if (argv0) {
    std::string_view name = argv0;
    std::size_t slash = name.rfind('/');
    config.programName = std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
  }
  config.monoVideo = env("DOS_VIDEO") == "mono";
  config.programPath = ExecutablePath(argv0);
  config.dosPath = env("DOS_PATH");
  config.exclude = env("DOS_EXCLUDE");
  std::string error;
  if (!Start(config, error)) {
    Shutdown();
    // The drive table's paths are host text: escaped (terminal_escape.h).
    std::fprintf(stderr, "%s: %s\n", config.programName.c_str(), text::TerminalEscape(error).c_str());
    std::fflush(stderr);
    supervisor::MarkKitExit();
    std::_Exit(255);
  }
}

void Shutdown() {
  if (consoleStarted) con::Shutdown();
  // After the terminal is given back: the lines kept meanwhile can be seen.
  if (running) {
    host_errors::Finish();
    if (rt::BreakSignal() != 0) {
      std::string note =
          std::string("interrupted by SIG") + sigabbrev_np(rt::BreakSignal()) + "; the result is incomplete";
      host_errors::WriteNote(note);
    }
  }
  if (memoryStarted) mem::Stop();
  consoleStarted = memoryStarted = false;
  if (running) dos::host::Reset();
  running = false;
}

}  // namespace platform
