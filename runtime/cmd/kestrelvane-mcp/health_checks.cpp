// Health checks as agents send them: the shape, its descriptions and the rules on ids and targets.
#include "cmd/kestrelvane-mcp/shapes.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

#include <set>

namespace kv::mcp {

// Builds the shape of one health check and of a list of checks, then attaches the rules that span
// several members or items. The check shape runs validateCheck on an object, where the kind
// decides which rule its target must meet. The list shape runs validateCheckList over all items,
// since a repeated ID shows only when they are compared. Both answer with an empty optional for
// success or one of the fixed messages below.
const char* const kHealthCheckIDMessage =
    "Health check IDs must be non-empty, unique and free of control characters or surrounding whitespace.";
const char* const kServiceTargetMessage =
    "For service or docker, target must be a systemd unit or container name, for example nginx.service or app-api "
    "(up to 200 ASCII letters, digits, _, ., @, :, -; begin with a letter or digit).";
const char* const kHTTPSTargetMessage =
    "For https or certificate, target must be a full HTTPS URL such as https://example.com:443/health, without "
    "credentials or a fragment; a bare hostname is not accepted.";
const char* const kHTTPSPortMessage = "The HTTPS target port must be between 1 and 65535.";

namespace {

// serviceTargetPattern: ^[a-zA-Z0-9][a-zA-Z0-9_.@:-]{0,199}$
bool serviceTarget(std::string_view t) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The empty test comes first because t[0] must not be read from an empty view. A target such as
  // "-app" fails here, although a dash is accepted from the second character on.
  if (t.empty() || t.size() > 200 || !alnum(t[0])) return false;
  for (char c : t.substr(1))
    if (!alnum(c) && c != '_' && c != '.' && c != '@' && c != ':' && c != '-') return false;
  return true;
}

Err checkHTTPSTarget(std::string_view t) {
  // The explicit length of 3 keeps the NUL in the set; a view made from the bare literal would end
  // before it and look for CR and LF only.
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return Error::plain(kHTTPSTargetMessage);
  auto u = parseURL(t);
  if (!u || u->scheme != "https" || u->hostname().empty() || u->hasUser || u->hasFragment)
    return Error::plain(kHTTPSTargetMessage);
  std::string port = u->port();
  if (port.empty()) return std::nullopt;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::plain(kHTTPSPortMessage);
    n = n * 10 + (c - '0');
    // Testing after each digit keeps n from overflowing however long the port text is: it enters a
    // round at 65535 at most, so it peaks at 655359. For "65536" it goes from 6553 to 65536 and
    // fails; leading zeros do no harm, as "00443" ends at 443.
    if (n > 65535) return Error::plain(kHTTPSPortMessage);
  }
  if (n < 1) return Error::plain(kHTTPSPortMessage);
  return std::nullopt;
}

// Returns a reference into obj, or to a static empty string that outlives the call, so obj must
// stay alive while the result is used. A missing member and one of another kind both read as
// empty.
const std::string& text(const Value& obj, const char* key) {
  static const std::string empty;
  const Value* v = obj.find(key);
  return v && v->isString() ? v->text : empty;
}

Err validateCheck(const Value& c) {
  const std::string& id = text(c, "id");
  if (id.empty() || !isValidUTF8(id) || trimSpace(id) != id || hasControl(id)) return Error::plain(kHealthCheckIDMessage);
  const std::string& kind = text(c, "kind");
  const std::string& target = text(c, "target");
  // Only these four kinds have a target rule; any other falls through to success, and the enum set
  // in checkShape is what names the permitted kinds.
  if (kind == "service" || kind == "docker") {
    if (!serviceTarget(target)) return Error::plain(kServiceTargetMessage);
  } else if (kind == "https" || kind == "certificate") {
    return checkHTTPSTarget(target);
  }
  return std::nullopt;
}

Err validateCheckList(const Value& list) {
  std::set<std::string> seen;
  // IDs are compared byte for byte, so "web" and "Web" may stand together while a second "web"
  // fails. Two items without a text ID both read as empty and count as a repeat.
  for (const auto& c : list.items)
    if (!seen.insert(text(c, "id")).second) return Error::plain(kHealthCheckIDMessage);
  return std::nullopt;
}

}  // namespace

ShapePtr checkShape() {
  // The enum goes on a fresh copy of the shape, so whatever stringShape returned stays unchanged.
  auto kind = std::make_shared<Shape>(*stringShape(
      20, "service: systemd unit; docker: container name; https: HTTP status over TLS; certificate: TLS certificate expiry."));
  kind->enumValues = {"service", "docker", "https", "certificate"};
  auto s = std::make_shared<Shape>(*objectShape({
      {"id", stringShape(100, "Non-empty ID, unique within checks; up to 100 UTF-8 bytes, without control characters or "
                              "surrounding whitespace."),
       true},
      {"kind", kind, true},
      {"target",
       stringShape(2048,
                   "service: systemd unit such as nginx.service; docker: container name such as app-api. https AND "
                   "certificate: full https:// URL such as https://example.com:443/health, never a bare hostname. URLs "
                   "must not include credentials or fragments; port, when present, is 1\u2013" "65535. Certificate "
                   "checks use the URL host/port only."),
       true},
  }));
  s->validate = validateCheck;
  return s;
}

ShapePtr healthChecksShape() {
  auto s = std::make_shared<Shape>(*arrayShape(checkShape(), 12, "Up to 12 explicit checks with unique IDs."));
  s->validate = validateCheckList;
  return s;
}

}  // namespace kv::mcp
