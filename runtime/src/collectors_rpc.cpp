// The dispatcher's side of the read-only collectors, health checks and presets.
#include "src/collectors_rpc.hpp"

#include "src/method_rows.hpp"
#include "src/session_params.hpp"
#include "src/session_rpc.hpp"

#include "src/health.hpp"
#include "base/json.hpp"
#include "src/metrics.hpp"
#include "src/presets.hpp"

namespace kv {
namespace {

// The parameters of metrics.get and network.get.
struct CollectorParams {
  std::string sessionId;
};

Err decodeCollectorParams(std::string_view raw, CollectorParams& p) {
  SessionParams all;
  if (auto err = decodeSessionParams(raw, all)) return err;
  p.sessionId = std::move(all.sessionId);
  return std::nullopt;
}

Result<Json> metricsMethod(MethodCall&, const SessionPtr& s, const CollectorParams&) { return metrics(*s); }

Result<Json> networkMethod(MethodCall&, const SessionPtr& s, const CollectorParams&) { return network(*s); }

Result<Json> healthMethod(MethodCall& call) {
  std::string sessionId;
  std::optional<Json> checks;
  Decoder d;
  d.field("sessionId", &sessionId).field("checks", &checks);
  if (auto err = d.decode(call.params)) return *err;
  const CallServices& services = call.services;
  return health([&services](const std::string& id) { return services.findSession(id); }, sessionId,
                checks.value_or(Json::array()), call.actor, call.client);
}

Result<Json> presetListMethod(MethodCall&) { return presetList(); }

Result<Json> presetPrepareMethod(MethodCall& call) {
  std::string id;
  std::map<std::string, std::string> parameters;
  Decoder d;
  d.field("id", &id).field("parameters", &parameters);
  if (auto err = d.decode(call.params)) return *err;
  return preparePreset(id, parameters);
}

const MethodRow kRows[] = {
    {method::kMetricsGet, serviceRow<withParams<decodeCollectorParams, metricsMethod>>},
    {method::kNetworkGet, serviceRow<withParams<decodeCollectorParams, networkMethod>>},
    {method::kHealthGet, serviceRow<healthMethod>},
    {method::kPresetList, serviceRow<presetListMethod>},
    {method::kPresetPrepare, serviceRow<presetPrepareMethod>},
};

}  // namespace

std::span<const MethodRow> collectorMethods() { return kRows; }

}  // namespace kv
