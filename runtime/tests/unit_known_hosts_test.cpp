#include "platform/private_fs.hpp"
#include "base/encoding.hpp"
#include "src/host_key_order.hpp"
#include "src/known_hosts.hpp"
#include "src/ssh_keys.hpp"
#include "src/tcp_dial.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kv;
using kvtest::readFile;
using kvtest::TempDir;
using kvtest::writeFile;

namespace {

std::string ed25519Blob(char fill) { return ed25519PublicBlob(std::string(32, fill)); }

std::string ecdsaBlob(char fill) {
  std::string blob;
  putString(blob, "ecdsa-sha2-nistp256");
  putString(blob, "nistp256");
  putString(blob, std::string(65, fill));
  return blob;
}

std::string b64(const std::string& blob) { return base64Encode(blob); }

// A hashed name as ssh-keygen -H writes it.
std::string hashedName(const std::string& name, char saltFill = 's') {
  std::string salt(20, saltFill);
  return "|1|" + base64Encode(salt) + "|" + base64Encode(hmacSHA1(salt, name));
}

// The code an error reaches the client with ("" when the key was accepted).
std::string codeOf(const Err& err) { return err ? err->toRPC().code : ""; }

}  // namespace

TEST(KnownHostsWildcard, MatchesLikeOpenSSH) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"example.org", "example.org", true},   {"example.org", "example.or", false},
      {"example.or", "example.org", false},   {"*.example.org", "a.b.example.org", true},
      {"*.example.org", "example.org", false}, {"?x", "ax", true},
      {"?x", "x", false},                     {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbd", false},              {"*", "", true},
      {"", "", true},                         {"", "a", false},
      {"**a", "a", true},                     {"a*", "b", false},
      {"[*]:2222", "[h.example]:2222", true}, {"[*]:2222", "[h.example]:22", false},
      {"10.0.0.?", "10.0.0.7", true},         {"10.0.0.?", "10.0.0.17", false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchWildcard(c.text, c.pattern), c.match) << c.pattern << " ~ " << c.text;
}

TEST(KnownHostsHostField, PatternListsNegationPortsAndHashes) {
  struct Case {
    std::string hosts, name;
    bool match;
  } cases[] = {
      {"a.example,b.example", "b.example", true},
      {"*.example,!bad.example", "bad.example", false},
      {"!bad.example,*.example", "bad.example", false},
      {"!bad.example,*.example", "good.example", true},
      {"!bad.example", "good.example", false},  // a negation alone matches nothing
      {"Example.ORG", "example.org", true},
      {"example.org", "EXAMPLE.org", true},
      {"example.org", "[example.org]:2222", false},  // a bare host means port 22
      {"[example.org]:2222", "example.org", false},
      {"[example.org]:2222", "[example.org]:2222", true},
      {"[example.org]:2222", "[example.org]:22222", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"[2001:db8::1]:2222", "[2001:db8::1]:2222", true},
      {"a.example,,b.example", "b.example", true},
      {std::string(1023, 'x') + ",example.org", "example.org", false},  // OpenSSH gives up on long patterns
      {hashedName("[127.0.0.1]:2222"), "[127.0.0.1]:2222", true},
      {hashedName("[127.0.0.1]:2222"), "127.0.0.1", false},
      {hashedName("example.org"), "Example.Org", true},
      {"|2|" + hashedName("example.org").substr(3), "example.org", false},
      {"|1|" + base64Encode("short") + "|" + base64Encode(hmacSHA1("short", "example.org")), "example.org", false},
      {hashedName("example.org") + ",example.org", "example.org", false},  // a hashed field is one name
  };
  for (const auto& c : cases) EXPECT_EQ(hostFieldMatches(c.hosts, c.name), c.match) << c.hosts << " ~ " << c.name;
}

