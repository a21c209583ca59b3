// Nothing the runtime answers reaches the agent unfiltered: each result is rebuilt from the
// allow-list or the shape of its runtime method, texts redacted, and refused as a whole when it
// does not fit. The reasons stay internal.
#pragma once

#include "cmd/kestrelvane-mcp/shape.hpp"
#include "cmd/kestrelvane-mcp/value.hpp"

#include "base/methods.hpp"

#include <optional>
#include <string_view>

namespace kv::mcp {

// The value to publish for a runtime method's raw result JSON, or why it was refused. The
// results of the core methods (the connection and session lists, session and file reads,
// operations) come as raw values, encoded already.
Result<Value> safeResult(const MethodInfo& method, std::string_view rawResult);
// Whether the method is a core one, whose result safeCoreResult reads.
bool coreMethod(const MethodInfo& method);
// For a core method, safeResult of the value where `r` stands, `depth` the containers open around
// it, read up to its end and no further (a refusal may stop the reader anywhere inside it); the
// text must have been checked as UTF-8. Nullopt for the other methods, with nothing read.
std::optional<Result<Value>> safeCoreResult(const MethodInfo& method, ValueReader& r, int depth);
// The result shape of a method that has one, else null.
ShapePtr extendedResultShape(const MethodInfo& method);

}  // namespace kv::mcp
