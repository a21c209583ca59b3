// connectVerified against a real sshd: which credentials are used, the key rules, the error codes
// and messages, the time limits, and that no failure leaves a socket open.
#include "base/encoding.hpp"
#include "src/heap_wipe.hpp"
#include "src/ssh.hpp"
#include "src/ssh_keys.hpp"
#include "support/process_memory.hpp"
#include "support/runtime_client.hpp"
#include "support/ssh_login.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace kvtest;
using namespace std::chrono_literals;

namespace {

// The count includes ".", ".." and the descriptor opendir itself uses, so 4 open files give 7.
// Only the difference between two calls means something.
int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A listening socket on 127.0.0.1 that accepts TCP but never says a word; closed at the end.
struct SilentListener {
  // Close-on-exec keeps child processes from inheriting the socket, which would hold the port open
  // after the destructor.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stays 0 when bind, listen or getsockname fails, which is what the tests check before they use
  // it.
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back in network
  // byte order. The kernel completes TCP handshakes for the backlog without accept(), so a client
  // connects and then waits for a greeting that does not come.
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
  // The listener is destroyed on return, after its port number was copied, so the kernel refuses
  // connections to that port until something else binds it.
  SilentListener l;
  return l.port;
}

// Joins code, message and, when present, the details as JSON, separated by spaces. The expected
// strings of the tests are written in this form.
std::string describe(const kv::Error& e) {
  auto r = e.toRPC();
  return r.code + " " + r.message + (r.details ? " " + r.details->dump() : "");
}

// An empty passphrase stands for a key file given without one; the password stays unset, so only
// the key can log in.
kv::Auth keyAt(const std::string& path, const std::string& passphrase = "") {
  kv::Auth a;
  a.keyPath = path;
  a.passphrase = passphrase;
  return a;
}

}  // namespace

TEST(ConnectVerified, LogsInWithEachKindOfCredential) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  FixtureLogin login(f);
  TempDir dir;
  // A key the server does not know, and the fixture's key padded to exactly the size limit.
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "stranger"}).status, 0);
  std::string padded = readFile(f.keyPath);
  // Newlines after the closing armour line leave the key readable while the file grows to exactly
  // the limit, which shows that the limit itself is still allowed.
  padded.resize(kv::kMaxPrivateKeyBytes, '\n');
  writeFile(dir / "padded", padded);
  // Here the key travels as text in the request and not as a path, so no file is read for it.
  kv::Auth vault;
  vault.privateKey = readFile(f.encKeyPath);
  vault.passphrase = f.encKeyPassphrase;
  kv::Auth keyAndWrongPassword = login.keyAuth();
  keyAndWrongPassword.password = "wrong";
  // This key is refused by the server, so the case passes only if the password is still tried
  // afterwards.
  kv::Auth strangerAndPassword = keyAt(dir / "stranger");
  strangerAndPassword.password = f.password;
  kv::Auth password;
  password.password = f.password;

  struct Case {
    std::string name, user;
    kv::Auth auth;
    std::string savedKeyPath;
  } cases[] = {
      {"key", f.keyUser, login.keyAuth(), ""},
      {"encrypted key with its passphrase", f.keyUser, keyAt(f.encKeyPath, f.encKeyPassphrase), ""},
      {"encrypted vault key with its passphrase", f.keyUser, vault, ""},
      {"key of exactly 1 MiB", f.keyUser, keyAt(dir / "padded"), ""},
      {"password", f.passwordUser, password, ""},
      {"the key first, before a wrong password", f.keyUser, keyAndWrongPassword, ""},
      {"the password after a refused key", f.passwordUser, strangerAndPassword, ""},
      {"the saved key path when the request has no credentials", f.keyUser, kv::Auth{}, f.keyPath},
  };
  const std::string expected = hostFingerprint(f);
  // Counted after the keys are made and the server runs, so a difference at the end can only come
  // from the logins in the loop.
  const int fdsBefore = openFds();
  for (auto& c : cases) {
    auto conn = login.connection(c.user);
    // The saved path goes into the connection and not into the credentials. In the last case the
    // credentials are empty, so this path is the only way in.
    conn.keyPath = c.savedKeyPath;
    std::mutex mu;
    auto r = kv::connectVerified(expected, conn, c.auth, mu, login.knownHostsPath());
    ASSERT_TRUE(r.ok()) << c.name << ": " << describe(r.error());
    EXPECT_EQ(r->fingerprint, expected) << c.name;
    auto ch = r->client->openChannel(kv::deadlineIn(10s));
    ASSERT_TRUE(ch.ok()) << c.name << ": " << ch.error().text();
    // exec returns an optional error, so false means success. Running a command proves that the
    // session is usable and not merely authenticated.
    EXPECT_FALSE((*ch)->exec("true", kv::deadlineIn(10s))) << c.name;
    r->client->close();
  }
  EXPECT_EQ(openFds(), fdsBefore) << "a closed connection left its socket open";
}

