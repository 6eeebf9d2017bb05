// SPDX-License-Identifier: MIT
// The file scanner on a scratch folder drive with the memory console: which
// entries each kind of file is searched for, the chunk loop and its re-read
// bytes, the name rules, the screen and log lines, /D, attributes, and the
// prefilter giving exactly what the per-entry search gives.
//
// No sample is kept anywhere: every file is written by the test, with the
// signatures taken from the loaded database.
#include "detect/filescan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/dos/dos.h"
#include "platform/dos/host_errors.h"
#include "platform/dos/textfile.h"
#include "platform/runtime/failure_note.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/image_drive_fixture.h"
#include "platform/testing/scratch.h"
#include "platform/text/cp437.h"
#include "run/state.h"
#include "sigdb/database.h"

namespace detect {
namespace {

using platform::testing::ScratchDir;

constexpr int ComEntry = 3;  // Black Jack 1701: COM files, listed for removal
constexpr std::string_view Virulent = " contains virulent code of ";
constexpr std::string_view Signature = " contains the signature of ";

std::string SignatureOf(int entry) { return std::string(SignatureDatabase[entry].signature.View()); }
std::string NameOf(int entry) { return std::string(SignatureDatabase[entry].name.View()); }

bool HasAnySignature(const std::string& bytes) {
  for (int i = 1; i <= EntryCount; ++i)
    if (!SignatureDatabase[i].signature.Empty() && bytes.find(SignatureOf(i)) != std::string::npos) return true;
  return false;
}

// Random bytes that hold no signature of the table.
std::string Filler(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  do {
    for (char& c : bytes) c = static_cast<char>(random());
  } while (HasAnySignature(bytes));
  return bytes;
}

// ---- the expected reports, worked out from the rules --------------------------

struct ChunkRange {
  std::size_t start, length;
};

// The chunks the scan reads: chunkSize bytes, each further one starting 24
// bytes before the end of the one before; in tail-only mode the last 2000.
std::vector<ChunkRange> ChunksOf(std::size_t size, std::size_t chunkSize, bool tailOnly) {
  if (tailOnly) return {size >= TailSize ? ChunkRange{size - TailSize, TailSize} : ChunkRange{0, size}};
  std::vector<ChunkRange> chunks;
  std::size_t start = 0;
  for (;;) {
    const std::size_t length = std::min(chunkSize, size - start);
    chunks.push_back({start, length});
    if (start + length >= size) return chunks;
    start += length - ChunkOverlap;
  }
}

bool Has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The entries reported for one file, in order. lastFile is the file of the
// last report before this one and is updated.
std::vector<int> ExpectedReports(const std::string& bytes, std::string_view name, std::uint8_t fileMask,
                                 std::size_t chunkSize, bool tailOnly, std::string& lastFile) {
  std::vector<int> reports;
  std::vector<int> tried;
  for (int i = 1; i <= EntryCount; ++i)
    if ((TypeMasks[i] & fileMask) != 0 && !SignatureDatabase[i].signature.Empty()) tried.push_back(i);
  for (const ChunkRange& chunk : ChunksOf(bytes.size(), chunkSize, tailOnly)) {
    const std::string_view data = std::string_view(bytes).substr(chunk.start, chunk.length);
    std::string_view lastName;  // emptied for every chunk
    for (int i : tried) {
      const std::string_view signature = SignatureDatabase[i].signature, entryName = SignatureDatabase[i].name;
      if (data.find(signature) == std::string_view::npos) continue;
      if (entryName == lastName && lastFile == name) continue;
      const auto first = static_cast<std::uint8_t>(signature[0]);
      const bool sundayRule =
          Has(lastName, "Sunday") && (first == 0x12 || first == 0x3D || first == 0xB4 || first == 0xBE);
      if (Has(entryName, "Israel") && (Has(lastName, "Israel") || sundayRule)) continue;
      reports.push_back(i);
      lastName = entryName;
      lastFile = name;
    }
  }
  return reports;
}

std::vector<std::string> ReportLines(std::string_view name, const std::vector<int>& entries, bool extensive) {
  std::vector<std::string> lines;
  for (int i : entries)
    lines.push_back(cp437::ToUtf8(std::string(name) + std::string(extensive ? Signature : Virulent) + NameOf(i)));
  return lines;
}

// ---- fixture -------------------------------------------------------------------

class FileScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::testing::StartWithDriveC(dir_);
    loadDatabase();
    ResetScanState();
  }
  void TearDown() override {
    ResetHooks();
    if (scanner::LogFile.open) rt::Close(scanner::LogFile);
    scanner::ResetRunState();
    loadDatabase();
  }

  // What PrepareRun leaves for the scans, and an empty screen record.
  static void ResetScanState() {
    scanner::ResetRunState();
    scanner::abortRequested = false;
    scanner::currentDirectoryText.Assign("C:\\");
    FindMemory = FindMemoryRecord{};
    deletePending = false;
    while (con::KeyPressed()) con::ReadKey();
    con::ClearTranscript();
  }

  void Scan(std::string_view name) {
    scanner::FileSearch.name = name;
    ScanFile();
  }

