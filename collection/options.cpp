// SPDX-License-Identifier: MIT
#include "collection/options.h"

#include <getopt.h>

#include <cstdlib>

#include "collection/budget.h"

namespace collection {

const char* const UsageText =
    "Usage: zentrova-collection [-j N] [--json FILE] [--keep-going] [--move-to|--copy-to DIR] PATH...\n"
    "                           [-- ZENTROVA-OPTIONS]\n"
    "       zentrova-collection --list [-0] PATH...\n"
    "       zentrova-collection [-j N] [--json FILE] [--keep-going] --items FILE|- [-0] [-- ZENTROVA-OPTIONS]\n"
    "       zentrova-collection --merge [--items FILE] [--json FILE] REPORT...\n"
    "Scans folders, disk images and archives, each item as a drive of its own, N at a time.\n"
    "  -j N            scan N items at a time (default: the number of processors)\n"
    "  --json FILE     one JSON line per item to FILE (- for standard output)\n"
    "  -k, --keep-going  scan every item even after one failed\n"
    "  --list          print the items, one a line, and scan nothing\n"
    "  --items FILE    scan the items listed in FILE (- for standard input)\n"
    "  -0              --list and --items: names end with NUL, not a line end (any name)\n"
    "  --scanner FILE  the zentrova program to run\n"
    "  --exclude GLOB  leave out files and folders whose name or relative path matches\n"
    "                  (as tar --exclude; also archive and image members; repeatable)\n"
    "  --exclude-dir GLOB  leave out the folders that match (also inside images and archives)\n"
    "  --max-depth N   open containers nested down to N levels (default 8); deeper ones fail\n"
    "  --temp-budget SIZE  private copies of members at once, all workers together\n"
    "                  (default: a quarter of TMPDIR's free space, at most 16G; K, M, G, T)\n"
    "  --finds-exit N  the exit status of finds without a failure (default 1)\n"
    "  --resume REPORT skip the items REPORT has as clean or infected, unchanged (repeatable)\n"
    "  --merge         merge reports: the latest line of each item, every --items item present\n"
    "  --any-version   take report lines of another version of the kit\n"
    "  --move-to DIR   move each infected file (an image or archive whole) into DIR\n"
    "  --copy-to DIR   copy each infected file (an image or archive whole) into DIR\n"
    "  -h, --help      this text (--version: the kit's version)\n"
    "  -- OPTIONS      zentrova options for every item (default: /S /B)\n"
    "Options may be bundled (-kj2) and take their value after '=' (--json=FILE).\n"
    "The zentrova program: --scanner, else $ZENTROVA_SCANNER, else the one beside this program.\n"
    "Exit status: 0 all clean, 1 viruses found (--finds-exit), 2 an item could not be scanned or is missing,\n"
    "130 interrupted.\n";

namespace {

// The command line is read by getopt_long, so every spelling users know
// works: "--json FILE" and "--json=FILE", bundled short options ("-kj2"),
// unambiguous abbreviations of long names, and "--" to end the options
// (what follows it is handed to the scanner). The options themselves are
// one table, a row each: its names, whether it takes a value, and what the
// value does to Options.

bool ParseJobs(const std::string& text, unsigned& jobs) {
  // At most six digits keep strtol far from overflow: "000016" gives 16, while "0000016" is
  // refused. The digit test below also turns away the signs and blanks that strtol would accept.
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 4096) return false;
  jobs = static_cast<unsigned>(value);
  return true;
}

bool ParseFindsExit(const std::string& text, int& code) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > 255) return false;
  code = static_cast<int>(value);
  return true;
}

bool Jobs(const std::string& text, Options& o, std::string& error) {
  if (ParseJobs(text, o.jobs)) return true;
  error = "-j needs a number from 1 to 4096, not \"" + text + "\"";
  return false;
}

bool MaxDepth(const std::string& text, Options& o, std::string& error) {
  unsigned depth = 0;
  if (!ParseJobs(text, depth) || depth > 64) {
    error = "--max-depth needs a number from 1 to 64, not \"" + text + "\"";
    return false;
  }
  o.maxDepth = static_cast<int>(depth);
  return true;
}

bool Budget(const std::string& text, Options& o, std::string& error) {
  if (ParseSize(text, o.tempBudget)) return true;
  error = "--temp-budget needs a size (bytes, or a number with K, M, G or T), not \"" + text + "\"";
  return false;
}

