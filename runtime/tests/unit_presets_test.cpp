// The preset catalogue and preset.prepare: the records as listed, every parameter rule with its
// message, the 16 KiB bound, and the exact guard lines of a prepared script.
#include "base/json.hpp"
#include "src/preset_catalog.hpp"
#include "src/presets.hpp"
#include "support/preset_script.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using kv::Json;
using Values = std::map<std::string, std::string>;

std::string joinedStrings(const Json& a) {
  std::string out;
  for (const auto& s : a) out += (out.empty() ? "" : ",") + s.get<std::string>();
  return out;
}

std::vector<std::string> keysOf(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// "name|label|type|default|min|max" per parameter, joined by ";".
std::string parameterSummary(const Json& params) {
  std::string out;
  for (const auto& p : params) {
    if (!out.empty()) out += ";";
    out += p["name"].get<std::string>() + "|" + p["label"].get<std::string>() + "|" + p["type"].get<std::string>() +
           "|" + p["defaultValue"].get<std::string>() + "|" + std::to_string(p.value("min", 0)) + "|" +
           std::to_string(p.value("max", 0));
  }
  return out;
}

std::string errorOf(const kv::Result<Json>& r) {
  return r ? "" : r.error().toRPC().code + ": " + r.error().text();
}

std::string scriptOf(const std::string& id, const Values& values = {}) {
  auto r = kv::preparePreset(id, values);
  if (!r) return "error: " + r.error().text();
  return kvtest::unwrapPresetCommand((*r)["command"].get<std::string>()).value_or("not one sh -c word");
}

const std::string kLinuxGuard =
    "set +x\nset -eu\numask 077\n"
    "[ \"$(uname -s)\" = Linux ] || { printf '%s\\n' 'Этот сценарий предназначен для Linux.' >&2; exit 1; }\n";
const std::string kRootGuard =
    "[ \"$(id -u)\" -eq 0 ] || { printf '%s\\n' 'Нужна SSH-сессия root. Сценарий не запрашивает и не сохраняет "
    "пароль sudo.' >&2; exit 1; }\n";

std::string dependencyLine(const std::string& d) {
  return "command -v '" + d + "' >/dev/null 2>&1 || { printf 'Нужна утилита: %s\\n' '" + d + "' >&2; exit 1; }\n";
}

}  // namespace

