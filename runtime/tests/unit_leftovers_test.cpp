// Start-up clean-up: only the runtime's own temporaries and unnamed generated key files go.
#include "src/leftovers.hpp"
#include "src/server.hpp"
#include "support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using kvtest::TempDir;

namespace {

const std::string kNamed = "key_00112233445566778899aabb";
const std::string kUnnamed = "key_ffeeddccbbaa998877665544";
const std::string kReachedByConnection = "key_0123456789abcdef01234567";
const std::string kReachedByOtherSpelling = "key_aaaaaaaaaaaaaaaaaaaaaaaa";

// A data folder holding everything start-up must remove beside everything it must keep.
struct PlantedData {
  TempDir tmp;
  std::string data = tmp / "data";
  std::vector<std::string> removable, kept;

  PlantedData() {
    std::filesystem::create_directories(data + "/keys");
    kvtest::writeFile(tmp / "outside", "not ours to touch");
    auto file = [&](const std::string& rel, bool remove) {
      kvtest::writeFile(data + "/" + rel, "x");
      (remove ? removable : kept).push_back(data + "/" + rel);
    };
    file(".catalog-123", true);
    file(".catalog-0", true);
    file(".catalog-12345678901234567890", true);
    file(".retired-42", true);
    file("keys/" + kUnnamed, true);
    for (auto name : {".catalog-", ".catalog-12a", ".catalog-123.bak", ".catalog-123456789012345678901",
                      ".Catalog-1", "catalog-1", ".retired-", "catalog.json", "runtime.lock", "notes.txt",
                      "file-workspace.json", ".kestrelvane-archive-1.zip", "keys/.catalog-1",
                      "keys/id_ed25519", "keys/key_FFEEDDCCBBAA998877665544", "keys/key_ffeeddccbbaa99887766554",
                      "keys/key_ffeeddccbbaa9988776655443"})
      file(name, false);
    file("keys/" + kNamed, false);
    file("keys/" + kUnnamed + ".pub", false);
    file("keys/" + kReachedByConnection, false);
    file("keys/" + kReachedByOtherSpelling, false);
    auto other = [&](const std::string& rel, auto make) {
      make(data + "/" + rel);
      kept.push_back(data + "/" + rel);
    };
    other(".catalog-99", [&](const std::string& p) { symlink((tmp / "outside").c_str(), p.c_str()); });
    other(".catalog-77", [](const std::string& p) { mkdir(p.c_str(), 0700); });
    other(".catalog-55", [](const std::string& p) {
      kvtest::writeFile(p, "x");
      chown(p.c_str(), 65534, 65534);
    });
    other("keys/key_bbbbbbbbbbbbbbbbbbbbbbbb", [&](const std::string& p) { symlink((tmp / "outside").c_str(), p.c_str()); });
    other("keys/key_cccccccccccccccccccccccc", [](const std::string& p) { mkdir(p.c_str(), 0700); });
    symlink((data + "/keys/" + kReachedByConnection).c_str(), (tmp / "chosen-key").c_str());
    symlink(data.c_str(), (tmp / "data-link").c_str());
  }

  kv::LeftoverRefs refs() const {
    return {{kNamed}, {data + "/keys/" + kNamed, tmp / "chosen-key", tmp / "data-link/keys/" + kReachedByOtherSpelling,
                       "", tmp / "missing"}};
  }

  void expectOnlyRemovablesGone() const {
    for (auto& p : removable) EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
    for (auto& p : kept) EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
    EXPECT_EQ(kvtest::readFile(tmp / "outside"), "not ours to touch");
  }
};

}  // namespace

TEST(Leftovers, RemovesOnlyTheRuntimesOwnUnnamedFiles) {
  PlantedData planted;
  auto removed = kv::removeLeftovers(planted.data, planted.refs());
  std::sort(removed.begin(), removed.end());
  auto expected = planted.removable;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  planted.expectOnlyRemovablesGone();
  EXPECT_TRUE(kv::removeLeftovers(planted.data, planted.refs()).empty()) << "a second pass finds nothing";
  EXPECT_TRUE(kv::removeLeftovers(planted.tmp / "no-such-folder", {}).empty());
}

TEST(Leftovers, ServerConstructionRemovesWhatTheCatalogueDoesNotName) {
  PlantedData planted;
  std::string catalog = R"({"connections":[{"id":"conn_1","name":"a","host":"h","port":22,"user":"u","group":"",)"
                        R"("keyPath":")" + planted.tmp / "chosen-key" + R"("}],"keys":[{"id":")" + kNamed +
                        R"(","name":"k","path":")" + planted.data + "/keys/" + kNamed + R"(","publicKey":"","fingerprint":""},)"
                        R"({"id":"key_other","name":"k2","path":")" + planted.tmp / "data-link/keys/" +
                        kReachedByOtherSpelling + R"(","publicKey":"","fingerprint":""}]})";
  kvtest::writeFile(planted.data + "/catalog.json", catalog);
  // Start-up also removes the zips that packs left behind.
  const std::string zip = planted.data + "/.kestrelvane-archive-1.zip";
  std::erase(planted.kept, zip);
  planted.removable.push_back(zip);
  auto s = kv::Server::NewWithVaultKeyProvider(planted.data, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().text();
  planted.expectOnlyRemovablesGone();
  (*s)->Close();
}

TEST(Leftovers, ADamagedCatalogueRemovesNothing) {
  PlantedData planted;
  kvtest::writeFile(planted.data + "/catalog.json", "{");
  EXPECT_FALSE(kv::Server::NewWithVaultKeyProvider(planted.data, nullptr).ok());
  for (auto& p : planted.removable) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}
