// The VERSION reply an SFTP server sends first: the input is the packet after its length field.
#include "fuzz_target.hpp"
#include "src/sftp_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::sftp::Version v;
  if (kv::sftp::parseVersion(kvfuzz::text(data, size), v)) return 0;
  // A parsed reply is the type, the version and the extension pairs, nothing more or less.
  size_t used = 1 + 4;
  for (const auto& [name, value] : v.extensions) used += 8 + name.size() + value.size();
  kvfuzz::check(used == size, "VERSION extensions account for every byte of the packet");
  return 0;
}