TEST(ConnectVerified, RefusesWithTheCodeAndMessageOfEachFailure) {
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  FixtureLogin login(f);
  TempDir dir;
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir / "stranger"}).status, 0);
  // One byte over the limit is refused for its size, while the next file, exactly at the limit,
  // passes that check and fails only when it is parsed. That is why the two cases expect different
  // messages.
  writeFile(dir / "oversized", std::string(kv::kMaxPrivateKeyBytes + 1, 'k'));
  writeFile(dir / "garbage", std::string(kv::kMaxPrivateKeyBytes, 'k'));
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. The key
  // loader must refuse it without waiting, just as it must not read an endless device to its end.
  mkfifo((dir / "fifo").c_str(), 0600);
  kv::Auth vault;
  vault.privateKey = readFile(f.encKeyPath);
  kv::Auth wrongPassword;
  wrongPassword.password = f.password + "x";
  kv::Auth bound = login.keyAuth();
  // The key is the right one, so only the comparison of the host key with this binding can refuse
  // the login.
  bound.expectedFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

  const std::string cannotRead = "KEY_ERROR Cannot read the selected private key";
  const std::string cannotUnlock = "KEY_ERROR Cannot unlock the private key; verify its format and passphrase";
  const std::string authFailed = "AUTH_FAILED SSH handshake or authentication failed: ";
  struct Case {
    std::string name, user;
    kv::Auth auth;
    bool trust;
    std::string error;  // describe() of the error, compared as a prefix
    bool recordsHost = false;  // the host key was accepted before the login failed
  } cases[] = {
      {"no credentials", f.keyUser, kv::Auth{}, true,
       "AUTH_REQUIRED Select a private key or enter a password for this connection"},
      {"missing key file", f.keyUser, keyAt(dir / "absent"), true, cannotRead},
      {"key path is a folder", f.keyUser, keyAt(dir.path()), true, cannotRead},
      {"key path is a pipe", f.keyUser, keyAt(dir / "fifo"), true, cannotRead},
      {"key path is a device", f.keyUser, keyAt("/dev/zero"), true, cannotRead},
      {"key file one byte over 1 MiB", f.keyUser, keyAt(dir / "oversized"), true,
       "KEY_ERROR Invalid or oversized private key file"},
      {"key file of 1 MiB that is no key", f.keyUser, keyAt(dir / "garbage"), true, cannotUnlock},
      {"encrypted key without passphrase", f.keyUser, keyAt(f.encKeyPath), true, cannotUnlock},
      {"encrypted key with a wrong passphrase", f.keyUser, keyAt(f.encKeyPath, "nope"), true, cannotUnlock},
      {"encrypted vault key without passphrase", f.keyUser, vault, true,
       "KEY_ERROR Cannot unlock the saved SSH key; enter its passphrase {\"savedKey\":true}"},
      {"wrong password", f.passwordUser, wrongPassword, true, authFailed + "Access denied", true},
      {"key the server does not know", f.keyUser, keyAt(dir / "stranger"), true, authFailed + "Access denied", true},
      {"credentials bound to another host key", f.keyUser, bound, true,
       "HOST_KEY_CHANGED The SSH server identity differs from the saved credential binding"},
      {"host not yet trusted", f.keyUser, login.keyAuth(), false,
       "HOST_KEY_UNKNOWN Verify this SSH host fingerprint before trusting the server. {\"fingerprint\":\"" +
           hostFingerprint(f) + "\",\"host\":\"" + f.dialAddress() + "\"}"},
  };
  const int fdsBefore = openFds();
  for (auto& c : cases) {
    // A shared file would carry an accepted host key into the next case, and the last one needs a
    // host that is still unknown.
    FixtureLogin own(f);  // a known_hosts file of its own
    auto r = own.connect(c.user, c.auth, c.trust);
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the first c.error.size() characters count, so "AUTH_FAILED …: Access denied" matches
    // whatever follows the reason.
    EXPECT_EQ(describe(r.error()).substr(0, c.error.size()), c.error) << c.name << ": " << describe(r.error());
    // The file exists only if the host key was accepted. A missing key file fails before that and
    // leaves none, while a wrong password fails after it and leaves one.
    struct stat st {};
    EXPECT_EQ(stat(own.knownHostsPath().c_str(), &st) == 0, c.recordsHost) << c.name;
  }
  EXPECT_EQ(openFds(), fdsBefore) << "a failed login left a descriptor open";
}

