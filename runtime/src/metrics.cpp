/*
 * Collects metrics and network details from a remote host by running a fixed shell script over a
 * session and turning its text into JSON. The script prints marker lines, sectionData cuts the
 * text at them into a map, and each add function reads its own section and adds fields to the
 * shared reply. Input that does not parse is skipped, so a partly readable host still gives a
 * partial reply. The section views point into the map's strings, so the map must outlive the
 * parsing. Both entry points go through collect, which holds the session's collector lock for the
 * run and the parse.
 */
#include "src/metrics.hpp"

#include "base/json.hpp"
#include "src/remote_exec.hpp"
#include "src/session.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

namespace kv {
namespace {

constexpr size_t kMaxProcesses = 8;

bool isSpaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text split at runs of white space, empty fields dropped.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpaceASCII(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpaceASCII(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Always gives at least one element, and text that ends in a newline gives a last empty one: "a\n"
// becomes "a" and "". Callers therefore have to tolerate empty lines.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// Accepts digits only and the whole text: "12a", a sign, an empty field and a value beyond 64 bits
// all give nullopt, never a partial number.
std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> nonNegative(std::string_view s) {
  auto v = number(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// A reference into the map, so that views of it stay valid while the map lives.
const std::string& section(const SectionMap& m, const std::string& name) {
  // Static so that the returned reference stays valid; a missing section then reads like an empty
  // one and the callers need no separate check.
  static const std::string none;
  auto it = m.find(name);
  return it == m.end() ? none : it->second;
}

std::string join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

Json unavailable(const std::string& error) {
  Json j = Json::object();
  j["available"] = false;
  j["error"] = error;
  return j;
}

void addCPU(Json& j, const SectionMap& m) {
  auto a = cpuTotals(section(m, "CPU1"));
  auto b = cpuTotals(section(m, "CPU2"));
  // The differences below are unsigned, so a counter that went backwards would wrap to a huge
  // value, and equal totals would divide by zero. In these cases cpuPercent is left out.
  if (!a || !b || b->total <= a->total || b->idle < a->idle) return;
  uint64_t total = b->total - a->total, idle = b->idle - a->idle;
  if (total < idle) return;
  // Totals 1000 then 1200 and idle 800 then 950 give differences of 200 and 150, so 25 percent
  // busy.
  j["cpuPercent"] = (1.0 - static_cast<double>(idle) / static_cast<double>(total)) * 100.0;
}

void addMemory(Json& j, const SectionMap& m) {
  std::map<std::string, double> values;
  for (auto line : lines(section(m, "MEM"))) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    auto v = nonNegative(f[1]);
    if (!v) continue;
    std::string_view key = f[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    // /proc/meminfo counts in units of 1024 bytes: "MemTotal: 2048 kB" is stored as MemTotal =
    // 2097152.
    values[std::string(key)] = *v * 1024;
  }
  auto total = values.find("MemTotal");
  if (total == values.end()) return;
  j["memoryTotal"] = total->second;
  auto avail = values.find("MemAvailable");
  if (avail != values.end() && total->second >= avail->second) j["memoryUsed"] = total->second - avail->second;
}

void addLoadAndUptime(Json& j, const SectionMap& m) {
  auto f = fields(section(m, "LOAD"));
  if (f.size() >= 3) j["load"] = join(f, 0, 3);
  auto u = fields(section(m, "UPTIME"));
  if (!u.empty())
    if (auto v = nonNegative(u[0])) j["uptime"] = *v;
}

void addDisk(Json& j, const SectionMap& m) {
  std::optional<double> used;
  for (auto line : lines(section(m, "DISK"))) {
    auto f = fields(line);
    // The df header has "Capacity" in the fifth column, without a percent sign, so it is skipped
    // here. If several rows qualify, the last one wins.
    if (f.size() < 6 || f[4].empty() || f[4].back() != '%') continue;
    if (auto v = nonNegative(f[4].substr(0, f[4].size() - 1))) used = v;
  }
  if (used) j["diskUsedPercent"] = *used;
}

void addNetwork(Json& j, const SectionMap& m) {
  uint64_t rx = 0, tx = 0;
  bool any = false;
  for (auto line : lines(section(m, "NET"))) {
    // Splitting at the colon rather than at blanks keeps a counter that directly follows it, as in
    // "eth0:123", apart from the name. The header lines of /proc/net/dev have no colon and drop
    // out.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimSpace(line.substr(0, colon)) == "lo") continue;
    auto f = fields(line.substr(colon + 1));
    if (f.size() < 9) continue;
    // After the colon come eight receive columns and then the transmit ones, so index 0 is bytes
    // received and index 8 bytes sent.
    auto r = parseUint(f[0]), t = parseUint(f[8]);
    if (!r || !t) continue;
    rx += *r;
    tx += *t;
    // Separates interfaces whose counters are zero, which are reported as 0, from no readable
    // interface, which adds no fields.
    any = true;
  }
  if (!any) return;
  j["networkRxBytes"] = rx;
  j["networkTxBytes"] = tx;
}

void addProcesses(Json& j, const SectionMap& m) {
  Json list = Json::array();
  for (auto line : lines(section(m, "PROCS"))) {
    if (list.size() == kMaxProcesses) break;
    auto f = fields(line);
    if (f.size() < 4) continue;
    auto pid = parseUint(f[0]);
    // A process name may contain blanks, so the two percentages are taken from the end and the
    // name is what lies between: "42 Web Content 3.5 1.2" gives pid 42 and name "Web Content".
    auto cpu = nonNegative(f[f.size() - 2]), mem = nonNegative(f[f.size() - 1]);
    // The ps header fails here because "PID" is no number. The upper bound keeps the cast to
    // int64_t from changing the value.
    if (!pid || *pid == 0 || *pid > INT64_MAX || !cpu || !mem) continue;
    Json p = Json::object();
    p["pid"] = static_cast<int64_t>(*pid);
    p["name"] = join(f, 1, f.size() - 2);
    p["cpuPercent"] = *cpu;
    p["memoryPercent"] = *mem;
    list.push_back(std::move(p));
  }
  if (!list.empty()) j["processes"] = std::move(list);
}

bool unitGlyph(std::string_view f) { return f == "\u25CF" || f == "\u25CB" || f == "\u00D7"; }

void addServices(Json& j, const SectionMap& m) {
  Json list = Json::array();
  std::set<std::string, std::less<>> seen;
  for (auto line : lines(section(m, "SERVICES"))) {
    auto f = fields(line);
    // Removing a leading status glyph shifts the columns back to unit, load, active and sub state,
    // which the indexes below rely on.
    if (!f.empty() && unitGlyph(f[0])) f.erase(f.begin());
    // The first row for a unit wins; the script lists failed units before active ones.
    if (f.size() < 4 || !f[0].ends_with(".service") || seen.count(f[0])) continue;
    seen.emplace(f[0]);
    Json s = Json::object();
    s["name"] = std::string(f[0]);
    s["status"] = std::string(f[2]);
    s["subState"] = std::string(f[3]);
    list.push_back(std::move(s));
  }
  if (!list.empty()) j["services"] = std::move(list);
}

}  // namespace

SectionMap sectionData(std::string_view text) {
  SectionMap m;
  std::string* current = nullptr;
  for (auto line : lines(text)) {
    if (line.size() >= 2 && line.starts_with("__") && line.ends_with("__")) {
      size_t b = line.find_first_not_of('_');
      std::string name = b == std::string_view::npos ? "" : std::string(line.substr(b, line.find_last_not_of('_') - b + 1));
      // Creates the section even when nothing follows the marker, which is how a bare UNSUPPORTED
      // marker is noticed. A repeated marker appends to the same section. The pointer survives
      // later insertions because std::map does not move its elements.
      current = &m[name];
      continue;
    }
    if (!current) current = &m[""];
    current->append(line);
    current->push_back('\n');
  }
  return m;
}

// Checks the syntax by hand first because from_chars would also take "inf" and "nan". ".5" and
// "5." pass, "." and "1e" do not, and "1e999" fails as out of range.
std::optional<double> number(std::string_view text) {
  // Decimal syntax only: sign, digits with an optional fraction, optional exponent.
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars refuses a leading plus, so it is cut off; "+1.5e2" gives 150.
  std::string_view body = text[0] == '+' ? text.substr(1) : text;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<CPUTotals> cpuTotals(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  CPUTotals t;
  // Stops after the eighth column because Linux already counts the later guest times in user and
  // nice. For "cpu 10 0 5 80 5" the total is 100 and idle is 85.
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto v = parseUint(f[i]);
    if (!v) return std::nullopt;
    t.total += *v;
    if (i == 4 || i == 5) t.idle += *v;
  }
  return t;
}

// The C locale keeps number formats and texts parseable. The two CPU samples must stay apart, with
// the sleep between them, since addCPU needs counters that have advanced. The limit of 9 ps lines
// is the header plus kMaxProcesses rows.
const std::string& metricsScript() {
  static const std::string script =
      "LC_ALL=C; export LC_ALL\n"
      "if [ \"$(uname -s)\" != Linux ]; then printf '__UNSUPPORTED__\\n'; exit 0; fi\n"
      "printf '__CPU1__\\n'; head -n 1 /proc/stat\n"
      "printf '__MEM__\\n'; cat /proc/meminfo\n"
      "printf '__LOAD__\\n'; cat /proc/loadavg\n"
      "printf '__UPTIME__\\n'; cat /proc/uptime\n"
      "printf '__DISK__\\n'; df -Pk /\n"
      "printf '__NET__\\n'; cat /proc/net/dev\n"
      "printf '__PROCS__\\n'; ps -eo pid,comm,pcpu,pmem --sort=-pcpu 2>/dev/null | head -n 9\n"
      "printf '__SERVICES__\\n'\n"
      "systemctl --no-pager --no-legend --plain --all list-units --type=service --state=failed 2>/dev/null | head -n 64\n"
      "systemctl --no-pager --no-legend --plain --all list-units --type=service --state=active 2>/dev/null | head -n 24\n"
      "sleep 0.2\n"
      "printf '__CPU2__\\n'; head -n 1 /proc/stat\n";
  return script;
}

const std::string& networkScript() {
  static const std::string script =
      "LC_ALL=C; export LC_ALL\n"
      "printf '__INTERFACES__\\n'\n"
      "if command -v ip >/dev/null 2>&1; then ip -brief address; "
      "elif command -v ifconfig >/dev/null 2>&1; then ifconfig; fi\n"
      "printf '__PORTS__\\n'\n"
      "if command -v ss >/dev/null 2>&1; then ss -lntup; "
      "elif command -v lsof >/dev/null 2>&1; then lsof -nP -iTCP -sTCP:LISTEN; fi\n"
      "printf '__ROUTES__\\n'\n"
      "if command -v ip >/dev/null 2>&1; then ip route; "
      "elif command -v netstat >/dev/null 2>&1; then netstat -rn; fi\n";
  return script;
}

Json parseMetrics(std::string_view output) {
  SectionMap m = sectionData(output);
  if (m.count("UNSUPPORTED"))
    return unavailable("Linux /proc metrics are supported in this version; this remote OS is unavailable");
  Json j = Json::object();
  j["available"] = true;
  addCPU(j, m);
  addMemory(j, m);
  addLoadAndUptime(j, m);
  addDisk(j, m);
  addNetwork(j, m);
  addProcesses(j, m);
  addServices(j, m);
  // Only "available" is in the object, so no section gave a usable value.
  if (j.size() == 1) return unavailable("The server did not provide readable Linux metrics");
  return j;
}

Json parseNetwork(std::string_view output) {
  SectionMap m = sectionData(output);
  Json j = Json::object();
  j["available"] = false;
  for (const char* name : {"INTERFACES", "PORTS", "ROUTES"}) {
    std::string text = trimSpace(section(m, name));
    if (text.empty()) continue;
    std::string key = name;
    // Reply keys are the section names in lower case, "PORTS" becoming "ports"; one non-empty
    // section is enough to make the reply available.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    j[key] = std::move(text);
    j["available"] = true;
  }
  if (!j["available"].get<bool>()) j["error"] = "No supported network inspection commands are available on the server";
  return j;
}

namespace {

// The collector try-lock, one script, and its parser; a failed run is a reply, not an error.
Result<Json> collect(Session& s, const char* busyMessage, const std::string& script, Json (*parse)(std::string_view)) {
  // Never waits: while the lock is held elsewhere the caller gets COLLECTOR_BUSY at once, and no
  // second script starts on the session.
  std::unique_lock<std::mutex> lock(s.metricMu, std::try_to_lock);
  if (!lock.owns_lock()) return RPCError{code::COLLECTOR_BUSY, busyMessage, std::nullopt};
  auto out = readonlyExec(s, script);
  if (!out) return unavailable(out.error().text());
  return parse(*out);
}

}  // namespace

Result<Json> metrics(Session& s) {
  return collect(s, "A read-only collection is already running for this server", metricsScript(), parseMetrics);
}

// Takes the same per-session lock as metrics, so the two calls also exclude each other.
Result<Json> network(Session& s) {
  return collect(s, "A read-only collection is already running", networkScript(), parseNetwork);
}

}  // namespace kv
