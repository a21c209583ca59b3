/*
 * Performs one blocking HTTPS GET through libcurl and lets the request's callbacks decide whether
 * it goes on. During curl_easy_perform, onHeader reports the finished head and onWrite each body
 * chunk, both through the Exchange on httpsGet's stack. The outcome's flags then separate a
 * request never built from one refused, cut short or completed.
 */
#include "desktop/src/updater_http.hpp"

#include <curl/curl.h>

#include <memory>

namespace kv::desktop {

namespace {

struct Exchange {
  const HttpsGet* request;
  CURL* curl;
  HttpsOutcome out;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Header lines come one at a time; the blank one ends the head, when status and length are
  // known.
  if (line == "\r\n" || line == "\n") {
    x->out.headSeen = true;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &x->out.status);
    // Stays negative when no length was announced, which keeps that apart from an announced 0.
    curl_off_t length = -1;
    curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    if (length >= 0) announced = static_cast<uint64_t>(length);
    if (x->request->onHead && !x->request->onHead(x->out.status, announced)) {
      x->out.stopped = true;
      // A count other than the one received makes libcurl abort the transfer.
      return 0;
    }
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->request->onBody && !x->request->onBody(std::string_view(data, size * n))) {
    x->out.stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

HttpsOutcome httpsGet(const HttpsGet& request) {
  // Runs once per process; a failed initialisation is remembered, and later calls return built =
  // false.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(initialised ? curl_easy_init() : nullptr,
                                                           curl_easy_cleanup);
  Exchange x{&request, curl.get(), {}};
  if (!curl) {
    x.out.built = false;
    return x.out;
  }
  CURL* c = curl.get();
  // The chain ends at the first refused option, so no transfer starts with, say, certificate
  // checks or the https restriction unset.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &x) == CURLE_OK;
  // An empty caFile keeps libcurl's default certificates.
  if (ok && !request.caFile.empty()) ok = curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str()) == CURLE_OK;
  if (!ok) {
    x.out.built = false;
    return x.out;
  }
  CURLcode rc = curl_easy_perform(c);
  x.out.completed = rc == CURLE_OK;
  // For example, 1000 bytes announced and the connection closed after 600.
  x.out.cutShort = rc == CURLE_PARTIAL_FILE && x.out.headSeen && !x.out.stopped;
  if (x.out.completed && !x.out.headSeen) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.out.status);
  return x.out;
}

}  // namespace kv::desktop
