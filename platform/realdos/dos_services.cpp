// SPDX-License-Identifier: MIT
// The DOS services of platform/dos/dos.h on a real DOS: each is the INT 21h
// function its contract names, so DOS's own error codes are the results.
// Names are copied into a NUL-terminated buffer first (DOS takes ASCIIZ);
// a name too long for DOS's 128-byte path buffer is "path not found" here,
// as DOS itself would answer.
//
// Calls the utility programs do not make (directories, sectors, deletes,
// renames, file identities) are not part of this backend: a program that
// needs them does not link.

#include "platform/dos/dos.h"
#include "platform/realdos/int21.h"

namespace dos {
namespace {

constexpr std::size_t PathBuffer = 128;

// The DTA of find first: DOS fills it; its first 21 bytes are DOS's own.
struct DiskTransferArea {
  std::uint8_t reserved[21];
  std::uint8_t attr;
  std::uint16_t time;
  std::uint16_t date;
  std::uint32_t size;
  char name[13];
} __attribute__((packed));
DiskTransferArea dta;

bool ToAsciiz(std::string_view name, char (&out)[PathBuffer]) {
  if (name.size() >= PathBuffer) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (name[k] == 0) return false;
    out[k] = name[k];
  }
  out[name.size()] = 0;
  return true;
}

Error Outcome(const realdos::Regs& r) { return r.carry ? r.ax : err::None; }

}  // namespace

bool DriveExists(std::uint8_t drive) {
  // Function 29h parses "X:" into an FCB and answers FFh for a drive DOS
  // does not have; it asks no disk.
  char driveName[3] = {static_cast<char>('A' + drive), ':', 0};
  std::uint8_t fcb[37] = {};
  realdos::Regs r;
  r.ax = 0x2900;
  r.si = realdos::Near(driveName);
  r.di = realdos::Near(fcb);
  realdos::Int21(r);
  return drive < 26 && (r.ax & 0xFF) != 0xFF;
}

Error FindFirst(std::string_view pattern, std::uint8_t searchAttr, SearchRec& rec) {
  char name[PathBuffer];
  if (!ToAsciiz(pattern, name)) return err::PathNotFound;
  realdos::Regs r;
  r.ax = 0x1A00;
  r.dx = realdos::Near(&dta);
  realdos::Int21(r);
  r = {};
  r.ax = 0x4E00;
  r.cx = searchAttr;
  r.dx = realdos::Near(name);
  realdos::Int21(r);
  if (r.carry) return r.ax;
  rec.searchAttr = searchAttr;
  rec.attr = dta.attr;
  rec.time = dta.time;
  rec.date = dta.date;
  rec.size = static_cast<std::int32_t>(dta.size);
  rec.name.Clear();
  for (std::size_t k = 0; k < sizeof dta.name && dta.name[k] != 0; ++k) rec.name.Append(dta.name[k]);
  return err::None;
}

Error Open(std::string_view name, std::uint8_t access, std::uint16_t& handle) {
  char path[PathBuffer];
  if (!ToAsciiz(name, path)) return err::PathNotFound;
  realdos::Regs r;
  r.ax = static_cast<std::uint16_t>(0x3D00 | access);
  r.dx = realdos::Near(path);
  realdos::Int21(r);
  if (!r.carry) handle = r.ax;
  return Outcome(r);
}

Error Create(std::string_view name, std::uint8_t attributes, std::uint16_t& handle) {
  char path[PathBuffer];
  if (!ToAsciiz(name, path)) return err::PathNotFound;
  realdos::Regs r;
  r.ax = 0x3C00;
  r.cx = attributes;
  r.dx = realdos::Near(path);
  realdos::Int21(r);
  if (!r.carry) handle = r.ax;
  return Outcome(r);
}

Error Close(std::uint16_t handle) {
  realdos::Regs r;
  r.ax = 0x3E00;
  r.bx = handle;
  realdos::Int21(r);
  return Outcome(r);
}

Error Read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& done) {
  realdos::Regs r;
  r.ax = 0x3F00;
  r.bx = handle;
  r.cx = count;
  r.dx = realdos::Near(buffer);
  realdos::Int21(r);
  done = r.carry ? 0 : r.ax;
  return Outcome(r);
}

Error Write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& done) {
  realdos::Regs r;
  r.ax = 0x4000;
  r.bx = handle;
  r.cx = count;
  r.dx = realdos::Near(buffer);
  realdos::Int21(r);
  done = r.carry ? 0 : r.ax;
  return Outcome(r);
}

