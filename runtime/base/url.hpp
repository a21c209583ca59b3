// URL parsing with the rules of Go's net/url, which the stored records were written against:
// control bytes refused, a scheme of letters/digits/"+-.", an authority after "//", user
// information before the last "@", a host of the allowed characters (percent escapes only for
// non-ASCII bytes), a bracketed host that must be an IPv6 address, and a port of digits only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct ParsedURL {
  std::string scheme;    // lower case
  bool hasUser = false;  // an "@" in the authority, even with an empty user name
  std::string host;      // host with its ":port", unescaped; brackets kept
  bool hasFragment = false;  // a "#" anywhere
  std::string path;      // unescaped
  std::string rawQuery;

  // The host without port and brackets.
  std::string hostname() const;
  // The digits after the host's ":", empty when there are none.
  std::string port() const;
};

// nullopt when the text does not parse as a URL.
std::optional<ParsedURL> parseURL(std::string_view raw);

}  // namespace kv