// --move-to DIR, --copy-to DIR: the quarantine folder (one of the two).
bool Folder(const std::string& text, std::string& into, const char* name, std::string& error) {
  if (text.empty()) {
    error = std::string(name) + " needs a folder";
    return false;
  }
  into = text;
  return true;
}

bool FindsExit(const std::string& text, Options& o, std::string& error) {
  if (ParseFindsExit(text, o.findsExit)) return true;
  error = "--finds-exit needs a number from 0 to 255, not \"" + text + "\"";
  return false;
}

// A glob is handed to the scanners one a line (DOS_EXCLUDE): it holds none.
bool Glob(const char* option, const std::string& text, std::vector<std::string>& globs, std::string& error) {
  if (text.empty() || text.find('\n') != std::string::npos) {
    error = std::string(option) + " needs a pattern without line breaks";
    return false;
  }
  globs.push_back(text);
  return true;
}

/// One option of the command line.
struct OptionRow {
  const char* longName;  ///< without the dashes; nullptr: a short option only
  char shortName;        ///< 0: a long option only
  bool takesValue;
  /// Applies the option (value: empty when it takes none); false with a
  /// message when the value is no good.
  bool (*apply)(const std::string& value, Options& options, std::string& error);
};

// A new option is one row here (and a line of UsageText).
const OptionRow OptionTable[] = {
    {"jobs", 'j', true, Jobs},
    {"json", 0, true, [](const std::string& v, Options& o, std::string&) { return o.jsonFile = v, true; }},
    {"keep-going", 'k', false, [](const std::string&, Options& o, std::string&) { return o.keepGoing = true; }},
    {"list", 0, false, [](const std::string&, Options& o, std::string&) { return o.listOnly = true; }},
    {"null", '0', false, [](const std::string&, Options& o, std::string&) { return o.nulSeparated = true; }},
    {"items", 0, true, [](const std::string& v, Options& o, std::string&) { return o.itemsFile = v, true; }},
    {"scanner", 0, true, [](const std::string& v, Options& o, std::string&) { return o.scanner = v, true; }},
    {"max-depth", 0, true, MaxDepth},
    {"temp-budget", 0, true, Budget},
    {"finds-exit", 0, true, FindsExit},
    {"move-to", 0, true,
     [](const std::string& v, Options& o, std::string& e) { return Folder(v, o.moveTo, "--move-to", e); }},
    {"copy-to", 0, true,
     [](const std::string& v, Options& o, std::string& e) { return Folder(v, o.copyTo, "--copy-to", e); }},
    {"resume", 0, true, [](const std::string& v, Options& o, std::string&) { return o.resume.push_back(v), true; }},
    {"merge", 0, false, [](const std::string&, Options& o, std::string&) { return o.merge = true; }},
    {"any-version", 0, false, [](const std::string&, Options& o, std::string&) { return o.anyVersion = true; }},
    {"exclude", 0, true,
     [](const std::string& v, Options& o, std::string& e) { return Glob("--exclude", v, o.exclusions.any, e); }},
    {"exclude-dir", 0, true,
     [](const std::string& v, Options& o, std::string& e) {
       return Glob("--exclude-dir", v, o.exclusions.directories, e);
     }},
    {"help", 'h', false, [](const std::string&, Options& o, std::string&) { return o.help = true; }},
    {"version", 0, false, [](const std::string&, Options& o, std::string&) { return o.version = true; }},
};
constexpr int RowCount = static_cast<int>(sizeof OptionTable / sizeof OptionTable[0]);

// getopt_long's value of a row: its short letter, or past every character
// for a long option only.
constexpr int LongOnlyBase = 256;
int CodeOf(int row) {
  return OptionTable[row].shortName != 0 ? static_cast<unsigned char>(OptionTable[row].shortName) : LongOnlyBase + row;
}
int RowOf(int code) {
  for (int row = 0; row < RowCount; ++row)
    if (CodeOf(row) == code) return row;
  return -1;
}

// The spelling to name an option by in a message.
std::string NameOf(int row) {
  return OptionTable[row].longName != nullptr ? std::string("--") + OptionTable[row].longName
                                              : std::string("-") + OptionTable[row].shortName;
}
std::string NameOfCode(int code) {
  const int row = RowOf(code);
  if (row >= 0 && code < LongOnlyBase && code > 0) return std::string("-") + static_cast<char>(code);
  return row >= 0 ? NameOf(row) : std::string();
}

