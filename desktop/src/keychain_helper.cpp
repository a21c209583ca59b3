#include "desktop/src/keychain_helper.hpp"

#include "desktop/src/keychain_request.hpp"
#include "desktop/src/keychain_secret.hpp"
#include "base/encoding.hpp"
#include "base/wipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;

// Shorter than the runtime's own limits (10 s for get, 120 s for set and delete), so that a
// service that hangs is answered as unavailable rather than killed.
constexpr std::chrono::seconds kGetDeadline = 9s;
constexpr std::chrono::seconds kChangeDeadline = 115s;
constexpr size_t kKeyTextBytes = 43;  // base64url of 32 bytes, unpadded

constexpr std::string_view kInvalidRequest = "KEYCHAIN_INVALID_REQUEST";
constexpr std::string_view kInvalidValue = "KEYCHAIN_INVALID_VALUE";
constexpr std::string_view kNotFound = "KEYCHAIN_NOT_FOUND";
constexpr std::string_view kUnavailable = "KEYCHAIN_UNAVAILABLE";

// /dev/null in place of a closed standard stream, before anything else is opened: otherwise the
// next descriptor opened (a D-Bus socket, say) would take its number, and the answer line, key
// included, would be written into it.
void fillStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    if (null == fd) {
      fcntl(fd, F_SETFD, 0);  // a standard stream, passed on like the others
    } else {
      dup2(null, fd);
      close(null);
    }
  }
}

// Standard error onto /dev/null, for this process and whatever the D-Bus client may start.
void closeStandardError() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

void writeAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a write failure is ignored
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// A constant line; nothing secret in it.
std::string_view errorLine(std::string_view code, SecretBuffer& line) {
  line = SecretBuffer(64);
  line.append("{\"error\":\"");
  line.append(code);
  line.append("\"}\n");
  return line.view();
}

// Reads standard input up to its end into `in`, whose capacity is one byte more than allowed.
bool readRequest(SecretBuffer& in) {
  size_t got = 0;
  while (got < in.capacity()) {
    ssize_t n = read(STDIN_FILENO, in.data() + got, in.capacity() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  in.setSize(got);
  return got <= kMaxKeychainRequestBytes;
}

std::string_view statusCode(KeychainStatus s) {
  switch (s) {
    case KeychainStatus::kOk: return {};
    case KeychainStatus::kNotFound: return kNotFound;
    case KeychainStatus::kInvalidValue: return kInvalidValue;
    case KeychainStatus::kUnavailable: return kUnavailable;
  }
  return kUnavailable;
}

// The answer line for one request; `line` holds it (and is wiped by its owner).
std::string_view answer(int argc, SecretBuffer& line) {
  static constexpr std::string_view kOkLine = "{\"ok\":true}\n";
  if (argc > 2) return errorLine(kInvalidRequest, line);

  SecretBuffer input(kMaxKeychainRequestBytes + 1);
  if (!readRequest(input)) return errorLine(kInvalidRequest, line);
  KeychainRequest req;
  if (!parse_keychain_request(input.view(), req) || !valid_keychain_account(req.account))
    return errorLine(kInvalidRequest, line);

  switch (req.action) {
    case KeychainAction::kGet: {
      if (req.value) return errorLine(kInvalidRequest, line);
      SecretBuffer key;
      KeychainStatus status = keychain_read(req.account, key, kGetDeadline);
      if (status != KeychainStatus::kOk) return errorLine(statusCode(status), line);
      std::string text = base64URLEncode(key.view());
      line = SecretBuffer(text.size() + 16);
      line.append("{\"value\":\"");
      line.append(text);
      line.append("\"}\n");
      wipeString(text);
      return line.view();
    }
    case KeychainAction::kDelete: {
      if (req.value) return errorLine(kInvalidRequest, line);
      KeychainStatus status = keychain_delete(req.account, kChangeDeadline);
      if (status != KeychainStatus::kOk) return errorLine(kUnavailable, line);
      return kOkLine;
    }
    case KeychainAction::kSet: {
      if (!req.value) return errorLine(kInvalidRequest, line);
      if (req.value->size() != kKeyTextBytes) return errorLine(kInvalidValue, line);
      auto decoded = base64URLDecode(*req.value);
      if (!decoded) return errorLine(kInvalidValue, line);
      SecretBuffer key(kKeychainKeyBytes);
      bool fits = decoded->size() == kKeychainKeyBytes && key.append(*decoded);
      wipeString(*decoded);
      if (!fits) return errorLine(kInvalidValue, line);
      KeychainStatus status = keychain_write(req.account, key, kChangeDeadline);
      if (status != KeychainStatus::kOk) return errorLine(kUnavailable, line);
      return kOkLine;
    }
  }
  return errorLine(kInvalidRequest, line);
}

}  // namespace

int run_keychain_helper(int argc, char** /*argv*/) {
  fillStandardStreams();
  closeStandardError();
  silence_glib_logging();
  signal(SIGPIPE, SIG_IGN);
  SecretBuffer line;
  writeAll(answer(argc, line));
  return 0;
}

}  // namespace kv::desktop