  // The lines of the transcript that report a find.
  static std::vector<std::string> FindLines() {
    std::vector<std::string> lines;
    for (const std::string& line : con::Transcript())
      if (Has(line, Virulent) || Has(line, Signature)) lines.push_back(line);
    return lines;
  }

  static bool TranscriptHas(std::string_view text) {
    for (const std::string& line : con::Transcript())
      if (Has(line, text)) return true;
    return false;
  }

  static std::string CursorRow() { return con::RowText(con::WindowTop() + con::WhereY() - 1); }

  ScratchDir dir_;
};

// ---- the file type mask ---------------------------------------------------------

// The bits a file selects come from the last three characters of its name
// (not from a dot) and from an "MZ" start: "MZ" turns 3 into 2 and 4 into 7;
// /E selects everything.
TEST(FileTypeMaskTest, NameEndingHeaderAndExtensive) {
  struct Case {
    std::string_view name;
    bool mz, extensive;
    std::uint8_t want;
  } cases[] = {
      {"A.COM", false, false, 3},  {"A.COM", true, false, 2},  {"A.EXE", false, false, 3}, {"A.EXE", true, false, 2},
      {"A.OVL", false, false, 4},  {"A.OVL", true, false, 7},  {"A.OVR", false, false, 4}, {"A.SYS", false, false, 4},
      {"A.BIN", false, false, 4},  {"A.OVG", false, false, 4}, {"A.OV1", false, false, 4}, {"A.OV2", false, false, 4},
      {"A.PIF", false, false, 4},  {"A.DAT", false, false, 3}, {"A.DAT", true, false, 2},  {"SYS", false, false, 4},
      {"ABCSYS", false, false, 4}, {"A.SY", false, false, 3},  {"A", false, false, 3},     {"a.sys", false, false, 4},
      {"A.COM", false, true, 255}, {"A.OVL", true, true, 255},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileTypeMask(c.name, c.mz, c.extensive), c.want) << c.name << " mz " << c.mz << " /E " << c.extensive;
}

// ---- the detection table ----------------------------------------------------------

struct SampleKind {
  std::string_view name;
  bool mz;
  std::uint8_t mask;  // the type-mask bits this kind selects
};
constexpr SampleKind Kinds[] = {
    {"SAMPLE.COM", false, TypeCom | TypeExe}, {"SAMPLE.EXE", true, TypeExe},
    {"SAMPLE.OVL", false, TypeOther},         {"SAMPLE.OVR", true, TypeCom | TypeExe | TypeOther},
    {"SAMPLE.DAT", false, TypeCom | TypeExe},
};

enum class Place { Start, AcrossEdge, End };

