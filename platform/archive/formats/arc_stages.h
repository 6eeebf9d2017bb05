// SPDX-License-Identifier: MIT
#pragma once
// What ARC's and PAK's methods share behind their decoders: the run-length
// stage most of them end in (0x90 as the marker, arc_decode.cpp's essay),
// the plain output with the same calls, and the rule that turns a stopped
// decoder into its outcome.

#include <cstdint>
#include <string>

#include "platform/archive/formats/arc_zoo_stream.h"

namespace archive_formats::arczoo {

inline constexpr std::uint8_t kRunMarker = 0x90;

/// The run-length stage in front of the output.
class RunLengthOut {
 public:
  explicit RunLengthOut(Output& out) : out_(out) {}

  bool Put(std::uint8_t byte) {
    if (marker_) {
      marker_ = false;
      // A literal marker is not a byte a run can repeat: the run after it
      // repeats the byte before it (0 at the start), as ARC decodes.
      if (byte == 0) return out_.Put(kRunMarker);
      for (unsigned k = 1; k < byte; ++k)
        if (!out_.Put(last_)) return false;
      return true;
    }
    if (byte == kRunMarker) {
      marker_ = true;
      return true;
    }
    last_ = byte;
    return out_.Put(byte);
  }
  bool damaged() const { return false; }

 private:
  Output& out_;
  std::uint8_t last_ = 0;
  bool marker_ = false;
};

/// The output without a run-length stage, with the same calls.
class PlainOut {
 public:
  explicit PlainOut(Output& out) : out_(out) {}
  bool Put(std::uint8_t byte) { return out_.Put(byte); }
  bool damaged() const { return false; }

 private:
  Output& out_;
};

/// The outcome of a decoder that stopped: success when the stated size was
/// reached without running on.
template <typename Out>
inline bool Finish(bool damagedStream, const Out& stage, Output& out, ByteInput& in, std::string& reason) {
  if (!out.Flush()) {
    reason = "the output cannot be written";
    return false;
  }
  if (damagedStream || stage.damaged()) {
    reason = "the compressed data is damaged";
    return false;
  }
  if (out.overran() || !out.full()) {
    reason = OutputFailure(out, in);
    return false;
  }
  return true;
}

}  // namespace archive_formats::arczoo