TEST(PresetList, HoldsTheThirtyFiveEntriesInCatalogueOrder) {
  struct Row { const char *id, *name, *category, *risk, *platforms; bool root; const char *deps, *params; };
  const std::string panel = "directory|Папка панели|path|/opt/remnawave|0|0";
  const std::string node = "directory|Папка ноды|path|/opt/remnanode|0|0";
  const std::string app = "directory|Папка с compose.yml|path|/opt/app|0|0";
  const std::string lines = "lines|Количество строк|integer|100|1|1000";
  const std::string pgTail = "db_user|Пользователь PostgreSQL|name|postgres|0|0;database|База данных|name|";
  const std::string p1 = panel + ";domain|Домен панели|hostname||0|0", p4 = panel + ";" + lines;
  const std::string p5 = "destination|Папка для дампа|path||0|0;container|Контейнер БД|name|remnawave-db|0|0;" + pgTail +
                         "postgres|0|0";
  const std::string p6 = node + ";node_port|Порт внутреннего API ноды|integer|2222|1|65535", p9 = node + ";" + lines;
  const std::string p15 = app + ";" + lines;
  const std::string p21 = "listen_address|Адрес публикации|ip|127.0.0.1|0|0;listen_port|HTTPS-порт|integer|9443|1|65535";
  const std::string p31 = "service|Имя systemd unit|name|nginx.service|0|0;" + lines;
  const std::string p33 = "source|Папка-источник|path||0|0;destination|Папка для архива|path||0|0";
  const std::string p34 = "destination|Папка для дампа|path||0|0;container|Контейнер PostgreSQL|name||0|0;" + pgTail + "|0|0";
  const Row rows[] = {
      {"remna-panel-prepare", "Remnawave — подготовить панель", "Remnawave", "install", "linux", true,
       "curl,openssl,sed,docker compose", p1.c_str()},
      {"remna-panel-start", "Remnawave — запустить панель", "Remnawave", "restart", "linux", false, "docker compose",
       panel.c_str()},
      {"remna-panel-update", "Remnawave — обновить панель", "Remnawave", "restart", "linux", false, "docker compose",
       panel.c_str()},
      {"remna-panel-logs", "Remnawave — логи панели", "Remnawave", "read", "linux", false, "docker compose", p4.c_str()},
      {"remna-panel-backup", "Remnawave — дамп базы данных", "Remnawave", "backup", "linux", false, "docker,mktemp",
       p5.c_str()},
      {"remna-node-prepare", "Remnawave Node — подготовить установку", "Remnawave", "install", "linux", true,
       "docker compose", p6.c_str()},
      {"remna-node-start", "Remnawave Node — запустить ноду", "Remnawave", "restart", "linux", false,
       "docker compose,awk", node.c_str()},
      {"remna-node-update", "Remnawave Node — обновить ноду", "Remnawave", "restart", "linux", false, "docker compose",
       node.c_str()},
      {"remna-node-logs", "Remnawave Node — логи", "Remnawave", "read", "linux", false, "docker compose", p9.c_str()},
      {"docker-install", "Docker Engine + Compose — установить", "Docker", "install", "ubuntu,debian", true,
       "apt-get,dpkg,dpkg-query,grep,systemctl", ""},
      {"docker-upgrade", "Docker Engine + Compose — обновить", "Docker", "restart", "ubuntu,debian", true,
       "apt-get,dpkg-query,grep,docker", ""},
      {"docker-status", "Docker — контейнеры и нагрузка", "Docker", "read", "linux", false, "docker", ""},
      {"compose-status", "Compose — состояние проекта", "Docker", "read", "linux", false, "docker compose", app.c_str()},
      {"compose-update", "Compose — обновить приложение", "Docker", "restart", "linux", false, "docker compose",
       app.c_str()},
      {"compose-logs", "Compose — последние логи", "Docker", "read", "linux", false, "docker compose", p15.c_str()},
      {"docker-space", "Docker — использование диска", "Docker", "read", "linux", false, "docker", ""},
      {"nginx-install", "Nginx — установить", "Веб и панели", "install", "ubuntu,debian", true, "apt-get,systemctl", ""},
      {"nginx-check-reload", "Nginx — проверить и применить конфиг", "Веб и панели", "change", "linux", true,
       "nginx,systemctl", ""},
      {"caddy-install", "Caddy — установить", "Веб и панели", "install", "ubuntu,debian", true,
       "apt-get,systemctl,mktemp", ""},
      {"caddy-check-reload", "Caddy — проверить и применить Caddyfile", "Веб и панели", "change", "linux", true,
       "caddy,systemctl", ""},
      {"portainer-install", "Portainer CE — установить", "Веб и панели", "install", "linux", false, "docker",
       p21.c_str()},
      {"cockpit-install", "Cockpit — установить панель сервера", "Веб и панели", "install", "ubuntu,debian", true,
       "apt-get,systemctl", ""},
      {"apt-update-preview", "APT — проверить доступные обновления", "Обновления", "change", "ubuntu,debian", true,
       "apt-get", ""},
      {"apt-upgrade", "APT — обновить установленные пакеты", "Обновления", "restart", "ubuntu,debian", true, "apt-get",
       ""},
      {"unattended-preview", "Ubuntu — предпросмотр unattended upgrades", "Обновления", "read", "ubuntu", true,
       "unattended-upgrade", ""},
      {"unattended-run", "Ubuntu — применить разрешённые обновления", "Обновления", "restart", "ubuntu", true,
       "unattended-upgrade,apt-config", ""},
      {"diagnostics-overview", "Сервер — общая диагностика", "Диагностика", "read", "linux", false,
       "uname,uptime,free,ps,head", ""},
      {"diagnostics-disk", "Диск — место и inode", "Диагностика", "read", "linux", false, "df", ""},
      {"diagnostics-directory", "Папка — крупнейшие каталоги", "Диагностика", "read", "linux", false, "du,sort",
       "directory|Папка для анализа|path|/var|0|0"},
      {"diagnostics-failed-services", "Сервисы — ошибки systemd", "Диагностика", "read", "linux", false, "systemctl",
       ""},
      {"diagnostics-service-logs", "Сервис — последние записи журнала", "Диагностика", "read", "linux", false,
       "journalctl", p31.c_str()},
      {"diagnostics-ports", "Сеть — слушающие порты", "Диагностика", "read", "linux", false, "ss", ""},
      {"directory-backup", "Папка — создать архив", "Резервные копии", "backup", "linux", false, "tar,mktemp",
       p33.c_str()},
      {"postgres-container-backup", "PostgreSQL в Docker — дамп базы", "Резервные копии", "backup", "linux", false,
       "docker,mktemp", p34.c_str()},
      {"admin-tools-install", "Инструменты — htop, tmux, jq, curl, ncdu", "Обновления", "install", "ubuntu,debian",
       true, "apt-get", ""},
  };
  const std::set<std::string> withNextStep = {"remna-panel-prepare", "remna-panel-start", "remna-panel-update",
                                              "remna-panel-backup", "remna-node-prepare", "remna-node-start",
                                              "docker-install", "compose-update", "caddy-install", "portainer-install",
                                              "cockpit-install", "unattended-run", "directory-backup",
                                              "postgres-container-backup"};
  auto list = kv::presetList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Json& p = (*list)[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p["id"], r.id);
    EXPECT_EQ(p["name"], r.name);
    EXPECT_EQ(p["category"], r.category);
    EXPECT_EQ(p["risk"], r.risk);
    EXPECT_EQ(joinedStrings(p["platforms"]), r.platforms);
    EXPECT_EQ(p["requiresRoot"], r.root);
    EXPECT_EQ(joinedStrings(p["dependencies"]), r.deps);
    EXPECT_EQ(parameterSummary(p["parameters"]), r.params);
    EXPECT_EQ(p["lastReviewed"], "2026-09-24");
    EXPECT_EQ(p["sourceURL"].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_FALSE(p["description"].get<std::string>().empty());
    EXPECT_EQ(p.contains("nextStep"), withNextStep.count(r.id) == 1);
    const std::string body = p["command"];
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    for (const auto& param : p["parameters"]) {
      EXPECT_EQ(param["required"], true);
      EXPECT_EQ(param["secret"], false);
    }
  }
}

