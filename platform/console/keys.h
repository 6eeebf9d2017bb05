// SPDX-License-Identifier: MIT
#pragma once
// The key codes con::ReadKey gives by name: a typed character is its code
// page 437 byte; an extended key is Extended (0) followed by its scan code.

namespace con::key {

constexpr char Extended = 0;  ///< the first of the two codes of an extended key
constexpr char Backspace = 8;
constexpr char Enter = 13;
constexpr char Esc = 27;

}  // namespace con::key
