// The data of one deflated zip entry (raw deflate, as zip method 8 holds it) and its CRC-32.
// Entries are independent: each one may be deflated on a thread of its own.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

class ZipDeflater {
 public:
  ZipDeflater();
  ~ZipDeflater();
  ZipDeflater(const ZipDeflater&) = delete;
  ZipDeflater& operator=(const ZipDeflater&) = delete;

  // Deflates `in` and appends what deflate gives out so far to `out`.
  Err add(std::string_view in, std::string& out);
  // Appends the rest of the compressed data; the entry then takes no more input.
  Err finish(std::string& out);
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return in_; }

 private:
  struct Stream;
  Err run(std::string_view in, int flush, std::string& out);

  std::unique_ptr<Stream> z_;  // made at the first input: zlib's state is a few hundred KiB
  uint32_t crc_ = 0;
  uint64_t in_ = 0;
};

}  // namespace kv
