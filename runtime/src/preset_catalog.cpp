// The bundled preset catalogue: 35 entries in catalogue order.
//
// Rules every body keeps, so that nothing a caller types can change what a command does:
//  - parameter values arrive as shell variables assigned from one quoted word each and are only
//    ever expanded inside double quotes, never through eval, a printf format or an unquoted word;
//  - values reach sed only where their type admits no sed syntax (host names: letters, digits,
//    "." and "-"); generated secrets are hexadecimal;
//  - downloads use HTTPS only (also after redirects), TLS 1.2 or later, and fail on any HTTP error;
//    nothing downloaded is ever run by a shell; a signing key is trusted only after its
//    fingerprint matches the one its vendor publishes, where the vendor publishes one.
#include "src/preset_catalog.hpp"

namespace kv {
namespace {

constexpr const char* kReviewed = "2026-09-24";

PresetParameter param(std::string name, std::string label, std::string type, std::string defaultValue,
                      int64_t min = 0, int64_t max = 0) {
  return {std::move(name), std::move(label), std::move(type), std::move(defaultValue), true, false, min, max};
}

PresetParameter linesParam() { return param("lines", "Количество строк", "integer", "100", 1, 1000); }

std::string composeLogsBody(const std::string& service) {
  return "cd -- \"$directory\"\n"
         "docker compose config --quiet\n"
         "docker compose logs --no-color --timestamps --tail \"$lines\"" + (service.empty() ? "" : " " + service) + "\n";
}

const char* kComposeRestartBody = R"sh(cd -- "$directory"
docker compose config --quiet
docker compose pull
docker compose down
docker compose up -d
docker compose ps
)sh";

// pg_dump inside the container; the dump never passes through the output.
const char* kPostgresDumpBody = R"sh([ -d "$destination" ] || { printf '%s\n' 'Папка для дампа не существует.' >&2; exit 1; }
cd -- "$destination"
dump=''
trap '[ -z "$dump" ] || rm -f -- "$dump"' EXIT
trap 'exit 1' HUP INT TERM
dump=$(mktemp "${destination%/}/kestrelvane-db-XXXXXXXX.dump")
docker exec "$container" pg_dump --no-password --format=custom --username="$db_user" --dbname="$database" >"$dump"
[ -s "$dump" ] || { printf '%s\n' 'pg_dump вернул пустой дамп; файл удалён.' >&2; exit 1; }
chmod 600 -- "$dump"
trap - EXIT HUP INT TERM
printf 'Дамп сохранён: %s\n' "$dump"
)sh";

const char* kRemnaPanelPrepareBody = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
[ "$directory" != / ] || fail 'Корень файловой системы нельзя сделать папкой панели.'
if [ -e "$directory" ] || [ -L "$directory" ]; then
  fail 'Папка панели уже существует: выберите новую папку или уберите старую вручную.'
fi
mkdir -p -- "$directory"
chmod 700 -- "$directory"
cd -- "$directory"
source_base=https://raw.githubusercontent.com/remnawave/backend/refs/heads/main
curl -fsSL --proto '=https' --proto-redir '=https' --tlsv1.2 -o docker-compose.yml "$source_base/docker-compose-prod.yml"
curl -fsSL --proto '=https' --proto-redir '=https' --tlsv1.2 -o .env "$source_base/.env.sample"
chmod 600 docker-compose.yml .env
for key in JWT_AUTH_SECRET JWT_API_TOKENS_SECRET METRICS_PASS WEBHOOK_SECRET_HEADER POSTGRES_PASSWORD DATABASE_URL FRONT_END_DOMAIN SUB_PUBLIC_DOMAIN; do
  [ -n "$(sed -n "/^$key=/p" .env)" ] || fail "В образце .env нет строки $key; заполните .env вручную."
done
# Secrets are made on the server and go straight into .env; they are never printed.
jwt_auth_secret=$(openssl rand -hex 64)
jwt_api_tokens_secret=$(openssl rand -hex 64)
metrics_password=$(openssl rand -hex 32)
webhook_header=$(openssl rand -hex 32)
db_password=$(openssl rand -hex 24)
sed -i \
  -e "s|^JWT_AUTH_SECRET=.*|JWT_AUTH_SECRET=$jwt_auth_secret|" \
  -e "s|^JWT_API_TOKENS_SECRET=.*|JWT_API_TOKENS_SECRET=$jwt_api_tokens_secret|" \
  -e "s|^METRICS_PASS=.*|METRICS_PASS=$metrics_password|" \
  -e "s|^WEBHOOK_SECRET_HEADER=.*|WEBHOOK_SECRET_HEADER=$webhook_header|" \
  -e "s|^POSTGRES_PASSWORD=.*|POSTGRES_PASSWORD=$db_password|" \
  -e "s|^DATABASE_URL=.*|DATABASE_URL=\"postgresql://postgres:$db_password@remnawave-db:5432/postgres\"|" \
  -e "s|^FRONT_END_DOMAIN=.*|FRONT_END_DOMAIN=$domain|" \
  -e "s|^SUB_PUBLIC_DOMAIN=.*|SUB_PUBLIC_DOMAIN=$domain/api/sub|" \
  .env
