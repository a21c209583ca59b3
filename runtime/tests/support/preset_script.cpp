/*
 * Joins the quoted runs after "sh -c " back into the script, and gives nullopt for any other form.
 */
#include "support/preset_script.hpp"

namespace kvtest {

std::optional<std::string> unwrapPresetCommand(const std::string& command) {
  const std::string prefix = "sh -c ";
  if (command.compare(0, prefix.size(), prefix) != 0 || command.size() == prefix.size()) return std::nullopt;
  std::string script;
  for (size_t i = prefix.size(); i < command.size();) {
    char open = command[i];
    if (open != '\'' && open != '"') return std::nullopt;
    size_t close = command.find(open, i + 1);
    if (close == std::string::npos) return std::nullopt;
    std::string run = command.substr(i + 1, close - i - 1);
    // Double quotes may hold only a single quote: 'it'"'"'s' reads back as it's, while "abc" is
    // refused.
    if (open == '"' && run != "'") return std::nullopt;
    script += run;
    i = close + 1;
  }
  return script;
}

}  // namespace kvtest
