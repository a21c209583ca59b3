// The cloud service's address: a setting of the build (KV_CLOUD_BASE). Only a build configured
// with KV_TEST_HOOKS reads the test variables; in every other build no code looks at them.
#include "src/cloud_endpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#ifndef KV_CLOUD_BASE
#error "KV_CLOUD_BASE is set by the build"
#endif

namespace kv {
namespace {

bool hostLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool validCloudOrigin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return false;
  std::string_view rest = text.substr(kScheme.size());
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    // "::", the shortest IPv6 address, puts the bracket at index 3; a smaller index means fewer
    // than two characters inside.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : rest.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    // The pass at i == host.size() closes the last label as a dot would. So "a." ends with an
    // empty label and is refused, as is "a..b".
    for (size_t i = 0; i <= host.size(); ++i) {
      if (i < host.size() && host[i] != '.') {
        if (!hostLabelByte(host[i])) return false;
        continue;
      }
      std::string_view label = host.substr(start, i - start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      start = i + 1;
    }
  }
  if (!port.empty()) {
    // At most five digits keep the sum at 99999 or below, so the int cannot overflow; "65536" gets
    // through here and fails the range check.
    if (port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

#ifdef KV_TEST_HOOKS

bool cloudTestHooksBuilt() { return true; }

Result<CloudEndpoint> cloudEndpointFromBuild() {
  CloudEndpoint e{KV_CLOUD_BASE, ""};
  // A variable set to the empty string counts as unset. Each variable replaces its own field
  // alone, so a test CA can go with the built-in base.
  if (const char* base = std::getenv("KESTRELVANE_TEST_CLOUD_BASE"); base && *base) {
    if (!validCloudOrigin(base)) return Error::plain("KESTRELVANE_TEST_CLOUD_BASE must be an https origin");
    e.base = base;
  }
  if (const char* ca = std::getenv("KESTRELVANE_TEST_CLOUD_CA"); ca && *ca) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. The contents are not parsed
    // here.
    if (stat(ca, &st) != 0 || !S_ISREG(st.st_mode) || access(ca, R_OK) != 0)
      return Error::plain("KESTRELVANE_TEST_CLOUD_CA must name a readable PEM file");
    e.caFile = ca;
  }
  return e;
}

#else

bool cloudTestHooksBuilt() { return false; }

Result<CloudEndpoint> cloudEndpointFromBuild() { return CloudEndpoint{KV_CLOUD_BASE, ""}; }

#endif

}  // namespace kv