unset jwt_auth_secret jwt_api_tokens_secret metrics_password webhook_header db_password
chmod 600 docker-compose.yml .env
docker compose config --quiet
printf 'Папка панели: %s\n' "$directory"
printf '%s\n' 'Готово: проверьте .env во встроенном редакторе файлов, настройте HTTPS reverse proxy для домена панели и запустите пресет «Remnawave — запустить панель».'
)sh";

const char* kRemnaPanelStartBody = R"sh(cd -- "$directory"
docker compose config --quiet
docker compose up -d
docker compose ps
)sh";

const char* kRemnaNodePrepareBody = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
[ "$directory" != / ] || fail 'Корень файловой системы нельзя сделать папкой ноды.'
if [ -e "$directory" ] || [ -L "$directory" ]; then
  fail 'Папка ноды уже существует: выберите новую папку или уберите старую вручную.'
fi
mkdir -p -- "$directory"
chmod 700 -- "$directory"
cd -- "$directory"
printf '%s\n' \
  'services:' \
  '  remnanode:' \
  '    container_name: remnanode' \
  '    hostname: remnanode' \
  '    image: remnawave/node:latest' \
  '    network_mode: host' \
  '    restart: always' \
  '    env_file:' \
  '      - .env' \
  '    logging:' \
  '      driver: json-file' \
  '      options:' \
  '        max-size: "10m"' \
  '        max-file: "5"' >docker-compose.yml
printf 'NODE_PORT=%s\nSECRET_KEY=\n' "$node_port" >.env
chmod 600 docker-compose.yml .env
docker compose config --quiet
printf 'Файл настроек ноды: %s/.env\n' "$directory"
printf '%s\n' 'Дальше: создайте ноду в панели Remnawave и вставьте выданный SECRET_KEY в .env через встроенный редактор файлов.'
)sh";

// The key is read without ever being printed; the last assignment in the file wins.
const char* kRemnaNodeStartBody = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
cd -- "$directory"
if [ ! -f .env ] || [ -L .env ]; then fail 'Файл .env ноды должен быть обычным файлом, а не ссылкой.'; fi
awk -v q="'" '
  function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
  /^[ \t]*(export[ \t]+)?SECRET_KEY[ \t]*=/ {
    v = trim(substr($0, index($0, "=") + 1))
    first = substr(v, 1, 1)
    if (length(v) >= 2 && (first == "\"" || first == q) && substr(v, length(v), 1) == first)
      v = trim(substr(v, 2, length(v) - 2))
    found = v != ""
  }
  END { exit found ? 0 : 1 }
' .env || fail 'В .env не задан SECRET_KEY: вставьте ключ ноды из панели через встроенный редактор файлов.'
chmod 600 .env
docker compose config --quiet
docker compose up -d
docker compose ps
)sh";

// Docker publishes this fingerprint for its repository signing key; gpg reads the downloaded
// file with a throw-away home so that no keyring of the login is touched.
const char* kDockerInstallBody = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
case "$ID:${VERSION_ID:-}" in
  ubuntu:22.04 | ubuntu:24.04 | ubuntu:26.04 | debian:12 | debian:13) ;;
  *) fail 'Поддерживаются только Ubuntu 22.04, 24.04, 26.04 и Debian 12, 13.' ;;
esac
for package in docker.io docker-compose docker-compose-v2 docker-doc docker-buildx podman-docker containerd runc; do
  if dpkg-query -W -f "\${Status}" "$package" 2>/dev/null | grep -q 'install ok installed'; then
    printf 'Установлен конфликтующий пакет %s: удалите его перед установкой Docker.\n' "$package" >&2
    exit 1
  fi
done
if [ -e /etc/apt/sources.list.d/docker.list ] || [ -e /etc/apt/sources.list.d/docker.sources ] ||
  grep -Rqs 'download\.docker\.com' /etc/apt/sources.list /etc/apt/sources.list.d; then
  fail 'Источник пакетов Docker уже настроен; для обновления используйте пресет «Docker Engine + Compose — обновить».'
fi
codename=${UBUNTU_CODENAME:-${VERSION_CODENAME:-}}
[ -n "$codename" ] || fail 'В /etc/os-release нет кодового имени выпуска.'
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y ca-certificates curl gnupg
work=''
trap '[ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM
work=$(mktemp -d)
curl -fsSL --proto '=https' --proto-redir '=https' --tlsv1.2 -o "$work/docker.asc" "https://download.docker.com/linux/$ID/gpg"
GNUPGHOME=$work gpg --batch --quiet --show-keys --with-colons "$work/docker.asc" >"$work/keys" 2>/dev/null ||
  fail 'Скачанный ключ Docker не читается; ключ не установлен.'
