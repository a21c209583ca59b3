// Health checks without a server: the list rules, the probe script's shape, the judging of probe
// output (curl codes, systemctl values, docker states, openssl expiry dates) and the order in which
// health.get refuses.
#include "src/health.hpp"
#include "base/json.hpp"
#include "src/session.hpp"
#include "src/validation.hpp"

#include <gtest/gtest.h>

#include <ctime>

using kv::HealthCheck;
using kv::Json;
using namespace std::chrono_literals;

namespace {

std::string errorText(const kv::Err& e) { return e ? e->toRPC().code + " " + e->text() : ""; }

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(ValidProjectID, OneToHundredBytesOfCleanUTF8) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"web", true}, {"проверка-1", true}, {"a b", true}, {std::string(100, 'x'), true},
      {"", false}, {std::string(101, 'x'), false}, {" a", false}, {"a\t", false}, {"a\u00A0", false},
      {"\u3000a", false}, {"a\x01" "b", false}, {"a\x7f", false}, {"a\u0085b", false}, {"a\u009Fb", false},
      {"bad\xff", false}, {"a\nb", false},
  };
  for (auto& c : cases) EXPECT_EQ(kv::validProjectID(c.id), c.want) << c.id;
}

TEST(ValidateHealthChecks, FirstBrokenRuleDecides) {
  const std::string url = "Enter an HTTPS URL without credentials or a fragment";
  const std::string name = "Enter a systemd service or Docker container name";
  const std::string port = "Invalid HTTPS port";
  struct Case {
    std::string kind, target, want;
  } cases[] = {
      {"https", "https://example.com/health?x=1", ""},
      {"https", "HTTPS://Example.COM:8443/", ""},
      {"https", "https://example.com:/", ""},
      {"certificate", "https://[2001:db8::1]:8443", ""},
      {"https", "https://[fe80::1%25eth0]/", ""},
      {"https", "https://xn--e1afmkfd.xn--p1ai/путь", ""},
      {"https", "https://h/a'b$(id)`x`\"c", ""},
      {"https", "https://example.com:0/", port},
      {"https", "https://example.com:65536/", port},
      {"https", "https://example.com:99999999999999999999/", port},
      {"https", "https://example.com:1/", ""},
      {"https", "https://example.com:65535/", ""},
      {"https", "https://user@example.com/", url},
      {"https", "https://user:pw@example.com/", url},
      {"https", "https://@example.com/", url},
      {"https", "https://example.com/#top", url},
      {"https", "https://example.com/#", url},
      {"https", "http://example.com/", url},
      {"https", "https:example.com", url},
      {"https", "https:///path", url},
      {"https", "example.com", url},
      {"https", "https://exa mple.com/", url},
      {"https", "https://example.com:8x/", url},
      {"https", "https://[not-ipv6]/", url},
      {"https", "https://[::1/", url},
      {"https", "https://ex%41mple.com/", url},
      {"https", "https://example.com/%zz", url},
      {"https", "https://example.com/\r\nHost: x", url},
      {"https", std::string("https://example.com/\0", 21), url},
      {"https", "https://example.com/" + std::string(2048 - 20, 'a'), ""},
      {"https", "https://example.com/" + std::string(2048 - 19, 'a'), url},
      {"service", "nginx.service", ""},
      {"service", "getty@tty1.service", ""},
      {"docker", "web_1", ""},
      {"docker", "1" + std::string(199, 'a'), ""},
      {"docker", "1" + std::string(200, 'a'), name},
      {"service", "-nginx", name},
      {"service", "a b", name},
      {"service", "a'b", name},
      {"service", "", name},
      {"Service", "nginx", "INVALID_PARAMS Unknown health check kind"},
      {"ping", "host", "INVALID_PARAMS Unknown health check kind"},
  };
  for (auto& c : cases) {
    std::string want = c.want.empty() || c.want.starts_with("INVALID_PARAMS") ? c.want : "INVALID_PARAMS " + c.want;
    EXPECT_EQ(errorText(kv::validateHealthChecks({{"c1", c.kind, c.target}})), want) << c.kind << " " << c.target;
  }
}

