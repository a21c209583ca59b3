#include "platform/private_fs.hpp"
#include "base/encoding.hpp"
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

TEST(KnownHostsParse, KeepsWellFormedLinesAndSkipsTheRestAsOpenSSHDoes) {
  const std::string k = b64(ed25519Blob('k'));
  const std::string text =
      "# comment\n"
      "\n"
      "   \t\n"
      "plain.example ssh-ed25519 " + k + "\n"
      "  \tindented.example\tssh-ed25519  " + k + " a comment here\n"
      "crlf.example ssh-ed25519 " + k + "\r\n"
      "@revoked * ssh-ed25519 " + k + "\n"
      "@cert-authority *.example ssh-ed25519 " + k + "\n"
      "@bogus bad1.example ssh-ed25519 " + k + "\n"
      "@revoked @revoked bad2.example ssh-ed25519 " + k + "\n"
      "@revoked\tbad3.example ssh-ed25519 " + k + "\n"  // the marker ends at the first space
      "bad4.example\n"
      "bad5.example ssh-ed25519\n"
      "bad6.example ssh-ed25519 \n"
      "bad7.example # ssh-ed25519 " + k + "\n"
      "bad8.example ssh-foo " + k + "\n"
      "bad9.example ssh-ed25519 AAAA!!!!\n"
      "bad10.example ssh-rsa " + k + "\n"  // the blob says ssh-ed25519
      "bad11.example ssh-ed25519 " + k.substr(0, k.size() - 1) + "\n"
      "ecdsa.example ecdsa-sha2-nistp256 " + b64(ecdsaBlob('e')) + "\n"
      "last.example ssh-ed25519 " + k;  // no final line end
  struct Want {
    KnownHostLine::Marker marker;
    const char* hosts;
    const char* type;
  } want[] = {
      {KnownHostLine::Marker::none, "plain.example", "ssh-ed25519"},
      {KnownHostLine::Marker::none, "indented.example", "ssh-ed25519"},
      {KnownHostLine::Marker::none, "crlf.example", "ssh-ed25519"},
      {KnownHostLine::Marker::revoked, "*", "ssh-ed25519"},
      {KnownHostLine::Marker::certAuthority, "*.example", "ssh-ed25519"},
      {KnownHostLine::Marker::none, "ecdsa.example", "ecdsa-sha2-nistp256"},
      {KnownHostLine::Marker::none, "last.example", "ssh-ed25519"},
  };
  auto got = parseKnownHosts(text);
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].marker, want[i].marker) << i;
    EXPECT_EQ(got[i].hosts, want[i].hosts) << i;
    EXPECT_EQ(got[i].keyType, want[i].type) << i;
  }
  EXPECT_EQ(got[0].blob, ed25519Blob('k'));
  EXPECT_EQ(got[5].blob, ecdsaBlob('e'));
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
      "broken.example ssh-ed25519 AAAA!\n"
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
      {"broken.example", 22, key, "", "HOST_KEY_UNKNOWN", "broken.example:22"},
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
  EXPECT_EQ(err->text(), kReparseMessage);
  EXPECT_EQ(readFile(target), "");

  // A key whose blob names another algorithm than the one reported.
  err = hostCallback(mu, dir / "known_hosts", "h.example", 22, "ssh-rsa", key, fp);
  EXPECT_EQ(codeOf(err), "RUNTIME_ERROR");
  EXPECT_EQ(readFile(dir / "known_hosts"), "");
}
