// The catalogue row that sends a runtime method, for the tests that speak of the method a runtime
// answer belongs to.
#pragma once

#include "cmd/kestrelvane-mcp/tools.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

inline const kv::mcp::ToolDefinition& toolSending(const kv::MethodInfo& m) {
  static const std::vector<kv::mcp::ToolDefinition> all = kv::mcp::tools();
  for (const auto& d : all)
    if (d.method == &m) return d;
  throw std::logic_error("no tool sends " + std::string(m.name));
}

}  // namespace kvtest
