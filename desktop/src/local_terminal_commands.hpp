// The bodies of the local_terminal_* commands. Open, list, close, read, write and resize run as
// blocking jobs; subscribe, ack and unsubscribe take short locks only and run in the task.
// `window` is the label of the calling window.
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/src/local_terminal.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kv::desktop {

Result<Json> open_local_terminal(LocalTerminals& reg, std::optional<uint16_t> cols, std::optional<uint16_t> rows);
Json list_local_terminals(LocalTerminals& reg);
Result<Json> close_local_terminal(LocalTerminals& reg, const std::string& id);

Result<Json> read_local_terminal(LocalTerminals& reg, const std::string& id, std::optional<uint64_t> cursor,
                                 const std::string& window);
Result<Json> subscribe_local_terminal(LocalTerminals& reg, const std::string& id, std::optional<uint64_t> cursor,
                                      PageChannel channel, const std::string& window);
Result<Json> ack_local_terminal(LocalTerminals& reg, const std::string& id, const std::string& subscriptionId,
                                uint64_t sequence, const std::string& window);
Json unsubscribe_local_terminal(LocalTerminals& reg, const std::string& id, const std::string& subscriptionId,
                                const std::string& window);

Result<Json> write_local_terminal(LocalTerminals& reg, const std::string& id, const std::string& data,
                                  const std::string& window);
Result<Json> resize_local_terminal(LocalTerminals& reg, const std::string& id, uint16_t cols, uint16_t rows,
                                   const std::string& window);

Json serialize_ok_result(bool ok);

// local_terminal_*: the rows of the bodies above.
CommandTable localTerminalCommands();

}  // namespace kv::desktop
