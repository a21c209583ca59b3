// The embedded web UI: a lookup by key in the generated table and brotli decompression of the hit.
#include "desktop/core/app_assets.hpp"

#include "desktop/core/app_assets_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace kv::desktop {
namespace {

std::string_view extensionOf(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

// The content type by extension; the licence texts and anything else unknown are plain text.
std::pair<std::string_view, bool> typeOf(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"json", "application/json"},
      {"woff2", "font/woff2"},
  }};
  std::string_view ext = extensionOf(key);
  for (const auto& [e, type] : kTypes)
    if (ext == e) return {type, e == "html"};
  return {"text/plain; charset=utf-8", false};
}

}  // namespace

std::optional<AppAsset> findAppAsset(std::string_view key) {
  for (std::size_t i = 0; i < assets::kStoredAssetCount; ++i) {
    const auto& stored = assets::kStoredAssets[i];
    if (key != stored.key) continue;
    AppAsset out;
    out.bytes.resize(stored.size);
    std::size_t decoded = stored.size;
    auto* buffer = reinterpret_cast<std::uint8_t*>(out.bytes.data());
    if (BrotliDecoderDecompress(stored.compressedSize, stored.compressed, &decoded, buffer) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != stored.size)
      return std::nullopt;
    auto [type, page] = typeOf(key);
    out.contentType = std::string(type);
    out.page = page;
    return out;
  }
  return std::nullopt;
}

bool appAssetsEmbedded() { return assets::kStoredAssetCount > 0; }

}  // namespace kv::desktop