TEST(PresetList, RecordsKeepTheirKeyOrderAndLeaveOutEmptyMembers) {
  auto list = kv::presetList();
  ASSERT_TRUE(list);
  const std::vector<std::string> full = {"id", "name", "category", "description", "platforms", "risk",
                                         "dependencies", "sourceURL", "lastReviewed", "parameters", "requiresRoot",
                                         "nextStep", "command"};
  std::vector<std::string> withoutNext = full;
  withoutNext.erase(withoutNext.begin() + 11);
  EXPECT_EQ(keysOf((*list)[0]), full);         // remna-panel-prepare
  EXPECT_EQ(keysOf((*list)[11]), withoutNext);  // docker-status
  EXPECT_EQ((*list)[11]["parameters"], Json::array());
  const Json& logs = (*list)[3]["parameters"];  // remna-panel-logs
  EXPECT_EQ(keysOf(logs[0]),
            (std::vector<std::string>{"name", "label", "type", "defaultValue", "required", "secret"}));
  EXPECT_EQ(keysOf(logs[1]), (std::vector<std::string>{"name", "label", "type", "defaultValue", "required", "secret",
                                                       "min", "max"}));
  EXPECT_EQ(*kv::encodeJSON(logs[1]),
            "{\"name\":\"lines\",\"label\":\"Количество строк\",\"type\":\"integer\",\"defaultValue\":\"100\","
            "\"required\":true,\"secret\":false,\"min\":1,\"max\":1000}");
}

