/*
 * Runs a batch of health checks on a remote host with one shell script and turns its output into a
 * verdict for each check. healthCommand gives every check a background subshell that prints the
 * check's index and a raw value; parseHealth finds the values again by index and passes each to
 * the judge for its kind. A result starts as unknown with a no-data message, and a judge leaves it
 * so when it cannot read the value. The index is the only link between output and checks, so both
 * functions must get the same list in the same order.
 */
#include "src/health.hpp"

#include "base/json.hpp"
#include "src/record_codec.hpp"
#include "src/remote_exec.hpp"
#include "src/session.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>

namespace kv {
namespace {

// A certificate with less than this left is reported as failed although it is still valid.
constexpr auto kCertificateWarning = std::chrono::hours(24 * 14);

// kNoData is for a single check without a usable value; kRunFailed is for all checks when the
// command itself failed.
const char* const kNoData = "Нет данных: проверьте доступ и инструменты на сервере";
const char* const kRunFailed = "Проверка не завершилась: соединение или тайм-аут";

// Prints only the status code and discards the body. --disable must stay the first option, or curl
// would read the user's configuration file. Redirects are not followed, so a 301 is itself the
// answer. The -- keeps a target that begins with a dash from being taken as an option.
std::string httpsProbe(const std::string& target) {
  return "if command -v curl >/dev/null 2>&1; then curl --disable --request GET --silent --output /dev/null "
         "--connect-timeout 3 --max-time 6 --proto '=https' --write-out '%{http_code}' -- " +
         shellQuote(target) + " 2>/dev/null; else printf missing; fi";
}

std::string certificateProbe(const std::string& target) {
  auto u = parseURL(target);
  std::string host = u ? u->hostname() : "";
  std::string port = u && !u->port().empty() ? u->port() : "443";
  // A host with a colon is an IPv6 address; the brackets keep its colons apart from the one before
  // the port. Without a port in the target, 443 is used.
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  // Input from /dev/null makes s_client end after the handshake instead of waiting for text, and
  // timeout bounds a connection that hangs. -servername lets a host with several sites choose the
  // right certificate.
  return "if command -v openssl >/dev/null 2>&1 && command -v timeout >/dev/null 2>&1; then timeout 6 openssl "
         "s_client -connect " +
         shellQuote(address) + " -servername " + shellQuote(host) +
         " </dev/null 2>/dev/null | openssl x509 -noout -enddate 2>/dev/null; else printf missing; fi";
}

// systemctl prints each property on its own line, but a check may fill only one line of the
// script's output. tr therefore joins them, for example as "loaded,active,".
std::string serviceProbe(const std::string& target) {
  return "if command -v systemctl >/dev/null 2>&1; then systemctl show --property=LoadState "
         "--property=ActiveState --value -- " +
         shellQuote(target) + " 2>/dev/null | tr '\\n' ','; else printf missing; fi";
}

std::string dockerProbe(const std::string& target) {
  return "if command -v docker >/dev/null 2>&1; then docker inspect --type container --format "
         "'{{.State.status}}|{{if .State.Health}}{{.State.Health.status}}{{else}}none{{end}}' -- " +
         shellQuote(target) + " 2>/dev/null || printf unknown; else printf missing; fi";
}

// Any kind other than the first three is probed as a container, so the kinds must have been
// validated before.
std::string probe(const HealthCheck& c) {
  if (c.kind == "https") return httpsProbe(c.target);
  if (c.kind == "certificate") return certificateProbe(c.target);
  if (c.kind == "service") return serviceProbe(c.target);
  return dockerProbe(c.target);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty pieces: "a,b," gives "a", "b" and "", and an empty text gives one empty piece. The
// pieces are views, valid only as long as the text behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The value printed for each index; a later line for an index replaces an earlier one.
std::map<size_t, std::string> probeValues(std::string_view output) {
  std::map<size_t, std::string> values;
  for (auto line : split(output, '\n')) {
    size_t tab = line.find('\t');
    // A line without a tab did not come from the script's printf and is skipped.
    if (tab == std::string_view::npos) continue;
    std::string_view index = line.substr(0, tab);
    size_t i = 0;
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
    // The whole field must be a number that fits: "12x" or an index too large for size_t drops the
    // line instead of hitting the wrong check.
    if (!allDigits(index) || ec != std::errc() || end != index.data() + index.size()) continue;
    values[i] = trimSpace(line.substr(tab + 1));
  }
  return values;
}

void judgeHTTPS(HealthResult& r, const std::string& v) {
  // Exactly three digits are accepted, which also keeps stoi from throwing; "missing" or an empty
  // value leaves the result unknown.
  if (v.size() != 3 || !allDigits(v)) return;
  int code = std::stoi(v);
  // 204 and 301 are healthy, 404 and 503 are failed. curl prints 000 when it got no response,
  // which fails too but with its own message.
  r.status = code >= 200 && code <= 399 ? "healthy" : "failed";
  r.message = code == 0 ? "HTTPS недоступен: соединение, TLS или тайм-аут" : "HTTP " + v;
}

void judgeDocker(HealthResult& r, const std::string& v) {
  auto parts = split(v, '|');
  // The probe's "missing" and "unknown" contain no bar and stop here, so the result stays unknown.
  if (parts.size() != 2) return;
  std::string state(parts[0]), health(parts[1]);
  // A container without a healthcheck reports none, and then running is enough.
  if (state == "running" && (health == "healthy" || health == "none")) {
    r.status = "healthy";
    r.message = "Контейнер работает";
  } else if (health == "starting") {
    r.status = "unknown";
    r.message = "Healthcheck контейнера ещё запускается";
  } else {
    // A running container whose healthcheck fails also ends here, as does a stopped one such as
    // "exited|none".
    r.status = "failed";
    r.message = "Контейнер: " + state + " · " + health;
  }
}

void judgeService(HealthResult& r, const std::string& v) {
  // Drops the commas left by the line ends: "loaded,active," becomes "loaded,active". With nothing
  // but commas b is npos, and e must not be used.
  size_t b = v.find_first_not_of(','), e = v.find_last_not_of(',');
  std::string_view trimmed = b == std::string::npos ? std::string_view() : std::string_view(v).substr(b, e - b + 1);
  bool loaded = false;
  std::string state;
  // The words are recognised by value, so the order in which systemctl prints the properties does
  // not matter.
  for (auto part : split(trimmed, ',')) {
    if (part == "loaded") loaded = true;
    for (const char* s : {"active", "failed", "inactive", "reloading", "activating", "deactivating"})
      if (part == s) state = s;
  }
  // A unit that does not exist gives "not-found,inactive,": it was never loaded, so it stays
  // unknown and is not called failed.
  if (!loaded || state.empty()) return;
  if (state == "active" || state == "reloading") {
    r.status = "healthy";
    r.message = "Сервис работает";
  } else {
    r.status = "failed";
    r.message = "Сервис: " + state;
  }
}

void judgeCertificate(HealthResult& r, const std::string& v, std::chrono::system_clock::time_point at) {
  constexpr std::string_view prefix = "notAfter=";
  if (!v.starts_with(prefix)) return;
  auto expiry = parseCertificateDate(std::string_view(v).substr(prefix.size()));
  if (!expiry) return;
  std::time_t secs = std::chrono::system_clock::to_time_t(*expiry);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  double hoursLeft = std::chrono::duration<double, std::ratio<3600>>(*expiry - at).count();
  // Truncates toward zero: 36 hours left show as 1 day, and a certificate that expired 12 hours
  // ago shows 0.
  auto days = static_cast<int64_t>(std::trunc(hoursLeft / 24));
  // Compares the exact times, not the rounded days: 13 days and 23 hours left is failed, exactly
  // 14 days is healthy.
  r.status = *expiry < at + kCertificateWarning ? "failed" : "healthy";
  r.message = fmt::format("Сертификат до {:02d}.{:02d}.{:04d} · {} дн.", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, days);
}

// Reads one or two digits (exactly two when fixed) from the front of s.
std::optional<int> takeNumber(std::string_view& s, bool fixed) {
  size_t n = 0;
  while (n < s.size() && n < 2 && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  // On failure s is left untouched; the digits are removed only once the number is accepted.
  if (n == 0 || (fixed && n != 2)) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// A zone abbreviation as openssl prints it (GMT); recorded with a zero offset.
bool zoneAbbreviation(std::string_view z) {
  if (z.size() < 3 || z.size() > 5) return false;
  if (!std::all_of(z.begin(), z.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  // Three capitals are enough, while a longer name must end in T: CEST passes, ABCD does not.
  return z.size() == 3 || z.back() == 'T';
}

// month must be 1 to 12, as it indexes the table. Century years are leap only when divisible by
// 400: February has 29 days in 2000 and 28 in 1900.
int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

Json toJson(const HealthResult& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["target"] = r.target;
  j["status"] = r.status;
  j["message"] = r.message;
  j["checkedAt"] = r.checkedAt;
  return j;
}

Result<std::vector<HealthCheck>> decodeHealthChecks(const Json& v) {
  std::vector<HealthCheck> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return RPCError::invalidParams();
  for (const auto& item : v) {
    HealthCheck c;
    // One bad item rejects the whole list.
    if (auto err = decodeRecordValue(item, c)) return *err;
    out.push_back(std::move(c));
  }
  return out;
}

// The subshells run at the same time and wait holds the script until the last is done, so a run
// takes about as long as its slowest check. Lines may come in any order, hence the printed index.
// Targets are quoted inside the script, and the script is quoted again as a single argument of sh.
std::string healthCommand(const std::vector<HealthCheck>& checks) {
  // The C locale keeps the tools' output in the form the judges expect.
  std::string script = "LC_ALL=C; export LC_ALL\n";
  for (size_t i = 0; i < checks.size(); ++i)
    script += "( value=$(" + probe(checks[i]) + "); printf '%s\\t%s\\n' '" + std::to_string(i) + "' \"$value\" ) &\n";
  script += "wait\n";
  return "sh -c " + shellQuote(script);
}

// Reads strictly from left to right, each step removing what it took from s, and gives nothing at
// the first mismatch. Month names match in any letter case.
std::optional<std::chrono::system_clock::time_point> parseCertificateDate(std::string_view s) {
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12 && !month; ++i) {
    bool same = true;
    for (int k = 0; k < 3; ++k) same = same && std::tolower(static_cast<unsigned char>(s[k])) == months[i][k];
    if (same) month = i + 1;
  }
  if (!month) return std::nullopt;
  s.remove_prefix(3);
  if (!takeChar(s, ' ')) return std::nullopt;
  takeChar(s, ' ');  // the day is padded with a space to two characters
  auto day = takeNumber(s, false);
  if (!day || !takeChar(s, ' ')) return std::nullopt;
  auto hour = takeNumber(s, false);
  if (!hour || !takeChar(s, ':')) return std::nullopt;
  auto minute = takeNumber(s, true);
  if (!minute || !takeChar(s, ':')) return std::nullopt;
  auto second = takeNumber(s, true);
  if (!second || !takeChar(s, ' ')) return std::nullopt;
  if (s.size() < 4 || !allDigits(s.substr(0, 4))) return std::nullopt;
  int year = std::stoi(std::string(s.substr(0, 4)));
  s.remove_prefix(4);
  if (!takeChar(s, ' ') || !zoneAbbreviation(s)) return std::nullopt;
  // Checked before timegm, which would otherwise turn 31 February into a day in March without an
  // error.
  if (*day < 1 || *day > daysIn(month, year) || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<HealthResult> parseHealth(const std::vector<HealthCheck>& checks, std::string_view output,
                                      std::chrono::system_clock::time_point at) {
  auto values = probeValues(output);
  std::vector<HealthResult> results;
  for (size_t j = 0; j < checks.size(); ++j) {
    const HealthCheck& c = checks[j];
    // The starting verdict, which stands unless a judge replaces it.
    HealthResult r{c.id, c.kind, c.target, "unknown", kNoData, formatTimestamp(at)};
    auto it = values.find(j);
    std::string v = it == values.end() ? "" : it->second;
    if (c.kind == "https") judgeHTTPS(r, v);
    else if (c.kind == "docker") judgeDocker(r, v);
    else if (c.kind == "service") judgeService(r, v);
    else if (c.kind == "certificate") judgeCertificate(r, v, at);
    results.push_back(std::move(r));
  }
  return results;
}

Result<Json> health(const SessionLookup& findSession, const std::string& sessionId, const Json& checksParam,
                    Actor actor, const std::string& /*client*/) {
  auto checks = decodeHealthChecks(checksParam);
  if (!checks) return checks.error();
  if (auto err = validateHealthChecks(*checks)) return *err;
  auto found = findSession(sessionId);
  if (!found) return found.error();
  Session& s = **found;
  if (auto err = canRead(s, actor)) return *err;
  // An empty list is answered without running a command or taking the lock.
  if (checks->empty()) return Json{{"checks", Json::array()}, {"checkedAt", now()}};

  // A second collection on the same session is refused at once instead of queuing. The lock is
  // held until this function returns.
  std::unique_lock<std::mutex> lock(s.metricMu, std::try_to_lock);
  if (!lock.owns_lock())
    return RPCError{code::COLLECTOR_BUSY, "A read-only collection is already running for this server", std::nullopt};
  auto out = readonlyExec(s, healthCommand(*checks));
  const auto at = std::chrono::system_clock::now();
  // A failed run is parsed as empty output, so the client still gets one row per check; the loop
  // below only swaps in the message for a failed run.
  auto results = parseHealth(*checks, out ? *out : std::string(), at);
  if (!out)
    for (auto& r : results) {
      r.status = "unknown";
      r.message = kRunFailed;
    }
  // Permission may have been withdrawn during the run, and the results are then withheld.
  if (auto err = canRead(s, actor)) return *err;

  Json list = Json::array();
  for (const auto& r : results) list.push_back(toJson(r));
  return Json{{"checks", std::move(list)}, {"checkedAt", formatTimestamp(at)}};
}

}  // namespace kv
