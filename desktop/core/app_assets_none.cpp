// The asset table of a build that embeds no web UI yet.
#include "desktop/core/app_assets.hpp"

namespace kv::desktop {

std::optional<AppAsset> findAppAsset(std::string_view) { return std::nullopt; }

bool appAssetsEmbedded() { return false; }

}  // namespace kv::desktop