class DetectionTableTest : public FileScanTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Every entry planted into a sample of each kind, at the start, across the
// first chunk edge and at the end, with the whole table loaded: a sample
// reports its own entry (as often as it lies whole in a chunk) when the
// entry's mask fits the kind, or always under /E, and never anything else.
// The table has no two entries with one name or one signature and no
// signature inside another, so a single plant never meets the name rules.
TEST_P(DetectionTableTest, EachSampleReportsItsOwnEntry) {
  const std::uint16_t chunkSize = GetParam();
  Hooks().chunkSize = chunkSize;
  std::mt19937 random(chunkSize);
  const std::size_t size = chunkSize == ChunkSize ? 300 : 3 * chunkSize + 11;
  const std::size_t edge = chunkSize == ChunkSize ? 150 : chunkSize;
  for (int i = 1; i <= EntryCount; ++i) {
    const std::string signature = SignatureOf(i);
    for (const SampleKind& kind : Kinds) {
      for (Place place : {Place::Start, Place::AcrossEdge, Place::End}) {
        std::string bytes = Filler(random, size);
        if (kind.mz) bytes.replace(0, 2, "MZ");
        const std::size_t at = place == Place::Start ? (kind.mz ? 2 : 0)
                               : place == Place::End ? size - signature.size()
                                                     : edge - signature.size() / 2;
        bytes.replace(at, signature.size(), signature);
        dir_.WriteFile(kind.name, bytes);
        for (bool extensive : {false, true}) {
          ResetScanState();
          scanner::ScanOptions.extensiveSearch = extensive;
          Scan(kind.name);
          std::string lastFile;
          const std::vector<int> want =
              ExpectedReports(bytes, kind.name, extensive ? 0xFF : kind.mask, chunkSize, false, lastFile);
          const bool searched = (TypeMasks[i] & (extensive ? 0xFF : kind.mask)) != 0;
          ASSERT_EQ(want.empty(), !searched) << "entry " << i;
          ASSERT_TRUE(std::all_of(want.begin(), want.end(), [i](int e) { return e == i; }));
          ASSERT_EQ(FindLines(), ReportLines(kind.name, want, extensive))
              << "entry " << i << " in " << kind.name << (kind.mz ? " with MZ" : "") << " place "
              << static_cast<int>(place) << (extensive ? " /E" : "");
          ASSERT_EQ(scanner::ScanTotals.virusesFound, static_cast<int>(want.size()));
          ASSERT_EQ(scanner::ScanTotals.filesTested, 1);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, DetectionTableTest, ::testing::Values(ChunkSize, 25, 41, 100));

// Control rows written out: a boot-sector entry is not searched in files
// except under /E, a COM-only entry not in a file that starts with "MZ", a
// mask-0 entry never, and an overlay that starts with "MZ" is searched for
// COM entries.
TEST_F(FileScanTest, ControlRows) {
  struct Case {
    int entry;
    std::string_view name;
    bool mz, extensive;
    bool found;
  } cases[] = {
      {16, "BOOT.COM", false, false, false},                                            // Ohio Virus: boot sectors only
      {16, "BOOT.COM", false, true, true},    {93, "VIENNA.COM", true, false, false},   // Vienna-C Virus: COM only
      {93, "VIENNA.COM", false, false, true}, {158, "DAY10.COM", false, false, false},  // Day10 Virus: mask 0
      {158, "DAY10.COM", false, true, false}, {108, "VICTOR.OVL", false, false, false},  // Victor Virus: COM and EXE
      {108, "VICTOR.OVL", true, false, true},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    ResetScanState();
    std::string bytes = Filler(random, 200);
    if (c.mz) bytes.replace(0, 2, "MZ");
    bytes.replace(50, SignatureOf(c.entry).size(), SignatureOf(c.entry));
    dir_.WriteFile(c.name, bytes);
    scanner::ScanOptions.extensiveSearch = c.extensive;
    Scan(c.name);
    EXPECT_EQ(scanner::ScanTotals.virusesFound, c.found ? 1 : 0) << "entry " << c.entry << " in " << c.name;
  }
}

// ---- the chunk loop -----------------------------------------------------------------

// With the real chunk size: a file of exactly ChunkSize bytes is one chunk, one
// byte more makes a second chunk of the last 25 bytes; a signature wholly in
// the 24 re-read bytes is reported twice, one across the edge once.
TEST_F(FileScanTest, ReReadBytesAtTheChunkEdge) {
  struct Case {
    std::size_t size, at;
    int reports;
  } cases[] = {
      {ChunkSize, ChunkSize - 16, 1},      // ends on the last byte of the only chunk
      {ChunkSize + 1, ChunkSize - 15, 1},  // in the second chunk only
      {ChunkSize + 1, ChunkSize - 20, 2},  // wholly in the re-read bytes
      {ChunkSize + 1, ChunkSize - 24, 2},  // the first re-read byte on
      {ChunkSize + 1, ChunkSize - 25, 1},  // starts one byte before them
      {2 * ChunkSize, ChunkSize - 8, 1},   // across the edge
      {0, 0, 0},                           // empty file: one empty chunk
  };
  std::mt19937 random(3);
  const std::string signature = SignatureOf(ComEntry);
  for (const Case& c : cases) {
    ResetScanState();
    std::string bytes = Filler(random, c.size);
    if (c.size > 0) bytes.replace(c.at, signature.size(), signature);
    dir_.WriteFile("EDGE.COM", bytes);
    Scan("EDGE.COM");
    EXPECT_EQ(scanner::ScanTotals.virusesFound, c.reports) << "size " << c.size << " at " << c.at;
    EXPECT_EQ(scanner::ScanTotals.filesTested, 1);
  }
}

// Tail-only mode reads one chunk: the whole of a file shorter than 2000
// bytes, else exactly its last 2000 bytes.
TEST_F(FileScanTest, TailOnlyReadsTheLast2000Bytes) {
  struct Case {
    std::size_t size, at;
    bool found;
  } cases[] = {
      {TailSize - 1, 0, true},   // scanned whole
      {TailSize + 1, 0, false},  // offset 0 lies before the tail
      {TailSize + 1, 1, true},  {50000, 10, false}, {50000, 50000 - 16, true},
  };
  std::mt19937 random(4);
  const std::string signature = SignatureOf(5);
  for (const Case& c : cases) {
    ResetScanState();
    scanner::ScanOptions.tailOnly = true;
    std::string bytes = Filler(random, c.size);
    bytes.replace(c.at, signature.size(), signature);
    dir_.WriteFile("TAIL.COM", bytes);
    Scan("TAIL.COM");
    EXPECT_EQ(scanner::ScanTotals.virusesFound, c.found ? 1 : 0) << "size " << c.size << " at " << c.at;
  }
}

// ---- the name rules ---------------------------------------------------------------------

// With the real names: after an Israel strain no other Israel strain is
// reported in the chunk; after Sunday, no Israel strain whose signature
// starts with 12h, 3Dh, B4h or BEh (Israel Virus (USA) and (GP1) start with
// B4h); a suppressed find leaves the last report in place; the rules act
// within one chunk only.
TEST_F(FileScanTest, IsraelAndSundayRules) {
  struct Case {
    std::vector<int> planted;
    std::uint16_t chunkSize;
    std::vector<int> want;
  } cases[] = {
      {{2, 13}, ChunkSize, {2}},  // Israel, Israel (Suriv 3.00)
      {{65, 66}, ChunkSize, {65}},
      {{34, 65}, ChunkSize, {34}},        // Sunday, Israel (USA) B4h
      {{34, 66}, ChunkSize, {34}},        // Sunday, Israel (GP1) B4h
      {{34, 67}, ChunkSize, {34, 67}},    // Sunday, Israel (1244) 26h
      {{2, 34, 65}, ChunkSize, {2, 34}},  // Sunday is no Israel strain, then its rule
      {{2, 34, 67}, ChunkSize, {2, 34, 67}},
      {{13, 65, 34}, ChunkSize, {13, 34}},  // entry order, not file order
      {{2, 13}, 100, {2, 13}},              // in different chunks
  };
  std::mt19937 random(5);
  for (const Case& c : cases) {
    ResetScanState();
    Hooks().chunkSize = c.chunkSize;
    std::string bytes = Filler(random, 200);
    std::size_t at = 5;
    for (int entry : c.planted) {
      bytes.replace(at, SignatureOf(entry).size(), SignatureOf(entry));
      at += c.chunkSize == ChunkSize ? 40 : 145;  // 150: in the second 100-byte chunk only
    }
    dir_.WriteFile("ISRAEL.COM", bytes);
    Scan("ISRAEL.COM");
    EXPECT_EQ(FindLines(), ReportLines("ISRAEL.COM", c.want, false)) << "planted " << c.planted.front();
  }
}

// Entries that share a name: one report when they follow each other in a
// chunk; names X, Y, X give three reports, since only the last report is
// remembered; the same name in the next file is reported again.
TEST_F(FileScanTest, RepeatedNamesWithinAChunk) {
  struct Case {
    std::string_view names[3];
    int reports;
  } cases[] = {
      {{"Twin", "Twin", "Other"}, 2},
      {{"X", "Y", "X"}, 3},
      {{"Twin", "Twin", "Twin"}, 1},
  };
  std::mt19937 random(6);
  for (const Case& c : cases) {
    loadDatabase();
    ResetScanState();
    const int entries[] = {17, 18, 19};  // all searched in COM files
    std::string bytes = Filler(random, 200);
    for (int k = 0; k < 3; ++k) {
      SignatureDatabase[entries[k]].name = c.names[k];
      bytes.replace(10 + 40 * k, SignatureOf(entries[k]).size(), SignatureOf(entries[k]));
    }
    dir_.WriteFile("ONE.COM", bytes);
    dir_.WriteFile("TWO.COM", bytes);
    Scan("ONE.COM");
    EXPECT_EQ(scanner::ScanTotals.virusesFound, c.reports) << c.names[0] << c.names[1] << c.names[2];
    Scan("TWO.COM");
    EXPECT_EQ(scanner::ScanTotals.virusesFound, 2 * c.reports);
  }
}

// ---- screen, log, counters and flags --------------------------------------------------------

// The log line: directory, backslash and name right-aligned in 30
// characters (a longer path written whole), then the message of the mode.
TEST_F(FileScanTest, LogLines) {
  struct Case {
    std::string_view directory;
    bool extensive;
    std::string want;
  } cases[] = {
      {"C:\\UTIL", false, "                 C:\\UTIL\\A.COM contains virulent code of Black Jack 1701\r\n"},
      {"C:\\UTIL", true, "                 C:\\UTIL\\A.COM contains the signature of Black Jack 1701\r\n"},
      {"C:\\", false, "                     C:\\\\A.COM contains virulent code of Black Jack 1701\r\n"},
      {"C:\\SOME\\DEEPER\\DIRECTORY\\TREE", false,
       "C:\\SOME\\DEEPER\\DIRECTORY\\TREE\\A.COM contains virulent code of Black Jack 1701\r\n"},
      {"C:\\HID [Hidden Directory]", false,
       "C:\\HID [Hidden Directory]\\A.COM contains virulent code of Black Jack 1701\r\n"},
  };
  std::mt19937 random(8);
  std::string bytes = Filler(random, 100);
  bytes.replace(20, SignatureOf(ComEntry).size(), SignatureOf(ComEntry));
  dir_.WriteFile("A.COM", bytes);
  for (const Case& c : cases) {
    ResetScanState();
    ASSERT_EQ(rt::Rewrite(scanner::LogFile, "C:\\LOG.TXT"), 0);
    scanner::ScanOptions.writeLog = true;
    scanner::ScanOptions.extensiveSearch = c.extensive;
    scanner::currentDirectoryText.Assign(c.directory);
    Scan("A.COM");
    rt::Close(scanner::LogFile);
    EXPECT_EQ(dir_.ReadFile("LOG.TXT"), c.want);
  }
}

// A find: the screen line overwrites the progress line, the alert sounds,
// virusesFound counts reports, and the found flag is set only for
// ListForRemoval entries outside /E. Without /P nothing is logged.
TEST_F(FileScanTest, FindLineCountersAndFoundFlags) {
  struct Case {
    int entry;  // Black Jack 1701 lists for removal, 20 Datacrime IIB does not
    bool extensive;
    bool flagged;
  } cases[] = {{ComEntry, false, true}, {ComEntry, true, false}, {20, false, false}};
  std::mt19937 random(9);
  for (const Case& c : cases) {
    ResetScanState();
    const std::size_t tonesBefore = con::Tones().size();
    scanner::ScanOptions.extensiveSearch = c.extensive;
    std::string bytes = Filler(random, 100);
    bytes.replace(0, SignatureOf(c.entry).size(), SignatureOf(c.entry));
    dir_.WriteFile("F.COM", bytes);
    Scan("F.COM");
    EXPECT_EQ(FindLines(), ReportLines("F.COM", {c.entry}, c.extensive));
    EXPECT_EQ(std::vector<int>(con::Tones().begin() + static_cast<long>(tonesBefore), con::Tones().end()),
              (std::vector<int>{1000, 800, 1200}));
    EXPECT_EQ(scanner::ScanTotals.virusesFound, 1);
    for (int i = 1; i <= EntryCount; ++i) EXPECT_EQ(scanner::ScanTotals.found[i], c.flagged && i == c.entry);
    EXPECT_FALSE(dir_.Exists("ZENTROVA.LOG"));
  }
}

// The progress line: "Scanning " and the name from column 7 in yellow, the
// cursor back at column 1 in white.
TEST_F(FileScanTest, ProgressLine) {
  dir_.WriteFile("CLEAN.COM", "clean");
  Scan("CLEAN.COM");
  EXPECT_EQ(CursorRow().substr(0, 24), "      Scanning CLEAN.COM");
  EXPECT_EQ(con::WhereX(), 1);
  EXPECT_EQ(con::TextAttr() & 0x0F, 15);
  EXPECT_EQ(con::CellAt(con::WindowLeft() + 6, con::WindowTop() + con::WhereY() - 1).attr & 0x0F, 14);
  EXPECT_TRUE(FindLines().empty());
}

// ---- keys, /D, attributes, failures ------------------------------------------------------------

// Esc at the start of a file ends the scan before anything is shown, and the
// file still counts; other keys are dropped.
TEST_F(FileScanTest, EscAtTheStartOfAFile) {
  dir_.WriteFile("A.COM", SignatureOf(ComEntry));
  con::PushKeys("\x1b");
  Scan("A.COM");
  EXPECT_TRUE(scanner::abortRequested);
  EXPECT_EQ(scanner::ScanTotals.filesTested, 1);
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 0);

  ResetScanState();
  con::PushKeys("x");
  Scan("A.COM");
  EXPECT_FALSE(scanner::abortRequested);
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 1);
  EXPECT_FALSE(con::KeyPressed());
}

// Esc between chunks ends the file at once: the find of the first chunk
// stands, but there is no delete prompt and the file stays.
TEST_F(FileScanTest, EscBetweenChunksSkipsThePrompt) {
  std::mt19937 random(10);
  std::string bytes = Filler(random, 3 * ChunkSize);
  bytes.replace(100, SignatureOf(ComEntry).size(), SignatureOf(ComEntry));
  dir_.WriteFile("A.COM", bytes);
  scanner::ScanOptions.deleteInfected = true;
  con::PushKeys("ab\x1by");  // file start, first chunk, second chunk, (prompt)
  Scan("A.COM");
  EXPECT_TRUE(scanner::abortRequested);
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 1);
  EXPECT_FALSE(deletePending);
  EXPECT_TRUE(dir_.Exists("A.COM"));
  EXPECT_FALSE(Has(CursorRow(), "Delete file"));
}

// /D: "y" or "Y" deletes exactly the scanned file; "n", Esc or an extended
// key keeps it; a file without finds gets no question.
TEST_F(FileScanTest, DeleteQuestion) {
  struct Case {
    std::string_view keys;
    bool deleted;
  } cases[] = {{"y", true}, {"Y", true}, {"n", false}, {"\x1b", false}, {std::string_view("\0;", 2), false}};
  for (const Case& c : cases) {
    ResetScanState();
    dir_.WriteFile("A.COM", SignatureOf(ComEntry));
    dir_.WriteFile("B.COM", SignatureOf(ComEntry));
    scanner::ScanOptions.deleteInfected = true;
    con::PushKeys(std::string("ab") + std::string(c.keys));  // polled at the file's start and its one chunk
    Scan("A.COM");
    EXPECT_EQ(dir_.Exists("A.COM"), !c.deleted) << c.keys;
    EXPECT_TRUE(dir_.Exists("B.COM"));
    EXPECT_EQ(TranscriptHas("A.COM has been deleted"), c.deleted);
    if (!c.deleted) {
      EXPECT_TRUE(Has(CursorRow(), "Delete file A.COM (Y/N)? ")) << CursorRow();
    }
    EXPECT_FALSE(deletePending);
    while (con::KeyPressed()) con::ReadKey();
  }
  ResetScanState();
  dir_.WriteFile("CLEAN.COM", "clean");
  scanner::ScanOptions.deleteInfected = true;
  Scan("CLEAN.COM");
  EXPECT_FALSE(Has(CursorRow(), "Delete file"));
}

// Deleting a read-only file fails, and that is a run-time error 5 ("File
// access denied"); the file is left as it was, and its delete request does
// not outlive the scan that the error ended.
TEST_F(FileScanTest, DeletingAReadOnlyFileIsARunTimeError) {
  dir_.WriteFile("RO.COM", SignatureOf(ComEntry));
  ASSERT_EQ(dos::SetAttributes("RO.COM", dos::attr::ReadOnly), 0);
  scanner::ScanOptions.deleteInfected = true;
  con::PushKeys("aby");
  try {
    Scan("RO.COM");
    ADD_FAILURE() << "the delete did not fail";
  } catch (const rt::HaltSignal& halt) {
    EXPECT_EQ(halt.code, 5);
  }
  EXPECT_FALSE(deletePending);
  EXPECT_TRUE(dir_.Exists("RO.COM"));
  std::uint16_t attributes = 0;
  EXPECT_EQ(dos::GetAttributes("RO.COM", attributes), 0);
  EXPECT_TRUE(attributes & dos::attr::ReadOnly);
  dos::SetAttributes("RO.COM", 0);
}

// An open that refuses files with attributes (as a file server may): the
// scan clears them, scans, and gives them back afterwards, also when Esc
// ends the file.
void RefuseFilesWithAttributes(common::UntypedFile& file, std::uint16_t recordSize) {
  std::uint16_t attributes = 0;
  if (dos::GetAttributes(file.name, attributes) == 0 && attributes != 0) {
    common::dosError = dos::err::AccessDenied;
    return;
  }
  common::OpenReadOnly(file, recordSize);
}

TEST_F(FileScanTest, AttributesGivenBackAfterTheyWereCleared) {
  const std::uint16_t attributes = dos::attr::Hidden | dos::attr::System | dos::attr::Archive;
  std::mt19937 random(11);
  std::string bytes = Filler(random, 2 * ChunkSize);
  bytes.replace(10, SignatureOf(ComEntry).size(), SignatureOf(ComEntry));
  dir_.WriteFile("HID.COM", bytes);
  Hooks().open = RefuseFilesWithAttributes;
  for (std::string_view keys : {std::string_view(""), std::string_view("ab\x1b")}) {
    ResetScanState();
    ASSERT_EQ(dos::SetAttributes("HID.COM", attributes), 0);
    con::PushKeys(keys);
    Scan("HID.COM");
    EXPECT_EQ(scanner::ScanTotals.virusesFound, 1) << keys.size();
    std::uint16_t after = 0;
    EXPECT_EQ(dos::GetAttributes("HID.COM", after), 0);
    EXPECT_EQ(after, attributes);
  }
}

// A file that cannot be opened even with its attributes cleared (here: no
// free handle) is shown as "Error: Cannot open", counted, and given back its
// attributes; a file that vanished since the search is shown the same way.
TEST_F(FileScanTest, CannotOpen) {
  dir_.WriteFile("BUSY.COM", SignatureOf(ComEntry));
  ASSERT_EQ(dos::SetAttributes("BUSY.COM", dos::attr::Hidden), 0);
  std::vector<std::uint16_t> handles;
  std::uint16_t handle = 0;
  while (dos::Open("BUSY.COM", 0, handle) == 0) handles.push_back(handle);
  Scan("BUSY.COM");
  for (std::uint16_t h : handles) dos::Close(h);
  EXPECT_TRUE(Has(CursorRow(), "    Error: Cannot open BUSY.COM")) << CursorRow();
  EXPECT_EQ(scanner::ScanTotals.filesTested, 1);
  EXPECT_EQ(scanner::ScanTotals.virusesFound, 0);
  std::uint16_t attributes = 0;
  EXPECT_EQ(dos::GetAttributes("BUSY.COM", attributes), 0);
  EXPECT_EQ(attributes, dos::attr::Hidden);

  ResetScanState();
  Scan("GONE.COM");
  EXPECT_TRUE(Has(CursorRow(), "    Error: Cannot open GONE.COM")) << CursorRow();
  EXPECT_EQ(scanner::ScanTotals.filesTested, 1);
  EXPECT_FALSE(dir_.Exists("GONE.COM"));
}

// A file on a disk image whose cluster chain leaves the disk: the read that
// meets the break fails, so the scan shows "Error reading file" and ends the
// file there; the signature in the chunk before the break is found, the one
// after it is not, and the failure note names the image, the file in it and
// the broken FAT entry.
TEST_F(FileScanTest, ABrokenChainIsAReadError) {
  std::mt19937 random(14);
  std::string bytes = Filler(random, 70000);
  bytes.replace(100, SignatureOf(ComEntry).size(), SignatureOf(ComEntry));
  bytes.replace(60000, SignatureOf(5).size(), SignatureOf(5));
  image_test::ImageBuilder image(dir_, "disk.img", "-f 1440");
  image.File("\\A.COM", bytes);
  image_test::Bytes disk = image.Read();
  // 1.44 MB floppy: one reserved sector, two FATs of 9 sectors, root after
  // them; clusters of one sector. Cluster 82 (file offset 40960) is made to
  // point beyond the disk in both FATs.
  const std::size_t root = 19 * 512;
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(&disk[root]), 11), "A       COM");
  ASSERT_EQ(disk[root + 26] | disk[root + 27] << 8, 2);
  for (std::size_t fat : {std::size_t{512}, std::size_t{512 + 9 * 512}}) {
    const std::size_t at = fat + 82 * 3 / 2;  // even cluster: the low 12 bits
    image_test::PutLe16(disk, at, static_cast<std::uint16_t>((disk[at] | disk[at + 1] << 8) & 0xF000) | 0x0F00);
  }
  image.Write(disk);
  platform::Config config;
  config.drives = "C=" + image.Path();
  platform::testing::StartForTest(config);
  ResetScanState();
  const unsigned notesBefore = dos::host::LastFailure().serial;
  Scan("A.COM");
  EXPECT_EQ(FindLines(), ReportLines("A.COM", {ComEntry}, false));
  EXPECT_TRUE(TranscriptHas("Error reading file A.COM"));
  EXPECT_EQ(scanner::ScanTotals.filesTested, 1);
  ASSERT_TRUE(dos::host::FailureNotedSince(notesBefore));
  EXPECT_EQ(std::string(dos::host::LastFailure().hostPath), image.Path() + ":\\A.COM");
  EXPECT_EQ(std::string(dos::host::LastFailure().reason), "FAT chain leaves the volume at cluster 82");
}

