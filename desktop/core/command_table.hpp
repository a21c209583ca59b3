// The command table's row: a command's name, where it runs, the text a failed blocking job of it
// replies, and its body. Each family in desktop/src supplies its rows; the program's assembly joins
// them into the one table the application holds and invoke_handler looks names up in.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace kv::desktop {

struct CommandCtx;

struct CommandRow {
  const char* name;
  bool async;  // false: runs inside invoke_handler on the UI thread; true: as a task
  // What a failed blocking job replies; nullptr: "<name> task failed: <reason>".
  const char* jobFailureText;
  void (*body)(CommandCtx&);
};

using CommandTable = std::span<const CommandRow>;

// The row named `name`, nullptr when the table has none (names match exactly).
const CommandRow* findCommand(CommandTable table, std::string_view name);
// The table's names, in its order.
std::vector<std::string_view> commandNames(CommandTable table);

}  // namespace kv::desktop
