#include "src/request_target.hpp"

#include "base/url.hpp"

namespace kv {

std::optional<std::string> requestPath(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target == "*") return std::string(target);
  const bool origin = target[0] == '/';
  if (origin) {
    // The usual case: no escape and no "#" before the query, nothing to decode.
    size_t end = 0;
    while (end < target.size() && target[end] != '?' && target[end] != '%' && target[end] != '#') ++end;
    if (end == target.size() || target[end] == '?') return std::string(target.substr(0, end));
  }

  // Behind a scheme and host, an origin form can never be read as an authority ("//x/p").
  std::string text = origin ? "http://l" : "";
  text.reserve(text.size() + target.size() + 8);
  for (char c : target) {
    if (c == '#')
      text += "%23";
    else
      text += c;
  }
  auto url = parseURL(text);
  if (!url || (!origin && url->scheme.empty())) return std::nullopt;
  return std::move(url->path);
}

}  // namespace kv
