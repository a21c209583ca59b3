#include "src/ssh.hpp"

#include "platform/private_fs.hpp"
#include "base/encoding.hpp"
#include "src/heap_wipe.hpp"
#include "src/host_key_order.hpp"
#include "src/known_hosts.hpp"
#include "src/ssh_keys.hpp"
#include "src/ssh_login_terms.hpp"
#include "src/tcp_dial.hpp"

#include <libssh/libssh.h>
#include <poll.h>

#include <cerrno>

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

RPCError keyError(std::string message, std::optional<Json> details = std::nullopt) {
  return {code::KEY_ERROR, std::move(message), std::move(details)};
}

RPCError authFailed(const std::string& why) {
  return {code::AUTH_FAILED, "SSH handshake or authentication failed: " + loginFailureInUserTerms(why), std::nullopt};
}

// Refuses to prompt: a key that needs a passphrase we were not given fails to parse.
int noPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() {
    if (key) ssh_key_free(key);
  }
};

// Replaces `bytes` with the key file's content: a regular local file (links followed) of at most
// 1 MiB, of which at most 1 MiB + 1 bytes are read.
Err readKeyFile(const std::string& path, std::string& bytes) {
  auto f = readLocalFile(path, FileReadRule{kMaxPrivateKeyBytes, true, false});
  if (f.failed == FileCheck::kTooLarge) return keyError("Invalid or oversized private key file");
  if (!f) return keyError("Cannot read the selected private key");
  wipeString(bytes);
  bytes.swap(f.value);
  return std::nullopt;
}

// The private key of the login, or none when it uses no key. The key bytes are wiped on return.
Err loadKey(const std::string& keyPath, const Auth& auth, KeyHolder& out) {
  std::string bytes = auth.privateKey;
  if (!keyPath.empty()) {
    if (auto err = readKeyFile(keyPath, bytes)) {
      wipeString(bytes);
      return err;
    }
  }
  const char* passphrase = auth.passphrase.empty() ? nullptr : auth.passphrase.c_str();
  int rc = ssh_pki_import_privkey_base64(bytes.c_str(), passphrase, noPassphrase, nullptr, &out.key);
  wipeString(bytes);
  if (rc == SSH_OK) return std::nullopt;
  if (!auth.privateKey.empty())
    return keyError("Cannot unlock the saved SSH key; enter its passphrase", Json{{"savedKey", true}});
  return keyError("Cannot unlock the private key; verify its format and passphrase");
}

std::string libError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "unknown SSH library error";
}

// A session under construction; frees itself (and closes its socket) unless handed on. libssh
// owns the socket from the first ssh_connect on: it closes it itself when the socket fails, and
// ssh_silent_disconnect closes it otherwise (ssh_disconnect would leave a socket we gave it open).
class PendingSession {
 public:
  explicit PendingSession(UniqueFd fd) : fd_(std::move(fd)), s_(ssh_new()) {}
  ~PendingSession() {
    if (!s_) return;
    if (connectCalled_) {
      fd_.release();
      ssh_silent_disconnect(s_);
    }
    ssh_free(s_);
  }
  ssh_session get() const { return s_; }
  int fd() const { return fd_.get(); }
  int connect() {
    connectCalled_ = true;
    return ssh_connect(s_);
  }
  ssh_session release() {
    fd_.release();
    return std::exchange(s_, nullptr);
  }

 private:
  UniqueFd fd_;
  ssh_session s_;
  bool connectCalled_ = false;
};

Err configure(PendingSession& p, const Connection& conn, std::mutex& hostMu, const std::string& knownHostsPath) {
  ssh_session s = p.get();
  if (!s) return authFailed("cannot create an SSH session");
  // Ask first for the key kinds on record for this host, so that a server that gained a key of
  // another kind still presents the one we can check.
  const std::string hostKeys =
      hostKeyAlgorithms(recordedHostKeyTypes(hostMu, knownHostsPath, conn.host, static_cast<int>(conn.port)));
  bool no = false;
  int port = static_cast<int>(conn.port);
  socket_t fd = p.fd();
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, conn.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, conn.user.c_str()) != SSH_OK ||
      // Trust is decided by our own known_hosts; libssh reads nothing of the user's ~/.ssh.
      ssh_options_set(s, SSH_OPTIONS_SSH_DIR, parentDir(knownHostsPath).c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK ||
      (!hostKeys.empty() && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostKeys.c_str()) != SSH_OK))
    return authFailed(libError(s));
  ssh_set_blocking(s, 0);
  return std::nullopt;
}

// Waits until the socket lets libssh go on; false once the deadline has passed.
bool waitSocket(ssh_session s, int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
    int n = poll(&p, 1, static_cast<int>(left));
    if (n >= 0 || errno != EINTR) return true;
  }
}

// Repeats a non-blocking libssh step until it stops asking to be repeated, or the deadline.
template <class Step>
std::optional<int> untilDone(PendingSession& p, Clock::time_point deadline, int again, Step step) {
  for (;;) {
    int rc = step();
    if (rc != again) return rc;
    if (!waitSocket(p.get(), p.fd(), deadline)) return std::nullopt;
  }
}

const char* const kLoginTimedOut = "timed out after 15 seconds";

