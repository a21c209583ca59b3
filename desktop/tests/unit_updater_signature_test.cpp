// Semantic versions, minisign signatures made by the real minisign tool, and the release rules.
#include "base/encoding.hpp"
#include "desktop/src/updater_minisign.hpp"
#include "desktop/src/updater_release.hpp"
#include "desktop/src/updater_semver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kv::desktop {
namespace {

// Checks how the updater decides to accept a release, from parsing its version to verifying the
// package. The version cases feed strings to parseSemVer and pass neighbouring results to
// compareSemVer. The fixture makes fresh key pairs for each test, signs a package with the command
// line tool, and hands the text to minisignVerify or its base64 form to verifyUpdateSignature.
// Those two report success in opposite ways: the first returns the trusted comment, the second
// returns an error and is empty when the package passes. validateRelease follows the second
// convention and takes just the signature's length, so its table needs no keys.
TEST(UpdaterSemVer, ParsesOnlyStrictVersions) {
  for (const char* ok : {"0.1.19", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0+20130313144700",
                         "1.0.0-beta+exp.sha.5114f85", "10.20.30", "1.0.0--"})
    EXPECT_TRUE(parseSemVer(ok)) << ok;
  // Numeric parts may not carry a leading zero, pre-release and build parts may not be empty, and
  // surrounding spaces are not trimmed. The 20-digit major is above the largest 64-bit value,
  // 18446744073709551615, so it has to be refused rather than wrapped.
  for (const char* bad : {"", "1", "1.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                          "1.0.0-a..b", "1.0.0-a_b", "1.0.0.0", "1.0.x", "99999999999999999999.0.0", "-1.0.0"})
    EXPECT_FALSE(parseSemVer(bad)) << bad;
}

TEST(UpdaterSemVer, PrecedenceFollowsTheStandardOrder) {
  // Numeric identifiers compare as numbers, so beta.2 comes before beta.11 although text order
  // would reverse them. 1.0.0 also ranks below 1.0.0+build: compareSemVer tells build metadata
  // apart, where SemVer precedence ignores it.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+build", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  // Neighbours are compared in both directions: 13 entries give 12 pairs, and the bound on i + 1
  // keeps the second index inside the array.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = parseSemVer(order[i]), b = parseSemVer(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compareSemVer(*a, *b), -1) << order[i] << " < " << order[i + 1];
    EXPECT_EQ(compareSemVer(*b, *a), 1);
    EXPECT_EQ(compareSemVer(*a, *a), 0);
  }
}

TEST(UpdaterMinisign, FindVersionLineTakesTheFirstTabField) {
  EXPECT_EQ(findVersionLine("timestamp:1\tfile:x\tversion:0.2.0"), "0.2.0");
  EXPECT_EQ(findVersionLine("version:1.0.0\tversion:2.0.0"), "1.0.0");
  // The value comes back untrimmed, so a space after the colon stays in it and the signature check
  // below refuses it for release 0.2.0.
  EXPECT_EQ(findVersionLine("version: 0.2.0"), " 0.2.0");
  // An empty value still counts as a found field, unlike the empty optional returned when no
  // tab-separated field starts with the name.
  EXPECT_EQ(findVersionLine("version:"), "");
  EXPECT_FALSE(findVersionLine("timestamp:1 version:0.2.0"));
  EXPECT_FALSE(findVersionLine("timestamp:1\tfile:x"));
}

// A folder with two minisign keys ("k", "other") and helpers that sign with the real tool.
class UpdaterSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-minisign-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // -W makes keys without a password, so signing has nothing to prompt for while run() keeps
    // standard input at /dev/null.
    for (const char* k : {"k", "other"})
      ASSERT_EQ(run("minisign -G -W -p " + dir_ + "/" + k + ".pub -s " + dir_ + "/" + k + ".key"), 0);
    // The public key setting is base64 of the whole .pub file, comment line included, although the
    // key line inside is base64 already.
    config_ = {"updates.example.test", base64Encode(read(dir_ + "/k.pub")), "", "0.1.19"};
  }
  void TearDown() override { run("rm -rf " + dir_); }

  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The signature file of `data`; `comment` empty takes minisign's default trusted comment.
  std::string sign(const std::string& data, const std::string& comment, bool legacy = false,
                   const std::string& key = "k") {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before minisign reads it.
    std::ofstream(dir_ + "/pkg", std::ios::binary) << data;
    std::string cmd = "minisign -S -s " + dir_ + "/" + key + ".key -m " + dir_ + "/pkg -x " + dir_ + "/pkg.sig";
    if (legacy) cmd += " -l";
    // The quotes keep tabs and spaces inside one shell argument; a comment that itself holds a
    // single quote would break the command.
    if (!comment.empty()) cmd += " -t '" + comment + "'";
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(run(cmd), 0);
    return read(dir_ + "/pkg.sig");
  }

