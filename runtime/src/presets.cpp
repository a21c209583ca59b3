/*
 * Serializes the preset catalogue for listing and turns a single entry into a ready-to-run "sh -c"
 * command. For preparation, an entry is found by id, the caller's values are laid over its
 * defaults, and each result is checked before it becomes a shell assignment. The script is always
 * assembled in the same order: guards, assignments, then the entry's body, so a failed guard stops
 * it before the body runs. Refusals travel back as error values, and no partial script is
 * returned.
 */
#include "src/presets.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "src/preset_catalog.hpp"
#include "src/vocabulary.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace kv {
namespace {

Json stringArray(const std::vector<std::string>& items) {
  Json a = jsonArray();
  for (const auto& s : items) a.push_back(s);
  return a;
}

Json presetParameterJSON(const PresetParameter& p) {
  Json j = {{"name", p.name},
            {"label", p.label},
            {"type", p.type},
            {"defaultValue", p.defaultValue},
            {"required", p.required},
            {"secret", p.secret}};
  // A zero bound is left out: without "min" the floor is 0, without "max" there is no ceiling,
  // which is how typeError reads them too.
  if (p.min != 0) j["min"] = p.min;
  if (p.max != 0) j["max"] = p.max;
  return j;
}

Json parametersJSON(const std::vector<PresetParameter>& params) {
  Json a = jsonArray();
  for (const auto& p : params) a.push_back(presetParameterJSON(p));
  return a;
}

// The members a catalogue entry and a prepared reply share, in their order: name to requiresRoot.
void addSharedMembers(Json& j, const Preset& p) {
  j["name"] = p.name;
  j["category"] = p.category;
  j["description"] = p.description;
  j["platforms"] = stringArray(p.platforms);
  j["risk"] = p.risk;
  j["dependencies"] = stringArray(p.dependencies);
  j["sourceURL"] = p.sourceURL;
  j["lastReviewed"] = p.lastReviewed;
  j["parameters"] = parametersJSON(p.parameters);
  j["requiresRoot"] = p.requiresRoot;
}

Json presetJSON(const Preset& p) {
  Json j = {{"id", p.id}};
  addSharedMembers(j, p);
  // Present only when there is text, whereas a prepared reply carries the member even when it is
  // empty.
  if (!p.nextStep.empty()) j["nextStep"] = p.nextStep;
  j["command"] = p.command;
  return j;
}

// Absolute and equal to its own lexical cleaning: no empty, "." or ".." element, no trailing "/".
bool isCleanAbsolutePath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  // The bound is <= so that a trailing slash is caught: for "/a/" the second pass starts at i = 3,
  // the size, and finds an empty element. Without a trailing slash, i ends at size + 1 and the
  // loop stops.
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view element = p.substr(i, j - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = j + 1;
  }
  return true;
}

// A decimal integer that reads back identically: no sign "+", no leading zeros, not "-0".
bool canonicalInteger(const std::string& v, int64_t* out) {
  // from_chars reports overflow through ec and stops at the first non-digit, so "12a" fails the
  // end test. "007" parses as 7 and fails only the round trip.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && end == v.data() + v.size() && std::to_string(*out) == v;
}

bool isHostname(const std::string& v) {
  // The pattern is backed by checks around the dots, which refuse "a..b", "a.-b" and "a-.b".
  return v.size() <= 253 && matches(patterns().hostName, v) && v.find("..") == std::string::npos &&
         v.find(".-") == std::string::npos && v.find("-.") == std::string::npos;
}

bool isIPv4(const std::string& v) {
  unsigned char addr[4];
  return v.find(':') == std::string::npos && inet_pton(AF_INET, v.c_str(), addr) == 1;
}

// Expects a non-empty value, since validatePresetValue settles empty ones first. An unrecognized
// type is refused, not treated as text.
Err typeError(const PresetParameter& p, const std::string& v) {
  auto refuse = [](std::string message) { return Err(RPCError::invalidParams(std::move(message))); };
  if (p.type == "path") {
    if (!isCleanAbsolutePath(v)) return refuse(p.label + " must be an absolute normalized path");
  } else if (p.type == "name") {
    if (!matches(patterns().resourceName, v)) return refuse(p.label + " must be a service, container or database name");
  } else if (p.type == "integer") {
    int64_t n = 0;
    // With min 1 and max 100, "0", "101" and "050" are all refused; with max 0 the upper test is
    // skipped.
    if (!canonicalInteger(v, &n) || n < p.min || (p.max > 0 && n > p.max))
      return refuse(p.label + " must be an integer from " + std::to_string(p.min) + " to " + std::to_string(p.max));
  } else if (p.type == "hostname") {
    if (!isHostname(v)) return refuse(p.label + " must be a DNS hostname without a scheme or path");
  } else if (p.type == "ip") {
    if (!isIPv4(v)) return refuse(p.label + " must be an IPv4 address");
  } else if (p.type != "text") {
    return refuse(kMsgPresetParameterType);
  }
  return std::nullopt;
}