primary_keys=0
primary_fingerprint=''
previous=''
while IFS=: read -r kind _ _ _ _ _ _ _ _ field _; do
  if [ "$kind" = pub ]; then primary_keys=$((primary_keys + 1)); fi
  if [ "$kind" = fpr ] && [ "$previous" = pub ]; then primary_fingerprint=$field; fi
  previous=$kind
done <"$work/keys"
if [ "$primary_keys" -ne 1 ] || [ "$primary_fingerprint" != 9DC858229FC7DD38854AE2D88D81803C0EBFCD88 ]; then
  fail 'Отпечаток скачанного ключа Docker не совпадает с опубликованным 9DC8 5822 9FC7 DD38 854A E2D8 8D81 803C 0EBF CD88; ключ не установлен.'
fi
install -d -m 0755 /etc/apt/keyrings
install -m 0644 "$work/docker.asc" /etc/apt/keyrings/docker.asc
arch=$(dpkg --print-architecture)
printf '%s\n' 'Types: deb' "URIs: https://download.docker.com/linux/$ID" "Suites: $codename" 'Components: stable' \
  "Architectures: $arch" 'Signed-By: /etc/apt/keyrings/docker.asc' >/etc/apt/sources.list.d/docker.sources
chmod 644 /etc/apt/sources.list.d/docker.sources
apt-get update
apt-get install -y docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin
systemctl enable --now docker
docker --version
docker compose version
)sh";

const char* kDockerUpgradeBody = R"sh(dpkg-query -W -f "\${Status}" docker-ce 2>/dev/null | grep -q 'install ok installed' ||
  { printf '%s\n' 'Пакет docker-ce не установлен из APT: сначала выполните пресет «Docker Engine + Compose — установить».' >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --only-upgrade -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
  docker-ce docker-ce-cli containerd.io docker-buildx-plugin docker-compose-plugin
docker --version
docker compose version
)sh";

// Caddy publishes no key fingerprint to compare with, so the preset prints the fingerprint of
// the key it installs and accepts a source list that names Caddy's repository and keyring only.
const char* kCaddyInstallBody = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
keyring=/usr/share/keyrings/caddy-stable-archive-keyring.gpg
list=/etc/apt/sources.list.d/caddy-stable.list
repository=https://dl.cloudsmith.io/public/caddy/stable
if [ -e "$keyring" ] || [ -L "$keyring" ] || [ -e "$list" ] || [ -L "$list" ]; then
  fail 'Источник пакетов или ключ Caddy уже есть; ничего не изменено.'
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y debian-keyring debian-archive-keyring apt-transport-https curl gnupg
work=''
trap '[ -z "$work" ] || rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM
work=$(mktemp -d)
curl -fsSL --proto '=https' --proto-redir '=https' --tlsv1.2 -o "$work/gpg.key" "$repository/gpg.key"
curl -fsSL --proto '=https' --proto-redir '=https' --tlsv1.2 -o "$work/caddy-stable.list" "$repository/debian.deb.txt"
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    '#'*) ;;
    "deb [signed-by=$keyring] $repository/deb/debian any-version main") ;;
    "deb-src [signed-by=$keyring] $repository/deb/debian any-version main") ;;
    *[![:space:]]*) fail 'Скачанный список пакетов Caddy содержит неожиданные строки; ничего не установлено.' ;;
    *) ;;
  esac
done <"$work/caddy-stable.list"
GNUPGHOME=$work gpg --batch --quiet --dearmor -o "$work/caddy.gpg" "$work/gpg.key"
printf '%s\n' 'Ключ репозитория Caddy:'
GNUPGHOME=$work gpg --batch --quiet --show-keys --with-fingerprint "$work/caddy.gpg"
install -m 0644 "$work/caddy.gpg" "$keyring"
install -m 0644 "$work/caddy-stable.list" "$list"
apt-get update
apt-get install -y caddy
systemctl enable --now caddy
caddy version
)sh";

const char* kPortainerInstallBody = R"sh(if docker container inspect portainer >/dev/null 2>&1; then
  printf '%s\n' 'Контейнер portainer уже существует; ничего не изменено.' >&2
  exit 1
fi
docker volume create portainer_data >/dev/null
docker run -d --name portainer --restart=always -p "$listen_address:$listen_port:9443" \
  -v /var/run/docker.sock:/var/run/docker.sock -v portainer_data:/data portainer/portainer-ce:lts
docker ps --filter 'name=^portainer$'
printf 'Portainer: https://%s:%s\n' "$listen_address" "$listen_port"
)sh";

const char* kAptUpgradeBody = R"sh(export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade
if [ -f /var/run/reboot-required ]; then
  printf '%s\n' 'Система просит перезагрузку: перезагрузите сервер сами, когда это удобно.'
