// SPDX-License-Identifier: MIT
#include "e2e/terminal_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PollPeriod = std::chrono::milliseconds(40);
constexpr const char* SessionName = "e2e";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string TrimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Runs a program (no shell) and returns its standard output; the program's
// standard error is dropped, its standard input is /dev/null. Without
// readOutput its standard output is /dev/null too: a program that leaves a
// server behind (tmux new-session) must not hold the pipe open.
std::string RunAndRead(const std::vector<std::string>& args, bool readOutput = true) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (readOutput) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (failed == 0) {
    char buffer[8192];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
  }
  close(out[0]);
  return text;
}

// The SGR parameters of one escape sequence applied to the pen.
void ApplySgr(const std::string& params, Cell& pen) {
  std::vector<int> values;
  std::string number;
  for (char c : params + ";") {
    if (c == ';' || c == ':') {
      values.push_back(number.empty() ? 0 : std::atoi(number.c_str()));
      number.clear();
    } else {
      number.push_back(c);
    }
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    int v = values[k];
    if (v == 0) {
      pen = Cell{};
    } else if (v == 1) {
      pen.bold = true;
    } else if (v == 22) {
      pen.bold = false;
    } else if (v >= 30 && v <= 37) {
      pen.fg = v - 30;
    } else if (v >= 90 && v <= 97) {
      pen.fg = v - 90 + 8;
    } else if (v == 39) {
      pen.fg = -1;
    } else if (v >= 40 && v <= 47) {
      pen.bg = v - 40;
    } else if (v >= 100 && v <= 107) {
      pen.bg = v - 100 + 8;
    } else if (v == 49) {
      pen.bg = -1;
    } else if ((v == 38 || v == 48) && k + 2 < values.size() && values[k + 1] == 5) {
      (v == 38 ? pen.fg : pen.bg) = values[k + 2];
      k += 2;
    }
  }
}

// capture-pane -e output: rows of UTF-8 text with SGR sequences between.
Screen ParseCapture(const std::string& text) {
  Screen screen;
  std::vector<Cell> row;
  Cell pen;
  for (std::size_t k = 0; k < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      screen.rows.push_back(row);
      row.clear();
      ++k;
      continue;
    }
    if (c == 0x1B && k + 1 < text.size() && text[k + 1] == '[') {
      std::size_t end = k + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      if (end < text.size() && text[end] == 'm') ApplySgr(text.substr(k + 2, end - k - 2), pen);
      k = end + 1;
      continue;
    }
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    Cell cell = pen;
    cell.text = text.substr(k, length);
    row.push_back(cell);
    k += length;
  }
  if (!row.empty()) screen.rows.push_back(row);
  return screen;
}

std::string Quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// ---- the screen ----------------------------------------------------------------------

std::string Screen::Row(int y) const {
  if (y < 1 || y > static_cast<int>(rows.size())) return {};
  std::string text;
  for (const Cell& cell : rows[static_cast<std::size_t>(y - 1)]) text += cell.text;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Cell Screen::At(int x, int y) const {
  if (y < 1 || y > static_cast<int>(rows.size())) return {};
  const auto& row = rows[static_cast<std::size_t>(y - 1)];
  if (x < 1 || x > static_cast<int>(row.size())) return {};
  return row[static_cast<std::size_t>(x - 1)];
}

int Screen::FindRow(std::string_view text) const {
  for (int y = 1; y <= static_cast<int>(rows.size()); ++y)
    if (Row(y).find(text) != std::string::npos) return y;
  return 0;
}

std::string Screen::Dump() const {
  std::string out;
  for (int y = 1; y <= static_cast<int>(rows.size()); ++y) out += Row(y) + "\n";
  return out;
}

int TerminalColour(int pcColour) {
  static constexpr int CursesOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return CursesOrder[pcColour & 7] + (pcColour & 8);
}

// ---- the session ---------------------------------------------------------------------

TerminalSession::TerminalSession() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  // A socket's path has room for about 100 bytes: a deep TMPDIR gives way
  // to /tmp.
  if (base.size() > 60) base = "/tmp";
  std::string pattern = base + "/zentrova-tty-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) dir_ = name.data();
  socket_ = dir_ + "/tmux.sock";
}

