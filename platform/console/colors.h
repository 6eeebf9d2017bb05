// SPDX-License-Identifier: MIT
#pragma once
// The 16 PC text colours by their CRT names: the low nibble of an attribute
// byte is the text colour, bits 4-6 the background (Black to LightGray).

namespace con::color {

constexpr int Black = 0;
constexpr int Blue = 1;
constexpr int Green = 2;
constexpr int Cyan = 3;
constexpr int Red = 4;
constexpr int Magenta = 5;
constexpr int Brown = 6;
constexpr int LightGray = 7;
constexpr int DarkGray = 8;
constexpr int LightBlue = 9;
constexpr int LightGreen = 10;
constexpr int LightCyan = 11;
constexpr int LightRed = 12;
constexpr int LightMagenta = 13;
constexpr int Yellow = 14;
constexpr int White = 15;

}  // namespace con::color