TEST(ConnectVerified, AClosedPortFailsAtOnce) {
  auto& f = SshdFixture::shared();
  FixtureLogin login(f);
  auto conn = login.connection(f.keyUser);
  // Replaces the fixture's port, so the dial meets a port without a listener while the credentials
  // stay valid.
  conn.port = closedPort();
  std::mutex mu;
  auto start = std::chrono::steady_clock::now();
  auto r = kv::connectVerified("", conn, login.keyAuth(), mu, login.knownHostsPath());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(describe(r.error()), "CONNECT_FAILED Cannot reach the SSH server: dial tcp 127.0.0.1:" +
                                     std::to_string(conn.port) + ": connect: Connection refused");
  // A refused connection is answered at once, so the time must stay far below the 15 s login
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ConnectVerified, AServerThatNeverSpeaksFailsAtTheLoginDeadline) {
  auto& f = SshdFixture::shared();
  FixtureLogin login(f);
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  auto conn = login.connection(f.keyUser);
  conn.port = silent.port;
  std::mutex mu;
  // The listener is already open here and still open at the second count, so it cancels out and
  // only the client's own socket can make a difference.
  const int fdsBefore = openFds();
  auto start = std::chrono::steady_clock::now();
  auto r = kv::connectVerified("", conn, login.keyAuth(), mu, login.knownHostsPath());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(describe(r.error()), "AUTH_FAILED SSH handshake or authentication failed: timed out after 15 seconds");
  // The lower bound shows that the whole deadline was waited for, with 100 ms of slack; the upper
  // bound shows that nothing stretched it much.
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(openFds(), fdsBefore);
}

namespace {

// The base64 lines of a private key file, armour left out.
std::vector<std::string> keyBodyLines(const std::string& path) {
  // The lines stay separate because each one is searched for on its own later, so even a fragment
  // of the file left in memory is found. Armour lines start with '-', which is not in the standard
  // base64 alphabet.
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '-') lines.push_back(line);
  return lines;
}

// The 32-byte secret seed inside an unencrypted openssh-key-v1 Ed25519 file.
std::string ed25519Seed(const std::string& path) {
  std::string body;
  for (const auto& l : keyBodyLines(path)) body += l;
  auto blob = kv::base64Decode(body).value_or("");
  // A failed decode gives an empty blob. The min() then keeps substr from throwing, and the reads
  // below fail and return an empty seed.
  kv::WireReader r(std::string_view(blob).substr(std::min(blob.size(), kv::kOpenSSHKeyMagic.size())));
  std::string_view skip, section, type, pub, secret;
  uint32_t count = 0, check = 0;
  // Every successful read moves the reader on, so the order of the calls is the layout of the
  // file. The last string is the section that holds the private part.
  if (!r.string(skip) || !r.string(skip) || !r.string(skip) || !r.uint32(count) || !r.string(skip) ||
      !r.string(section))
    return "";
  kv::WireReader p(section);
  if (!p.uint32(check) || !p.uint32(check) || !p.string(type) || !p.string(pub) || !p.string(secret) ||
      secret.size() != 64)
    return "";
  // The 64 bytes are the seed followed by the public key, and only the first half is secret. The
  // view points into the local blob, so it must be copied before returning.
  return std::string(secret.substr(0, 32));
}

}  // namespace

