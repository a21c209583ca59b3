// Command-line options in the style the programs have always taken: "-x v", "--x v", "-x=v",
// parsing stops at the first argument that is not an option.
#pragma once

#include "base/errors.hpp"

#include <string>
#include <vector>

namespace kv {

struct FlagSpec {
  std::string name;
  std::string help;
  std::string* value;
  std::string defaultValue;
};

// The message of a request for help: "-h", "-help", "--h" or "--help".
inline constexpr const char* kFlagHelpRequested = "flag: help requested";

// Parses args; on failure returns the parser's message (the summary is written by the caller).
Err parseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags);
// The same; the arguments left after the options (from the first one that is not an option, or
// after "--") are stored in `rest`.
Err parseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& flags,
               std::vector<std::string>* rest);
// "Usage of <cmd>:" followed by each option with its help and default.
std::string flagSummary(const std::string& command, const std::vector<FlagSpec>& flags);

}  // namespace kv