  std::string dir_;
  UpdaterConfig config_;
};

TEST_F(UpdaterSigner, VerifiesHashedAndLegacySignaturesOfTheRealTool) {
  const std::string data = "#!/bin/sh\necho installer\n";
  const std::string keyFile = read(dir_ + "/k.pub");
  for (bool legacy : {false, true}) {
    std::string sig = sign(data, "timestamp:1\tfile:pkg\tversion:0.2.0", legacy);
    // The second line of the file is base64 that starts with the two algorithm letters. "Ed" is
    // 0x45 0x64, whose first twelve bits 010001 010110 encode as "RW"; "ED" is 0x45 0x44, giving
    // 010001 010100, "RU".
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU");  // "Ed" / "ED"
    EXPECT_EQ(minisignVerify(data, keyFile, sig), "timestamp:1\tfile:pkg\tversion:0.2.0");
    EXPECT_FALSE(verifyUpdateSignature(config_, data, base64Encode(sig), "0.2.0")) << legacy;
    EXPECT_FALSE(minisignVerify(data + "x", keyFile, sig));
    EXPECT_FALSE(minisignVerify(data.substr(0, data.size() - 1), keyFile, sig));

    // A trusted comment changed after signing breaks the global signature.
    std::string forged = sig;
    // Both texts are 13 characters long, so the signature lines stay intact and just the comment
    // differs.
    forged.replace(forged.find("version:0.2.0"), 13, "version:0.3.0");
    EXPECT_FALSE(minisignVerify(data, keyFile, forged));
  }
}

TEST_F(UpdaterSigner, RefusesAnotherKeyAndAVersionThatIsNotTheRelease) {
  const std::string data(100000, 'p');
  const std::string good = "timestamp:1\tfile:pkg\tversion:0.2.0";
  // The comment is the one accepted in the table below, so the signing key is the sole reason for
  // this refusal.
  EXPECT_EQ(verifyUpdateSignature(config_, data, base64Encode(sign(data, good, false, "other")), "0.2.0"),
            update_error::kSignatureFailed);
  struct Case {
    std::string comment;
    std::string version;
    bool ok;
  } cases[] = {
      {"", "0.2.0", false},  // minisign's default comment names no version
      {"timestamp:1\tfile:pkg\tversion: 0.2.0", "0.2.0", false},
      {"timestamp:1 file:pkg version:0.2.0", "0.2.0", false},
      {"timestamp:1\tversion:0.2.0+b", "0.2.0", false},
      {"version:0.2.1", "0.2.0", false},
      {good, "0.2.0", true},
      {"version:0.2.0", "0.2.0", true},
  };
  for (const auto& c : cases) {
    auto err = verifyUpdateSignature(config_, data, base64Encode(sign(data, c.comment)), c.version);
    EXPECT_EQ(!err, c.ok) << c.comment;
    if (err) {
      EXPECT_EQ(*err, update_error::kSignatureFailed);
    }
  }
  // Not base64, an empty package, a signature above 4096 bytes.
  EXPECT_TRUE(verifyUpdateSignature(config_, data, "not base64!", "0.2.0"));
  // The signature over the empty package is a real one, so the refusal comes from the package
  // being empty.
  EXPECT_TRUE(verifyUpdateSignature(config_, "", base64Encode(sign("", good)), "0.2.0"));
  EXPECT_TRUE(verifyUpdateSignature(config_, data, std::string(4097, 'A'), "0.2.0"));
}

