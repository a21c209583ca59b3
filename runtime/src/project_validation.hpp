// The rules every stored project satisfies: checked before each save, restore, load and import.
#pragma once

#include "base/errors.hpp"
#include "src/project_types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

inline constexpr size_t kMaxProjectNameBytes = 100;
inline constexpr size_t kMaxProjectTextBytes = 32768;
inline constexpr size_t kMaxProjectNodes = 200;
inline constexpr size_t kMaxProjectEdges = 400;
inline constexpr size_t kMaxProjectGroups = 50;
inline constexpr size_t kMaxProjectRunbooks = 50;
inline constexpr size_t kMaxProjectConnections = 200;
inline constexpr size_t kMaxWorkspaceFiles = 100;
inline constexpr size_t kMaxRunbookParameters = 32;
inline constexpr size_t kMaxRunbookCommandBytes = 16384;
inline constexpr size_t kMaxRunbookValueBytes = 4096;
inline constexpr size_t kMaxProjectBytes = 2u << 20;  // compact JSON of one project
inline constexpr double kCanvasWidth = 9600;
inline constexpr double kCanvasHeight = 6400;

// Empty when `allowEmpty`, else an absolute path of at most 4096 bytes without NUL, CR or LF.
bool validProjectPath(std::string_view path, bool allowEmpty);

// None, or the RPCError of the first rule the project breaks (identity, sizes, nodes, edges,
// then the extensions: groups, health checks, workspace, runbooks; last its encoded size).
// `compactBytes`: the size of the project's compact JSON when the caller has measured it.
Err validateProject(const Project& p, std::optional<size_t> compactBytes = std::nullopt);
// The size of the project's compact JSON; none when it cannot be encoded.
std::optional<size_t> projectCompactBytes(const Project& p);

}  // namespace kv
