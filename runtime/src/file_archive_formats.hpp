// The archive formats of the archive jobs, apart from any SFTP or job state so that they can be
// driven by local files in tests and fuzzing:
//   - the zip reader (our own over zlib): the end record is bounded first (boundedZIPDirectory), then
//     the central directory drives the reading, record by record in its own order, each entry's
//     data found through its local header and read as store or raw deflate with its CRC-32 and
//     sizes checked;
//   - the zip writer (our own over zlib): deflate entries, Unix modes, UTC MS-DOS times and the
//     extended-timestamp field, the UTF-8 flag on names beyond printable ASCII;
//   - the .tar.gz reader: gzip members decoded by zlib (CRC-32 and length of every member checked,
//     only another member may follow one), the tar headers by libarchive's tar reader.
// Every bound is checked before anything is allocated for it. Messages are the fixed texts of the
// archive jobs.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kZipEndWindowBytes = 22 + 65535;
inline constexpr uint64_t kMaxZipDirectoryBytes = 8 * 1024 * 1024;

// The archive file: positioned reads for the zip, sequential reads for the tar.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  // Exactly n bytes at offset, or an error.
  virtual Err readAt(uint64_t offset, char* buf, size_t n) = 0;
  // The next bytes in order (from offset 0); 0 at the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// The content of one entry, read in order; 0 at its end. A checksum failure shows at the end.
class ArchiveData {
 public:
  virtual ~ArchiveData() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct ArchiveEntry {
  std::string name;  // as the archive holds it
  bool folder = false;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits as the archive says (only owner-execute is used)
};
using ArchiveEntrySink = std::function<Err(const ArchiveEntry&, ArchiveData&)>;

// Where the central directory lies, once the end record passed the bounds.
struct ZipDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t records = 0;
};
Result<ZipDirectory> boundedZIPDirectory(ArchiveSource& r, uint64_t size);
// Every central-directory record in its order, given to `entry`.
Err readZip(ArchiveSource& r, uint64_t size, const ArchiveEntrySink& entry);

// Every tar header of a gzip-compressed tar, given to `entry` (files and folders), and the
// trailer rules checked after the tar's end. Runs under a C.UTF-8 LC_CTYPE of its own thread.
Err readTarGz(ArchiveSource& r, const ArchiveEntrySink& entry);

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
  // A deflated file entry; its content follows through write, then endFile.
  Err beginFile(const std::string& name, uint32_t mode, uint32_t mtime);
  Err write(std::string_view bytes);
  Err endFile();
  // The central directory and the end record.
  Err finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The zip fields of a Unix time in UTC: MS-DOS date (high 16 bits) and time (low 16 bits).
uint32_t dosTimeUTC(uint32_t unixTime);

}  // namespace kv