TEST(KnownHostsParse, ReadsEveryFormOpenSSHWritesAndNamesWhatIsDamaged) {
  using M = KnownHostLine::Marker;
  const std::string k = b64(ed25519Blob('k'));
  std::string rsa, cert, future, cut = ed25519Blob('k');
  putString(rsa, "ssh-rsa");
  putString(rsa, std::string(1, '\x23'));
  putString(rsa, std::string(257, 'n'));
  putString(cert, "ssh-ed25519-cert-v01@openssh.com");
  cert += std::string(40, 'c');  // a certificate's fields are not all strings
  putString(future, "ssh-future@example.com");
  putString(future, "whatever it holds");
  cut.resize(cut.size() - 3);  // still whole base64 groups
  struct Case {
    std::string line;
    bool entry;
    M marker;
    std::string hosts, type;
    std::string damage;  // part of the reason, for a damaged line
  } cases[] = {
      {"# comment", false, M::none, "", "", ""},
      {"", false, M::none, "", "", ""},
      {"   \t", false, M::none, "", "", ""},
      {"plain.example ssh-ed25519 " + k, true, M::none, "plain.example", "ssh-ed25519", ""},
      {"  \tindented.example\tssh-ed25519  " + k + " a comment here", true, M::none, "indented.example", "ssh-ed25519", ""},
      {"crlf.example ssh-ed25519 " + k + "\r", true, M::none, "crlf.example", "ssh-ed25519", ""},
      {"a.example,10.0.0.1,[b.example]:2222 ssh-ed25519 " + k, true, M::none, "a.example,10.0.0.1,[b.example]:2222",
       "ssh-ed25519", ""},
      {hashedName("h.example") + " ssh-ed25519 " + k, true, M::none, hashedName("h.example"), "ssh-ed25519", ""},
      {"@revoked * ssh-ed25519 " + k, true, M::revoked, "*", "ssh-ed25519", ""},
      {"@revoked\ttab.example ssh-ed25519 " + k, true, M::revoked, "tab.example", "ssh-ed25519", ""},
      {"@cert-authority *.example ssh-ed25519 " + k, true, M::certAuthority, "*.example", "ssh-ed25519", ""},
      {"ecdsa.example ecdsa-sha2-nistp256 " + b64(ecdsaBlob('e')), true, M::none, "ecdsa.example", "ecdsa-sha2-nistp256", ""},
      {"rsa.example ssh-rsa " + b64(rsa), true, M::none, "rsa.example", "ssh-rsa", ""},
      {"cert.example ssh-ed25519-cert-v01@openssh.com " + b64(cert), true, M::none, "cert.example",
       "ssh-ed25519-cert-v01@openssh.com", ""},
      // Key types we cannot use are well-formed lines.
      {"future.example ssh-future@example.com " + b64(future), true, M::none, "future.example", "ssh-future@example.com", ""},
      {"old.example 1024 35 1234567890123 an SSH-1 key", true, M::none, "old.example", "", ""},

      {"@bogus bad.example ssh-ed25519 " + k, false, M::none, "", "", "unknown marker @bogus"},
      {"@revoked @revoked bad.example ssh-ed25519 " + k, false, M::none, "", "", "more than one marker"},
      {"@revoked", false, M::none, "", "", "no host names"},
      {"bad.example", false, M::none, "", "", "no key"},
      {"bad.example ssh-ed25519", false, M::none, "", "", "no key after the key type"},
      {"bad.example ssh-ed25519 \r", false, M::none, "", "", "no key after the key type"},
      {"bad.example # ssh-ed25519 " + k, false, M::none, "", "", "no key"},
      {"bad.example ssh-ed25519 AAAA!!!!", false, M::none, "", "", "not valid base64"},
      {"bad.example ssh-ed25519 " + k.substr(0, k.size() - 1), false, M::none, "", "", "not valid base64"},
      {"bad.example ssh-ed25519 " + b64(cut), false, M::none, "", "", "damaged or not of type ssh-ed25519"},
      {"bad.example ssh-ed25519 " + b64(ed25519Blob('k') + "x"), false, M::none, "", "", "damaged"},
      {"bad.example ssh-rsa " + k, false, M::none, "", "", "damaged or not of type ssh-rsa"},
      {"bad.example ssh-ed2551 " + k, false, M::none, "", "", "damaged or not of type ssh-ed2551"},
      {"bad.example ssh-future@example.com AAAA", false, M::none, "", "", "damaged"},
      {"|1|c2FsdA==|aGFzaA== ssh-ed25519 " + k, false, M::none, "", "", "hashed host name is damaged"},
      {hashedName("h.example") + ",other.example ssh-ed25519 " + k, false, M::none, "", "", "hashed host name"},
      {"old.example 1024 35 12x34", false, M::none, "", "", "SSH-1 key is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseKnownHostsLine(c.line);
    if (!c.damage.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find(c.damage), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->has_value(), c.entry);
    if (!c.entry) continue;
    EXPECT_EQ((*got)->marker, c.marker);
    EXPECT_EQ((*got)->hosts, c.hosts);
    EXPECT_EQ((*got)->keyType, c.type);
  }
  EXPECT_EQ((*parseKnownHostsLine("p.example ssh-ed25519 " + k))->blob, ed25519Blob('k'));
}

TEST(KnownHostsParse, AFileIsReadWholeOrNotAtAll) {
  const std::string k = b64(ed25519Blob('k'));
  auto whole = parseKnownHosts("# mine\n\na.example ssh-ed25519 " + k + "\r\nb.example ssh-ed25519 " + k, "/x/known_hosts");
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ((*whole)[1].hosts, "b.example") << "a last line without its line end counts";

  auto broken = parseKnownHosts("# mine\na.example ssh-ed25519 " + k + "\nb.example ssh-ed25519 AAAA!\nc.example x", "/x/known_hosts");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().toRPC().code, "RUNTIME_ERROR");
  EXPECT_EQ(broken.error().text(),
            "Cannot use /x/known_hosts: line 3 is damaged (the key is not valid base64); repair or remove that line");
}

