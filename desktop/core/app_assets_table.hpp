// The stored form of the embedded web UI: one brotli stream per asset, generated at build time from
// the staged folder <build>/ui-assets. app_assets.cpp reads it; nothing else should.
#pragma once

#include <cstddef>

namespace kv::desktop::assets {

struct StoredAsset {
  const char* key;                 // "/index.html", "/vendor/xterm.js", …
  const unsigned char* compressed;  // brotli (RFC 7932)
  std::size_t compressedSize;
  std::size_t size;  // decompressed
};

extern const StoredAsset kStoredAssets[];
extern const std::size_t kStoredAssetCount;

}  // namespace kv::desktop::assets
