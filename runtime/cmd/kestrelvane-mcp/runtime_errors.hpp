// What an agent may read of a runtime error: one of nine fixed texts by code, or a known
// validation message of the runtime (matched exactly, per method) that helps it correct input.
#pragma once

#include <string>
#include <string_view>

namespace kv::mcp {

// `code` is the checked code (the runtime's, or RUNTIME_ERROR).
std::string safeRuntimeErrorMessage(std::string_view method, std::string_view code, std::string_view message);

}  // namespace kv::mcp
