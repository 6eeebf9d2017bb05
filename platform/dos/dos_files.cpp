// SPDX-License-Identifier: MIT
// DOS file services: the handle table (open, create, close, read, write,
// seek, times, device information) and the calls on a file by name (delete,
// rename, attributes, identity).
#include <unistd.h>

#include <algorithm>

#include "platform/dos/dos.h"
#include "platform/dos/dos_paths.h"
#include "platform/dos/dos_state.h"
#include "platform/dos/dos_streams.h"
#include "platform/runtime/runtime.h"

namespace dos {

using namespace detail;

// ---- files by handle -------------------------------------------------------------

namespace {

// Scans up from 0, so the lowest free number is handed out: with 0 to 4 in use the next is 5, and
// once 1 is closed the next open gets 1. Nothing is reserved here; the slot stays Free until
// InstallHandle fills it, so two calls in a row give the same number.
Error AllocateHandle(std::uint16_t& handle) {
  auto& h = S().handles;
  for (std::uint16_t k = 0; k < HandleTableSize; ++k) {
    if (h[k].kind == HandleKind::Free) {
      handle = k;
      return err::None;
    }
  }
  return err::TooManyOpenFiles;
}

// Null covers both a number past the table and a closed slot, so callers need one test. The
// pointer is to the table entry itself, which is how changes to position and raw last between
// calls.
HandleSlot* Slot(std::uint16_t handle) {
  if (handle >= HandleTableSize) return nullptr;
  HandleSlot& slot = S().handles[handle];
  return slot.kind == HandleKind::Free ? nullptr : &slot;
}

// Takes a free handle for the NUL device or for a file that open() opens on
// its drive; the handle stays free when the open fails.
template <typename OpenOnDrive>
Error InstallHandle(std::string_view name, const Resolved& r, std::uint8_t access, std::uint16_t& handle,
                    OpenOnDrive open) {
  // The handle is found before open() runs, so a full table fails before Create can touch a file
  // on the drive.
  std::uint16_t h;
  if (Error e = AllocateHandle(h)) return e;
  // Built aside and moved into the table only on success; a failed open leaves both the table and
  // the caller's handle unchanged.
  HandleSlot slot;
  slot.access = access;
  slot.drive = r.drive;
  // The NUL device never calls open() and leaves slot.file empty, so code must see kind File
  // before it uses slot->file.
  if (NamesNulDevice(name)) {
    slot.kind = HandleKind::Nul;
  } else {
    if (Error e = open(slot.file)) return e;
    slot.kind = HandleKind::File;
  }
  S().handles[h] = std::move(slot);
  handle = h;
  return err::None;
}

}  // namespace

Error Open(std::string_view name, std::uint8_t access, std::uint16_t& handle) {
  // 0 is read, 1 write, 2 both: 42h is kept as 2, while 43h gives 3 and is refused. Read later
  // rejects mode 1 and Write mode 0.
  std::uint8_t mode = access & 0x07;  // sharing and inheritance bits are not kept
  if (mode > 2) return err::InvalidAccessCode;
  Resolved r;
  // A bare device name asks no disk: "NUL" opens whatever state the current
  // drive is in (a program counts its free handles that way).
  if (NamesNulDevice(name) && name.find_first_of("\\/:") == std::string_view::npos) {
    // r.impl stays null here; InstallHandle needs only the drive number for a NUL name.
    r.drive = S().currentDrive;
    return InstallHandle(name, r, mode, handle, [](std::unique_ptr<DriveFile>&) { return err::None; });
  }
  // A NUL name with a drive or directory is resolved like a file first, so a bad drive or path is
  // reported before the device opens.
  if (Error e = ResolveFile(name, r)) return e;
  return InstallHandle(name, r, mode, handle,
                       [&](std::unique_ptr<DriveFile>& file) { return r.impl->OpenFile(r.path.View(), mode, file); });
}

Error Create(std::string_view name, std::uint8_t attributes, std::uint16_t& handle) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  // Tested after the path, so a path error wins, and before any handle is looked for.
  if (attributes & (attr::Directory | attr::VolumeId)) return err::AccessDenied;
  return InstallHandle(name, r, 2, handle, [&](std::unique_ptr<DriveFile>& file) {
    return r.impl->CreateFile(r.path.View(), attributes, file);
  });
}