TEST(ValidateHealthChecks, ListLimitAndIdentifiers) {
  std::vector<HealthCheck> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({"c" + std::to_string(i), "service", "ssh"});
  EXPECT_EQ(errorText(kv::validateHealthChecks(twelve)), "");
  auto thirteen = twelve;
  thirteen.push_back({"", "bogus", ""});  // the count is refused before any entry is looked at
  EXPECT_EQ(errorText(kv::validateHealthChecks(thirteen)),
            "LIMIT_EXCEEDED At most 12 health checks can be attached to a server");

  const std::string ids = "INVALID_PARAMS Health check IDs must be valid and unique";
  EXPECT_EQ(errorText(kv::validateHealthChecks({{"a", "service", "ssh"}, {"a", "docker", "web"}})), ids);
  EXPECT_EQ(errorText(kv::validateHealthChecks({{" a", "service", "ssh"}})), ids);
  // Entries are checked in order: the bad kind of the first wins over the bad id of the second.
  EXPECT_EQ(errorText(kv::validateHealthChecks({{"a", "ping", "x"}, {"", "service", "ssh"}})),
            "INVALID_PARAMS Unknown health check kind");
}

TEST(HealthCommand, CertificateProbeConnectsToHostAndPort) {
  std::string cmd = kv::healthCommand({{"a", "certificate", "https://[2001:db8::1]:8443/x"},
                                       {"b", "certificate", "https://Example.com/"}});
  ASSERT_TRUE(cmd.starts_with("sh -c 'LC_ALL=C; export LC_ALL\n"));
  ASSERT_TRUE(cmd.ends_with("\nwait\n'"));
  // Inside the sh -c word each quote of the script reads '"'"'.
  const std::string q = "'\"'\"'";
  EXPECT_NE(cmd.find("-connect " + q + "[2001:db8::1]:8443" + q + " -servername " + q + "2001:db8::1" + q), std::string::npos);
  EXPECT_NE(cmd.find("-connect " + q + "Example.com:443" + q + " -servername " + q + "Example.com" + q), std::string::npos);
}

