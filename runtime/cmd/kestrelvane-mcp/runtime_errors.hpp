// What an agent may read of a runtime error: one of nine fixed texts by code, or a known
// validation message of the runtime (matched exactly, in the tables its tool names) that helps it
// correct input.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::mcp {

// What passes for one runtime message, and only with this code.
struct Guidance {
  std::string code;
  std::string message;
};
// By the runtime's exact message.
using GuidanceTable = std::map<std::string, Guidance, std::less<>>;
// The tables a tool's runtime messages are looked up in, in order; the first hit passes.
using GuidanceList = std::vector<const GuidanceTable*>;

// The tables the rows of the catalogue name, filled once.
struct GuidanceTables {
  // The runtime's health-check messages, reworded the way the tool's own argument check words them.
  GuidanceTable healthChecks;
  // The project rules and limits, and the preset parameter rules, passed unchanged.
  GuidanceTable projectRules, projectLimits, presetRules;
  // Single messages, each passing for one tool only.
  GuidanceTable negativeCursor, operationTimeout, fileVersionID, preparedPresetLimit, runbookSecretValue;
};
const GuidanceTables& guidanceTables();

// `code` is the checked code (the runtime's, or RUNTIME_ERROR); `guidance` the tool's tables.
std::string safeRuntimeErrorMessage(const GuidanceList& guidance, std::string_view code, std::string_view message);

}  // namespace kv::mcp
