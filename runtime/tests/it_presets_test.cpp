// Prepared preset commands under real tools: every script passes `sh -n` and shellcheck, the
// shell reads the "sh -c" word back exactly, and the presets that only touch files a test can own
// (folder analysis, archives, dumps and the node's .env through a stand-in docker) run for real.
#include "base/json.hpp"
#include "src/preset_catalog.hpp"
#include "src/presets.hpp"
#include "support/preset_script.hpp"
#include "support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

using namespace kvtest;
using kv::Json;

namespace {

using Values = std::map<std::string, std::string>;
namespace fs = std::filesystem;

std::string commandOf(const std::string& id, const Values& values) {
  auto r = kv::preparePreset(id, values);
  if (!r) {
    ADD_FAILURE() << id << ": " << r.error().text();
    return "";
  }
  return (*r)["command"];
}

// Values for the parameters whose default is empty, so that every preset prepares.
Values requiredValues(const std::string& id) {
  if (id == "remna-panel-prepare") return {{"domain", "panel.example.com"}};
  if (id == "remna-panel-backup") return {{"destination", "/var/backups"}};
  if (id == "postgres-container-backup")
    return {{"destination", "/var/backups"}, {"container", "db"}, {"database", "app"}};
  if (id == "directory-backup") return {{"source", "/srv/data"}, {"destination", "/var/backups"}};
  return {};
}

// Valid values a person may well type, full of characters a shell would act on.
const std::pair<std::string, Values> kOddValues[] = {
    {"compose-status", {{"directory", "/srv/it's \"quoted\" $(reboot) `id` ; rm -rf / & *"}}},
    {"remna-panel-prepare", {{"directory", "/opt/it's'' here"}, {"domain", "a-b.example"}}},
    {"remna-panel-backup",
     {{"destination", "/var/back'ups/$HOME"}, {"container", "db@host:1"}, {"db_user", "user.name-1"},
      {"database", "app_db:2"}}},
    {"directory-backup", {{"source", "/srv/'*'"}, {"destination", "/var/\\n\\'"}}},
    {"portainer-install", {{"listen_address", "0.0.0.0"}, {"listen_port", "65535"}}},
    {"diagnostics-service-logs", {{"service", "a@b:c.service"}, {"lines", "1000"}}},
    {"remna-node-prepare", {{"directory", "/opt/нода 'один'"}, {"node_port", "1"}}},
};

struct Prepared {
  std::string label, command, script;
};

std::vector<Prepared> allPrepared() {
  std::vector<Prepared> out;
  for (const auto& p : kv::bundledPresets()) {
    std::string c = commandOf(p.id, requiredValues(p.id));
    out.push_back({p.id, c, unwrapPresetCommand(c).value_or("")});
  }
  int n = 0;
  for (const auto& [id, values] : kOddValues) {
    std::string c = commandOf(id, values);
    out.push_back({id + "-odd" + std::to_string(++n), c, unwrapPresetCommand(c).value_or("")});
  }
  return out;
}

// Writes an executable stand-in for a server tool into tmp/bin and returns that folder.
std::string fakeProgram(const TempDir& tmp, const std::string& name, const std::string& text) {
  fs::create_directories(tmp / "bin");
  const std::string path = tmp / ("bin/" + name);
  writeFile(path, text);
  chmod(path.c_str(), 0755);
  return tmp / "bin";
}

// Logs its arguments; "exec" prints a dump, nothing, or fails, as KV_FAKE_PG_DUMP says.
std::string fakeDocker(const TempDir& tmp) {
  return fakeProgram(tmp, "docker", R"sh(#!/bin/sh
printf '%s\n' "$*" >>"$KV_FAKE_DOCKER_LOG"
if [ "$1" = exec ]; then
  case "${KV_FAKE_PG_DUMP:-ok}" in
    ok) printf 'PGDMP fake dump' ;;
    empty) ;;
    *) exit 2 ;;
  esac
fi
)sh");
}

// Logs its arguments and serves the panel's Compose file or the given .env sample to "-o FILE URL".
std::string fakeCurl(const TempDir& tmp) {
  return fakeProgram(tmp, "curl", R"sh(#!/bin/sh
printf '%s\n' "$*" >>"$KV_FAKE_CURL_LOG"
out=''
while [ $# -gt 1 ]; do
  if [ "$1" = -o ]; then out=$2; fi
  shift
done
case "$1" in
  */.env.sample) cp "$KV_FAKE_ENV_SAMPLE" "$out" ;;
  *) printf 'services: {}\n' >"$out" ;;
esac
)sh");
}