TEST(ParseCertificateDate, OpensslExpiryForm) {
  struct Case {
    const char* text;
    std::optional<std::chrono::system_clock::time_point> want;
  } cases[] = {
      {"Mar  9 12:00:00 2027 GMT", utc(2027, 3, 9, 12, 0, 0)},
      {"Dec 25 20:08:37 2026 GMT", utc(2026, 12, 25, 20, 8, 37)},
      {"Feb 29 00:00:00 2028 GMT", utc(2028, 2, 29, 0, 0, 0)},
      {"jan  1 1:02:03 2030 UTC", utc(2030, 1, 1, 1, 2, 3)},
      {"Mar 9 12:00:00 2027 GMT", utc(2027, 3, 9, 12, 0, 0)},
      {"Feb 29 00:00:00 2027 GMT", std::nullopt},
      {"Mar 32 12:00:00 2027 GMT", std::nullopt},
      {"Mar  9 24:00:00 2027 GMT", std::nullopt},
      {"Mar  9 12:0:00 2027 GMT", std::nullopt},
      {"Mar  9 12:00:00 27 GMT", std::nullopt},
      {"Mar  9 12:00:00 2027", std::nullopt},
      {"Mar  9 12:00:00 2027 GMT extra", std::nullopt},
      {"2027-03-09 12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(kv::parseCertificateDate(c.text), c.want) << c.text;
}

TEST(ParseHealth, JudgesEachKindFromItsProbeValue) {
  const auto at = utc(2027, 3, 1, 12, 0, 0);
  auto expiry = [&](std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    char buf[64];
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::strftime(buf, sizeof buf, "notAfter=%b %e %H:%M:%S %Y GMT", &tm);
    return std::string(buf);
  };
  const std::string noData = "Нет данных: проверьте доступ и инструменты на сервере";
  struct Case {
    std::string kind, value, status, message;
  } cases[] = {
      {"https", "200", "healthy", "HTTP 200"},
      {"https", "301", "healthy", "HTTP 301"},
      {"https", "399", "healthy", "HTTP 399"},
      {"https", "404", "failed", "HTTP 404"},
      {"https", "500", "failed", "HTTP 500"},
      {"https", "000", "failed", "HTTPS недоступен: соединение, TLS или тайм-аут"},
      {"https", "missing", "unknown", noData},
      {"https", "2000", "unknown", noData},
      {"https", "", "unknown", noData},
      {"docker", "running|healthy", "healthy", "Контейнер работает"},
      {"docker", "running|none", "healthy", "Контейнер работает"},
      {"docker", "running|unhealthy", "failed", "Контейнер: running · unhealthy"},
      {"docker", "exited|none", "failed", "Контейнер: exited · none"},
      {"docker", "running|starting", "unknown", "Healthcheck контейнера ещё запускается"},
      {"docker", "unknown", "unknown", noData},
      {"docker", "a|b|c", "unknown", noData},
      {"service", "loaded,active,", "healthy", "Сервис работает"},
      {"service", "active,loaded", "healthy", "Сервис работает"},
      {"service", "loaded,reloading,", "healthy", "Сервис работает"},
      {"service", "loaded,failed,", "failed", "Сервис: failed"},
      {"service", "loaded,inactive,", "failed", "Сервис: inactive"},
      {"service", "not-found,inactive,", "unknown", noData},
      {"service", "loaded,maintenance,", "unknown", noData},
      {"service", "missing", "unknown", noData},
      {"certificate", expiry(at + 20 * 24h + 2h), "healthy", "Сертификат до 21.03.2027 · 20 дн."},
      {"certificate", expiry(at + 14 * 24h), "healthy", "Сертификат до 15.03.2027 · 14 дн."},
      {"certificate", expiry(at + 13 * 24h + 23h), "failed", "Сертификат до 15.03.2027 · 13 дн."},
      {"certificate", expiry(at - 30h), "failed", "Сертификат до 28.02.2027 · -1 дн."},
      {"certificate", "notAfter=garbage", "unknown", noData},
      {"certificate", "missing", "unknown", noData},
  };
  for (auto& c : cases) {
    HealthCheck check{"x", c.kind, "t"};
    auto r = kv::parseHealth({check}, "0\t" + c.value + "\n", at);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status + " " + r[0].message, c.status + " " + c.message) << c.kind << " " << c.value;
  }
}

TEST(ParseHealth, MatchesLinesByIndexInAnyOrder) {
  std::vector<HealthCheck> checks = {{"a", "https", "https://a/"}, {"b", "service", "ssh"}, {"c", "https", "https://c/"}};
  const auto at = utc(2027, 3, 1, 12, 0, 0);
  // Out of order, a CR at the end, an index repeated (the later wins), noise, and no line for 1.
  auto r = kv::parseHealth(checks, "2\t404\r\nnoise\n0\t500\n9\t200\n-1\t200\n0\t 200 \nx\t1\n", at);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(kv::encodeJSON(kv::toJson(r[0])).value(),
            R"({"id":"a","kind":"https","target":"https://a/","status":"healthy","message":"HTTP 200","checkedAt":"2027-03-01T12:00:00Z"})");
  EXPECT_EQ(r[1].status, "unknown");
  EXPECT_EQ(r[1].message, "Нет данных: проверьте доступ и инструменты на сервере");
  EXPECT_EQ(r[2].message, "HTTP 404");
}

// A lookup that records whether it was asked.
struct Lookup {
  std::shared_ptr<kv::Session> session;
  int calls = 0;
  kv::SessionLookup fn() {
    return [this](const std::string& id) -> kv::Result<std::shared_ptr<kv::Session>> {
      ++calls;
      if (!session || id != "session_1") return kv::RPCError{"NOT_FOUND", "Session not found", std::nullopt};
      return session;
    };
  }
};

std::shared_ptr<kv::Session> offlineSession(const std::string& status, bool readAllowed) {
  auto s = std::make_shared<kv::Session>();
  s->info.id = "session_1";
  s->info.status = status == "open" ? kv::SessionStatus::Open : kv::SessionStatus::Closed;
  s->info.policy = kv::SessionPolicy::Ask;
  s->info.readAllowed = readAllowed;
  return s;
}

Json checksJSON(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"id", "c" + std::to_string(i)}, {"kind", "service"}, {"target", "ssh"}});
  return list;
}