TEST(KnownHostsEntry, BracketsEveryPortButTwentyTwo) {
  EXPECT_EQ(knownHostsEntry("example.org", 22), "example.org");
  EXPECT_EQ(knownHostsEntry("example.org", 2222), "[example.org]:2222");
  EXPECT_EQ(knownHostsEntry("2001:db8::1", 22), "2001:db8::1");
  EXPECT_EQ(knownHostsEntry("2001:db8::1", 2222), "[2001:db8::1]:2222");
  EXPECT_EQ(dialAddress("example.org", 22), "example.org:22");
  EXPECT_EQ(dialAddress("2001:db8::1", 22), "[2001:db8::1]:22");
}

TEST(HostCallback, DecidesByTheFileAndAppendsOnlyConfirmedNewHosts) {
  TempDir dir;
  const std::string path = dir / "known_hosts";
  const std::string key = ed25519Blob('k'), other = ed25519Blob('o'), revoked = ed25519Blob('r');
  const std::string ecdsa = ecdsaBlob('e');
  std::string future;
  putString(future, "ssh-future@example.com");
  const std::string fixture =
      "# hosts we know\n"
      "known.example,alias.example ssh-ed25519 " + b64(key) + "\n"
      "*.wild.example,!bad.wild.example ssh-ed25519 " + b64(key) + "\n"
      "[ported.example]:2222 ssh-ed25519 " + b64(key) + "\n"
      "bare.example ssh-ed25519 " + b64(key) + "\n"
      + hashedName("[hashed.example]:2200") + " ssh-ed25519 " + b64(key) + "\n"
      "changed.example ssh-ed25519 " + b64(other) + "\n"
      "typed.example ecdsa-sha2-nistp256 " + b64(ecdsa) + "\n"
      "@cert-authority ca.example ssh-ed25519 " + b64(key) + "\n"
      "@revoked nowhere.example ssh-ed25519 " + b64(revoked) + "\n"
      "unusable.example ssh-future@example.com " + b64(future) + "\n"
      "old.example 1024 35 1234567890123\n"
      "[2001:db8::1]:2222 ssh-ed25519 " + b64(key) + "\n";
  writeFile(path, fixture);
  std::mutex mu;
  const std::string fp = fingerprintSHA256(key);

  struct Case {
    std::string host;
    int port;
    std::string blob, trust;
    std::string code, detailHost;
  } cases[] = {
      {"known.example", 22, key, "", "", ""},
      {"alias.example", 22, key, "", "", ""},
      {"KNOWN.example", 22, key, "", "", ""},
      {"a.wild.example", 22, key, "", "", ""},
      {"bad.wild.example", 22, key, "", "HOST_KEY_UNKNOWN", "bad.wild.example:22"},
      {"ported.example", 2222, key, "", "", ""},
      {"ported.example", 22, key, "", "HOST_KEY_UNKNOWN", "ported.example:22"},
      {"bare.example", 2200, key, "", "HOST_KEY_UNKNOWN", "bare.example:2200"},
      {"hashed.example", 2200, key, "", "", ""},
      {"hashed.example", 22, key, "", "HOST_KEY_UNKNOWN", "hashed.example:22"},
      {"changed.example", 22, key, "", "HOST_KEY_CHANGED", "changed.example:22"},
      {"changed.example", 22, key, fp, "HOST_KEY_CHANGED", "changed.example:22"},  // trust never overrides
      {"typed.example", 22, key, "", "HOST_KEY_CHANGED", "typed.example:22"},     // a new algorithm
      {"ca.example", 22, key, "", "HOST_KEY_UNKNOWN", "ca.example:22"},           // CA lines are no host keys
      {"unusable.example", 22, key, fp, "HOST_KEY_CHANGED", "unusable.example:22"},  // pinned by keys we cannot use
      {"old.example", 22, key, fp, "HOST_KEY_CHANGED", "old.example:22"},
      {"known.example", 22, revoked, "", "RUNTIME_ERROR", ""},                    // revoked, whatever the host
      {"new.example", 22, revoked, fingerprintSHA256(revoked), "RUNTIME_ERROR", ""},
      {"2001:db8::1", 2222, key, "", "", ""},
      {"2001:db8::1", 22, key, "", "HOST_KEY_UNKNOWN", "[2001:db8::1]:22"},
      {"new.example", 22, key, "SHA256:someoneelse", "HOST_KEY_UNKNOWN", "new.example:22"},
  };
  for (const auto& c : cases) {
    Err err = hostCallback(mu, path, c.host, c.port, keyTypeOfBlob(c.blob), c.blob, c.trust);
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    EXPECT_EQ(codeOf(err), c.code) << (err ? err->text() : "");
    if (!c.detailHost.empty()) {
      ASSERT_TRUE(err && err->rpc() && err->rpc()->details);
      EXPECT_EQ(*err->rpc()->details, (Json{{"fingerprint", fingerprintSHA256(c.blob)}, {"host", c.detailHost}}));
    }
  }
  EXPECT_EQ(readFile(path), fixture) << "a refused or known key changed the file";
  Err changed = hostCallback(mu, path, "changed.example", 22, "ssh-ed25519", key, "");
  EXPECT_EQ(changed->text(),
            "The server host key has changed. Connection blocked; verify the server identity before editing "
            "known_hosts.");
  Err unknown = hostCallback(mu, path, "new.example", 22, "ssh-ed25519", key, "");
  EXPECT_EQ(unknown->text(), "Verify this SSH host fingerprint before trusting the server.");
}

