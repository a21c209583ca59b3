// The zip reader of extractions (our own over zlib): the end record is bounded first
// (boundedZIPDirectory), then the central directory drives the reading, record by record in its
// own order, each entry's data found through its local header and read as store or raw deflate
// with its CRC-32 and sizes checked.
#pragma once

#include "base/errors.hpp"
#include "src/file_archive_formats.hpp"

#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr size_t kZipEndWindowBytes = 22 + 65535;
inline constexpr uint64_t kMaxZipDirectoryBytes = 8 * 1024 * 1024;

// Where the central directory lies, once the end record passed the bounds.
struct ZipDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t records = 0;
};
Result<ZipDirectory> boundedZIPDirectory(ArchiveSource& r, uint64_t size);
// Every central-directory record in its order, given to `entry`.
Err readZip(ArchiveSource& r, uint64_t size, const ArchiveEntrySink& entry);

}  // namespace kv