std::string errorOf(const kv::Result<Json>& r) { return r ? "" : r.error().toRPC().code + " " + r.error().text(); }

TEST(Health, RefusesInOrderBeforeAndWithoutRunning) {
  Lookup l{offlineSession("open", false)};
  EXPECT_EQ(errorOf(kv::health(l.fn(), "session_1", checksJSON(13), kv::Actor::Human, "")),
            "LIMIT_EXCEEDED At most 12 health checks can be attached to a server");
  EXPECT_EQ(errorOf(kv::health(l.fn(), "session_1", Json("x"), kv::Actor::Human, "")), "INVALID_PARAMS Invalid request parameters");
  EXPECT_EQ(errorOf(kv::health(l.fn(), "session_1", Json::array({1}), kv::Actor::Human, "")), "INVALID_PARAMS Invalid request parameters");
  EXPECT_EQ(l.calls, 0);
  EXPECT_EQ(errorOf(kv::health(l.fn(), "session_2", checksJSON(1), kv::Actor::Human, "")), "NOT_FOUND Session not found");
  EXPECT_EQ(errorOf(kv::health(l.fn(), "session_1", checksJSON(1), kv::Actor::Mcp, "")),
            "PERMISSION_REQUIRED The user must explicitly allow reading this session in Kestrelvane");

  // Keys match case-insensitively, as elsewhere in the parameters.
  Json mixed = Json::array({{{"ID", "a"}, {"Kind", "service"}, {"TARGET", "ssh"}}});
  {
    std::lock_guard<std::mutex> held(l.session->metricMu);
    EXPECT_EQ(errorOf(kv::health(l.fn(), "session_1", mixed, kv::Actor::Human, "")),
              "COLLECTOR_BUSY A read-only collection is already running for this server");
    // An empty list takes no lock and runs nothing.
    auto empty = kv::health(l.fn(), "session_1", Json(), kv::Actor::Human, "");
    ASSERT_TRUE(empty) << errorOf(empty);
    EXPECT_EQ((*empty)["checks"], Json::array());
    EXPECT_EQ((*empty)["checkedAt"].get<std::string>().size(), 20u);
  }
}

TEST(Health, ClosedSessionGivesUnknownForEveryCheck) {
  Lookup l{offlineSession("closed", true)};
  auto empty = kv::health(l.fn(), "session_1", Json::array(), kv::Actor::Mcp, "");
  ASSERT_TRUE(empty) << errorOf(empty);
  EXPECT_EQ((*empty)["checks"], Json::array());

  auto r = kv::health(l.fn(), "session_1", checksJSON(2), kv::Actor::Mcp, "");
  ASSERT_TRUE(r) << errorOf(r);
  ASSERT_EQ((*r)["checks"].size(), 2u);
  for (const auto& c : (*r)["checks"]) {
    EXPECT_EQ(c["status"], "unknown");
    EXPECT_EQ(c["message"], "Проверка не завершилась: соединение или тайм-аут");
    EXPECT_EQ(c["checkedAt"], (*r)["checkedAt"]);
  }
  EXPECT_EQ((*r)["checks"][1]["id"], "c1");
  // The collector lock is free again.
  EXPECT_TRUE(l.session->metricMu.try_lock());
  l.session->metricMu.unlock();
}

}  // namespace