Error Close(std::uint16_t handle) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  // Must come before the slot is cleared, as its kind tells that this is standard output.
  if (slot->kind == HandleKind::StdOut) FlushPendingCr();
  *slot = HandleSlot{};
  return err::None;
}

// Reads and writes look for Ctrl-Break first, as DOS does with BREAK ON, so
// Ctrl-C also ends a program that is busy reading a large file.
Error Read(std::uint16_t handle, void* buffer, std::uint16_t count, std::uint16_t& done) {
  rt::CheckBreak();
  // Cleared first, so the early error returns report no bytes.
  done = 0;
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->access == 1) return err::AccessDenied;
  switch (slot->kind) {
    case HandleKind::StdIn: {
      ssize_t n;
      // A signal that interrupts the wait is no read fault, so the read is tried again. A short
      // count is normal, and 0 means end of input.
      do n = ::read(STDIN_FILENO, buffer, count);
      while (n < 0 && errno == EINTR);
      if (n < 0) return err::ReadFault;
      done = static_cast<std::uint16_t>(n);
      return err::None;
    }
    case HandleKind::File: {
      std::uint32_t got = 0;
      Error e = slot->file->ReadAt(slot->position, buffer, count, got);
      // Moves by what was really read, even when an error comes with it, so the next read goes on
      // at the first byte not delivered.
      slot->position += got;
      done = static_cast<std::uint16_t>(got);
      return e;
    }
    // The other devices give 0 bytes without an error, which a program takes as end of file.
    default: return err::None;
  }
}

Error ReadLent(std::uint16_t handle, void* buffer, std::uint16_t count, const std::uint8_t*& data,
               std::uint16_t& done) {
  // The caller must read through data, not buffer: LendAt may point it elsewhere, and this default
  // holds when Read fills the buffer instead.
  data = static_cast<const std::uint8_t*>(buffer);
  HandleSlot* slot = Slot(handle);
  // Read repeats these tests and picks the error. It also looks for Ctrl-Break itself, so the
  // check runs once on either way.
  if (!slot || slot->kind != HandleKind::File || slot->access == 1) return Read(handle, buffer, count, done);
  rt::CheckBreak();
  std::uint32_t got = 0;
  Error e = slot->file->LendAt(slot->position, buffer, count, data, got);
  slot->position += got;
  done = static_cast<std::uint16_t>(got);
  return e;
}

Error Write(std::uint16_t handle, const void* buffer, std::uint16_t count, std::uint16_t& done) {
  rt::CheckBreak();
  done = 0;
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->access == 0) return err::AccessDenied;
  const char* data = static_cast<const char*>(buffer);
  switch (slot->kind) {
    // A write to the standard input handle comes out on the host's standard output.
    case HandleKind::StdIn:
    case HandleKind::StdOut: return WriteHostStream(STDOUT_FILENO, slot->raw, data, count, done);
    case HandleKind::StdErr: return WriteHostStream(STDERR_FILENO, slot->raw, data, count, done);
    case HandleKind::File: {
      std::uint32_t put = 0;
      Error e = slot->file->WriteAt(slot->position, buffer, count, put);
      slot->position += put;
      done = static_cast<std::uint16_t>(put);
      return e;
    }
    default: break;
  }
  // The remaining devices drop the data but report it all as written, since a smaller count would
  // look like a full disk.
  done = count;
  return err::None;
}

Error Seek(std::uint16_t handle, std::int32_t offset, std::uint8_t whence, std::int32_t& position) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (whence > 2) return err::InvalidFunction;
  if (slot->kind != HandleKind::File) {
    position = 0;
    return err::None;
  }
  // Summed in 64 bits, so position 7FFFFFFFh plus 1 is seen as out of range instead of wrapping.
  // From the end of a 1000-byte file, offset -10 gives 990.
  std::int64_t base = 0;
  if (whence == 1) base = slot->position;
  if (whence == 2) {
    std::uint32_t size = 0;
    if (Error e = slot->file->Size(size)) return e;
    base = size;
  }
  std::int64_t target = base + offset;
  // A refused seek leaves the position as it was. A target past the end of the file is accepted
  // here.
  if (target < 0 || target > 0x7FFFFFFF) return err::SeekOutOfRange;
  slot->position = static_cast<std::uint32_t>(target);
  position = static_cast<std::int32_t>(target);
  return err::None;
}

