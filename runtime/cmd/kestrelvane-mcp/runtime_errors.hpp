// What an agent may read of a runtime error: one of nine fixed texts by code, or a known
// validation message of the runtime (matched exactly, per method) that helps it correct input.
#pragma once

#include "base/methods.hpp"

#include <set>
#include <string>
#include <string_view>

namespace kv::mcp {

// `code` is the checked code (the runtime's, or RUNTIME_ERROR).
std::string safeRuntimeErrorMessage(const MethodInfo& method, std::string_view code, std::string_view message);
// Every runtime message that may pass for some method, each once (for the tests that hold them
// to what the runtime answers).
std::set<std::string_view> guidedRuntimeMessages();

}  // namespace kv::mcp
