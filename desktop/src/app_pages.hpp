// What the app's own scheme serves: the key of a request path, the content type by extension,
// the notice for a page that keeps ending, and the small page the shell shows while the build
// embeds no web UI.
#pragma once

#include "desktop/core/app_assets.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

inline constexpr const char* kAppScheme = "kestrelvane-app";
// Every app page lives under this origin; pages use relative references only.
inline constexpr std::string_view kAppOrigin = "kestrelvane-app://app/";

// "kestrelvane-app://app/" + a page's relative address ("index.html?terminalSession=…").
std::string app_page_uri(const std::string& relative);
// Whether a URI is on the app origin (scheme and host compared exactly).
bool is_app_uri(std::string_view uri);
// The table key of a request path: the path without query or fragment, with a leading "/";
// "" and "/" are "/index.html".
std::string app_asset_key(std::string_view path);
// The content type for a key's extension ("application/octet-stream" when unknown).
std::string app_content_type(std::string_view key);

// The notice shown in place of a page whose web process keeps ending (its address relative to
// the app origin), and what the scheme serves for it in every build: the page, with the
// test-drive script when `testScript`, and its own script.
inline constexpr std::string_view kEndedPageUri = "page-ended.html";
std::optional<AppAsset> ended_page_asset(std::string_view key, bool testScript);

// The shell's own page (index.html and its script). With `testHooks` the page also loads the
// test-drive script that only test builds serve.
std::optional<AppAsset> own_page_asset(std::string_view key, bool testHooks);

}  // namespace kv::desktop
