// sftp_read_bench: logs in with a key, opens the "sftp" subsystem on one channel and reads one
// remote file to its end with pipelined READs, dropping the bytes. Prints one line:
//   bytes=N seconds=S total_seconds=T mbps=M total_mbps=TM
// where seconds covers the read alone and total_seconds the login and SFTP start too.
//
//   sftp_read_bench --host 127.0.0.1 --port P --user U --key PATH --host-key-pub PATH --path REMOTE
//                   [--read-bytes 32768] [--in-flight 64]
#include "base/encoding.hpp"
#include "base/flags.hpp"
#include "src/sftp_client.hpp"
#include "src/ssh.hpp"
#include "src/ssh_keys.hpp"

#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The whole string must be a decimal number: "64" gives 64, while "", "64k", "-1" and a value past
// 64 bits all give nullopt.
std::optional<uint64_t> toNumber(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The SHA-256 fingerprint of an OpenSSH public key file ("type base64 comment").
std::string fingerprintOfPubFile(const std::string& path) {
  std::ifstream in(path);
  std::string type, blob;
  in >> type >> blob;
  // Reading with >> splits at whitespace, so a comment after the key is ignored. A blob that does
  // not decode becomes "", which main reports as an unreadable host key.
  auto raw = kv::base64Decode(blob);
  return raw ? kv::fingerprintSHA256(*raw) : "";
}

int fail(const std::string& what) {
  std::fprintf(stderr, "sftp_read_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, port, user, key, hostKeyPub, path, readBytes, inFlight;
  std::vector<kv::FlagSpec> flags = {
      {"host", "SSH server address", &host, "127.0.0.1"},
      {"port", "SSH server port", &port, ""},
      {"user", "login name", &user, ""},
      {"key", "unencrypted private key file", &key, ""},
      {"host-key-pub", "the server's public host key file, trusted as it is", &hostKeyPub, ""},
      {"path", "remote file to read", &path, ""},
      {"read-bytes", "size of one READ request", &readBytes, "32768"},
      {"in-flight", "READ requests outstanding at once", &inFlight, "64"},
  };
  auto err = kv::parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags);
  // The port has no default, so leaving it out fails here as an empty string and ends in the usage
  // text.
  auto p = toNumber(port), rb = toNumber(readBytes), inf = toNumber(inFlight);
  if (err || !p || !rb || !inf || *rb == 0 || *inf == 0 || user.empty() || key.empty() || path.empty()) {
    std::fprintf(stderr, "%s%s", err ? (err->text() + "\n").c_str() : "",
                 kv::flagSummary("sftp_read_bench", flags).c_str());
    return 2;
  }
  const std::string fingerprint = fingerprintOfPubFile(hostKeyPub);
  if (fingerprint.empty()) return fail("cannot read the host key " + hostKeyPub);

  // The login gets a known_hosts path in a new directory of its own, so entries from earlier runs
  // play no part.
  char tmpl[] = "/tmp/kv-sftp-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("mkdtemp failed");
  const std::string knownHosts = std::string(tmpl) + "/known_hosts";

  kv::Connection conn;
  conn.id = "bench";
  conn.host = host;
  conn.port = static_cast<int64_t>(*p);
  conn.user = user;
  kv::Auth auth;
  auth.keyPath = key;
  std::mutex hostMu;

  const auto t0 = Clock::now();
  auto login = kv::connectVerified(fingerprint, conn, auth, hostMu, knownHosts);
  // Removed before the login result is looked at, so a failed login leaves no directory behind
  // either.
  std::filesystem::remove_all(tmpl);
  if (!login) return fail("login: " + login.error().text());
  auto& ssh = *login->client;
  // One point in time shared by every step from here to the closing of the file: together they
  // have 600 s, not 600 s each. The login is not counted in it.
  const auto deadline = kv::deadlineIn(600s);
  auto ch = ssh.openChannel(deadline);
  if (!ch) return fail("channel: " + ch.error().text());
  if (auto e = (*ch)->requestSubsystem("sftp", deadline)) return fail("subsystem: " + e->text());
  kv::SftpOptions options;
  options.readBytes = static_cast<uint32_t>(*rb);
  // With the defaults, 64 requests of 32768 bytes ask for up to 2 MiB at once.
  options.readsInFlight = static_cast<unsigned>(*inf);
  auto client = kv::SftpClient::start(std::make_shared<kv::ChannelStream>(*ch), deadline, options);
  if (!client) return fail("sftp: " + client.error().text());
  auto& c = **client;

  // The clock starts before the open, so seconds includes opening the remote file as well as
  // reading it.
  const auto t1 = Clock::now();
  auto h = c.open(path, kv::kSftpRead, {}, deadline);
  if (!h) return fail(h.error().text());
  auto n = c.readStream(*h, 0, UINT64_MAX, [](std::string_view) -> kv::Err { return std::nullopt; }, deadline);
  // Taken before the close calls, so neither figure includes the teardown.
  const auto t2 = Clock::now();
  if (!n) return fail(n.error().text());
  c.close(*h, deadline);
  // c refers into client and must not be used after this; the SFTP client goes before the SSH
  // connection beneath it.
  client->reset();
  ssh.close();

  const double seconds = std::chrono::duration<double>(t2 - t1).count();
  const double total = std::chrono::duration<double>(t2 - t0).count();
  // mbps is in millions of bytes, not bits: 100000000 bytes in 2 s print as 50.0, and with 2.5 s
  // in total total_mbps is 40.0.
  std::printf("bytes=%llu seconds=%.3f total_seconds=%.3f mbps=%.1f total_mbps=%.1f\n",
              static_cast<unsigned long long>(*n), seconds, total, *n / seconds / 1e6, *n / total / 1e6);
  return 0;
}