// A key that cannot prove the signature, the build's own among them (the release signer's secret
// is nowhere here), refuses with the one signature record, as a wrong signature does.
TEST_F(UpdaterSigner, AnUnusableKeyRefusesEveryPackage) {
  const std::string data = "#!/bin/sh\necho installer\n";
  const std::string sig = base64Encode(sign(data, "timestamp:1\tversion:0.2.0"));
  const std::string keyLine = read(dir_ + "/k.pub").substr(read(dir_ + "/k.pub").find('\n') + 1);
  const std::string keys[] = {
      buildUpdaterConfig().publicKey,
      "",
      "not base64!",
      std::string(152, 'A'),                                // decodes to bytes that are no key file
      base64Encode("untrusted comment: k\n"),              // no key line
      base64Encode(keyLine),                                // the key line without its comment
      base64Encode("untrusted comment: k\nRWQ=\n"),         // a key line far too short
      base64Encode("untrusted comment: k\n" + keyLine + "untrusted comment: again\n"),
  };
  // The same package and signature pass with the fixture's key, which ties each refusal in the
  // loop to the replaced key.
  ASSERT_FALSE(verifyUpdateSignature(config_, data, sig, "0.2.0"));
  for (const auto& key : keys) {
    UpdaterConfig config = config_;
    config.publicKey = key;
    EXPECT_EQ(verifyUpdateSignature(config, data, sig, "0.2.0"), update_error::kSignatureFailed) << key;
  }
}

// Version rules are reported before URL rules: 0.1.19 is paired with a URL whose path names 0.2.0,
// yet the answer is kNotNewerStable. A pre-release or build suffix is refused even when the
// numbers are newer. The signature length must lie between 1 and 4096, both included.
TEST(UpdaterRelease, ValidationTable) {
  const UpdaterConfig config{"updates.example.test", "", "", "0.1.19"};
  const std::string good = "https://updates.example.test/downloads/v/0.2.0/Kestrelvane_0.2.0_x64-setup.exe";
  struct Case {
    std::string version, url;
    size_t sig;
    std::optional<CommandError> want;
  } cases[] = {
      {"0.2.0", good, 100, std::nullopt},
      {"0.2.0", "https://updates.example.test:443/downloads/v/0.2.0/Kestrelvane_0.2.0_x64-setup.exe", 1, std::nullopt},
      {"0.2.0", good, 4096, std::nullopt},
      {"v0.2.0", good, 100, update_error::kVersionInvalid},
      {" 0.2.0", good, 100, update_error::kVersionInvalid},
      {"0.2", good, 100, update_error::kVersionInvalid},
      {"0.1.19", good, 100, update_error::kNotNewerStable},
      {"0.1.18", good, 100, update_error::kNotNewerStable},
      {"0.2.0-beta.1", good, 100, update_error::kNotNewerStable},
      {"0.2.0+build", good, 100, update_error::kNotNewerStable},
      {"0.2.0", "http://updates.example.test/downloads/v/0.2.0/Kestrelvane_0.2.0_x64-setup.exe", 100, update_error::kURL},
      {"0.2.0", "https://other.example.test/downloads/v/0.2.0/Kestrelvane_0.2.0_x64-setup.exe", 100, update_error::kURL},
      {"0.2.0", "https://updates.example.test:8443/downloads/v/0.2.0/Kestrelvane_0.2.0_x64-setup.exe", 100, update_error::kURL},
      {"0.2.0", good + "?a=1", 100, update_error::kURL},
      {"0.2.0", good + "?", 100, update_error::kURL},
      {"0.2.0", good + "#f", 100, update_error::kURL},
      {"0.2.0", "https://u@updates.example.test/downloads/v/0.2.0/Kestrelvane_0.2.0_x64-setup.exe", 100, update_error::kURL},
      {"0.2.0", "https://updates.example.test/downloads/v/0.2.1/Kestrelvane_0.2.1_x64-setup.exe", 100, update_error::kURL},
      {"0.2.0", "not a url", 100, update_error::kURL},
      {"0.2.0", good, 0, update_error::kSignatureMissing},
      {"0.2.0", good, 4097, update_error::kSignatureMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(validateRelease(config, c.version, c.url, c.sig), c.want) << c.version << " " << c.url;
}

}  // namespace
}  // namespace kv::desktop
