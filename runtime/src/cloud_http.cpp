// The libcurl client of the cloud service.
#include "src/cloud_http.hpp"

#include "base/wipe.hpp"
#include "src/heap_wipe.hpp"

#include <curl/curl.h>

#include <mutex>

namespace kv {

CloudHttpRequest::~CloudHttpRequest() {
  for (auto& [name, value] : headers) wipeString(value);
}

namespace {

struct Transfer {
  std::string body;
  bool tooLarge = false;
  const std::function<bool()>* cancelled = nullptr;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kCloudBodyBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled && *t->cancelled && (*t->cancelled)() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const {
    // The list holds "Authorization: Bearer …": wipe each line before it is freed.
    for (curl_slist* p = l; p; p = p->next) wipeBytes(p->data, std::char_traits<char>::length(p->data));
    curl_slist_free_all(l);
  }
};

class CurlCloudClient : public CloudClient {
 public:
  explicit CurlCloudClient(std::string caFile) : caFile_(std::move(caFile)) {}

  CloudHttpResponse send(const CloudHttpRequest& request) override {
    // libcurl and OpenSSL copy the bearer token and the body (a password, sealed credentials)
    // into buffers of their own and free them unwiped: every block freed on this thread until
    // the handle is cleaned up is zeroed first. First, so that it closes last.
    FreedMemoryWipe wipeFreed;
    // libcurl and its TLS library are set up by the first exchange, not at start-up: a runtime
    // that never talks to the service does not carry their pages (about 2 MiB resident).
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CloudHttpResponse out;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<curl_slist, ListDeleter> list;
    Transfer t;
    t.cancelled = &request.cancelled;
    if (!easy || !configure(easy.get(), request, list, t)) {
      out.outcome = CloudHttpResponse::Outcome::NotBuilt;
      return out;
    }
    const CURLcode rc = curl_easy_perform(easy.get());
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      wipeString(t.body);
      out.outcome = CloudHttpResponse::Outcome::TooLarge;
      return out;
    }
    if (rc != CURLE_OK) {
      wipeString(t.body);
      out.outcome = CloudHttpResponse::Outcome::Unavailable;
      return out;
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    out.outcome = CloudHttpResponse::Outcome::Received;
    out.status = static_cast<int>(status);
    out.body = std::move(t.body);
    return out;
  }

 private:
  bool configure(CURL* c, const CloudHttpRequest& request, std::unique_ptr<curl_slist, ListDeleter>& list,
                 Transfer& t) {
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      wipeString(line);
      if (!next) return false;
      if (!list) list.reset(next);
    }
    // A body is sent at once, without waiting for "100 Continue".
    curl_slist* next = curl_slist_append(list.get(), "Expect:");
    if (!next) return false;
    if (!list) list.reset(next);

    bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kCloudExchangeTimeout.count())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kCloudBodyBytes)) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USERAGENT, "Kestrelvane/" KV_VERSION) == CURLE_OK;
    if (ok && !caFile_.empty())
      ok = curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str()) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    if (!ok) return false;
    if (request.body) {
      ok = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
               CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    } else if (request.method == "POST") {
      ok = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    if (ok && request.method != "GET" && request.method != "POST")
      ok = curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    if (ok && request.method == "GET" && request.body) ok = false;
    return ok;
  }

  std::string caFile_;
};

}  // namespace

std::shared_ptr<CloudClient> newCurlCloudClient(std::string caFile) {
  return std::make_shared<CurlCloudClient>(std::move(caFile));
}

}  // namespace kv
