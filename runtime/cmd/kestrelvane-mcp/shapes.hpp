// The shapes of project tool arguments and of the runtime's richer results.
#pragma once

#include "cmd/kestrelvane-mcp/shape.hpp"

namespace kv::mcp {

// The messages of the health-check rules, also the rewordings of the runtime's own.
extern const char* const kHealthCheckIDMessage;
extern const char* const kServiceTargetMessage;
extern const char* const kHTTPSTargetMessage;
extern const char* const kHTTPSPortMessage;

// One health check {id, kind, target} with its validator.
ShapePtr checkShape();
// Up to 12 checks with unique ids.
ShapePtr healthChecksShape();
// A whole project; as a result (`asResult`) `id` and `updatedAt` are required too.
ShapePtr projectShape(bool asResult = false);
// One project activity entry.
ShapePtr activityShape();
// A preset in its listed or its prepared form.
ShapePtr presetShape(bool prepared);

}  // namespace kv::mcp
