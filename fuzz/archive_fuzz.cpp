// The archive readers of extractions: the first byte picks the zip reader ('z') or the .tar.gz
// reader (anything else), the rest is the archive file.
#include "fuzz_target.hpp"
#include "src/file_archive_formats.hpp"
#include "src/file_archive_tar_reader.hpp"
#include "src/file_archive_zip_reader.hpp"
#include "src/file_archive_job.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

class Bytes final : public kv::ArchiveSource {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  kv::Err readAt(uint64_t offset, char* buf, size_t n) override {
    if (offset > b_.size() || n > b_.size() - offset) return kv::Error::plain("past the end");
    std::memcpy(buf, b_.data() + offset, n);
    return std::nullopt;
  }
  kv::Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = kvfuzz::text(data, size);
  Bytes archive(all.substr(1));
  size_t entries = 0;
  // Reads each entry as an extraction does: at most its size + 1 bytes.
  const kv::ArchiveEntrySink sink = [&](const kv::ArchiveEntry& e, kv::ArchiveData& content) -> kv::Err {
    kvfuzz::check(e.size >= 0 && e.size <= kv::kMaxArchiveBytes, "an entry's size is within the bound");
    kvfuzz::check(++entries <= kv::kMaxArchiveEntries, "at most 10,000 entries are handed on");
    int64_t left = std::min<int64_t>(e.size, 1 << 20) + 1;
    char buf[4096];
    while (left > 0) {
      auto got = content.read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
      if (!got) return got.error();
      if (*got == 0) break;
      kvfuzz::check(*got <= sizeof buf, "a read stays within its buffer");
      left -= static_cast<int64_t>(*got);
    }
    return std::nullopt;
  };
  if (all[0] == 'z') {
    (void)kv::readZip(archive, all.size() - 1, sink);
  } else {
    (void)kv::readTarGz(archive, sink);
  }
  return 0;
}