TEST(HostCallback, TrustAppendsOneLineThenAccepts) {
  TempDir dir;
  const std::string path = dir / "known_hosts";
  const std::string key = ed25519Blob('k'), ecdsa = ecdsaBlob('e');
  std::mutex mu;
  struct Case {
    std::string host;
    int port;
    std::string blob, line;
  } cases[] = {
      {"new.example", 22, key, "new.example ssh-ed25519 " + b64(key) + "\n"},
      {"new.example", 2200, key, "[new.example]:2200 ssh-ed25519 " + b64(key) + "\n"},
      {"2001:db8::1", 22, ecdsa, "2001:db8::1 ecdsa-sha2-nistp256 " + b64(ecdsa) + "\n"},
      {"2001:db8::1", 2222, key, "[2001:db8::1]:2222 ssh-ed25519 " + b64(key) + "\n"},
  };
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string type = keyTypeOfBlob(c.blob);
    ASSERT_FALSE(hostCallback(mu, path, c.host, c.port, type, c.blob, fingerprintSHA256(c.blob)));
    want += c.line;
    EXPECT_EQ(readFile(path), want);
    EXPECT_FALSE(hostCallback(mu, path, c.host, c.port, type, c.blob, ""));
    EXPECT_EQ(readFile(path), want) << "a known host was appended again";
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file whose last line has no line end keeps that line whole.
  const std::string other = dir / "other_hosts";
  writeFile(other, "old.example ssh-ed25519 " + b64(key));
  ASSERT_FALSE(hostCallback(mu, other, "next.example", 22, "ssh-ed25519", key, fingerprintSHA256(key)));
  EXPECT_FALSE(hostCallback(mu, other, "old.example", 22, "ssh-ed25519", key, ""));
  EXPECT_FALSE(hostCallback(mu, other, "next.example", 22, "ssh-ed25519", key, ""));
}

TEST(HostCallback, ReadFailuresAndForeignFilesAreErrors) {
  TempDir dir;
  std::mutex mu;
  const std::string key = ed25519Blob('k');
  const std::string fp = fingerprintSHA256(key);
  const std::string folder = dir / "folder";
  mkdir(folder.c_str(), 0700);
  Err err = hostCallback(mu, folder, "h.example", 22, "ssh-ed25519", key, fp);
  EXPECT_EQ(codeOf(err), "RUNTIME_ERROR");

  const std::string target = dir / "target", link = dir / "link";
  writeFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  err = hostCallback(mu, link, "h.example", 22, "ssh-ed25519", key, fp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), kSymlinkMessage);
  EXPECT_EQ(readFile(target), "");

  // A key whose blob names another algorithm than the one reported.
  err = hostCallback(mu, dir / "known_hosts", "h.example", 22, "ssh-rsa", key, fp);
  EXPECT_EQ(codeOf(err), "RUNTIME_ERROR");
  EXPECT_EQ(readFile(dir / "known_hosts"), "");
}

