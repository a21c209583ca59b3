// The updater's one HTTPS GET (libcurl): https only, no redirects, system CAs (or the test CA),
// proxy from the environment, bounded connect and total time, the body handed over in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

struct HttpsGet {
  std::string url;
  std::string caFile;  // empty: the system's CAs
  long connectTimeoutMs = 10000;
  long totalTimeoutMs = 20000;
  // At the end of the response head: the status and the announced body length; false stops.
  std::function<bool(long status, std::optional<uint64_t> length)> onHead;
  // Each body chunk; false stops.
  std::function<bool(std::string_view chunk)> onBody;
};

struct HttpsOutcome {
  bool built = true;       // the client could be set up
  bool headSeen = false;   // a whole response head arrived
  bool stopped = false;    // a handler stopped the exchange
  bool completed = false;  // the exchange ran to its end
  bool cutShort = false;   // the body ended before its announced length
  long status = 0;
};

HttpsOutcome httpsGet(const HttpsGet& request);

}  // namespace kv::desktop