else
  printf '%s\n' 'Перезагрузка не требуется.'
fi
)sh";

const char* kUnattendedRunBody = R"sh(reboot_setting=$(apt-config dump --format '%v%n' Unattended-Upgrade::Automatic-Reboot)
case "$reboot_setting" in
  '' | [Ff][Aa][Ll][Ss][Ee] | 0 | [Nn][Oo] | [Oo][Ff][Ff]) ;;
  *)
    printf '%s\n' 'Включена автоматическая перезагрузка (Unattended-Upgrade::Automatic-Reboot): выключите её или обновите сервер вручную.' >&2
    exit 1
    ;;
esac
unattended-upgrade --verbose
)sh";

// Both paths are resolved before comparing, so a link cannot place the archive inside the source.
const char* kDirectoryBackupBody = R"sh(fail() { printf '%s\n' "$1" >&2; exit 1; }
if [ ! -d "$source" ] || [ -L "$source" ]; then fail 'Папка-источник должна быть папкой, а не ссылкой.'; fi
[ -d "$destination" ] || fail 'Папка для архива не существует.'
source_real=$(cd -- "$source" && pwd -P)
destination_real=$(cd -- "$destination" && pwd -P)
[ "$source_real" != / ] || fail 'Корень файловой системы этим пресетом не архивируется.'
case "$destination_real/" in
  "$source_real"/*) fail 'Папка для архива не может быть внутри папки-источника.' ;;
  *) ;;
esac
cd -- "$destination_real"
archive=''
trap '[ -z "$archive" ] || rm -f -- "$archive"' EXIT
trap 'exit 1' HUP INT TERM
archive=$(mktemp "${destination_real%/}/kestrelvane-files-XXXXXXXX.tar.gz")
tar --one-file-system -czf "$archive" -C "$source_real" .
chmod 600 -- "$archive"
trap - EXIT HUP INT TERM
printf 'Архив сохранён: %s\n' "$archive"
)sh";

}  // namespace

std::vector<Preset> bundledPresets() {
  const std::string panelDocs = "https://docs.rw/docs/install/remnawave-panel";
  const std::string nodeDocs = "https://docs.rw/docs/install/remnawave-node";
  const std::string pgDumpDocs = "https://www.postgresql.org/docs/current/app-pgdump.html";
  const std::string aptGetDocs = "https://manpages.debian.org/bookworm/apt/apt-get.8.en.html";
  const std::string unattendedDocs = "https://manpages.ubuntu.com/manpages/noble/man8/unattended-upgrade.8.html";
  const std::vector<std::string> linux = {"linux"};
  const std::vector<std::string> debianFamily = {"ubuntu", "debian"};
  const std::vector<std::string> ubuntu = {"ubuntu"};
  const std::vector<std::string> compose = {"docker compose"};
  const std::string backupNext =
      "Скачайте файл через файловый менеджер и храните копию вне сервера; на сервере файл доступен только владельцу.";

  return {
      {.id = "remna-panel-prepare",
       .name = "Remnawave — подготовить панель",
       .category = "Remnawave",
       .description = "Создаёт новую папку панели, скачивает по HTTPS официальный production-файл Compose и образец .env "
                      "и записывает в .env случайные секреты, пароль базы и домен. Контейнеры не запускаются; "
                      "существующая папка не трогается.",
       .platforms = linux,
       .risk = "install",
       .dependencies = {"curl", "openssl", "sed", "docker compose"},
       .sourceURL = panelDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка панели", "path", "/opt/remnawave"),
                      param("domain", "Домен панели", "hostname", "")},
       .requiresRoot = true,
       .nextStep = "Проверьте .env во встроенном редакторе файлов, настройте HTTPS reverse proxy для домена панели "
                   "и запустите пресет «Remnawave — запустить панель».",
       .command = kRemnaPanelPrepareBody},
      {.id = "remna-panel-start",
       .name = "Remnawave — запустить панель",
       .category = "Remnawave",
       .description = "Проверяет Compose-файл в папке панели и запускает контейнеры Remnawave в фоне. Файлы и данные "
                      "не меняются.",
       .platforms = linux,
       .risk = "restart",
       .dependencies = compose,
       .sourceURL = panelDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка панели", "path", "/opt/remnawave")},
       .nextStep = "Откройте панель по домену через HTTPS reverse proxy и зарегистрируйте первого администратора.",
       .command = kRemnaPanelStartBody},
      {.id = "remna-panel-update",
       .name = "Remnawave — обновить панель",
       .category = "Remnawave",
       .description = "Скачивает свежие образы панели, останавливает контейнеры и запускает их заново. Тома с базой "
                      "данных и .env сохраняются; на время перезапуска панель недоступна.",
       .platforms = linux,
       .risk = "restart",
       .dependencies = compose,
       .sourceURL = panelDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка панели", "path", "/opt/remnawave")},
       .nextStep = "Проверьте журнал пресетом «Remnawave — логи панели» и войдите в панель.",
       .command = kComposeRestartBody},
      {.id = "remna-panel-logs",
       .name = "Remnawave — логи панели",
       .category = "Remnawave",
       .description = "Показывает последние строки журнала сервиса remnawave с метками времени. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = compose,
       .sourceURL = panelDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка панели", "path", "/opt/remnawave"), linesParam()},
       .command = composeLogsBody("remnawave")},
      {.id = "remna-panel-backup",
       .name = "Remnawave — дамп базы данных",
       .category = "Remnawave",
       .description = "Снимает дамп PostgreSQL панели командой pg_dump внутри контейнера базы (формат custom) и "
                      "сохраняет его в выбранную папку с правами 600. Содержимое дампа не выводится; база не меняется.",
       .platforms = linux,
       .risk = "backup",
       .dependencies = {"docker", "mktemp"},
       .sourceURL = pgDumpDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("destination", "Папка для дампа", "path", ""),
                      param("container", "Контейнер БД", "name", "remnawave-db"),
                      param("db_user", "Пользователь PostgreSQL", "name", "postgres"),
                      param("database", "База данных", "name", "postgres")},
       .nextStep = backupNext,
       .command = kPostgresDumpBody},
      {.id = "remna-node-prepare",
       .name = "Remnawave Node — подготовить установку",
       .category = "Remnawave",
       .description = "Создаёт новую папку ноды с Compose-файлом (сеть хоста, перезапуск always, ограниченные "
                      "JSON-логи) и .env с портом и пустым SECRET_KEY. Контейнер не запускается; существующая "
                      "папка не трогается.",
       .platforms = linux,
       .risk = "install",
       .dependencies = compose,
       .sourceURL = nodeDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка ноды", "path", "/opt/remnanode"),
                      param("node_port", "Порт внутреннего API ноды", "integer", "2222", 1, 65535)},
       .requiresRoot = true,
       .nextStep = "Создайте ноду в панели Remnawave, вставьте выданный SECRET_KEY в .env через встроенный редактор "
                   "файлов и запустите пресет «Remnawave Node — запустить ноду».",
       .command = kRemnaNodePrepareBody},
      {.id = "remna-node-start",
       .name = "Remnawave Node — запустить ноду",
       .category = "Remnawave",
       .description = "Проверяет, что в .env ноды задан SECRET_KEY (значение не выводится), закрывает .env для "
                      "чужих и запускает контейнер ноды в фоне.",
       .platforms = linux,
       .risk = "restart",
       .dependencies = {"docker compose", "awk"},
       .sourceURL = nodeDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка ноды", "path", "/opt/remnanode")},
       .nextStep = "Убедитесь в панели, что нода подключилась; при ошибке посмотрите пресет «Remnawave Node — логи».",
       .command = kRemnaNodeStartBody},
      {.id = "remna-node-update",
       .name = "Remnawave Node — обновить ноду",
       .category = "Remnawave",
       .description = "Скачивает свежий образ ноды, останавливает контейнер и запускает его заново. .env сохраняется; "
                      "на время перезапуска нода недоступна.",
       .platforms = linux,
       .risk = "restart",
       .dependencies = compose,
       .sourceURL = nodeDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка ноды", "path", "/opt/remnanode")},
       .command = kComposeRestartBody},
      {.id = "remna-node-logs",
       .name = "Remnawave Node — логи",
       .category = "Remnawave",
       .description = "Показывает последние строки журнала сервиса remnanode с метками времени. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = compose,
       .sourceURL = nodeDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка ноды", "path", "/opt/remnanode"), linesParam()},
       .command = composeLogsBody("remnanode")},
      {.id = "docker-install",
       .name = "Docker Engine + Compose — установить",
       .category = "Docker",
       .description = "Устанавливает Docker Engine, CLI, containerd и плагины Buildx и Compose из официального "
                      "репозитория Docker на Ubuntu 22.04, 24.04, 26.04 и Debian 12, 13. Ключ репозитория "
                      "скачивается только по HTTPS и принимается только с опубликованным отпечатком; при "
                      "конфликтующих пакетах или уже настроенном источнике Docker ничего не меняется.",
       .platforms = debianFamily,
       .risk = "install",
       .dependencies = {"apt-get", "dpkg", "dpkg-query", "grep", "systemctl"},
       .sourceURL = "https://docs.docker.com/engine/install/",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .nextStep = "Проверьте работу Docker пресетом «Docker — контейнеры и нагрузка».",
       .command = kDockerInstallBody},
      {.id = "docker-upgrade",
       .name = "Docker Engine + Compose — обновить",
       .category = "Docker",
       .description = "Обновляет только пять пакетов Docker из уже настроенного репозитория Docker, сохраняя "
                      "файлы настроек. Служба Docker при обновлении перезапускается вместе с контейнерами.",
       .platforms = debianFamily,
       .risk = "restart",
       .dependencies = {"apt-get", "dpkg-query", "grep", "docker"},
       .sourceURL = "https://docs.docker.com/engine/install/",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = kDockerUpgradeBody},
      {.id = "docker-status",
       .name = "Docker — контейнеры и нагрузка",
       .category = "Docker",
       .description = "Показывает все контейнеры и один замер их нагрузки на процессор, память, сеть и диск. "
                      "Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"docker"},
       .sourceURL = "https://docs.docker.com/reference/cli/docker/container/stats/",
       .lastReviewed = kReviewed,
       .command = "docker ps -a\ndocker stats --no-stream\n"},
      {.id = "compose-status",
       .name = "Compose — состояние проекта",
       .category = "Docker",
       .description = "Проверяет Compose-файл проекта и показывает все его контейнеры с состоянием. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = compose,
       .sourceURL = "https://docs.docker.com/reference/cli/docker/compose/ps/",
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка с compose.yml", "path", "/opt/app")},
       .command = "cd -- \"$directory\"\ndocker compose config --quiet\ndocker compose ps --all\n"},
      {.id = "compose-update",
       .name = "Compose — обновить приложение",
       .category = "Docker",
       .description = "Проверяет Compose-файл, скачивает новые образы и пересоздаёт только изменившиеся контейнеры. "
                      "Тома и файлы проекта не трогаются.",
       .platforms = linux,
       .risk = "restart",
       .dependencies = compose,
       .sourceURL = "https://docs.docker.com/reference/cli/docker/compose/up/",
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка с compose.yml", "path", "/opt/app")},
       .nextStep = "Проверьте журнал приложения пресетом «Compose — последние логи».",
       .command = "cd -- \"$directory\"\ndocker compose config --quiet\ndocker compose pull\n"
                  "docker compose up -d\ndocker compose ps\n"},
      {.id = "compose-logs",
       .name = "Compose — последние логи",
       .category = "Docker",
       .description = "Показывает последние строки журналов всех сервисов проекта с метками времени. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = compose,
       .sourceURL = "https://docs.docker.com/reference/cli/docker/compose/logs/",
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка с compose.yml", "path", "/opt/app"), linesParam()},
       .command = composeLogsBody("")},
      {.id = "docker-space",
       .name = "Docker — использование диска",
       .category = "Docker",
       .description = "Показывает подробно, сколько места занимают образы, контейнеры, тома и кеш сборки. "
                      "Ничего не удаляет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"docker"},
       .sourceURL = "https://docs.docker.com/reference/cli/docker/system/df/",
       .lastReviewed = kReviewed,
       .command = "docker system df -v\n"},
      {.id = "nginx-install",
       .name = "Nginx — установить",
       .category = "Веб и панели",
       .description = "Устанавливает nginx из репозитория дистрибутива, проверяет конфигурацию и включает службу. "
                      "Существующие сайты не меняются.",
       .platforms = debianFamily,
       .risk = "install",
       .dependencies = {"apt-get", "systemctl"},
       .sourceURL = "https://nginx.org/en/docs/install.html",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = "export DEBIAN_FRONTEND=noninteractive\napt-get update\napt-get install -y nginx\nnginx -t\n"
                  "systemctl enable --now nginx\nsystemctl --no-pager status nginx\n"},
      {.id = "nginx-check-reload",
       .name = "Nginx — проверить и применить конфиг",
       .category = "Веб и панели",
       .description = "Проверяет конфигурацию командой nginx -t и перезагружает nginx только после успешной проверки; "
                      "при ошибке работает прежняя конфигурация.",
       .platforms = linux,
       .risk = "change",
       .dependencies = {"nginx", "systemctl"},
       .sourceURL = "https://nginx.org/en/docs/switches.html",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = "nginx -t\nsystemctl reload nginx\nsystemctl --no-pager status nginx\n"},
      {.id = "caddy-install",
       .name = "Caddy — установить",
       .category = "Веб и панели",
       .description = "Подключает официальный репозиторий Caddy (ключ и список источников скачиваются только по "
                      "HTTPS, список проверяется) и устанавливает caddy как службу. Если источник или ключ Caddy "
                      "уже есть, ничего не меняется.",
       .platforms = debianFamily,
       .risk = "install",
       .dependencies = {"apt-get", "systemctl", "mktemp"},
       .sourceURL = "https://caddyserver.com/docs/install#debian-ubuntu-raspbian",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .nextStep = "Опишите сайты в /etc/caddy/Caddyfile во встроенном редакторе файлов и примените их пресетом "
                   "«Caddy — проверить и применить Caddyfile».",
       .command = kCaddyInstallBody},
      {.id = "caddy-check-reload",
       .name = "Caddy — проверить и применить Caddyfile",
       .category = "Веб и панели",
       .description = "Проверяет /etc/caddy/Caddyfile командой caddy validate и перезагружает Caddy только после "
                      "успешной проверки.",
       .platforms = linux,
       .risk = "change",
       .dependencies = {"caddy", "systemctl"},
       .sourceURL = "https://caddyserver.com/docs/command-line#caddy-validate",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = "caddy validate --config /etc/caddy/Caddyfile --adapter caddyfile\nsystemctl reload caddy\n"
                  "systemctl --no-pager status caddy\n"},
      {.id = "portainer-install",
       .name = "Portainer CE — установить",
       .category = "Веб и панели",
       .description = "Запускает контейнер Portainer CE (LTS) с томом portainer_data и доступом к сокету Docker, "
                      "публикуя его HTTPS-порт на выбранном адресе. Доступ к сокету Docker равен правам root, "
                      "поэтому по умолчанию порт открыт только на 127.0.0.1.",
       .platforms = linux,
       .risk = "install",
       .dependencies = {"docker"},
       .sourceURL = "https://docs.portainer.io/start/install-ce/server/docker/linux",
       .lastReviewed = kReviewed,
       .parameters = {param("listen_address", "Адрес публикации", "ip", "127.0.0.1"),
                      param("listen_port", "HTTPS-порт", "integer", "9443", 1, 65535)},
       .nextStep = "Сразу откройте Portainer по HTTPS (для 127.0.0.1 — через SSH-туннель) и создайте администратора: "
                   "мастер первого входа ждёт всего несколько минут.",
       .command = kPortainerInstallBody},
      {.id = "cockpit-install",
       .name = "Cockpit — установить панель сервера",
       .category = "Веб и панели",
       .description = "Устанавливает веб-панель Cockpit из репозитория дистрибутива и включает её сокет на порту 9090.",
       .platforms = debianFamily,
       .risk = "install",
       .dependencies = {"apt-get", "systemctl"},
       .sourceURL = "https://cockpit-project.org/running.html",
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .nextStep = "Откройте https://адрес-сервера:9090 (или SSH-туннель к порту 9090) и войдите системной учётной "
                   "записью; закройте порт брандмауэром, если панель не должна быть видна снаружи.",
       .command = "export DEBIAN_FRONTEND=noninteractive\napt-get update\napt-get install -y cockpit\n"
                  "systemctl enable --now cockpit.socket\nsystemctl --no-pager status cockpit.socket\n"},
      {.id = "apt-update-preview",
       .name = "APT — проверить доступные обновления",
       .category = "Обновления",
       .description = "Обновляет список пакетов и показывает, что изменило бы обновление, ничего не устанавливая.",
       .platforms = debianFamily,
       .risk = "change",
       .dependencies = {"apt-get"},
       .sourceURL = aptGetDocs,
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = "apt-get update\napt-get --simulate upgrade\n"},
      {.id = "apt-upgrade",
       .name = "APT — обновить установленные пакеты",
       .category = "Обновления",
       .description = "Обновляет установленные пакеты без вопросов, сохраняя изменённые файлы настроек. Службы могут "
                      "перезапуститься; сервер не перезагружается.",
       .platforms = debianFamily,
       .risk = "restart",
       .dependencies = {"apt-get"},
       .sourceURL = aptGetDocs,
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = kAptUpgradeBody},
      {.id = "unattended-preview",
       .name = "Ubuntu — предпросмотр unattended upgrades",
       .category = "Обновления",
       .description = "Показывает в пробном режиме, какие обновления поставил бы unattended-upgrade. Ничего не "
                      "устанавливает.",
       .platforms = ubuntu,
       .risk = "read",
       .dependencies = {"unattended-upgrade"},
       .sourceURL = unattendedDocs,
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = "unattended-upgrade --dry-run --verbose\n"},
      {.id = "unattended-run",
       .name = "Ubuntu — применить разрешённые обновления",
       .category = "Обновления",
       .description = "Устанавливает обновления, которые разрешены настройками unattended-upgrades. Отказывается, "
                      "если в них включена автоматическая перезагрузка.",
       .platforms = ubuntu,
       .risk = "restart",
       .dependencies = {"unattended-upgrade", "apt-config"},
       .sourceURL = unattendedDocs,
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .nextStep = "Если появился файл /var/run/reboot-required, перезагрузите сервер в удобное время.",
       .command = kUnattendedRunBody},
      {.id = "diagnostics-overview",
       .name = "Сервер — общая диагностика",
       .category = "Диагностика",
       .description = "Показывает ядро, время работы и нагрузку, память и 15 процессов с наибольшей загрузкой "
                      "процессора. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"uname", "uptime", "free", "ps", "head"},
       .sourceURL = "https://man7.org/linux/man-pages/man1/ps.1.html",
       .lastReviewed = kReviewed,
       .command = "uname -a\nuptime\nfree -h\nps -eo pid,user,%cpu,%mem,etime,comm --sort=-%cpu | head -n 16\n"},
      {.id = "diagnostics-disk",
       .name = "Диск — место и inode",
       .category = "Диагностика",
       .description = "Показывает заполнение файловых систем с их типами и использование inode. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"df"},
       .sourceURL = "https://man7.org/linux/man-pages/man1/df.1.html",
       .lastReviewed = kReviewed,
       .command = "df -hT\ndf -hi\n"},
      {.id = "diagnostics-directory",
       .name = "Папка — крупнейшие каталоги",
       .category = "Диагностика",
       .description = "Показывает размеры содержимого первого уровня выбранной папки в пределах одной файловой "
                      "системы, от больших к меньшим. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"du", "sort"},
       .sourceURL = "https://man7.org/linux/man-pages/man1/du.1.html",
       .lastReviewed = kReviewed,
       .parameters = {param("directory", "Папка для анализа", "path", "/var")},
       .command = "cd -- \"$directory\"\ndu -xh --max-depth=1 -- \"$directory\" | sort -rh\n"},
      {.id = "diagnostics-failed-services",
       .name = "Сервисы — ошибки systemd",
       .category = "Диагностика",
       .description = "Показывает юниты systemd в состоянии failed. Ничего не перезапускает.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"systemctl"},
       .sourceURL = "https://www.freedesktop.org/software/systemd/man/latest/systemctl.html",
       .lastReviewed = kReviewed,
       .command = "systemctl --no-pager --failed\n"},
      {.id = "diagnostics-service-logs",
       .name = "Сервис — последние записи журнала",
       .category = "Диагностика",
       .description = "Показывает последние записи журнала systemd выбранного юнита с метками времени ISO. "
                      "Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"journalctl"},
       .sourceURL = "https://www.freedesktop.org/software/systemd/man/latest/journalctl.html",
       .lastReviewed = kReviewed,
       .parameters = {param("service", "Имя systemd unit", "name", "nginx.service"), linesParam()},
       .command = "journalctl --no-pager --output=short-iso --lines=\"$lines\" --unit=\"$service\"\n"},
      {.id = "diagnostics-ports",
       .name = "Сеть — слушающие порты",
       .category = "Диагностика",
       .description = "Показывает слушающие TCP- и UDP-сокеты и процессы, которым они принадлежат. Ничего не меняет.",
       .platforms = linux,
       .risk = "read",
       .dependencies = {"ss"},
       .sourceURL = "https://man7.org/linux/man-pages/man8/ss.8.html",
       .lastReviewed = kReviewed,
       .command = "ss -tulpn\n"},
      {.id = "directory-backup",
       .name = "Папка — создать архив",
       .category = "Резервные копии",
       .description = "Сохраняет содержимое папки-источника в пределах одной файловой системы в архив tar.gz с "
                      "правами 600 в выбранной папке. Исходные файлы не меняются.",
       .platforms = linux,
       .risk = "backup",
       .dependencies = {"tar", "mktemp"},
       .sourceURL = "https://www.gnu.org/software/tar/manual/tar.html",
       .lastReviewed = kReviewed,
       .parameters = {param("source", "Папка-источник", "path", ""),
                      param("destination", "Папка для архива", "path", "")},
       .nextStep = backupNext,
       .command = kDirectoryBackupBody},
      {.id = "postgres-container-backup",
       .name = "PostgreSQL в Docker — дамп базы",
       .category = "Резервные копии",
       .description = "Снимает дамп базы командой pg_dump внутри выбранного контейнера PostgreSQL (формат custom) и "
                      "сохраняет его с правами 600. Содержимое дампа не выводится; база не меняется.",
       .platforms = linux,
       .risk = "backup",
       .dependencies = {"docker", "mktemp"},
       .sourceURL = pgDumpDocs,
       .lastReviewed = kReviewed,
       .parameters = {param("destination", "Папка для дампа", "path", ""),
                      param("container", "Контейнер PostgreSQL", "name", ""),
                      param("db_user", "Пользователь PostgreSQL", "name", "postgres"),
                      param("database", "База данных", "name", "")},
       .nextStep = backupNext,
       .command = kPostgresDumpBody},
      {.id = "admin-tools-install",
       .name = "Инструменты — htop, tmux, jq, curl, ncdu",
       .category = "Обновления",
       .description = "Устанавливает htop, tmux, jq, curl, ca-certificates, ncdu и unzip из репозитория дистрибутива.",
       .platforms = debianFamily,
       .risk = "install",
       .dependencies = {"apt-get"},
       .sourceURL = aptGetDocs,
       .lastReviewed = kReviewed,
       .requiresRoot = true,
       .command = "export DEBIAN_FRONTEND=noninteractive\napt-get update\n"
                  "apt-get install -y htop tmux jq curl ca-certificates ncdu unzip\n"},
  };
}

}  // namespace kv
