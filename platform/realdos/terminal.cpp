// SPDX-License-Identifier: MIT
// The plain-line console services of platform/console/terminal.h on a real
// DOS: a handle is the console when DOS's device information says so, the
// screen is cleared through the video BIOS and a key is read from the
// keyboard BIOS. As on the host, a key is awaited only when standard input
// and the prompt's handle are both the console: a program run with its
// input redirected never waits.

#include "platform/console/terminal.h"

#include "platform/dos/dos.h"
#include "platform/realdos/int21.h"
#include "platform/runtime/runtime.h"

namespace con {
namespace {

constexpr std::uint16_t DeviceBit = 0x80;
constexpr std::uint16_t ConsoleInputBit = 0x01;
constexpr std::uint16_t ConsoleOutputBit = 0x02;
constexpr char CtrlC = 3;

bool HandleIsConsole(std::uint16_t handle, std::uint16_t consoleBit) {
  std::uint16_t info = 0;
  if (dos::DeviceInfo(handle, info) != dos::err::None) return false;
  return (info & DeviceBit) && (info & consoleBit);
}

}  // namespace

bool StdinIsTerminal() { return HandleIsConsole(dos::StdIn, ConsoleInputBit); }
bool StdoutIsTerminal() { return HandleIsConsole(dos::StdOut, ConsoleOutputBit); }

void TerminalClear() {
  if (!StdoutIsTerminal() && !HandleIsConsole(dos::StdErr, ConsoleOutputBit)) return;
  // Scroll the whole 80 x 25 page up (clears it in grey on black), then the
  // cursor to the top left.
  realdos::Regs r;
  r.ax = 0x0600;
  r.bx = 0x0700;
  r.cx = 0x0000;
  r.dx = 0x184F;
  realdos::Int10(r);
  r = {};
  r.ax = 0x0200;
  realdos::Int10(r);
}

char TerminalWaitKey(Prompt prompt) {
  const std::uint16_t promptHandle = prompt == Prompt::OnStandardError ? dos::StdErr : dos::StdOut;
  if (!StdinIsTerminal() || !HandleIsConsole(promptHandle, ConsoleOutputBit)) return 0;
  realdos::Regs r;
  r.ax = 0x0000;
  realdos::Int16(r);
  const char key = static_cast<char>(r.ax & 0xFF);
  if (key == CtrlC) rt::Halt(255);
  return key;
}

}  // namespace con