Error FileSize(std::uint16_t handle, std::int32_t& size) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind != HandleKind::File) {
    size = 0;
    return err::None;
  }
  std::uint32_t s = 0;
  if (Error e = slot->file->Size(s)) return e;
  // The result is signed: a file of 3,000,000,000 bytes is reported as 2,147,483,647, not as a
  // negative size.
  size = static_cast<std::int32_t>(std::min<std::uint32_t>(s, 0x7FFFFFFF));
  return err::None;
}

Error GetFileTime(std::uint16_t handle, std::uint32_t& packed) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  // Devices have no slot->file to ask, so they are refused.
  if (slot->kind != HandleKind::File) return err::InvalidHandle;
  return slot->file->GetTime(packed);
}

Error SetFileTime(std::uint16_t handle, std::uint32_t packed) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  if (slot->kind != HandleKind::File) return err::InvalidHandle;
  return slot->file->SetTime(packed);
}

Error DeviceInfo(std::uint16_t handle, std::uint16_t& info) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  switch (slot->kind) {
    case HandleKind::StdIn: info = StandardDeviceInfo(STDIN_FILENO, 0x01); break;
    case HandleKind::StdOut: info = StandardDeviceInfo(STDOUT_FILENO, 0x02); break;
    case HandleKind::StdErr: info = StandardDeviceInfo(STDERR_FILENO, 0x02); break;
    case HandleKind::Aux:
    case HandleKind::Prn: info = 0x80; break;
    case HandleKind::Nul: info = 0x84; break;
    // Bit 7 clear marks a file, with the drive in the low bits: a file on C: gives 2, while the
    // devices above set 80h.
    case HandleKind::File: info = slot->drive; break;
    case HandleKind::Free: return err::InvalidHandle;
  }
  return err::None;
}

Error SetDeviceInfo(std::uint16_t handle, std::uint16_t info) {
  HandleSlot* slot = Slot(handle);
  if (!slot) return err::InvalidHandle;
  // Other handles accept the call and ignore it.
  if (slot->kind != HandleKind::StdOut && slot->kind != HandleKind::StdErr) return err::None;
  // Only a real change of mode flushes, and it does so before raw is switched, so pending output
  // is finished under the old mode.
  if (slot->raw != ((info & RawBit) != 0)) FlushPendingCr();
  slot->raw = (info & RawBit) != 0;
  return err::None;
}

Error Delete(std::string_view name) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  if (NamesNulDevice(name)) return err::AccessDenied;
  return r.impl->DeleteFile(r.path.View());
}

Error RenameReplacing(std::string_view from, std::string_view to) {
  Resolved source, target;
  if (Error e = ResolveFile(from, source)) return e;
  if (Error e = ResolveFile(to, target)) return e;
  if (NamesNulDevice(from) || NamesNulDevice(to)) return err::AccessDenied;
  // One drive must do the whole rename, so source.impl can take both paths.
  if (source.drive != target.drive) return err::NotSameDevice;
  return source.impl->RenameReplacing(source.path.View(), target.path.View());
}

Error GetFileIdentity(std::uint16_t handle, FileIdentity& id) {
  HandleSlot* slot = Slot(handle);
  if (!slot || slot->kind != HandleKind::File) return err::InvalidHandle;
  FileIdentity found;
  if (!slot->file->Identify(found)) return err::AccessDenied;
  // The drive number comes from the slot, and DeleteIdentified compares it: an identity taken on
  // C: (2) never deletes a name on D: (3). The caller's id is written only on success.
  found.drive = slot->drive;
  id = found;
  return err::None;
}

Error DeleteIdentified(std::string_view name, const FileIdentity& id) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  if (NamesNulDevice(name) || r.drive != id.drive) return err::AccessDenied;
  return r.impl->DeleteIdentified(r.path.View(), id);
}

Error GetAttributes(std::string_view name, std::uint16_t& attributes) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  DirEntry entry;
  if (Error e = r.impl->Stat(r.path.View(), entry)) return e;
  attributes = entry.attr;
  return err::None;
}

Error SetAttributes(std::string_view name, std::uint16_t attributes) {
  Resolved r;
  if (Error e = ResolveFile(name, r)) return e;
  // The drive takes eight bits; without this test 0120h would be cut to 20h and set without an
  // error.
  if (attributes > 0xFF) return err::AccessDenied;
  return r.impl->SetAttributes(r.path.View(), static_cast<std::uint8_t>(attributes));
}

}  // namespace dos
