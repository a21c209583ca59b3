/*
 * Turns the page's JSON arguments into typed values for a command and carries the command's single
 * reply back. Each public taker of Args looks its key up with find, checks the JSON type and then
 * the range or wording, and returns either the value or an Error built by missing or invalid. The
 * optional forms wrap the plain takers, so both refuse a bad value with the same text. ReplySlot
 * stands at the other end: the first ok or fail is delivered, and its destructor answers if
 * neither came.
 */
#include "desktop/core/bridge.hpp"

#include "base/json.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kv::desktop {

ReplySlot::ReplySlot(std::string command, std::function<void(Reply)> deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

ReplySlot::~ReplySlot() {
  // Runs when the last holder lets go, for example when a queued task is discarded, so the page is
  // not left waiting.
  if (!replied_) send({false, Json(command_ + " task failed: the reply was dropped")});
}

void ReplySlot::ok(Json value) { send({true, std::move(value)}); }
void ReplySlot::fail(Json value) { send({false, std::move(value)}); }

void ReplySlot::send(Reply r) {
  // The exchange lets one caller through even when two threads reply at once; later replies are
  // dropped without a sign.
  if (replied_.exchange(true)) return;
  deliver_(std::move(r));
}

std::string describeValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // Encoding quotes and escapes the text; a string that cannot be encoded is shown as an empty
    // pair of quotes.
    case Json::value_t::string: return "string " + encodeJSON(v).value_or("\"\"");
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

namespace {

std::string expected(const Json& v, const char* what) {
  return fmt::format("invalid type: {}, expected {}", describeValue(v), what);
}

// A whole non-negative integer no larger than `max`, or the refusal's reason.
std::optional<std::string> unsignedReason(const Json& v, uint64_t max, const char* type) {
  // A number written 5.0 is stored as floating point and is refused here, although its value is
  // whole.
  if (!v.is_number_integer()) return expected(v, type);  // integer covers signed and unsigned
  // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass as a
  // u64. For u16, 70000 exceeds 65535 and gives "invalid value: integer `70000`, expected u16".
  bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= max
                                     : v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max;
  if (fits) return std::nullopt;
  return fmt::format("invalid value: {}, expected {}", describeValue(v), type);
}

// The order must match WindowAction, because windowAction casts the index found here to the enum:
// "close" is index 3, kClose.
constexpr const char* kWindowActions[] = {"minimize", "toggle-maximize", "toggle-fullscreen", "close",
                                          "quit",     "drag",            "state"};

}  // namespace

const Json* Args::find(const char* key) const {
  // Arguments that are null or not an object hold no keys, so a required key is reported missing.
  // The pointer returned points into the caller's object.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Error Args::missing(const char* key) const {
  return Error::plain(fmt::format("command {} missing required key {}", command_, key));
}

Error Args::invalid(const char* key, const std::string& reason) const {
  return Error::plain(fmt::format("invalid args {} for command {}: {}", key, command_, reason));
}

Result<std::string> Args::text(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, expected(*v, "a string"));
  return v->get<std::string>();
}

template <class T>
Result<std::optional<T>> Args::optional(const char* key, Result<T> (Args::*take)(const char*) const) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<T>();
  auto taken = (this->*take)(key);
  if (!taken) return taken.error();
  return std::optional<T>(std::move(*taken));
}

Result<std::optional<std::string>> Args::optText(const char* key) const { return optional(key, &Args::text); }

Result<bool> Args::boolean(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return invalid(key, expected(*v, "a boolean"));
  return v->get<bool>();
}

Result<uint16_t> Args::u16(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (auto why = unsignedReason(*v, std::numeric_limits<uint16_t>::max(), "u16")) return invalid(key, *why);
  // The range check has already ruled out negatives and anything above 65535, so the narrowing
  // loses nothing.
  return static_cast<uint16_t>(v->get<uint64_t>());
}

Result<std::optional<uint16_t>> Args::optU16(const char* key) const { return optional(key, &Args::u16); }

Result<uint64_t> Args::u64(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (auto why = unsignedReason(*v, std::numeric_limits<uint64_t>::max(), "u64")) return invalid(key, *why);
  return v->get<uint64_t>();
}

Result<std::optional<uint64_t>> Args::optU64(const char* key) const { return optional(key, &Args::u64); }

Result<double> Args::number(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_number()) return invalid(key, expected(*v, "f64"));
  // Integers are accepted too; those beyond 2^53 may be rounded to the nearest double.
  double d = v->get<double>();
  if (!std::isfinite(d)) return invalid(key, fmt::format("invalid value: {}, expected a finite f64", describeValue(*v)));
  return d;
}

Result<std::vector<std::string>> Args::textArray(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return invalid(key, expected(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element of another type refuses the whole list, and the message describes that element,
    // not the array. An empty array is accepted.
    if (!e.is_string()) return invalid(key, expected(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<Json> Args::any(const char* key) const {
  const Json* v = find(key);
  // Null counts as a value here, so only an absent key is refused.
  if (!v) return missing(key);
  return *v;
}

Result<WindowAction> Args::windowAction(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, expected(*v, "a window action"));
  const auto& word = v->get_ref<const std::string&>();
  std::string listed;
  for (size_t i = 0; i < std::size(kWindowActions); ++i) {
    if (word == kWindowActions[i]) return static_cast<WindowAction>(i);
    // The list of words grows while searching, so it is complete exactly when no word matched and
    // the refusal needs it.
    listed += fmt::format("{}`{}`", i ? ", " : "", kWindowActions[i]);
  }
  return invalid(key, fmt::format("unknown variant `{}`, expected one of {}", word, listed));
}

Result<Theme> Args::theme(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return invalid(key, expected(*v, "a theme"));
  const auto& word = v->get_ref<const std::string&>();
  if (word == "light") return Theme::kLight;
  if (word == "dark") return Theme::kDark;
  return invalid(key, fmt::format("unknown variant `{}`, expected `light` or `dark`", word));
}

Result<PageChannel> Args::channel(const char* key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  const Json* id = nullptr;
  if (v->is_object()) {
    auto it = v->find("__kvChannel");
    // The id must be a non-empty string; otherwise the refusal describes the whole value, such as
    // "map" for an object without the key.
    if (it != v->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) id = &*it;
  }
  if (!id) return invalid(key, expected(*v, "a page channel"));
  return PageChannel{shell_, window_, id->get<std::string>()};
}

}  // namespace kv::desktop