// Every message of a guard goes to standard error and ends the script with status 1.
std::string guardLine(const std::string& test, const std::string& message) {
  // Braces, not parentheses: exit inside a subshell would not itself end the script. The test is
  // inserted as raw shell code, so it must never carry a caller's text.
  return test + " || { printf '%s\\n' " + shellQuote(message) + " >&2; exit 1; }\n";
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The fixed guards, the root and distribution guards, one check per dependency.
std::string scriptPreamble(const Preset& p) {
  // Tracing is turned off so that assigned values are not echoed, and the umask keeps files the
  // script creates private to their owner.
  std::string s = "set +x\nset -eu\numask 077\n";
  s += guardLine("[ \"$(uname -s)\" = Linux ]", "Этот сценарий предназначен для Linux.");
  if (p.requiresRoot)
    s += guardLine("[ \"$(id -u)\" -eq 0 ]",
                   "Нужна SSH-сессия root. Сценарий не запрашивает и не сохраняет пароль sudo.");
  // Only the first platform decides: "linux" there skips the distribution check. Sourcing
  // os-release sets variables of its own, so it has to precede the parameter assignments, which
  // then win over any shared name.
  if (!p.platforms.empty() && p.platforms.front() != "linux") {
    s += guardLine("[ -r /etc/os-release ]", "Не удалось определить дистрибутив.");
    s += ". /etc/os-release\n";
    // Platform ids are catalogue constants (distribution ids), so they stand unquoted as patterns.
    s += "case \"$ID\" in " + joined(p.platforms, "|") +
         ") ;; *) printf '%s\\n' 'Сценарий не поддерживает этот дистрибутив.' >&2; exit 1 ;; esac\n";
  }
  for (const auto& d : p.dependencies) {
    // Compose is a docker subcommand here, not an executable, so "command -v" could not find it
    // and it has to be run.
    if (d == "docker compose") {
      s += guardLine("docker compose version >/dev/null 2>&1", "Нужен Docker Compose plugin.");
    } else {
      const std::string q = shellQuote(d);
      s += "command -v " + q + " >/dev/null 2>&1 || { printf 'Нужна утилита: %s\\n' " + q + " >&2; exit 1; }\n";
    }
  }
  return s;
}

}  // namespace

Result<Json> presetList() {
  Json list = jsonArray();
  for (const auto& p : bundledPresets()) list.push_back(presetJSON(p));
  return list;
}

Err validatePresetValue(const std::string& value, const PresetParameter& p) {
  // Tested before the value is looked at, so an entry that declares a secret parameter cannot be
  // prepared, even with that value empty.
  if (p.secret)
    return RPCError::invalidParams(kMsgPresetSecretParameter);
  if (value.size() > kPresetValueMaxBytes || !isValidUTF8(value) || hasControl(value))
    return RPCError::invalidParams(kMsgPresetValueLine);
  // An empty optional value skips the type check, which would refuse it as a path or integer; the
  // body must cope with an empty variable.
  if (value.empty()) {
    if (p.required) return RPCError::invalidParams("Fill in " + p.label);
    return std::nullopt;
  }
  return typeError(p, value);
}

Result<Json> preparePresetEntry(const Preset& p, const std::map<std::string, std::string>& parameters) {
  std::map<std::string, std::string> values;
  // Seeding with the defaults makes this map the list of accepted names, and defaults pass the
  // same validation below as supplied values.
  for (const auto& param : p.parameters) values[param.name] = param.defaultValue;
  for (const auto& [name, value] : parameters) {
    auto it = values.find(name);
    if (it == values.end()) return RPCError::invalidParams(kMsgPresetUnknownParameter);
    it->second = value;
  }

  std::string script = scriptPreamble(p);
  for (const auto& param : p.parameters) {
    // The name stands unquoted left of "=", so it must match the pattern or it could be read as
    // other shell syntax.
    if (!matches(patterns().parameterName, param.name))
      return RPCError::invalidParams(kMsgPresetBundledParameter);
    const std::string& value = values[param.name];
    if (auto err = validatePresetValue(value, param)) return *err;
    // The only way a caller's text enters the script: one quoted word, after validation.
    script += param.name + "=" + shellQuote(value) + "\n";
  }
  script += p.command;

  // Values are now quoted twice, once for each shell that parses them. The limit applies after
  // this step because quoting lengthens the text.
  std::string command = "sh -c " + shellQuote(script);
  if (command.size() > kPreparedPresetMaxBytes)
    return RPCError{code::LIMIT_EXCEEDED, kMsgPresetPreparedLimit, std::nullopt};

  Json valuesJSON = Json::object();
  for (const auto& [name, value] : values) valuesJSON[name] = value;  // byte order of the names
  Json reply = {{"presetId", p.id}};
  addSharedMembers(reply, p);
  reply["nextStep"] = p.nextStep;
  reply["command"] = std::move(command);
  reply["values"] = std::move(valuesJSON);
  reply["timeoutSeconds"] = kPresetTimeoutSeconds;
  return reply;
}

Result<Json> preparePreset(const std::string& id, const std::map<std::string, std::string>& parameters) {
  // The first entry with the id wins, and the temporary catalogue lives until the loop ends, so p
  // stays valid during the call.
  for (const auto& p : bundledPresets())
    if (p.id == id) return preparePresetEntry(p, parameters);
  return RPCError{code::NOT_FOUND, "Preset not found", std::nullopt};
}

}  // namespace kv