// A host file cut short while it is scanned: DOS keeps the size of the open,
// the reads come back short or empty. Wherever the cut lies (before the first
// overlap, at a chunk's end, inside a later chunk) the file's scan ends at
// its new end without a read error and without a seek before the file's
// start, the host's error channel says it was scanned in part, and the run
// goes on with the next file.
struct Cut {
  std::string hostPath;
  std::size_t size = 0;
} cut;
void OpenThenCut(common::UntypedFile& file, std::uint16_t recordSize) {
  common::OpenReadOnly(file, recordSize);
  if (common::dosError == dos::err::None) {
    EXPECT_EQ(::truncate(cut.hostPath.c_str(), static_cast<off_t>(cut.size)), 0);
  }
}

std::vector<std::string> cutLines;  // the host's error channel during the scans

TEST_F(FileScanTest, AFileCutShortDuringItsScanEndsAtItsNewEnd) {
  host_errors::SetObserver([](std::string_view line) { cutLines.emplace_back(line); });
  std::mt19937 random(21);
  std::string bytes = Filler(random, 70000);
  bytes.replace(5000, SignatureOf(ComEntry).size(), SignatureOf(ComEntry));
  const std::string next = Filler(random, 300) + SignatureOf(ComEntry);
  for (std::size_t size :
       {std::size_t{0}, std::size_t{10}, std::size_t{ChunkSize}, std::size_t{ChunkSize + 5}, std::size_t{40000}}) {
    SCOPED_TRACE(size);
    ResetScanState();
    cutLines.clear();
    cut = {dir_.WriteFile("CUT.COM", bytes), size};
    dir_.WriteFile("NEXT.COM", next);
    Hooks().open = OpenThenCut;
    Scan("CUT.COM");
    ResetHooks();
    Scan("NEXT.COM");
    std::vector<std::string> expected =
        ReportLines("CUT.COM", size > 5000 ? std::vector<int>{ComEntry} : std::vector<int>{}, false);
    for (const std::string& line : ReportLines("NEXT.COM", {ComEntry}, false)) expected.push_back(line);
    EXPECT_EQ(FindLines(), expected);
    EXPECT_FALSE(TranscriptHas("Error reading file"));
    EXPECT_EQ(scanner::ScanTotals.filesTested, 2);
    ASSERT_EQ(cutLines.size(), 1u);
    EXPECT_EQ(cutLines[0].rfind("dos: file ended before its size, scanned in part: C:\\CUT.COM: ", 0), 0u)
        << cutLines[0];
  }
  host_errors::SetObserver(nullptr);
}

