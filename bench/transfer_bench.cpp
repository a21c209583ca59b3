// transfer_bench: the desktop's side of bench/transfer.sh, native as the desktop is. Over the
// runtime's socket, one request per fresh connection ("Connection: close", as the desktop sends):
//   - opens a session on the given login (connection.upsert, session.open);
//   - downloads the remote file with files.download.begin and one files.download.read after
//     another, each reply parsed, its chunk base64-decoded and fed to a running SHA-256, checked
//     against the runtime's digest and the expected one at the end;
//   - times 50 files.list of an empty folder;
//   - uploads the local file in 256 KiB chunks (files.upload.begin, chunk, commit), each chunk's
//     base64 put into the request body as it is (base64 needs no JSON escaping).
// Prints one line: download seconds, upload seconds, files.list median seconds, the client's own
// base64 and digest work in the download and in the upload (seconds, included in the former), and
// the median of 50 refused files.download.read on fresh connections (the protocol's floor).
//
//   transfer_bench --socket PATH --host H --port N --user U --key PATH --fingerprint FP
//                  --remote DIR --expected SHA256 --local FILE
#include "base/base64_append.hpp"
#include "base/encoding.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/sha256_stream.hpp"
#include "platform/socket_http.hpp"
#include "platform/unix_socket.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 262144;
constexpr auto kExchangeTimeout = std::chrono::seconds(60);
constexpr kv::HttpLimits kLimits{.maxHeadBytes = 16 * 1024, .maxBodyBytes = 4 * 1024 * 1024};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Client {
 public:
  explicit Client(std::string socket) : socket_(std::move(socket)) {}

  // One request on a connection of its own; the result, or the end of the run on any failure
  // (unless `refusal` is wanted: then the reply must be an error).
  kv::Json call(const std::string& method, const std::string& body, bool refusal = false) {
    const auto deadline = Clock::now() + kExchangeTimeout;
    auto fd = kv::DialPrivateSocket(socket_, deadline);
    if (!fd) fail("cannot connect to " + socket_);
    kv::HttpResponse r = kv::exchangeHTTP(
        fd.value.get(),
        {.method = "POST", .target = "/rpc", .fields = "Host: l\r\nX-Pelkin-Actor: human\r\nContent-Type: application/json\r\n",
         .body = body, .close = true},
        kLimits, deadline, &buffer_);
    if (!r.ok() || r.status != 200) fail(method + ": no valid reply");
    auto reply = kv::parseJSON(r.body);
    if (!reply || !reply->is_object()) fail(method + ": the reply is not JSON");
    if (refusal != reply->contains("error")) fail(method + ": " + reply->dump().substr(0, 200));
    return std::move((*reply)[refusal ? "error" : "result"]);
  }
  kv::Json call(const std::string& method, const kv::Json& params) {
    return call(method, kv::Json{{"method", method}, {"params", params}}.dump());
  }

 private:
  std::string socket_;
  kv::HttpReadBuffer buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string socket, host, port, user, key, fingerprint, remote, expected, local;
  std::vector<kv::FlagSpec> flags = {
      {"socket", "the runtime's socket", &socket, ""},
      {"host", "SSH host", &host, ""},
      {"port", "SSH port", &port, "22"},
      {"user", "SSH user", &user, ""},
      {"key", "private key file of the login", &key, ""},
      {"fingerprint", "the host key's fingerprint to trust", &fingerprint, ""},
      {"remote", "remote folder holding source.bin, empty/ and up/", &remote, ""},
      {"expected", "SHA-256 of source.bin", &expected, ""},
      {"local", "local file to upload", &local, ""},
  };
  auto err = kv::parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags);
  if (err || socket.empty() || remote.empty() || local.empty()) {
    std::fprintf(stderr, "%s%s", err ? (err->text() + "\n").c_str() : "",
                 kv::flagSummary("transfer_bench", flags).c_str());
    return 2;
  }
  Client c(socket);
  kv::Json conn = c.call("connection.upsert", kv::Json{{"name", "bench"}, {"host", host}, {"port", std::atoi(port.c_str())},
                                                      {"user", user}, {"keyPath", key}});
  const std::string session =
      c.call("session.open", kv::Json{{"connectionId", conn["id"]}, {"trustFingerprint", fingerprint}})["id"];

  Clock::duration clientWork{};
  const auto downloadStart = Clock::now();
  kv::Json d = c.call("files.download.begin", kv::Json{{"sessionId", session}, {"path", remote + "/source.bin"}});
  const std::string downloadId = d["downloadId"];
  kv::Sha256Stream digest;
  kv::Json r;
  for (int64_t offset = 0;;) {
    r = c.call("files.download.read", kv::Json{{"sessionId", session}, {"downloadId", downloadId}, {"offset", offset}});
    const auto t = Clock::now();
    auto bytes = kv::base64Decode(r["data"].get_ref<const std::string&>());
    if (!bytes) fail("a chunk is not base64");
    digest.update(*bytes);
    clientWork += Clock::now() - t;
    offset = r["nextOffset"];
    if (r["eof"] == true) break;
  }
  const double download = seconds(Clock::now() - downloadStart);
  const double downloadClient = seconds(clientWork);
  const std::string got = digest.hexDigest();
  if (r["sha256"] != got || got != expected) fail("the download's digest does not match");

  std::vector<double> lists;
  for (int i = 0; i < 50; ++i) {
    const auto t = Clock::now();
    c.call("files.list", kv::Json{{"sessionId", session}, {"path", remote + "/empty"}});
    lists.push_back(seconds(Clock::now() - t));
  }
  std::sort(lists.begin(), lists.end());
  // The protocol's own floor: a read refused at once (no such download), on a fresh connection.
  std::vector<double> refused;
  const std::string refusedBody =
      kv::Json{{"method", "files.download.read"},
               {"params", {{"sessionId", session}, {"downloadId", "download_000000000000000000000000"}, {"offset", 0}}}}
          .dump();
  for (int i = 0; i < 50; ++i) {
    const auto t = Clock::now();
    c.call("files.download.read", refusedBody, true);
    refused.push_back(seconds(Clock::now() - t));
  }
  std::sort(refused.begin(), refused.end());

  std::ifstream in(local, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) fail("cannot read " + local);
  clientWork = {};
  const auto uploadStart = Clock::now();
  kv::Json u = c.call("files.upload.begin", kv::Json{{"sessionId", session}, {"path", remote + "/up"},
                                                    {"name", "runtime.bin"}, {"size", content.size()}});
  const std::string head = R"({"method":"files.upload.chunk","params":{"sessionId":)" + kv::Json(session).dump() +
                           R"(,"uploadId":)" + u["uploadId"].dump() + R"(,"offset":)";
  std::string body;
  for (size_t at = 0; at < content.size(); at += kChunkBytes) {
    const auto t = Clock::now();
    body.assign(head);
    body += std::to_string(at);
    body += R"(,"data":")";
    kv::appendBase64(body, std::string_view(content).substr(at, kChunkBytes));
    body += "\"}}";
    clientWork += Clock::now() - t;
    c.call("files.upload.chunk", body);
  }
  c.call("files.upload.commit", kv::Json{{"sessionId", session}, {"uploadId", u["uploadId"]}});
  const double upload = seconds(Clock::now() - uploadStart);
  std::printf("%.6f %.6f %.6f %.6f %.6f %.6f\n", download, upload, lists[lists.size() / 2], downloadClient,
              seconds(clientWork), refused[refused.size() / 2]);
  return 0;
}
