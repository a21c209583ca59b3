// The web UI's files as the desktop embeds them. The shell answers every page request of its own
// scheme from this table; the browser tests serve the same bytes under the same policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::desktop {

// The content security policy sent with every page served from the table.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'self'; frame-src 'none'";

struct AppAsset {
  std::string contentType;  // chosen by the key's extension
  std::string bytes;        // as the page receives them (decompressed)
  bool page = false;        // an HTML page: it gets the policy header
};

// The asset stored under `key` (a path with a leading "/", the query already removed; the shell
// maps "index.html" to "/index.html"). nullopt when no asset has that key or its stored bytes do
// not decompress.
std::optional<AppAsset> findAppAsset(std::string_view key);

// False while the build embeds no web UI (the table is empty): the shell then shows its own page.
bool appAssetsEmbedded();

}  // namespace kv::desktop