// ---- the prefilter changes nothing ------------------------------------------------------------

// Everything a scan leaves behind, to compare two scans.
struct ScanOutcome {
  std::vector<std::string> transcript;
  std::string log;
  std::string cursorRow;
  int virusesFound = 0;
  std::vector<bool> found;
  std::size_t tones = 0;
  std::string current, lastReported, lastReportedFile;
  bool abort = false, exists = false;

  bool operator==(const ScanOutcome&) const = default;
};

std::string EntryImage(const VirusEntry& entry) {
  return std::string(entry.name.View()) + "|" + std::string(entry.signature.View());
}

class DifferentialTest : public FileScanTest {
 protected:
  struct Setting {
    std::string name;
    std::uint16_t chunkSize;
    bool extensive, tailOnly, log, del;
    std::string keys;
  };

  ScanOutcome Run(const Setting& s, const std::string& bytes, SearchMode mode, const FindMemoryRecord& memoryBefore) {
    ResetScanState();
    FindMemory = memoryBefore;
    Hooks().searchMode = mode;
    Hooks().chunkSize = s.chunkSize;
    dir_.WriteFile(s.name, bytes);
    scanner::ScanOptions.extensiveSearch = s.extensive;
    scanner::ScanOptions.tailOnly = s.tailOnly;
    scanner::ScanOptions.writeLog = s.log;
    scanner::ScanOptions.deleteInfected = s.del;
    scanner::currentDirectoryText.Assign("C:\\WORK");
    if (s.log) {
      EXPECT_EQ(rt::Rewrite(scanner::LogFile, "C:\\ZENTROVA.LOG"), 0);
    }
    con::PushKeys(s.keys);
    const std::size_t tonesBefore = con::Tones().size();
    Scan(s.name);
    if (s.log) rt::Close(scanner::LogFile);
    while (con::KeyPressed()) con::ReadKey();
    ScanOutcome outcome;
    outcome.transcript = con::Transcript();
    outcome.log = s.log ? dir_.ReadFile("ZENTROVA.LOG") : "";
    outcome.cursorRow = CursorRow();
    outcome.virusesFound = scanner::ScanTotals.virusesFound;
    outcome.found.assign(std::begin(scanner::ScanTotals.found), std::end(scanner::ScanTotals.found));
    outcome.tones = con::Tones().size() - tonesBefore;
    outcome.current = EntryImage(FindMemory.current);
    outcome.lastReported = EntryImage(FindMemory.lastReported);
    outcome.lastReportedFile = std::string(FindMemory.lastReportedFile.View());
    outcome.abort = scanner::abortRequested;
    outcome.exists = dir_.Exists(s.name);
    return outcome;
  }

