// Timings for bench/vault_crypto.sh, one line per run on standard output:
//   vault_crypto_bench derive N                    ms of vaultPasswordKey (t=3, m=64 MiB, p=4)
//   vault_crypto_bench get PROGRAM ACCOUNT N        ms of one nativeVaultKeychain get
#include "base/encoding.hpp"
#include "src/vault_crypto.hpp"
#include "src/vault_keychain.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <class F>
double ms(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int usage() {
  std::fputs("usage: vault_crypto_bench derive N | get PROGRAM ACCOUNT N\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "derive") {
    const std::string salt = kv::base64URLEncode("0123456789abcdef");
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
      bool ok = false;
      double t = ms([&] { ok = kv::vaultPasswordKey("correct horse battery", salt).ok(); });
      if (!ok) return 1;
      std::printf("%.3f\n", t);
    }
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "get") {
    kv::nativeVaultKeychain keychain(argv[2]);
    for (int i = 0, n = std::atoi(argv[4]); i < n; ++i) {
      bool found = false;
      double t = ms([&] {
        auto key = keychain.Get(argv[3]);
        found = key && *key && (*key)->size() == kv::kVaultKeyBytes;
      });
      if (!found) return 1;
      std::printf("%.3f\n", t);
    }
    return 0;
  }
  return usage();
}
