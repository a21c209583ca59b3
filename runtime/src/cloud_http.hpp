// The HTTPS exchange with the cloud service.
//
// The default client is libcurl with fixed rules in every build: https only, no redirects, peer
// and host-name verification on, one 25-second limit for the whole exchange, proxies from the
// environment (*_proxy), no verbose output, and a reply body cut at 13 MiB + 1 byte. Only the
// trust anchors can change, and only through the test hooks (cloud_endpoint.hpp).
#pragma once

#include "base/errors.hpp"
#include "src/cloud_types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv {

struct CloudHttpRequest {
  std::string method;  // GET, POST, PUT, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Polled while the exchange runs; true aborts it (a transport failure).
  std::function<bool()> cancelled;

  ~CloudHttpRequest();  // wipes the header values (the Authorization header holds the token)
};

struct CloudHttpResponse {
  enum class Outcome { Received, NotBuilt, Unavailable, TooLarge };
  Outcome outcome = Outcome::Unavailable;
  int status = 0;
  std::string body;  // at most kCloudBodyBytes when Received
};

// The sender of cloud exchanges; tests may replace the default one (`cloudClient`).
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  virtual CloudHttpResponse send(const CloudHttpRequest& request) = 0;
};

// The libcurl client; `caFile` empty means the system's trust anchors, else that PEM file alone.
std::shared_ptr<CloudClient> newCurlCloudClient(std::string caFile);

}  // namespace kv