TEST(PresetPrepare, ReplyCarriesMetadataValuesAndTheCommand) {
  auto missing = kv::preparePreset("remna-panel-prepare", {});
  EXPECT_EQ(errorOf(missing), "INVALID_PARAMS: Fill in Домен панели");

  auto r = kv::preparePreset("remna-panel-prepare", {{"domain", "panel.example.com"}});
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(keysOf(*r), (std::vector<std::string>{"presetId", "name", "category", "description", "platforms", "risk",
                                                  "dependencies", "sourceURL", "lastReviewed", "parameters",
                                                  "requiresRoot", "nextStep", "command", "values",
                                                  "timeoutSeconds"}));
  EXPECT_EQ((*r)["presetId"], "remna-panel-prepare");
  EXPECT_EQ((*r)["values"], (Json{{"directory", "/opt/remnawave"}, {"domain", "panel.example.com"}}));
  EXPECT_EQ((*r)["timeoutSeconds"], 600);
  const Json listed = (*kv::presetList())[0];
  for (const char* k : {"name", "category", "description", "platforms", "risk", "dependencies", "sourceURL",
                        "lastReviewed", "parameters", "requiresRoot", "nextStep"})
    EXPECT_EQ((*r)[k], listed[k]) << k;

  // nextStep is always present in the reply, empty when the preset has none.
  auto status = kv::preparePreset("docker-status", {});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["nextStep"], "");
  EXPECT_EQ((*status)["values"], Json::object());

  // Values are keyed in byte order of the names, not in declared order.
  auto backup = kv::preparePreset("remna-panel-backup", {{"destination", "/var/backups"}});
  ASSERT_TRUE(backup);
  EXPECT_EQ(keysOf((*backup)["values"]), (std::vector<std::string>{"container", "database", "db_user", "destination"}));

  EXPECT_EQ(errorOf(kv::preparePreset("no-such-preset", {})), "NOT_FOUND: Preset not found");
  EXPECT_EQ(errorOf(kv::preparePreset("Docker-Status", {})), "NOT_FOUND: Preset not found");
}

