// Who calls the service: the user through the desktop program, or an AI agent through the MCP
// server. The names are the wire's; inside the service the actor is this enum.
#pragma once

#include <optional>
#include <string_view>

namespace kv {

enum class Actor { Human, Mcp };

// The actor named exactly "human" or "mcp", or none.
inline std::optional<Actor> parseActor(std::string_view name) {
  if (name == "human") return Actor::Human;
  if (name == "mcp") return Actor::Mcp;
  return std::nullopt;
}

inline const char* actorName(Actor a) { return a == Actor::Human ? "human" : "mcp"; }

}  // namespace kv
