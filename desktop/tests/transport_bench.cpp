// kv_desktop_transport_bench N: N sequential "session.list" requests through
// runtime_http_request, each on a fresh verified connection to the user's runtime socket. Prints
// {"requests":N,"seconds":…,"perSecond":…}.
#include "desktop/src/transport.hpp"
#include "base/json.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  using namespace kv::desktop;
  long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  auto pipe = expected_runtime_pipe();
  if (!pipe || n <= 0) return 2;
  const std::string body = R"({"method":"session.list","params":{}})";
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto r = runtime_http_request(pipe.value, "POST", body, 10);
    if (!r || !r->contains("result")) {
      std::fprintf(stderr, "request %ld failed: %s\n", i, r ? r->dump().c_str() : r.error().text().c_str());
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s\n", kv::encodeJSON(kv::Json{{"requests", n}, {"seconds", seconds}, {"perSecond", n / seconds}})->c_str());
  return 0;
}