  // Random files (program-like filler, planted signatures of related strains,
  // cut signatures, signatures on chunk edges) under random settings: both
  // ways of choosing the entries give the same screen, log, counters, flags
  // and report memory.
  void CompareModes(std::uint32_t seed, int rounds) {
    std::mt19937 random(seed);
    const std::string names[] = {"P.COM", "P.EXE", "P.OVL", "P.SYS", "P.DAT"};
    const std::uint16_t chunkSizes[] = {25, 26, 37, 64, 100, 4096, ChunkSize};
    const int related[] = {2, 13, 34, 65, 66, 67, 68, 94, 95, 100, 3, 4, 121, 14, 15, 16, 7, 61};
    for (int round = 0; round < rounds; ++round) {
      Setting s{names[random() % 5],
                chunkSizes[random() % 7],
                random() % 4 == 0,
                random() % 6 == 0,
                random() % 2 == 0,
                random() % 3 == 0,
                ""};
      const std::size_t size = random() % 3 == 0 ? random() % 200 : random() % (s.chunkSize < 1000 ? 3000 : 70000);
      // A key for every poll (the file's start and each chunk), sometimes
      // Esc at one of them, then the answer to the delete question.
      const std::size_t polls = 1 + ChunksOf(size, s.chunkSize, s.tailOnly).size();
      s.keys.assign(polls, 'a');
      if (random() % 8 == 0) s.keys[random() % polls] = '\x1b';
      s.keys += random() % 2 ? "n" : "y";
      std::string bytes(size, '\0');
      for (char& c : bytes) c = random() % 3 ? static_cast<char>(random() % 8) : static_cast<char>(random());
      if (size >= 2 && random() % 2) bytes.replace(0, 2, "MZ");
      const int plants = static_cast<int>(random() % 6);
      for (int n = 0; n < plants; ++n) {
        const int entry =
            random() % 2 ? related[random() % std::size(related)] : 1 + static_cast<int>(random() % EntryCount);
        std::string signature = SignatureOf(entry);
        if (random() % 5 == 0) signature.pop_back();  // a near miss
        if (signature.size() > size) continue;
        std::size_t at = random() % (size - signature.size() + 1);
        if (random() % 3 == 0 && size > s.chunkSize) {  // on or near the first chunk edge
          const std::size_t edge = s.chunkSize - ChunkOverlap + random() % (ChunkOverlap + 16);
          if (edge + signature.size() <= size && edge >= 8) at = edge - 8;
        }
        bytes.replace(at, signature.size(), signature);
      }
      FindMemoryRecord before;
      if (random() % 2) before.lastReportedFile.Assign(s.name);
      if (random() % 2) before.lastReported = SignatureDatabase[1 + random() % EntryCount];
      const ScanOutcome plain = Run(s, bytes, SearchMode::EveryEntry, before);
      const ScanOutcome filtered = Run(s, bytes, SearchMode::Prefiltered, before);
      ASSERT_TRUE(plain == filtered) << "round " << round << " " << s.name << " chunk " << s.chunkSize << " size "
                                     << size;
      if (plain.virusesFound > 0) ++roundsWithFinds_;
    }
  }
  int roundsWithFinds_ = 0;
};

TEST_F(DifferentialTest, ShippedTable) {
  CompareModes(12, 300);
  EXPECT_GT(roundsWithFinds_, 50);  // the comparison saw finds, not only clean files
}

// With a rewritten table: short signatures (always searched), shared names
// and near-identical signatures.
TEST_F(DifferentialTest, RewrittenTable) {
  SignatureDatabase[17].signature = std::string_view("\x03\x04", 2);
  SignatureDatabase[18].signature = std::string_view("\x01\x02\x03\x04", 4);
  SignatureDatabase[19].signature = std::string_view("\x01\x02\x03\x05", 4);
  SignatureDatabase[19].name = SignatureDatabase[18].name;
  SignatureDatabase[20].signature = std::string_view("\x07", 1);
  SignatureDatabase[21].signature = std::string_view();
  CompareModes(13, 150);
  EXPECT_GT(roundsWithFinds_, 50);
}

}  // namespace
}  // namespace detect
