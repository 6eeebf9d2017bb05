// SPDX-License-Identifier: MIT
#include "common/fileopen.h"

#include "platform/dos/dos.h"
#include "platform/dos/kit.h"
#include "platform/runtime/runtime.h"

namespace common {

std::uint16_t dosError = 0;

FileModeHold::FileModeHold(std::uint8_t mode) : saved_(rt::FileMode()) { rt::SetFileMode(mode); }
FileModeHold::~FileModeHold() { rt::SetFileMode(saved_); }

void Assign(UntypedFile& file, std::string_view name) {
  file.name.Assign(name);
  file.mode = ModeClosed;
}

void OpenReadOnly(UntypedFile& file, std::uint16_t recordSize) {
  std::uint16_t handle = 0;
  dos::Error error = dos::Open(file.name, 0, handle);
  dosError = error;
  if (error != dos::err::None) return;
  file.handle = handle;
  file.mode = ModeInOut;
  file.recordSize = recordSize;
}

std::uint16_t CloseFile(UntypedFile& file) {
  if (file.mode == ModeClosed) return dos::err::InvalidHandle;
  file.mode = ModeClosed;
  return dos::Close(file.handle);
}

bool TestFileExists(std::string_view name) {
  FileModeHold readOnly(0);
  return kit::ExistFile(name);
}

bool LocateOnPath(std::string_view name, Text& fullName) {
  FileModeHold readOnly(0);
  if (kit::ExistOnPath(name, fullName)) return true;
  fullName.Assign(name);
  return false;
}

}  // namespace common
