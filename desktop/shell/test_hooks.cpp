/*
 * Provides one of two sets of the same functions, chosen by KV_TEST_HOOKS. With it, environment
 * variables switch on tracing, the own page, a stream of JSON lines and updater overrides; without
 * it, stubs do nothing, so callers need no conditionals.
 */
#include "desktop/shell/test_hooks.hpp"

#include "base/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kv::desktop {

#ifdef KV_TEST_HOOKS

bool test_hooks_built() { return true; }

void test_trace(const Json& line) {
  static std::mutex mu;
  const char* path = std::getenv("KESTRELVANE_TEST_TRACE");
  if (!path || !*path) return;
  std::string text = encodeJSON(line).value_or("{}") + "\n";
  std::lock_guard lock(mu);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

bool test_wants_own_page() {
  const char* v = std::getenv("KESTRELVANE_TEST_OWN_PAGE");
  return v && std::string(v) == "1";
}

void start_test_drive(std::function<void(const Json&)> deliver) {
  const char* path = std::getenv("KESTRELVANE_TEST_DRIVE");
  if (!path || !*path) return;
  // Read-write, so that a writer closing its end is not the end of the stream.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // `deliver` runs on this detached thread, so it must carry any UI work to the UI thread itself.
  std::thread([fd, deliver = std::move(deliver)] {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      // A read may end mid-line, so the rest waits in `buffer`: after `{"a":1}\n{"b"`, one value
      // is delivered, and `:2}\n` completes the second. Lines that fail to parse are skipped.
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
        if (auto v = parseJSON(buffer.substr(0, nl))) deliver(*v);
    }
  }).detach();
}

// Null means no override. The host decides: a key or CA set without it has no effect, and either
// one left unset keeps the build's value.
std::shared_ptr<UpdaterConfig> test_updater_config() {
  const char* host = std::getenv("KESTRELVANE_TEST_UPDATE_HOST");
  if (!host || !*host) return nullptr;
  auto config = std::make_shared<UpdaterConfig>(buildUpdaterConfig());
  config->host = host;
  if (const char* key = std::getenv("KESTRELVANE_TEST_UPDATE_KEY"); key && *key) config->publicKey = key;
  if (const char* ca = std::getenv("KESTRELVANE_TEST_UPDATE_CA"); ca && *ca) config->caFile = ca;
  return config;
}

#else

bool test_hooks_built() { return false; }
void test_trace(const Json&) {}
bool test_wants_own_page() { return false; }
void start_test_drive(std::function<void(const Json&)>) {}
std::shared_ptr<UpdaterConfig> test_updater_config() { return nullptr; }

#endif

}  // namespace kv::desktop