// The host-key binding: the credentials' bound fingerprint first, then known_hosts.
Result<std::string> checkHostKey(ssh_session s, const Connection& conn, const Auth& auth,
                                 const std::string& trustFingerprint, std::mutex& hostMu,
                                 const std::string& knownHostsPath) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return authFailed(libError(s));
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return authFailed(libError(s));
  auto blob = base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob || keyTypeOfBlob(*blob).empty()) return authFailed("unreadable server host key");
  std::string fingerprint = fingerprintSHA256(*blob);
  if (!auth.expectedFingerprint.empty() && auth.expectedFingerprint != fingerprint)
    return RPCError{code::HOST_KEY_CHANGED, "The SSH server identity differs from the saved credential binding",
                    std::nullopt};
  if (auto err = hostCallback(hostMu, knownHostsPath, conn.host, static_cast<int>(conn.port), keyTypeOfBlob(*blob),
                              *blob, trustFingerprint))
    return *err;
  return fingerprint;
}

// Keyboard-interactive rounds answered for a password login: an information round or two and
// the password prompt.
constexpr int kMaxKbdintRounds = 4;

// A password login by keyboard-interactive, as servers that check passwords through PAM ask for
// it. Rounds without prompts are answered empty; the password answers one round with exactly one
// prompt that does not echo, once. Any other prompt (an echoed one, several at once, a second
// password prompt such as a password change) is not ours to answer and ends the method. nullopt
// at the deadline; else libssh's last answer (SSH_AUTH_DENIED where we end it).
std::optional<int> passwordByKbdint(PendingSession& p, const std::string& password, Clock::time_point deadline) {
  ssh_session s = p.get();
  bool answered = false;
  for (int round = 0;; ++round) {
    auto rc = untilDone(p, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(s, nullptr, nullptr); });
    if (!rc || *rc != SSH_AUTH_INFO) return rc;
    if (round == kMaxKbdintRounds) return SSH_AUTH_DENIED;
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    if (prompts == 0) continue;
    char echo = 1;
    if (prompts != 1 || answered || !ssh_userauth_kbdint_getprompt(s, 0, &echo) || echo) return SSH_AUTH_DENIED;
    if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) < 0) return SSH_AUTH_ERROR;
    answered = true;
  }
}

// Public key first, then the password: by the "password" method, and by keyboard-interactive
// where the server offers that and "password" is not offered or was refused. Empty when one of
// them was accepted.
Err authenticate(PendingSession& p, const KeyHolder& key, const Auth& auth, Clock::time_point deadline) {
  ssh_session s = p.get();
  // "none" first: its answer lists the methods the server takes. It also comes after the
  // server's EXT_INFO, whose server-sig-algs decide the signature of an RSA key (rsa-sha2-512 or
  // -256): libssh picks it when the public-key call starts, and that call must not start before.
  auto rc = untilDone(p, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(s, nullptr); });
  if (!rc) return authFailed(kLoginTimedOut);
  if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
  if (*rc == SSH_AUTH_ERROR) return authFailed(libError(s));
  if (key.key) {
    rc = untilDone(p, deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_publickey(s, nullptr, key.key); });
    if (!rc) return authFailed(kLoginTimedOut);
    if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
    if (*rc == SSH_AUTH_ERROR) return authFailed(libError(s));
  }
  if (!auth.password.empty()) {
    const int offered = ssh_userauth_list(s, nullptr);
    if ((offered & SSH_AUTH_METHOD_PASSWORD) || !(offered & SSH_AUTH_METHOD_INTERACTIVE)) {
      rc = untilDone(p, deadline, SSH_AUTH_AGAIN,
                     [&] { return ssh_userauth_password(s, nullptr, auth.password.c_str()); });
      if (!rc) return authFailed(kLoginTimedOut);
      if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
      if (*rc == SSH_AUTH_ERROR) return authFailed(libError(s));
    }
    if (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) {
      // Where we end the method ourselves, libssh's text is still that of the last refusal.
      rc = passwordByKbdint(p, auth.password, deadline);
      if (!rc) return authFailed(kLoginTimedOut);
      if (*rc == SSH_AUTH_SUCCESS) return std::nullopt;
    }
  }
  return authFailed(libError(s));
}

}  // namespace

Result<VerifiedClient> connectVerified(const std::string& trustFingerprint, const Connection& conn, const Auth& auth,
                                       std::mutex& hostMu, const std::string& knownHostsPath) {
  // libssh's key import copies the key text and frees the copies without clearing them: whatever
  // this login frees on this thread, the parsed key included, is cleared.
  FreedMemoryWipe wipeFreed;
  std::string keyPath = auth.keyPath;
  if (keyPath.empty() && auth.password.empty() && auth.privateKey.empty()) keyPath = conn.keyPath;
  KeyHolder key;
  if (!keyPath.empty() || !auth.privateKey.empty()) {
    if (auto err = loadKey(keyPath, auth, key)) return *err;
  }
  if (!key.key && auth.password.empty())
    return RPCError{code::AUTH_REQUIRED, "Select a private key or enter a password for this connection", std::nullopt};

  auto fd = dialTCP(conn.host, conn.port, Clock::now() + kDialTimeout);
  if (!fd) return RPCError{code::CONNECT_FAILED, "Cannot reach the SSH server: " + fd.error().text(), std::nullopt};

  const auto deadline = Clock::now() + kLoginTimeout;
  PendingSession p(std::move(fd.value()));
  if (auto err = configure(p, conn, hostMu, knownHostsPath)) return *err;
  auto rc = untilDone(p, deadline, SSH_AGAIN, [&] { return p.connect(); });
  if (!rc) return authFailed(kLoginTimedOut);
  if (*rc != SSH_OK) return authFailed(libError(p.get()));
  auto fingerprint = checkHostKey(p.get(), conn, auth, trustFingerprint, hostMu, knownHostsPath);
  if (!fingerprint) return fingerprint.error();
  if (auto err = authenticate(p, key, auth, deadline)) return *err;

  auto client = SshConnection::start(p.release());
  if (!client) return client.error();
  return VerifiedClient{std::move(client.value()), std::move(fingerprint.value())};
}

}  // namespace kv
