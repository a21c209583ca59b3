// The bodies of runtime_request (any runtime method, forwarded over the socket, the runtime
// started first if need be) and app_info (versions and paths, never starting the runtime).
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/src/runtime_service.hpp"
#include "base/errors.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

inline constexpr size_t kMaxRuntimeMethodBytes = 128;

// 1 to 128 bytes of ASCII letters, digits, "." and "_".
bool isValidRuntimeMethod(std::string_view method);
// 180 s for the vault's lock, enable and unlock; 120 s for every other method.
uint64_t runtimeRequestTimeoutSeconds(std::string_view method);
// The blocking job of runtime_request: the runtime's JSON answer, unchanged.
Result<Json> send_runtime_request(const std::string& method, const Json& params, RuntimeService& rt);
// The blocking job of app_info.
Result<AppInfo> collect_app_info(RuntimeService& rt);
// "major.minor.patch", each an unsigned decimal (one leading "+" allowed) within 64 bits.
std::optional<std::array<uint64_t, 3>> parse_version_triple(std::string_view text);

// app_info and runtime_request: blocking jobs on the runtime record.
CommandTable runtimeCommands();

}  // namespace kv::desktop
