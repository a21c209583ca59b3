// The zip writer of packs (our own): deflated entries (ZipDeflater gives their data), Unix modes,
// UTC MS-DOS times and the extended-timestamp field, the UTF-8 flag on names beyond printable ASCII.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

// Where the zip writer's bytes go: the archiveLimitWriter on the local zip file.
class ZipOutput {
 public:
  virtual ~ZipOutput() = default;
  virtual Err write(std::string_view bytes) = 0;
  // Overwrites bytes written before (the sizes and CRC of a local header).
  virtual Err patch(uint64_t offset, std::string_view bytes) = 0;
};

// Writes the compressed bytes of a local zip file through, counting them: ARCHIVE_TOO_LARGE
// "Compressed archive exceeds 1 GiB" before a write that would pass 1 GiB.
class ArchiveLimitWriter final : public ZipOutput {
 public:
  explicit ArchiveLimitWriter(int fd) : fd_(fd) {}
  Err write(std::string_view bytes) override;
  Err patch(uint64_t offset, std::string_view bytes) override;
  int64_t written() const { return n_; }

 private:
  int fd_;
  int64_t n_ = 0;
};

class ZipWriter {
 public:
  explicit ZipWriter(ZipOutput& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry (the name without its "/"): mode 0755, no data.
  Err addFolder(const std::string& name, uint32_t mtime);
  // A deflated file entry: its local header, then its deflated data (ZipDeflater's output) in
  // pieces, then endFile with the CRC-32 and size of the content.
  Err beginFile(const std::string& name, uint32_t mode, uint32_t mtime);
  Err writeDeflated(std::string_view bytes);
  Err endFile(uint32_t crc, uint64_t size);
  // The central directory and the end record.
  Err finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The zip fields of a Unix time in UTC: MS-DOS date (high 16 bits) and time (low 16 bits).
uint32_t dosTimeUTC(uint32_t unixTime);

}  // namespace kv