TEST(HostCallback, ADamagedFileFailsEveryHostAndAppendsNothing) {
  TempDir dir;
  std::mutex mu;
  const std::string path = dir / "known_hosts";
  const std::string key = ed25519Blob('k'), fp = fingerprintSHA256(key);
  const std::string good = "ok.example ssh-ed25519 " + b64(key) + "\n";
  const std::string damagedLines[] = {
      "ok.example ssh-ed25519 AAAA!",                  // the host's own pin, broken
      "other.example ssh-ed25519 " + b64(key).substr(1),  // another host's line
      "@revokd * ssh-ed25519 " + b64(key),             // a revocation with a typo
      "|1|AAAA|AAAA ssh-ed25519 " + b64(key),
      "ok.example",
  };
  for (const auto& bad : damagedLines) {
    SCOPED_TRACE(bad);
    const std::string text = good + bad + "\n";
    writeFile(path, text);
    for (const auto& [host, trust] : {std::pair{"ok.example", ""}, std::pair{"new.example", fp.c_str()}}) {
      Err err = hostCallback(mu, path, host, 22, "ssh-ed25519", key, trust);
      ASSERT_TRUE(err) << host;
      EXPECT_EQ(codeOf(err), "RUNTIME_ERROR");
      EXPECT_EQ(err->text().rfind("Cannot use " + path + ": line 2 is damaged (", 0), 0u) << err->text();
    }
    EXPECT_EQ(readFile(path), text) << "nothing is appended to a damaged file";
  }
}

TEST(HostKeyOrder, TheRecordedKindsOfTheDialledHostComeFirst) {
  TempDir dir;
  const std::string path = dir / "known_hosts";
  std::string rsa;
  putString(rsa, "ssh-rsa");
  putString(rsa, std::string(3, '\1'));
  putString(rsa, std::string(257, 'n'));
  writeFile(path, "# comment\n"
                  "[h.example]:2200 ssh-rsa " + b64(rsa) + "\n" +
                  hashedName("[h.example]:2200") + " ecdsa-sha2-nistp256 " + b64(ecdsaBlob('e')) + "\n" +
                  "[h.example]:2200 ssh-rsa " + b64(rsa) + " again\n" +
                  "@revoked [h.example]:2200 ssh-ed25519 " + b64(ed25519Blob('r')) + "\n" +
                  "@cert-authority *.example ssh-ed25519 " + b64(ed25519Blob('c')) + "\n" +
                  "h.example ssh-ed25519 " + b64(ed25519Blob('a')) + "\n" +
                  "*.example,!h.example ssh-ed25519 " + b64(ed25519Blob('b')) + "\n");
  std::mutex mu;
  using Types = std::vector<std::string>;
  EXPECT_EQ(recordedHostKeyTypes(mu, path, "h.example", 2200), (Types{"ssh-rsa", "ecdsa-sha2-nistp256"}));
  EXPECT_EQ(recordedHostKeyTypes(mu, path, "H.EXAMPLE", 22), (Types{"ssh-ed25519"}));
  EXPECT_EQ(recordedHostKeyTypes(mu, path, "g.example", 22), (Types{"ssh-ed25519"}));
  EXPECT_EQ(recordedHostKeyTypes(mu, path, "h.example", 2201), Types{});
  EXPECT_EQ(recordedHostKeyTypes(mu, dir / "absent", "h.example", 2200), Types{});
  writeFile(path, "[h.example]:2200 ssh-rsa AAAA!\n");
  EXPECT_EQ(recordedHostKeyTypes(mu, path, "h.example", 2200), Types{}) << "the host-key check reports a damaged file";

  const std::string rest = "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com";
  struct Case {
    Types recorded;
    std::string order;
  } cases[] = {
      {{}, ""},
      {{"ssh-dss"}, ""},
      {{"ssh-rsa"}, "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                    "ecdsa-sha2-nistp256," + rest},
      {{"ecdsa-sha2-nistp256"}, "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384," + rest +
                                    ",rsa-sha2-512,rsa-sha2-256"},
      {{"ssh-rsa", "ssh-ed25519"}, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                                   "ecdsa-sha2-nistp256," + rest},
      {{"ssh-ed25519"}, std::string(kLibsshHostKeyAlgorithms)},
  };
  for (const auto& c : cases) EXPECT_EQ(hostKeyAlgorithms(c.recorded), c.order) << ::testing::PrintToString(c.recorded);
}