// "-" first: paths come back in order (code 1), so "--" is where the
// scanner's options start and nothing is moved across it; ":" next: a
// missing value is told apart from an unknown option.
std::string ShortOptions() {
  std::string spec = "-:";
  for (const OptionRow& row : OptionTable) {
    if (row.shortName == 0) continue;
    spec += row.shortName;
    if (row.takesValue) spec += ':';
  }
  return spec;
}

std::vector<option> LongOptions() {
  std::vector<option> table;
  for (int row = 0; row < RowCount; ++row)
    if (OptionTable[row].longName != nullptr)
      table.push_back({OptionTable[row].longName, OptionTable[row].takesValue ? required_argument : no_argument,
                       nullptr, CodeOf(row)});
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// The long names an abbreviation (the part of "--abbr=value" before "=")
// could stand for.
std::size_t LongNamesStartingWith(const std::string& abbreviation) {
  std::size_t count = 0;
  for (const OptionRow& row : OptionTable)
    if (row.longName != nullptr && std::string(row.longName).rfind(abbreviation, 0) == 0) ++count;
  return count;
}

// The message for what getopt_long refused: arg is the argument it was
// reading, code its answer (':' or '?').
std::string Refusal(int code, const std::string& arg) {
  if (code == ':') {
    if (arg.rfind("--", 0) == 0) return arg.substr(0, arg.find('=')) + " needs a value";
    const std::string name = NameOfCode(optopt);
    return (name.empty() ? arg : name) + " needs a value";
  }
  if (arg.rfind("--", 0) == 0) {
    const std::string spelled = arg.substr(0, arg.find('='));
    const int row = optopt != 0 ? RowOf(optopt) : -1;
    if (row >= 0) return NameOf(row) + " takes no value";
    if (LongNamesStartingWith(spelled.substr(2)) > 1) return "ambiguous option " + spelled;
    return "unknown option " + spelled;
  }
  return "unknown option -" + std::string(1, static_cast<char>(optopt));
}

// Reads the arguments into options: paths in order, the options' rows
// applied, what follows "--" the scanner's.
bool ReadArguments(const std::vector<std::string>& args, Options& options, std::string& error) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back("zentrova-collection");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());
  const std::string shortOptions = ShortOptions();
  const std::vector<option> longOptions = LongOptions();
  optind = 0;  // glibc: start afresh (each call is a command line of its own)
  opterr = 0;
  for (;;) {
    const int before = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      options.paths.emplace_back(optarg);
      continue;
    }
    if (code == '?' || code == ':') {
      // The argument read: optind has moved past it unless more letters
      // of a bundle follow.
      const int at = before < argc ? before : argc - 1;
      error = Refusal(code, storage[static_cast<std::size_t>(at)]);
      return false;
    }
    const int row = RowOf(code);
    if (row < 0) {
      error = "unknown option";
      return false;
    }
    if (!OptionTable[row].apply(optarg != nullptr ? std::string(optarg) : std::string(), options, error)) return false;
  }
  // getopt_long stops after "--" (or at the end); the rest is the scanner's.
  for (int k = optind; k < argc; ++k) options.scannerOptions.push_back(storage[static_cast<std::size_t>(k)]);
  return true;
}

bool CheckPieceOptions(const Options& options, std::string& error) {
  if (options.merge && (options.listOnly || !options.resume.empty())) {
    error = "--merge goes with neither --list nor --resume";
    return false;
  }
  if (options.merge && options.paths.empty()) {
    error = "--merge needs the reports to merge";
    return false;
  }
  if (options.listOnly && !options.resume.empty()) {
    error = "--list and --resume do not go together";
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  if (!ReadArguments(args, options, error)) return false;
  if (options.help || options.version) return true;
  if (!CheckPieceOptions(options, error)) return false;
  if (!options.moveTo.empty() && !options.copyTo.empty()) {
    error = "give either --move-to or --copy-to, not both";
    return false;
  }
  if ((!options.moveTo.empty() || !options.copyTo.empty()) && (options.merge || options.listOnly)) {
    error = std::string(options.moveTo.empty() ? "--copy-to" : "--move-to") + " goes with a scan, not with " +
            (options.merge ? "--merge" : "--list");
    return false;
  }
  if (options.merge) return true;
  if (options.listOnly && !options.itemsFile.empty()) {
    error = "--list and --items do not go together";
    return false;
  }
  if (!options.itemsFile.empty() && !options.paths.empty()) {
    error = "give either paths or --items, not both";
    return false;
  }
  if (options.itemsFile.empty() && options.paths.empty()) {
    error = "no path to scan";
    return false;
  }
  return true;
}

}  // namespace collection
