// SPDX-License-Identifier: MIT
#include "platform/dos/textfile.h"

#include "platform/dos/check_io.h"
#include "platform/dos/dos.h"
#include "platform/runtime/runtime.h"

namespace rt {

dos::Error Rewrite(TextFile& file, std::string_view dosName) {
  std::uint16_t handle = 0;
  dos::Error error = dos::Create(dosName, 0, handle);
  if (error != dos::err::None) return error;
  file.handle = handle;
  file.open = true;
  file.bufferSize = sizeof(file.buffer);
  file.used = 0;
  return dos::err::None;
}

void BindHandle(TextFile& file, std::uint16_t handle, std::uint16_t bufferSize) {
  file.handle = handle;
  file.open = true;
  file.bufferSize = bufferSize < 1 ? 1 : bufferSize > sizeof(file.buffer) ? sizeof(file.buffer) : bufferSize;
  file.used = 0;
}

void Flush(TextFile& file) {
  if (!file.open) RunError(RunErrorCode::FileNotOpen);
  if (file.used == 0) return;
  std::uint16_t done = 0;
  std::uint16_t wanted = file.used;
  dos::Error error = dos::Write(file.handle, file.buffer, wanted, done);
  file.used = 0;
  CheckIo(error);
  if (done < wanted) RunError(RunErrorCode::DiskWriteError);  // a full disk: the write came up short
}

void Write(TextFile& file, std::string_view text) {
  if (!file.open) RunError(RunErrorCode::FileNotOpen);
  for (char c : text) {
    file.buffer[file.used++] = c;
    if (file.used >= file.bufferSize) Flush(file);
  }
}

void WriteLn(TextFile& file, std::string_view text) {
  Write(file, text);
  Write(file, "\r\n");
  if (file.bufferSize == 1) return;
  // Lines reach the device at once, as DOS's console and files see them
  // after each line end of a flushed text file.
  Flush(file);
}

void Close(TextFile& file) {
  if (!file.open) RunError(RunErrorCode::FileNotOpen);
  Flush(file);
  file.open = false;
  CheckIo(dos::Close(file.handle));
}

}  // namespace rt