Error Seek(std::uint16_t handle, std::int32_t offset, std::uint8_t whence, std::int32_t& position) {
  const auto raw = static_cast<std::uint32_t>(offset);
  realdos::Regs r;
  r.ax = static_cast<std::uint16_t>(0x4200 | whence);
  r.bx = handle;
  r.cx = static_cast<std::uint16_t>(raw >> 16);
  r.dx = static_cast<std::uint16_t>(raw);
  realdos::Int21(r);
  if (!r.carry) position = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.dx) << 16 | r.ax);
  return Outcome(r);
}

Error FileSize(std::uint16_t handle, std::int32_t& size) {
  // The end's position is the size; the position is put back afterwards.
  std::int32_t here = 0;
  Error error = Seek(handle, 0, 1, here);
  if (error != err::None) return error;
  error = Seek(handle, 0, 2, size);
  if (error != err::None) return error;
  std::int32_t back = 0;
  return Seek(handle, here, 0, back);
}

Error GetFileTime(std::uint16_t handle, std::uint32_t& packed) {
  realdos::Regs r;
  r.ax = 0x5700;
  r.bx = handle;
  realdos::Int21(r);
  if (!r.carry) packed = static_cast<std::uint32_t>(r.dx) << 16 | r.cx;
  return Outcome(r);
}

Error DeviceInfo(std::uint16_t handle, std::uint16_t& info) {
  realdos::Regs r;
  r.ax = 0x4400;
  r.bx = handle;
  realdos::Int21(r);
  if (!r.carry) info = r.dx;
  return Outcome(r);
}

Error SetDeviceInfo(std::uint16_t handle, std::uint16_t info) {
  std::uint16_t current = 0;
  const Error error = DeviceInfo(handle, current);
  if (error != err::None) return error;
  // Only a device has a raw bit; a file gets its bytes as written anyway.
  if ((current & 0x80) == 0) return err::None;
  realdos::Regs r;
  r.ax = 0x4401;
  r.bx = handle;
  r.dx = static_cast<std::uint16_t>(((current & ~RawBit) | (info & RawBit)) & 0xFF);
  realdos::Int21(r);
  return Outcome(r);
}

Error GetAttributes(std::string_view name, std::uint16_t& attributes) {
  char path[PathBuffer];
  if (!ToAsciiz(name, path)) return err::PathNotFound;
  realdos::Regs r;
  r.ax = 0x4300;
  r.dx = realdos::Near(path);
  realdos::Int21(r);
  if (!r.carry) attributes = r.cx;
  return Outcome(r);
}

std::uint16_t Version() {
  realdos::Regs r;
  r.ax = 0x3000;
  realdos::Int21(r);
  const auto major = static_cast<std::uint16_t>(r.ax & 0xFF);
  const auto minor = static_cast<std::uint16_t>(r.ax >> 8);
  return static_cast<std::uint16_t>(major << 8 | minor);
}

Time GetTime() {
  realdos::Regs r;
  r.ax = 0x2C00;
  realdos::Int21(r);
  return Time{static_cast<std::uint8_t>(r.cx >> 8), static_cast<std::uint8_t>(r.cx),
              static_cast<std::uint8_t>(r.dx >> 8), static_cast<std::uint8_t>(r.dx)};
}

CountryInfo GetCountryInfo() {
  // Function 38h fills 34 bytes (DOS 3 layout): the date format word, the
  // separators as ASCIIZ texts at 0Bh and 0Dh, the time format byte at 11h.
  std::uint8_t block[34] = {};
  realdos::Regs r;
  r.ax = 0x3800;
  r.dx = realdos::Near(block);
  realdos::Int21(r);
  CountryInfo info;
  if (r.carry) return info;
  info.dateFormat = static_cast<std::uint16_t>(block[0] | block[1] << 8);
  info.dateSeparator = static_cast<char>(block[0x0B]);
  info.timeSeparator = static_cast<char>(block[0x0D]);
  info.timeFormat = block[0x11];
  return info;
}

Text GetEnv(std::string_view name) {
  // The environment block: "NAME=value" texts, each ending in NUL, and an
  // empty one after the last. Its segment is at 2Ch in the PSP.
  const std::uint16_t segment = realdos::PspWord(0x2C);
  constexpr std::uint16_t Limit = 32768;  // DOS environments are at most 32 KB
  std::uint16_t at = 0;
  while (at < Limit && realdos::FarByte(segment, at) != 0) {
    std::size_t k = 0;
    std::uint16_t p = at;
    while (k < name.size() && realdos::FarByte(segment, p) == static_cast<std::uint8_t>(name[k])) ++k, ++p;
    const bool match = k == name.size() && realdos::FarByte(segment, p) == '=';
    Text value;
    if (match) ++p;
    while (p < Limit && realdos::FarByte(segment, p) != 0) {
      if (match) value.Append(static_cast<char>(realdos::FarByte(segment, p)));
      ++p;
    }
    if (match) return value;
    at = static_cast<std::uint16_t>(p + 1);
  }
  return Text{};
}

}  // namespace dos
