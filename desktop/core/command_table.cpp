/*
 * Looks commands up by a linear scan that compares whole names, so the first of two rows with one
 * name wins.
 */
#include "desktop/core/command_table.hpp"

namespace kv::desktop {

const CommandRow* findCommand(CommandTable table, std::string_view name) {
  for (const auto& cmd : table)
    if (name == cmd.name) return &cmd;
  return nullptr;
}

std::vector<std::string_view> commandNames(CommandTable table) {
  std::vector<std::string_view> out;
  for (const auto& cmd : table) out.push_back(cmd.name);
  return out;
}

}  // namespace kv::desktop
