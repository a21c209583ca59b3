// The dispatcher's side of the read-only collectors, health checks and presets.
#include "src/server.hpp"
#include "src/session_rpc.hpp"
#include "src/method_adapters.hpp"

#include "src/health.hpp"
#include "base/json.hpp"
#include "src/metrics.hpp"
#include "src/presets.hpp"

namespace kv {

Result<Json> Server::metricsMethod(const MethodCall&, const SessionPtr& s, const SessionParams&) { return metrics(*s); }

Result<Json> Server::networkMethod(const MethodCall&, const SessionPtr& s, const SessionParams&) { return network(*s); }

Result<Json> Server::healthMethod(const MethodCall& ctx, std::string_view raw) {
  std::string sessionId;
  std::optional<Json> checks;
  Decoder d;
  d.field("sessionId", &sessionId).field("checks", &checks);
  if (auto err = d.decode(raw)) return *err;
  return health([this](const std::string& id) { return findSession(*this, id); }, sessionId, checks.value_or(Json::array()),
                ctx.actor, ctx.client);
}

Result<Json> Server::presetListMethod(const MethodCall&, std::string_view) { return presetList(); }

Result<Json> Server::presetPrepareMethod(const MethodCall&, std::string_view raw) {
  std::string id;
  std::map<std::string, std::string> parameters;
  Decoder d;
  d.field("id", &id).field("parameters", &parameters);
  if (auto err = d.decode(raw)) return *err;
  return preparePreset(id, parameters);
}

namespace {
const MethodRow kRows[] = {
    {method::kMetricsGet, sessionMember<&Server::metricsMethod>},
    {method::kNetworkGet, sessionMember<&Server::networkMethod>},
    {method::kHealthGet, plainMember<&Server::healthMethod>},
    {method::kPresetList, plainMember<&Server::presetListMethod>},
    {method::kPresetPrepare, plainMember<&Server::presetPrepareMethod>},
};
}  // namespace

std::span<const MethodRow> collectorMethods() { return kRows; }

}  // namespace kv
