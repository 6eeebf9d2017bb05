// placeholder until the console faces land: a screen buffer with no output
#include "platform/console.h"

#include "platform/cp437.h"

namespace con {
namespace {
Cell screen[Rows][Columns];
int wx1 = 1, wy1 = 1, wx2 = Columns, wy2 = Rows, cx = 1, cy = 1;
std::uint8_t attr = 0x07;
std::vector<std::string> transcript;
std::vector<int> tones;
Face face = Face::Memory;
}  // namespace
void Window(int x1, int y1, int x2, int y2) { wx1 = x1; wy1 = y1; wx2 = x2; wy2 = y2; cx = cy = 1; }
int WindowLeft() { return wx1; }
int WindowTop() { return wy1; }
int WindowRight() { return wx2; }
int WindowBottom() { return wy2; }
void GotoXY(int x, int y) { cx = x; cy = y; }
int WhereX() { return cx; }
int WhereY() { return cy; }
std::uint8_t TextAttr() { return attr; }
void SetTextAttr(std::uint8_t a) { attr = a; }
void Write(std::string_view) {}
void WriteChar(char) {}
void WriteLn(std::string_view) {}
void ClrScr() {}
void ClrEol() {}
void TranscriptLine(std::string_view text) { transcript.emplace_back(text); }
std::uint16_t ScreenSegment() { return 0xB800; }
void CopyScreenOut(std::uint8_t*) {}
void CopyScreenIn(const std::uint8_t*) {}
Cell CellAt(int x, int y) { return screen[y - 1][x - 1]; }
bool KeyPressed() { return false; }
char ReadKey() { return 0; }
void Sound(int hertz) { tones.push_back(hertz); }
void NoSound() {}
void Delay(int) {}
std::uint8_t VideoMode() { return 3; }
void ResetTextMode() {}
void Flush() {}
void Shutdown() {}
void Start(Face f, bool) { face = f; }
Face CurrentFace() { return face; }
void PushKeys(std::string_view) {}
const std::vector<std::string>& Transcript() { return transcript; }
void ClearTranscript() { transcript.clear(); }
const std::vector<int>& Tones() { return tones; }
std::string RowText(int) { return {}; }
}  // namespace con
