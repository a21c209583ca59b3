// Reads back the script of a prepared preset command: "sh -c " and one word made of '…' runs and
// "'" runs, exactly the form the shell quoting of the service produces.
#pragma once

#include <optional>
#include <string>

namespace kvtest {

std::optional<std::string> unwrapPresetCommand(const std::string& command);

}  // namespace kvtest
