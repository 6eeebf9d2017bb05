// SPDX-License-Identifier: MIT
#include "collection/options.h"

#include <cstdlib>
#include <functional>

#include "collection/budget.h"

namespace collection {

const char* const UsageText =
    "Usage: zentrova-collection [-j N] [--json FILE] [--keep-going] PATH... [-- ZENTROVA-OPTIONS]\n"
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
    "  --max-depth N   open containers nested down to N levels (default 8); deeper ones fail\n"
    "  --temp-budget SIZE  private copies of members at once, all workers together\n"
    "                  (default: a quarter of TMPDIR's free space, at most 16G; K, M, G, T)\n"
    "  --finds-exit N  the exit status of finds without a failure (default 1)\n"
    "  --resume REPORT skip the items REPORT has as clean or infected, unchanged (repeatable)\n"
    "  --merge         merge reports: the latest line of each item, every --items item present\n"
    "  --any-version   take report lines of another version of the kit\n"
    "  -h, --help      this text (--version: the kit's version)\n"
    "  -- OPTIONS      zentrova options for every item (default: /S /B)\n"
    "The zentrova program: --scanner, else $ZENTROVA_SCANNER, else the one beside this program.\n"
    "Exit status: 0 all clean, 1 viruses found (--finds-exit), 2 an item could not be scanned or is missing,\n"
    "130 interrupted.\n";

namespace {

bool ParseJobs(const std::string& text, unsigned& jobs) {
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

// The options of a collection scanned in pieces; false when arg is none of
// them.
bool ParsePieceOption(const std::string& arg, const std::function<bool(std::string&)>& value, Options& options,
                      std::string& error, bool& ok) {
  ok = true;
  if (arg == "--finds-exit") {
    std::string text;
    ok = value(text);
    if (ok && !ParseFindsExit(text, options.findsExit)) {
      error = "--finds-exit needs a number from 0 to 255, not \"" + text + "\"";
      ok = false;
    }
  } else if (arg == "--resume") {
    ok = value(options.resume.emplace_back());
  } else if (arg == "--merge") {
    options.merge = true;
  } else if (arg == "--any-version") {
    options.anyVersion = true;
  } else {
    return false;
  }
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
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    auto value = [&](std::string& out) {
      if (k + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++k];
      return true;
    };
    if (arg == "--") {
      options.scannerOptions.assign(args.begin() + static_cast<std::ptrdiff_t>(k + 1), args.end());
      break;
    }
    bool ok = true;
    if (ParsePieceOption(arg, value, options, error, ok)) {
      if (!ok) return false;
    } else if (arg == "-j" || arg == "--jobs") {
      std::string text;
      if (!value(text)) return false;
      if (!ParseJobs(text, options.jobs)) {
        error = "-j needs a number from 1 to 4096, not \"" + text + "\"";
        return false;
      }
    } else if (arg.rfind("-j", 0) == 0 && arg.size() > 2) {
      if (!ParseJobs(arg.substr(2), options.jobs)) {
        error = "-j needs a number from 1 to 4096, not \"" + arg.substr(2) + "\"";
        return false;
      }
    } else if (arg == "--json") {
      if (!value(options.jsonFile)) return false;
    } else if (arg == "--keep-going" || arg == "-k") {
      options.keepGoing = true;
    } else if (arg == "--list") {
      options.listOnly = true;
    } else if (arg == "-0" || arg == "--null") {
      options.nulSeparated = true;
    } else if (arg == "--items") {
      if (!value(options.itemsFile)) return false;
    } else if (arg == "--max-depth") {
      std::string text;
      if (!value(text)) return false;
      unsigned depth = 0;
      if (!ParseJobs(text, depth) || depth > 64) {
        error = "--max-depth needs a number from 1 to 64, not \"" + text + "\"";
        return false;
      }
      options.maxDepth = static_cast<int>(depth);
    } else if (arg == "--temp-budget") {
      std::string text;
      if (!value(text)) return false;
      if (!ParseSize(text, options.tempBudget)) {
        error = "--temp-budget needs a size (bytes, or a number with K, M, G or T), not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--scanner") {
      if (!value(options.scanner)) return false;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      options.paths.push_back(arg);
    }
  }
  if (options.help || options.version) return true;
  if (!CheckPieceOptions(options, error)) return false;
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
