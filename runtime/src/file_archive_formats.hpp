// The archive formats of the archive jobs, apart from any SFTP or job state so that they can be
// driven by local files in tests and fuzzing: the source, entry and data types that the zip reader
// (file_archive_zip_reader.hpp), the zip writer (file_archive_zip_writer.hpp) and the .tar.gz
// reader (file_archive_tar_reader.hpp) share.
// Every bound is checked before anything is allocated for it. Messages are the fixed texts of the
// archive jobs.
#pragma once

#include "base/errors.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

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

}  // namespace kv
