// Nothing the runtime answers reaches the agent unfiltered: each result is rebuilt from the
// allow-list or the shape of its runtime method, texts redacted, and refused as a whole when it
// does not fit. The reasons stay internal.
#pragma once

#include "cmd/kestrelvane-mcp/shape.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include <string_view>

namespace kv::mcp {

// The value to publish for a runtime method's raw result JSON, or why it was refused.
Result<Value> safeResult(std::string_view method, std::string_view rawResult);
// The result shape of a method that has one, else null.
ShapePtr extendedResultShape(std::string_view method);

}  // namespace kv::mcp
