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

// Decodes the full session parameters and keeps the id alone, so these two methods accept and
// refuse the same input as decodeSessionParams.
Err decodeCollectorParams(std::string_view raw, CollectorParams& p) {
  SessionParams all;
  if (auto err = decodeSessionParams(raw, all)) return err;
  p.sessionId = std::move(all.sessionId);
  return std::nullopt;
}

// s is dereferenced without a test, so this handler must be called with a session already found;
// networkMethod relies on the same.
Result<Json> metricsMethod(MethodCall&, const SessionPtr& s, const CollectorParams&) { return metrics(*s); }

Result<Json> networkMethod(MethodCall&, const SessionPtr& s, const CollectorParams&) { return network(*s); }

// The parameters of health.get; the handler finds the session itself (the row has no session
// guard).
struct HealthParams {
  std::string sessionId;
  std::optional<Json> checks;
};

Err decodeHealthParams(std::string_view raw, HealthParams& p) {
  Decoder d;
  d.field("sessionId", &p.sessionId).field("checks", &p.checks);
  return d.decode(raw);
}

Result<Json> healthMethod(MethodCall& call, const SessionPtr&, const HealthParams& p) {
  const CallServices& services = call.services;
  // The lambda borrows services by reference, so it must not be used once this call has returned.
  // A request without checks passes an empty array, and the handler's own session argument goes
  // unused.
  return health([&services](const std::string& id) { return services.findSession(id); }, p.sessionId,
                p.checks.value_or(Json::array()), call.actor, call.client);
}

Result<Json> presetListMethod(MethodCall&) { return presetList(); }

// The parameters of preset.prepare.
struct PresetParams {
  std::string id;
  std::map<std::string, std::string> parameters;
};

Err decodePresetParams(std::string_view raw, PresetParams& p) {
  Decoder d;
  d.field("id", &p.id).field("parameters", &p.parameters);
  return d.decode(raw);
}

Result<Json> presetPrepareMethod(MethodCall&, const PresetParams& p) { return preparePreset(p.id, p.parameters); }

// withParams joins a handler to the decoder that fills its params record; the preset list has no
// record and goes without. The array has static storage, so the span from collectorMethods stays
// valid after the call.
const MethodRow kRows[] = {
    {method::kMetricsGet, serviceRow<withParams<decodeCollectorParams, metricsMethod>>},
    {method::kNetworkGet, serviceRow<withParams<decodeCollectorParams, networkMethod>>},
    {method::kHealthGet, serviceRow<withParams<decodeHealthParams, healthMethod>>},
    {method::kPresetList, serviceRow<presetListMethod>},
    {method::kPresetPrepare, serviceRow<withParams<decodePresetParams, presetPrepareMethod>>},
};

}  // namespace

std::span<const MethodRow> collectorMethods() { return kRows; }

}  // namespace kv
