/*
 * Answers WebKit's requests for the app's scheme from assets held in memory. A request's path
 * becomes an asset key; the asset found goes back as a 200 response with its headers, and anything
 * else ends as a "not found" error. The choice of asset source is fixed when the scheme is
 * registered and reaches the handler as its user data.
 */
#include "desktop/shell/app_scheme.hpp"

#include "desktop/core/app_assets.hpp"
#include "desktop/shell/test_hooks.hpp"
#include "desktop/src/app_pages.hpp"

#include <string>

namespace kv::desktop {
namespace {

void notFound(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer ownPage) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri)) return notFound(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = app_asset_key(path ? path : "");
  // The ended-page lookup comes first, so its assets are found whichever source serves the rest.
  auto asset = ended_page_asset(key, ownPage && test_hooks_built());
  if (!asset) asset = ownPage ? own_page_asset(key, test_hooks_built()) : findAppAsset(key);
  if (!asset) return notFound(request);

  // g_bytes_new copies the data, so the stream stays valid after `asset` goes out of scope.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->contentType.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->page)
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it still needs; these calls drop only the references made here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, bool ownPage) {
  // The flag travels as a null or non-null pointer, so there is nothing to free and no destroy
  // callback.
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, ownPage ? GINT_TO_POINTER(1) : nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kAppScheme);
}

}  // namespace kv::desktop