TEST(PresetPrepare, RefusesEachBadValueWithItsMessage) {
  const std::string lines = "INVALID_PARAMS: Количество строк must be an integer from 1 to 1000";
  const std::string path = "INVALID_PARAMS: Папка с compose.yml must be an absolute normalized path";
  const std::string host = "INVALID_PARAMS: Домен панели must be a DNS hostname without a scheme or path";
  const std::string ip = "INVALID_PARAMS: Адрес публикации must be an IPv4 address";
  const std::string name = "INVALID_PARAMS: Имя systemd unit must be a service, container or database name";
  const std::string oneLine = "INVALID_PARAMS: Preset parameters must be one line of valid UTF-8";
  std::string label63(63, 'a');
  std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case { std::string preset, param, value, error; } cases[] = {
      {"remna-panel-logs", "lines", "1", ""},
      {"remna-panel-logs", "lines", "1000", ""},
      {"remna-panel-logs", "lines", "0", lines},
      {"remna-panel-logs", "lines", "1001", lines},
      {"remna-panel-logs", "lines", "010", lines},
      {"remna-panel-logs", "lines", "+5", lines},
      {"remna-panel-logs", "lines", "1e2", lines},
      {"remna-panel-logs", "lines", "-0", lines},
      {"remna-panel-logs", "lines", " 5", lines},
      {"remna-panel-logs", "lines", "99999999999999999999", lines},
      {"remna-panel-logs", "lines", "", "INVALID_PARAMS: Fill in Количество строк"},
      {"remna-node-prepare", "node_port", "65536",
       "INVALID_PARAMS: Порт внутреннего API ноды must be an integer from 1 to 65535"},
      {"compose-status", "directory", "/", ""},
      {"compose-status", "directory", "/srv/my app/it's", ""},
      {"compose-status", "directory", "/opt//app", path},
      {"compose-status", "directory", "/opt/app/", path},
      {"compose-status", "directory", "opt/app", path},
      {"compose-status", "directory", "/opt/../etc", path},
      {"compose-status", "directory", "/opt/./app", path},
      {"compose-status", "directory", "/..", path},
      {"compose-status", "directory", "//", path},
      {"compose-status", "directory", "~/app", path},
      {"remna-panel-prepare", "domain", "a", ""},
      {"remna-panel-prepare", "domain", "panel.example-1.com", ""},
      {"remna-panel-prepare", "domain", host253, ""},
      {"remna-panel-prepare", "domain", host253 + "b", host},
      {"remna-panel-prepare", "domain", "-panel.example.com", host},
      {"remna-panel-prepare", "domain", "panel..example.com", host},
      {"remna-panel-prepare", "domain", "panel.-example.com", host},
      {"remna-panel-prepare", "domain", "panel-.example.com", host},
      {"remna-panel-prepare", "domain", "https://panel.example.com", host},
      {"remna-panel-prepare", "domain", "panel.example.com/admin", host},
      {"remna-panel-prepare", "domain", "panel.example.com:443", host},
      {"portainer-install", "listen_address", "0.0.0.0", ""},
      {"portainer-install", "listen_address", "192.168.10.254", ""},
      {"portainer-install", "listen_address", "::1", ip},
      {"portainer-install", "listen_address", "::ffff:127.0.0.1", ip},
      {"portainer-install", "listen_address", "localhost", ip},
      {"portainer-install", "listen_address", "256.1.1.1", ip},
      {"portainer-install", "listen_address", "1.2.3", ip},
      {"portainer-install", "listen_address", "01.2.3.4", ip},
      {"portainer-install", "listen_address", "1.2.3.4/24", ip},
      {"diagnostics-service-logs", "service", "my_app@1.service", ""},
      {"diagnostics-service-logs", "service", std::string(128, 'u'), ""},
      {"diagnostics-service-logs", "service", std::string(129, 'u'), name},
      {"diagnostics-service-logs", "service", "-nginx", name},
      {"diagnostics-service-logs", "service", "nginx;reboot", name},
      {"diagnostics-service-logs", "service", "a b", name},
      {"diagnostics-service-logs", "service", "$(reboot)", name},
      {"compose-status", "directory", "/opt/a\nb", oneLine},
      {"compose-status", "directory", "/opt/a\tb", oneLine},
      {"compose-status", "directory", "/opt/a\rb", oneLine},
      {"compose-status", "directory", "/opt/a\x7f" "b", oneLine},
      {"compose-status", "directory", "/opt/a\xc2\x85" "b", oneLine},  // U+0085
      {"compose-status", "directory", "/opt/a\xc2\xa0" "b", ""},       // U+00A0 is no control
      {"compose-status", "directory", std::string("/opt/a\0b", 8), oneLine},
      {"compose-status", "directory", "/opt/\xff", oneLine},
      {"compose-status", "directory", "/" + std::string(4095, 'a'), ""},
      {"compose-status", "directory", "/" + std::string(4096, 'a'), oneLine},
      {"compose-status", "directory", std::string(4097, 'a'), oneLine},  // length is checked before type
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(kv::preparePreset(c.preset, {{c.param, c.value}})), c.error)
        << c.preset << " " << c.param << "=" << c.value.substr(0, 60);
}