TerminalSession::~TerminalSession() {
  if (started_) RunTmux({"kill-server"});
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool TerminalSession::Available() { return RunAndRead({"tmux", "-V"}).rfind("tmux ", 0) == 0; }

std::string TerminalSession::RunTmux(std::vector<std::string> args, bool readOutput) const {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  return RunAndRead(args, readOutput);
}

bool TerminalSession::Start(const std::string& command, int columns, int rows) {
  if (dir_.empty() || socket_.size() >= 100) return false;
  {
    std::ofstream conf(dir_ + "/tmux.conf");
    conf << "set -g status off\n"
            "set -g default-terminal tmux-256color\n"
            "set -g history-limit 2000\n";
    // The wrapper: the terminal's modes before and after, the exit code in
    // between (each file written whole), then it stays a while so the last
    // screen can be read; the server ends with it, also when a test that
    // crashed could not end it. An interrupt ends the program, never the
    // wrapper.
    std::ofstream run(dir_ + "/run.sh");
    run << "trap : INT\n"
        << "d=" << Quote(dir_) << "\n"
        << "stty -g >\"$d/before.tmp\" && mv \"$d/before.tmp\" \"$d/before\"\n"
        << command << "\n"
        << "echo $? >\"$d/rc.tmp\"; mv \"$d/rc.tmp\" \"$d/rc\"\n"
        << "stty -g >\"$d/after.tmp\"; mv \"$d/after.tmp\" \"$d/after\"\n"
        << "exec sleep 900\n";
  }
  ::unsetenv("TMUX");
  RunTmux({"-f", dir_ + "/tmux.conf", "new-session", "-d", "-s", SessionName, "-x", std::to_string(columns), "-y",
           std::to_string(rows), "sh " + Quote(dir_ + "/run.sh")},
          false);  // the server it leaves running keeps what it was given
  started_ = true;
  // The program starts once the wrapper has its modes.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!FileExists(dir_ + "/before")) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(PollPeriod);
  }
  return true;
}

Screen TerminalSession::Capture() const {
  return ParseCapture(RunTmux({"capture-pane", "-p", "-e", "-N", "-t", SessionName}));
}

bool TerminalSession::WaitUntil(const std::function<bool(const Screen&)>& done, Screen& last, int seconds) const {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    last = Capture();
    if (done(last)) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(PollPeriod);
  }
}

bool TerminalSession::WaitForText(std::string_view text, int seconds) const {
  Screen last;
  return WaitUntil([&](const Screen& s) { return s.Contains(text); }, last, seconds);
}

void TerminalSession::Keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args{"send-keys", "-t", SessionName};
  args.insert(args.end(), names.begin(), names.end());
  RunTmux(args);
}

void TerminalSession::Type(std::string_view text) const {
  RunTmux({"send-keys", "-t", SessionName, "-l", std::string(text)});
}

void TerminalSession::Resize(int columns, int rows) const {
  RunTmux({"resize-window", "-t", SessionName, "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

bool TerminalSession::WaitInputTaken(int seconds) const {
  std::string tty = TrimLineEnd(RunTmux({"display-message", "-p", "-t", SessionName, "#{pane_tty}"}));
  int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  bool taken = false;
  for (;;) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
      taken = true;
      break;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(PollPeriod);
  }
  ::close(fd);
  return taken;
}

bool TerminalSession::Ended() const { return FileExists(dir_ + "/after"); }

bool TerminalSession::WaitForExit(int seconds) const {
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!Ended()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(PollPeriod);
  }
  return true;
}

int TerminalSession::ExitCode() const {
  if (!FileExists(dir_ + "/rc")) return -1;
  return std::atoi(ReadWhole(dir_ + "/rc").c_str());
}

std::string TerminalSession::ModesBefore() const { return TrimLineEnd(ReadWhole(dir_ + "/before")); }
std::string TerminalSession::ModesAfter() const { return TrimLineEnd(ReadWhole(dir_ + "/after")); }

}  // namespace e2e