// The value of KEY= in an env file ("" when absent).
std::string envValue(const std::string& env, const std::string& key) {
  size_t at = env.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return env.substr(at, env.find('\n', at) - at);
}

bool isHex(const std::string& s, size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Runs a prepared command the way an SSH exec channel would hand it to the login shell.
ProcResult runPrepared(const std::string& command, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", command});
  return run(argv, std::chrono::seconds(30));
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every shellcheck finding (gcc format) must be SC2016 or SC1003 on a line that assigns a value.
void expectOnlyLiteralValueNotes(const ProcResult& sc) {
  ASSERT_TRUE(sc.status == 0 || sc.status == 1) << sc.err;
  std::istringstream findings(sc.out);
  for (std::string f; std::getline(findings, f);) {
    // file:line:column: level: message [SCnnnn]
    size_t a = f.find(':'), b = f.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << f;
    const std::string code = f.substr(f.rfind('[') + 1, 6);
    std::istringstream text(readFile(f.substr(0, a)));
    std::string line;
    for (int n = std::stoi(f.substr(a + 1, b - a - 1)); n > 0; --n) std::getline(text, line);
    const bool assignment = line.find("='") != std::string::npos &&
                            line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == line.find("='");
    EXPECT_TRUE((code == "SC2016" || code == "SC1003") && assignment) << f << "\n  " << line;
  }
}

}  // namespace

TEST(PresetShell, EveryScriptPassesShNAndShellcheck) {
  TempDir tmp;
  std::vector<std::string> scripts, wrappers;
  for (const auto& p : allPrepared()) {
    ASSERT_FALSE(p.script.empty()) << p.label;
    const std::string file = tmp / (p.label + ".sh");
    writeFile(file, p.script);
    scripts.push_back(file);
    writeFile(tmp / (p.label + ".cmd"), p.command + "\n");
    wrappers.push_back(tmp / (p.label + ".cmd"));
    auto n = run({"sh", "-n", file});
    EXPECT_EQ(n.status, 0) << p.label << ": " << n.err;
  }
  // Accepted findings, and only these:
  //  - SC1091 anywhere: the distribution guard sources the server's own /etc/os-release, which the
  //    checker cannot see (the test machine's copy is not the server's);
  //  - SC2016 and SC1003 on a parameter assignment, in the script and in its "sh -c" wrapper: they
  //    note that "$(...)" or "\\'" inside single quotes stays literal, which is exactly what the
  //    quoting of a typed value is for.
  std::vector<std::string> check = {"shellcheck", "--shell=sh", "--severity=style", "--exclude=SC1091", "--format=gcc"};
  std::vector<std::string> scriptCheck = check, wrapperCheck = check;
  scriptCheck.insert(scriptCheck.end(), scripts.begin(), scripts.end());
  wrapperCheck.insert(wrapperCheck.end(), wrappers.begin(), wrappers.end());
  expectOnlyLiteralValueNotes(run(scriptCheck, std::chrono::seconds(120)));
  expectOnlyLiteralValueNotes(run(wrapperCheck, std::chrono::seconds(120)));
}

TEST(PresetShell, TheShellReadsTheWrappedScriptBackExactly) {
  for (const auto& p : allPrepared()) {
    // "sh -c WORD" becomes "printf %s WORD": the shell prints the one word it parsed.
    auto r = run({"/bin/sh", "-c", "printf %s " + p.command.substr(6)});
    ASSERT_EQ(r.status, 0) << p.label << r.err;
    EXPECT_EQ(r.out, p.script) << p.label;
  }
  // A value with quotes and substitutions arrives as the one assignment it should be.
  const std::string dir = "/srv/it's \"quoted\" $(reboot) `id` ; rm -rf / & *";
  std::string script = *unwrapPresetCommand(commandOf("compose-status", {{"directory", dir}}));
  size_t at = script.find("\ndirectory=") + 1;
  const std::string assignment = script.substr(at, script.find('\n', at) - at);
  auto r = run({"/bin/sh", "-c", assignment + "\nprintf '%s' \"$directory\""});
  EXPECT_EQ(r.out, dir) << r.err;
}

TEST(PresetRun, FolderAnalysisReadsTheGivenFolderVerbatim) {
  TempDir tmp;
  const std::string dir = tmp / "it's $(touch pwned) `touch pwned2` ; *";
  fs::create_directories(dir + "/big one");
  writeFile(dir + "/big one/data", std::string(200000, 'x'));
  // Run inside the test folder, so that a substitution that did run would leave its file there.
  auto r = runPrepared(commandOf("diagnostics-directory", {{"directory", dir}}), {"-C", tmp.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The folder's own total first, then its entries from the biggest down.
  size_t first = r.out.find('\n');
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\t') + 1, first - r.out.find('\t') - 1), dir) << r.out;
  size_t second = r.out.find('\n', first + 1);
  const std::string next = r.out.substr(first + 1, second - first - 1);
  EXPECT_EQ(next.substr(next.find('\t') + 1), dir + "/big one") << r.out;
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_FALSE(fs::exists(tmp / "pwned2"));

  auto missing = runPrepared(commandOf("diagnostics-directory", {{"directory", tmp / "none"}}));
  EXPECT_NE(missing.status, 0);
}

TEST(PresetRun, DirectoryBackupWritesAPrivateArchiveAndRefusesUnsafeFolders) {
  TempDir tmp;
  const std::string src = tmp / "src 'a' $(x)";
  const std::string out = tmp / "out \"b\"";
  fs::create_directories(src + "/sub");
  fs::create_directories(out);
  writeFile(src + "/sub/file.txt", "hello\n");

  auto r = runPrepared(commandOf("directory-backup", {{"source", src}, {"destination", out}}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto names = filesIn(out);
  ASSERT_EQ(names.size(), 1u);
  const std::string archive = out + "/" + names[0];
  EXPECT_TRUE(names[0].rfind("kestrelvane-files-", 0) == 0 && names[0].size() == 33 &&
              names[0].substr(26) == ".tar.gz")
      << names[0];
  EXPECT_EQ(modeOf(archive), 0600u);
  EXPECT_EQ(r.out, "Архив сохранён: " + archive + "\n");
  auto list = run({"tar", "-tzf", archive});
  EXPECT_NE(list.out.find("./sub/file.txt"), std::string::npos) << list.out;

  fs::create_symlink(src, tmp / "link");
  fs::create_directories(src + "/inner");
  fs::create_symlink(src + "/inner", tmp / "inner-link");
  struct Case { std::string source, destination, message; } cases[] = {
      {tmp / "link", out, "Папка-источник должна быть папкой, а не ссылкой."},
      {tmp / "none", out, "Папка-источник должна быть папкой, а не ссылкой."},
      {src, tmp / "none", "Папка для архива не существует."},
      {"/", out, "Корень файловой системы этим пресетом не архивируется."},
      {src, src, "Папка для архива не может быть внутри папки-источника."},
      {src, src + "/inner", "Папка для архива не может быть внутри папки-источника."},
      {src, tmp / "inner-link", "Папка для архива не может быть внутри папки-источника."},  // through a link
  };
  for (const auto& c : cases) {
    auto refused = runPrepared(commandOf("directory-backup", {{"source", c.source}, {"destination", c.destination}}));
    EXPECT_EQ(refused.status, 1) << c.source << " -> " << c.destination;
    EXPECT_EQ(refused.err, c.message + "\n") << c.source << " -> " << c.destination;
  }
  EXPECT_EQ(filesIn(out).size(), 1u);
  EXPECT_EQ(filesIn(src + "/inner").size(), 0u);
}

TEST(PresetRun, DatabaseDumpIsPrivateAndRemovedOnEveryFailure) {
  TempDir tmp;
  const std::string bin = fakeDocker(tmp);
  const std::string dest = tmp / "dumps 'x'";
  fs::create_directories(dest);
  const std::string log = tmp / "docker.log";
  auto env = [&](const std::string& mode) {
    return std::vector<std::string>{"PATH=" + bin + ":" + std::getenv("PATH"), "KV_FAKE_DOCKER_LOG=" + log,
                                    "KV_FAKE_PG_DUMP=" + mode};
  };
  const std::string command = commandOf("postgres-container-backup", {{"destination", dest},
                                                                       {"container", "db@host:1"},
                                                                       {"db_user", "user.name-1"},
                                                                       {"database", "app_db:2"}});
  auto ok = runPrepared(command, env("ok"));
  ASSERT_EQ(ok.status, 0) << ok.err;
  auto names = filesIn(dest);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].rfind("kestrelvane-db-", 0) == 0 && names[0].substr(23) == ".dump") << names[0];
  const std::string dump = dest + "/" + names[0];
  EXPECT_EQ(readFile(dump), "PGDMP fake dump");
  EXPECT_EQ(modeOf(dump), 0600u);
  EXPECT_EQ(ok.out, "Дамп сохранён: " + dump + "\n") << "the dump itself is never printed";
  EXPECT_EQ(readFile(log),
            "exec db@host:1 pg_dump --no-password --format=custom --username=user.name-1 --dbname=app_db:2\n");
  fs::remove(dump);

  auto failed = runPrepared(command, env("fail"));
  EXPECT_NE(failed.status, 0);
  auto empty = runPrepared(command, env("empty"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "pg_dump вернул пустой дамп; файл удалён.\n");
  EXPECT_TRUE(filesIn(dest).empty()) << "no partial dump is left behind";

  auto noDest = runPrepared(commandOf("remna-panel-backup", {{"destination", tmp / "none"}}), env("ok"));
  EXPECT_EQ(noDest.status, 1);
  EXPECT_EQ(noDest.err, "Папка для дампа не существует.\n");
}

TEST(PresetRun, NodeStartsOnlyWithASecretKeyInAPlainEnvFile) {
  TempDir tmp;
  const std::string bin = fakeDocker(tmp);
  const std::string dir = tmp / "node";
  fs::create_directories(dir);
  const std::string log = tmp / "docker.log";
  const std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"), "KV_FAKE_DOCKER_LOG=" + log};
  const std::string command = commandOf("remna-node-start", {{"directory", dir}});
  const std::string noKey = "В .env не задан SECRET_KEY: вставьте ключ ноды из панели через встроенный редактор файлов.\n";
  struct Case { std::string env; bool starts; } cases[] = {
      {"NODE_PORT=2222\nSECRET_KEY=abc123\n", true},
      {"SECRET_KEY = \"abc\" \n", true},
      {"export SECRET_KEY='abc'", true},
      {"SECRET_KEY=\n", false},
      {"SECRET_KEY=\"\"\n", false},
      {"SECRET_KEY=' '\n", false},
      {"# SECRET_KEY=abc\n", false},
      {"SECRET_KEYS=abc\n", false},
      {"SECRET_KEY=abc\nSECRET_KEY=\n", false},  // the last assignment wins, as for Compose
  };
  for (const auto& c : cases) {
    writeFile(dir + "/.env", c.env);
    chmod((dir + "/.env").c_str(), 0644);
    fs::remove(log);
    auto r = runPrepared(command, env);
    const std::string calls = fs::exists(log) ? readFile(log) : "";
    if (c.starts) {
      EXPECT_EQ(r.status, 0) << c.env << r.err;
      EXPECT_EQ(calls, "compose version\ncompose config --quiet\ncompose up -d\ncompose ps\n") << c.env;
      EXPECT_EQ(modeOf(dir + "/.env"), 0600u);
    } else {
      EXPECT_EQ(r.status, 1) << c.env;
      EXPECT_EQ(r.err, noKey) << c.env;
      EXPECT_EQ(calls, "compose version\n") << c.env;
    }
    EXPECT_EQ(r.out.find("abc"), std::string::npos) << "the key is never printed";
  }
  fs::remove(dir + "/.env");
  writeFile(tmp / "real.env", "SECRET_KEY=abc\n");
  fs::create_symlink(tmp / "real.env", dir + "/.env");
  auto link = runPrepared(command, env);
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err, "Файл .env ноды должен быть обычным файлом, а не ссылкой.\n");
}

TEST(PresetRun, NodePreparationWritesPrivateFilesIntoANewFolderOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "the preset refuses a login other than root";
  TempDir tmp;
  const std::string bin = fakeDocker(tmp);
  const std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"),
                                        "KV_FAKE_DOCKER_LOG=" + (tmp / "docker.log")};
  const std::string dir = tmp / "нода 'один'/node";
  auto r = runPrepared(commandOf("remna-node-prepare", {{"directory", dir}, {"node_port", "8443"}}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/.env"), 0600u);
  EXPECT_EQ(modeOf(dir + "/docker-compose.yml"), 0600u);
  EXPECT_EQ(readFile(dir + "/.env"), "NODE_PORT=8443\nSECRET_KEY=\n");
  const std::string compose = readFile(dir + "/docker-compose.yml");
  EXPECT_NE(compose.find("    network_mode: host\n"), std::string::npos) << compose;
  EXPECT_NE(compose.find("    env_file:\n      - .env\n"), std::string::npos) << compose;
  EXPECT_EQ(readFile(tmp / "docker.log"), "compose version\ncompose config --quiet\n");
  EXPECT_NE(r.out.find(dir + "/.env\n"), std::string::npos) << r.out;

  auto again = runPrepared(commandOf("remna-node-prepare", {{"directory", dir}}), env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Папка ноды уже существует: выберите новую папку или уберите старую вручную.\n");
  EXPECT_EQ(readFile(dir + "/.env"), "NODE_PORT=8443\nSECRET_KEY=\n") << "an existing folder is left alone";
  auto root = runPrepared(commandOf("remna-node-prepare", {{"directory", "/"}}), env);
  EXPECT_EQ(root.err, "Корень файловой системы нельзя сделать папкой ноды.\n");
}

TEST(PresetRun, PanelPreparationFillsEnvWithFreshSecretsAndPrintsNoneOfThem) {
  if (geteuid() != 0) GTEST_SKIP() << "the preset refuses a login other than root";
  TempDir tmp;
  fakeDocker(tmp);
  const std::string bin = fakeCurl(tmp);
  const std::string sample = "\n### APP ###\nAPP_PORT=3000\n"
                             "DATABASE_URL=\"postgresql://postgres:postgres@remnawave-db:5432/postgres\"\n"
                             "JWT_AUTH_SECRET=change_me\nJWT_API_TOKENS_SECRET=change_me\nFRONT_END_DOMAIN=*\n"
                             "SUB_PUBLIC_DOMAIN=example.com\nMETRICS_USER=admin\nMETRICS_PASS=change_me\n"
                             "WEBHOOK_ENABLED=false\nWEBHOOK_SECRET_HEADER=change_me\nPOSTGRES_USER=postgres\n"
                             "POSTGRES_PASSWORD=postgres\nPOSTGRES_DB=postgres\n";
  writeFile(tmp / "sample.env", sample);
  const std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"),
                                        "KV_FAKE_DOCKER_LOG=" + (tmp / "docker.log"),
                                        "KV_FAKE_CURL_LOG=" + (tmp / "curl.log"),
                                        "KV_FAKE_ENV_SAMPLE=" + (tmp / "sample.env")};
  const std::string dir = tmp / "panel";
  auto r = runPrepared(commandOf("remna-panel-prepare", {{"directory", dir}, {"domain", "panel.example.com"}}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/.env"), 0600u);
  EXPECT_EQ(modeOf(dir + "/docker-compose.yml"), 0600u);
  const std::string base = "https://raw.githubusercontent.com/remnawave/backend/refs/heads/main/";
  const std::string flags = "-fsSL --proto =https --proto-redir =https --tlsv1.2 -o ";
  EXPECT_EQ(readFile(tmp / "curl.log"), flags + "docker-compose.yml " + base + "docker-compose-prod.yml\n" + flags +
                                            ".env " + base + ".env.sample\n");

  const std::string written = "\n" + readFile(dir + "/.env");
  const std::string auth = envValue(written, "JWT_AUTH_SECRET"), api = envValue(written, "JWT_API_TOKENS_SECRET");
  const std::string metrics = envValue(written, "METRICS_PASS"), hook = envValue(written, "WEBHOOK_SECRET_HEADER");
  const std::string pw = envValue(written, "POSTGRES_PASSWORD");
  EXPECT_TRUE(isHex(auth, 128) && isHex(api, 128) && auth != api) << written;
  EXPECT_TRUE(isHex(metrics, 64) && isHex(hook, 64) && metrics != hook) << written;
  EXPECT_TRUE(isHex(pw, 48)) << written;
  EXPECT_EQ(envValue(written, "DATABASE_URL"), "\"postgresql://postgres:" + pw + "@remnawave-db:5432/postgres\"");
  EXPECT_EQ(envValue(written, "FRONT_END_DOMAIN"), "panel.example.com");
  EXPECT_EQ(envValue(written, "SUB_PUBLIC_DOMAIN"), "panel.example.com/api/sub");
  EXPECT_EQ(envValue(written, "METRICS_USER"), "admin") << "lines without a generated value stay as they were";
  for (const auto& secret : {auth, api, metrics, hook, pw}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  EXPECT_EQ(r.out, "Папка панели: " + dir +
                       "\nГотово: проверьте .env во встроенном редакторе файлов, настройте HTTPS reverse proxy для "
                       "домена панели и запустите пресет «Remnawave — запустить панель».\n");

  // A sample that lacks a line the preset fills is refused rather than left with its defaults.
  writeFile(tmp / "sample.env", "JWT_AUTH_SECRET=change_me\n");
  auto lacking = runPrepared(commandOf("remna-panel-prepare", {{"directory", tmp / "p2"}, {"domain", "a.example"}}), env);
  EXPECT_EQ(lacking.status, 1);
  EXPECT_EQ(lacking.err, "В образце .env нет строки JWT_API_TOKENS_SECRET; заполните .env вручную.\n");
  auto again = runPrepared(commandOf("remna-panel-prepare", {{"directory", dir}, {"domain", "a.example"}}), env);
  EXPECT_EQ(again.err, "Папка панели уже существует: выберите новую папку или уберите старую вручную.\n");
}
