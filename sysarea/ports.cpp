// SPDX-License-Identifier: MIT
#include "sysarea/ports.h"

#include "platform/console/console.h"
#include "platform/dos/textfile.h"
#include "run/screen.h"
#include "run/state.h"

namespace sysarea {
namespace {

void WriteConsoleLine(std::string_view line) { con::WriteLn(line); }
void WriteLogFileLine(std::string_view line) { rt::WriteLn(scanner::LogFile, line); }

constexpr SystemPorts RealPorts{
    dos::CurrentDrive, dos::Version,           dos::ListOfLists,  dos::AbsoluteRead, dos::BiosReadSector,
    con::KeyPressed,   scanner::ReadKeyStroke, scanner::SetColor, WriteConsoleLine,  WriteLogFileLine,
};

SystemPorts ports = RealPorts;

}  // namespace

SystemPorts& Ports() { return ports; }
void RestorePorts() { ports = RealPorts; }

}  // namespace sysarea
