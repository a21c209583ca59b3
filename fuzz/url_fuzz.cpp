// A URL as a health check's target: the input is the text.
#include "base/url.hpp"
#include "fuzz_target.hpp"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto u = kv::parseURL(kvfuzz::text(data, size));
  if (!u) return 0;
  const std::string host = u->hostname();
  const std::string port = u->port();
  // An empty port passes, because all_of holds for an empty range; a URL without a port needs no
  // case of its own.
  kvfuzz::check(std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }),
                "a port is digits only");
  // At most, not exactly: a separator belongs to neither part, so a host of "a:80" gives 1 + 2
  // against 4.
  kvfuzz::check(host.size() + port.size() <= u->host.size(), "host name and port come from the host");
  kvfuzz::check(std::none_of(u->scheme.begin(), u->scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                "the scheme is lower case");
  return 0;
}
