// The embedded asset table against the staged folder it was generated from.
#include "desktop/core/app_assets.hpp"
#include "desktop/core/app_icon.hpp"
#include "desktop/core/window_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace kv::desktop;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Every staged file is served under its key with its exact bytes; nothing else is in the table.
TEST(AppAssets, TableHoldsExactlyTheStagedFiles) {
  const fs::path root = KV_UI_ASSETS_DIR;
  ASSERT_TRUE(fs::is_directory(root));
  ASSERT_TRUE(appAssetsEmbedded());
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    auto asset = findAppAsset(key);
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->bytes, readFile(entry.path())) << key;
  }
  EXPECT_GE(files, 9u);
  for (const char* key : {"/index.html", "/app.js", "/app.css", "/harrowmerle.svg", "/vendor/xterm.js",
                          "/vendor/xterm.css", "/vendor/addon-fit.js", "/vendor/XTERM-LICENSE",
                          "/vendor/ADDON-FIT-LICENSE"})
    EXPECT_TRUE(fs::is_regular_file(root / std::string(key).substr(1))) << key;
}

// The terminal widget is the pinned release, byte for byte the sizes it ships with.
TEST(AppAssets, VendorFilesArePinnedRelease) {
  struct Case {
    const char* key;
    size_t size;
  } cases[] = {
      {"/vendor/xterm.js", 488663},      {"/vendor/xterm.css", 7112},         {"/vendor/addon-fit.js", 1521},
      {"/vendor/XTERM-LICENSE", 1261}, {"/vendor/ADDON-FIT-LICENSE", 1103},
  };
  for (const auto& c : cases) {
    auto asset = findAppAsset(c.key);
    ASSERT_TRUE(asset) << c.key;
    EXPECT_EQ(asset->bytes.size(), c.size) << c.key;
  }
}

TEST(AppAssets, ContentTypeAndPolicyByExtension) {
  struct Case {
    const char* key;
    const char* type;
    bool page;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8", true},
      {"/app.js", "text/javascript; charset=utf-8", false},
      {"/vendor/addon-fit.js", "text/javascript; charset=utf-8", false},
      {"/app.css", "text/css; charset=utf-8", false},
      {"/harrowmerle.svg", "image/svg+xml", false},
      {"/vendor/XTERM-LICENSE", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    auto asset = findAppAsset(c.key);
    ASSERT_TRUE(asset) << c.key;
    EXPECT_EQ(asset->contentType, c.type) << c.key;
    EXPECT_EQ(asset->page, c.page) << c.key;
  }
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'self'; frame-src 'none'");
}

// Keys are exact: the shell strips the query and maps "index.html" itself; nothing is normalised here.
TEST(AppAssets, OnlyExactKeysAreFound) {
  for (const char* key : {"", "/", "index.html", "/index.html?terminalSession=local-1-2-3", "/INDEX.HTML",
                          "/vendor/../index.html", "//index.html", "/vendor/xterm.js.map", "/mobile.js",
                          "/index.html/"})
    EXPECT_FALSE(findAppAsset(key)) << key;
  EXPECT_FALSE(findAppAsset(std::string_view("/app.js\0", 8)));
}

// The default window icon: 32 × 32 RGBA, transparent outside its rounded square, opaque inside it,
// the light mark on the teal ground.
TEST(AppIcon, DrawingIsThirtyTwoSquareRGBA) {
  const std::string& px = kv::desktop::appIconRGBA();
  ASSERT_EQ(px.size(), 4096u);
  auto at = [&](int x, int y, int channel) { return static_cast<unsigned char>(px[static_cast<size_t>((y * 32 + x) * 4 + channel)]); };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(at(x, y, 3), 0) << x << "," << y;
  EXPECT_EQ(at(16, 28, 3), 255);
  EXPECT_EQ(at(4, 16, 0), 8);  // teal ground
  EXPECT_EQ(at(4, 16, 1), 124);
  EXPECT_EQ(at(16, 7, 1), 242);  // the head
  EXPECT_EQ(&px, &kv::desktop::appIconRGBA());
}

TEST(WindowAccess, MainAndDetachedTerminalWindowsOnly) {
  struct Case {
    const char* label;
    bool granted;
  } cases[] = {
      {"main", true},           {"terminal-local-1-2-3", true}, {"terminal-local-", true},
      {"Main", false},          {"main2", false},              {"terminal-", false},
      {"terminal-local", false}, {"terminal-ssh-1", false},    {"", false},
      {"xterminal-local-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::desktop::windowAccessGranted(c.label), c.granted) << c.label;
}
