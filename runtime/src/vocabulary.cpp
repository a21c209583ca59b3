/*
 * Supplies random ids, UTC time stamps and precompiled text patterns. newID draws its bytes
 * through randomBytes, and now formats the clock through formatTimestamp. The patterns are built
 * on the first call of patterns and shared from then on. A failing random source or a pattern that
 * does not compile ends the process, so callers have no error to handle.
 */
#include "src/vocabulary.hpp"

#include "base/encoding.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kv {

void randomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::fputs("Kestrelvane runtime: the system random source failed\n", stderr);
    std::abort();
  }
}

std::string newID(std::string_view prefix) {
  char b[12];
  randomBytes(b, sizeof b);
  return std::string(prefix) + hexLower(std::string_view(b, sizeof b));
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  // floor rounds down before 1970 as well: half a second before the epoch becomes 23:59:59, not
  // 00:00:00.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads share no buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string now() { return formatTimestamp(std::chrono::system_clock::now()); }

namespace {

RE2::Options dotNoNewline() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_dot_nl(false);
  return o;
}

// ^ and $ in these patterns anchor at the very ends of the text (RE2's default, not multi-line).
Patterns* compilePatterns() {
  // The initialisers are matched to the members of Patterns by position, so both must keep the
  // same order.
  auto* p = new Patterns{
      RE2("(?i)(password|passwd|passphrase|secret|token|api.?key|private.?key|credential)", dotNoNewline()),
      RE2("^[a-zA-Z0-9][a-zA-Z0-9_.@:-]{0,199}$", dotNoNewline()),
      RE2("^[a-zA-Z0-9](?:[a-zA-Z0-9.-]{0,251}[a-zA-Z0-9])?$", dotNoNewline()),
      RE2("^[a-zA-Z0-9][a-zA-Z0-9_.@:-]{0,127}$", dotNoNewline()),
      RE2("^[A-Za-z_][A-Za-z0-9_]{0,63}$", dotNoNewline()),
      RE2("\\{\\{([A-Za-z_][A-Za-z0-9_]{0,63})\\}\\}", dotNoNewline()),
      RE2("^#[0-9a-fA-F]{6}$", dotNoNewline()),
  };
  for (const RE2* re : {&p->sensitiveName, &p->serviceTarget, &p->hostName, &p->resourceName,
                        &p->parameterName, &p->placeholder, &p->colour}) {
    if (!re->ok()) {
      std::fputs("Kestrelvane runtime: a built-in pattern does not compile\n", stderr);
      std::abort();
    }
  }
  return p;
}

}  // namespace

// main calls this first, so the patterns are compiled before anything is served.
const Patterns& patterns() {
  // A function-local static is initialised once even under concurrent first calls, and it is not
  // freed, so references stay valid until exit.
  static const Patterns* compiled = compilePatterns();
  return *compiled;
}

// PartialMatch lets unanchored patterns hit anywhere: "my_token" matches sensitiveName, while the
// colour pattern must cover the whole text.
bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace kv