TEST(ConnectVerified, NoKeyFileTextOrSecretIsLeftInTheRuntimeAfterAnyLogin) {
  if (!kv::FreedMemoryWipe::active()) GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks";
  auto& f = SshdFixture::shared();
  ASSERT_TRUE(f.ok()) << f.error();
  TempDir dir;
  const std::string stranger = dir / "stranger";
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger}).status, 0);
  std::vector<std::string> needles;
  // The encrypted key's text is searched for too, but its seed is left out of the next loop,
  // because its private section cannot be parsed without decryption.
  for (const auto& path : {f.keyPath, f.encKeyPath, stranger})
    for (auto& line : keyBodyLines(path)) needles.push_back(line);
  for (const auto& path : {f.keyPath, stranger}) needles.push_back(ed25519Seed(path));
  // The last entry is the stranger's seed. A size of 32 proves that the parser worked; an empty
  // string here would make the search meaningless.
  ASSERT_EQ(needles.back().size(), 32u);
  ASSERT_EQ(needles.front().size(), 70u);
  // What the requests carry: the connection's read buffer and the copies of the body made on the
  // way to the login must not keep them either.
  ASSERT_GE(f.encKeyPassphrase.size(), 12u);
  // A short secret could turn up in memory by chance, so the search needs strings of some length.
  ASSERT_GE(f.password.size(), 12u);
  needles.push_back(f.encKeyPassphrase);
  needles.push_back(f.password);

  // The runtime is a process of its own, which matters because this test process holds all the
  // needles itself.
  RuntimeProcess rt(dir / "data");
  ASSERT_TRUE(rt.waitReady()) << rt.child().stderrText();
  RuntimeClient c(rt.socket());
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  SshdFixture pam("", kPamKbdInteractive);  // takes the password by keyboard-interactive only
  ASSERT_TRUE(pam.ok()) << pam.error();
  // Both servers share the password, so the one needle added above covers the logins to either.
  ASSERT_EQ(pam.password, f.password);
  struct Case {
    std::string name;
    int port;
    std::string keyPath, passphrase, error;  // "CODE message" prefix; empty: a session opens
    std::string password;                    // set: a password login of the password user
    const SshdFixture* server = nullptr;     // whose host key is trusted; null: f
  } cases[] = {
      {"the login deadline", silent.port, f.keyPath, "",
       "AUTH_FAILED SSH handshake or authentication failed: timed out after 15 seconds", ""},
      {"a login", f.port, f.keyPath, "", "", ""},
      {"a login with an encrypted key", f.port, f.encKeyPath, f.encKeyPassphrase, "", ""},
      {"a wrong passphrase", f.port, f.encKeyPath, "nope", "KEY_ERROR", ""},
      {"a key the server refuses", f.port, stranger, "", "AUTH_FAILED", ""},
      {"a closed port", closedPort(), f.keyPath, "", "CONNECT_FAILED", ""},
      {"a password login", f.port, "", "", "", f.password},
      {"a password login by keyboard-interactive", pam.port, "", "", "", pam.password, &pam},
      {"a wrong password by keyboard-interactive", pam.port, "", "", "AUTH_FAILED", pam.password + "x", &pam},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A case with a password logs in as the password user; the others use the key user.
    const std::string user = cs.password.empty() ? f.keyUser : f.passwordUser;
    kv::Json conn = c.result("connection.upsert", {{"name", cs.name}, {"host", f.host}, {"port", cs.port}, {"user", user}});
    ASSERT_TRUE(conn.is_object());
    // The wrong password is the right one plus "x", so a leftover copy of it contains the needle
    // and is found as well.
    kv::Json auth = cs.password.empty() ? kv::Json{{"keyPath", cs.keyPath}} : kv::Json{{"password", cs.password}};
    if (!cs.passphrase.empty()) auth["passphrase"] = cs.passphrase;
    // Trusting the fingerprint up front keeps an unknown host from being the reason a case fails.
    kv::Json r = c.call("session.open", {{"connectionId", conn["id"]}, {"auth", auth}, {"trustFingerprint", hostFingerprint(cs.server ? *cs.server : f)}});
    if (cs.error.empty()) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
    } else {
      EXPECT_EQ(c.errorOf(r).substr(0, cs.error.size()), cs.error) << r.dump();
    }
    // An open session holds no key and no password or passphrase: the parsed key goes as soon as
    // the login is done, and what the request carried goes with the request.
    EXPECT_EQ(countInMemory(rt.child().pid(), needles), 0u);
    // Closed only after the memory search, so a successful login is examined while its session is
    // still open.
    if (r.contains("result")) c.call("session.close", {{"sessionId", r["result"]["id"]}});
  }
}
