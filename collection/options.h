#pragma once
// The command line of zentrova-collection.

#include <string>
#include <vector>

namespace collection {

struct Options {
  unsigned jobs = 0;     ///< 0: the number of processors
  std::string jsonFile;  ///< "-": standard output; empty: none
  bool keepGoing = false;
  bool listOnly = false;      ///< --list
  std::string itemsFile;      ///< --items FILE ("-": standard input)
  bool nulSeparated = false;  ///< -0: --list and --items separate names by NUL, not line ends
  std::string scanner;        ///< --scanner FILE
  bool help = false;
  bool version = false;
  std::vector<std::string> paths;
  std::vector<std::string> scannerOptions;  ///< after "--"
};

/// Parses the arguments after the program name; false with a message for
/// the user when they make no sense together.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

/// The usage text.
extern const char* const UsageText;

}  // namespace collection