TEST(PresetPrepare, UnknownNamesAndTheFirstFailingParameterDecide) {
  EXPECT_EQ(errorOf(kv::preparePreset("docker-status", {{"directory", "/opt"}})),
            "INVALID_PARAMS: Unknown preset parameter");
  EXPECT_EQ(errorOf(kv::preparePreset("remna-panel-prepare", {{"domain", "a.example"}, {"Domain", "a.example"}})),
            "INVALID_PARAMS: Unknown preset parameter");
  // Unknown names are refused before any value is looked at.
  EXPECT_EQ(errorOf(kv::preparePreset("remna-panel-prepare", {{"domain", "bad..x"}, {"extra", ""}})),
            "INVALID_PARAMS: Unknown preset parameter");
  // Declared order, not the order of the given names: destination is checked before container.
  EXPECT_EQ(errorOf(kv::preparePreset("postgres-container-backup", {{"container", "-x"}})),
            "INVALID_PARAMS: Fill in Папка для дампа");
  // An empty given value replaces the default.
  EXPECT_EQ(errorOf(kv::preparePreset("compose-status", {{"directory", ""}})),
            "INVALID_PARAMS: Fill in Папка с compose.yml");
}

TEST(PresetPrepare, ParameterRulesBeyondTheCatalogue) {
  auto text = [](const kv::Err& e) { return e ? e->toRPC().code + ": " + e->text() : ""; };
  kv::PresetParameter secret{"token", "Токен", "text", "", true, true, 0, 0};
  EXPECT_EQ(text(kv::validatePresetValue("x", secret)),
            "INVALID_PARAMS: Secret parameters are not accepted in presets; edit private server configuration in the "
            "human file editor");
  kv::PresetParameter odd{"url", "Адрес", "url", "", true, false, 0, 0};
  EXPECT_EQ(text(kv::validatePresetValue("https://x", odd)), "INVALID_PARAMS: Unsupported preset parameter type");
  kv::PresetParameter optional{"note", "Заметка", "integer", "", false, false, 1, 0};
  EXPECT_EQ(text(kv::validatePresetValue("", optional)), "");  // the type rule is not applied to an empty value
  EXPECT_EQ(text(kv::validatePresetValue("123456789", optional)), "");  // max 0: no upper bound
  EXPECT_EQ(text(kv::validatePresetValue("0", optional)), "INVALID_PARAMS: Заметка must be an integer from 1 to 0");
  EXPECT_EQ(text(kv::validatePresetValue("it's \"fine\" $(x) `y`", {"t", "Текст", "text", "", true, false, 0, 0})), "");

  kv::Preset p = kv::bundledPresets()[11];
  p.parameters = {{"1x", "Плохое имя", "text", "v", true, false, 0, 0}};
  EXPECT_EQ(errorOf(kv::preparePresetEntry(p, {})), "INVALID_PARAMS: Invalid bundled preset parameter");
}

TEST(PresetPrepare, RefusesACommandOverSixteenKiB) {
  // Each single quote in a value costs 17 bytes after the double quoting, each other byte one.
  auto prepare = [](const std::string& v) { return kv::preparePreset("compose-status", {{"directory", v}}); };
  const std::string quotes = "/" + std::string(900, '\'');
  auto base = prepare(quotes);
  ASSERT_TRUE(base) << errorOf(base);
  size_t length = (*base)["command"].get<std::string>().size();
  ASSERT_LT(length, kv::kPreparedPresetMaxBytes);
  const std::string fits = quotes + std::string(kv::kPreparedPresetMaxBytes - length, 'a');
  ASSERT_LE(fits.size(), kv::kPresetValueMaxBytes);
  auto atLimit = prepare(fits);
  ASSERT_TRUE(atLimit) << errorOf(atLimit);
  EXPECT_EQ((*atLimit)["command"].get<std::string>().size(), kv::kPreparedPresetMaxBytes);
  EXPECT_EQ(errorOf(prepare(fits + "a")), "LIMIT_EXCEEDED: Prepared preset exceeds 16 KiB");
  EXPECT_EQ(errorOf(prepare("/" + std::string(4095, '\''))), "LIMIT_EXCEEDED: Prepared preset exceeds 16 KiB");
}

