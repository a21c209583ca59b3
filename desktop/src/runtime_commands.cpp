/*
 * Sends requests to the runtime over its pipe and gathers what the program reports about itself
 * and the runtime. A request first ensures the runtime, while the information call only verifies
 * the pipe and probes with a short GET.
 */
#include "desktop/src/runtime_commands.hpp"

#include "desktop/src/transport.hpp"
#include "base/json.hpp"
#include "base/methods.hpp"
#include "base/wipe.hpp"

namespace kv::desktop {
bool isValidRuntimeMethod(std::string_view method) {
  if (method.empty() || method.size() > kMaxRuntimeMethodBytes) return false;
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

uint64_t runtimeRequestTimeoutSeconds(std::string_view method) {
  const MethodInfo* info = findMethodInfo(method);
  // A method without an entry gets the default timeout of MethodInfo.
  return info ? info->desktopTimeoutSeconds : MethodInfo{}.desktopTimeoutSeconds;
}

Result<Json> send_runtime_request(const std::string& method, const Json& params, RuntimeService& rt) {
  if (auto err = ensure_runtime(rt)) return *err;
  auto body = encodeJSON(Json{{"method", method}, {"params", params}});
  if (!body) return Error::plain("Cannot encode local service request");
  // The reply is held in a variable so that the body is wiped after a failed request as well as a
  // successful one.
  auto reply = runtime_http_request(rt.pipe, "POST", *body, runtimeRequestTimeoutSeconds(method));
  wipeString(*body);  // the parameters may hold a password or a key
  return reply;
}

Result<AppInfo> collect_app_info(RuntimeService& rt) {
  AppInfo info = rt.base_info;
  if (auto err = verify_runtime_pipe(rt.pipe)) return *err;
  auto health = runtime_http_request_for(rt.pipe, "GET", std::nullopt, kProbeTimeout);
  // A failed or unhealthy probe is not an error: the base information is returned without a
  // runtime version.
  if (!health || !health->is_object()) return info;
  auto ok = health->find("ok");
  if (ok == health->end() || !ok->is_boolean() || !ok->get<bool>()) return info;
  auto version = health->find("version");
  if (version != health->end() && version->is_string()) info.runtimeVersion = version->get<std::string>();
  auto running = info.runtimeVersion ? parse_version_triple(*info.runtimeVersion) : std::nullopt;
  auto bundled = parse_version_triple(info.bundledRuntimeVersion);
  // Arrays compare number by number, so 1.9.0 is below 1.10.0. If either version does not parse,
  // no update is reported.
  info.runtimeUpdateAvailable = running && bundled && *running < *bundled;
  return info;
}

std::optional<std::array<uint64_t, 3>> parse_version_triple(std::string_view text) {
  std::array<uint64_t, 3> out{};
  size_t pieces = 0;
  for (size_t i = 0;; ++pieces) {
    size_t end = std::min(text.find('.', i), text.size());
    auto n = parseUnsignedDecimal(text.substr(i, end - i));
    if (!n || pieces >= 3) return std::nullopt;
    out[pieces] = *n;
    if (end == text.size()) break;
    i = end + 1;
  }
  // `pieces` is the index of the last piece, as the break skips the increment: "1.2.3" ends at 2,
  // "1.2" at 1 and is refused.
  if (pieces != 2) return std::nullopt;
  return out;
}

}  // namespace kv::desktop
