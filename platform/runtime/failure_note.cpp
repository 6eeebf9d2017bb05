// SPDX-License-Identifier: MIT
#include "platform/runtime/failure_note.h"

#include <cstring>

namespace dos::host {
namespace {

FailureNote note;

void CopyCut(char* target, std::size_t capacity, std::string_view text) {
  std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

}  // namespace

void NoteFailure(std::string_view hostPath, std::string_view reason) {
  CopyCut(note.hostPath, FailureNote::PathCapacity, hostPath);
  CopyCut(note.reason, FailureNote::ReasonCapacity, reason);
  ++note.serial;
}

void NoteHostError(std::string_view hostPath, int errnoValue) {
  // strerror_r's GNU form may return a static text instead of filling the
  // buffer; either way the returned pointer holds the message.
  char buffer[FailureNote::ReasonCapacity];
  const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
  NoteFailure(hostPath, text);
}

const FailureNote& LastFailure() { return note; }

bool FailureNotedSince(unsigned serial) { return note.serial != serial; }

void ClearFailure() {
  note.hostPath[0] = '\0';
  note.reason[0] = '\0';
}

}  // namespace dos::host