TEST(PresetScript, GuardsDependenciesAssignmentsThenTheBody) {
  const Json list = *kv::presetList();
  auto body = [&](size_t i) { return list[i]["command"].get<std::string>(); };

  EXPECT_EQ(scriptOf("docker-status"), kLinuxGuard + dependencyLine("docker") + body(11));

  EXPECT_EQ(scriptOf("docker-install"),
            kLinuxGuard + kRootGuard +
                "[ -r /etc/os-release ] || { printf '%s\\n' 'Не удалось определить дистрибутив.' >&2; exit 1; }\n"
                ". /etc/os-release\n"
                "case \"$ID\" in ubuntu|debian) ;; *) printf '%s\\n' 'Сценарий не поддерживает этот дистрибутив.' "
                ">&2; exit 1 ;; esac\n" +
                dependencyLine("apt-get") + dependencyLine("dpkg") + dependencyLine("dpkg-query") +
                dependencyLine("grep") + dependencyLine("systemctl") + body(9));

  EXPECT_EQ(scriptOf("remna-node-start", {{"directory", "/srv/it's here"}}),
            kLinuxGuard + "docker compose version >/dev/null 2>&1 || { printf '%s\\n' 'Нужен Docker Compose plugin.' "
                          ">&2; exit 1; }\n" +
                dependencyLine("awk") + "directory='/srv/it'\"'\"'s here'\n" + body(6));

  // The root guard without a distribution guard.
  const std::string nginx = scriptOf("nginx-check-reload");
  EXPECT_EQ(nginx.rfind(kLinuxGuard + kRootGuard + dependencyLine("nginx"), 0), 0u) << nginx;
  EXPECT_EQ(nginx.find("os-release"), std::string::npos);
  EXPECT_NE(scriptOf("unattended-run").find("case \"$ID\" in ubuntu) ;;"), std::string::npos);
}

TEST(PresetScript, DownloadsAreHttpsOnlyAndNeverRunByAShell) {
  const Json list = *kv::presetList();
  for (const auto& p : list) {
    const std::string body = p["command"];
    SCOPED_TRACE(p["id"].get<std::string>());
    EXPECT_EQ(body.find("| sh"), std::string::npos);
    EXPECT_EQ(body.find("| bash"), std::string::npos);
    EXPECT_EQ(body.find("wget"), std::string::npos);
    EXPECT_EQ(body.find("http://"), std::string::npos);
    size_t downloads = 0;
    for (size_t at = 0; at < body.size();) {
      size_t eol = body.find('\n', at);
      std::string line = body.substr(at, eol - at);
      at = eol + 1;
      line.erase(0, line.find_first_not_of(' '));
      if (line.rfind("curl", 0) != 0) continue;
      ++downloads;
      EXPECT_EQ(line.rfind("curl -fsSL --proto '=https' --proto-redir '=https' --tlsv1.2 -o ", 0), 0u) << line;
    }
    const std::string id = p["id"];
    size_t expected = id == "remna-panel-prepare" || id == "caddy-install" ? 2 : id == "docker-install" ? 1 : 0;
    EXPECT_EQ(downloads, expected);
  }
  const std::string docker = scriptOf("docker-install");
  EXPECT_NE(docker.find("9DC858229FC7DD38854AE2D88D81803C0EBFCD88"), std::string::npos);
  // The key is checked before it is installed where apt trusts it.
  EXPECT_LT(docker.find("primary_fingerprint\" != 9DC8"), docker.find("/etc/apt/keyrings/docker.asc\n"));
}
