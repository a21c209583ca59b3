// The zip reader of extractions, driven by the central directory that boundedZIPDirectory bounds.
#include "src/file_archive_zip_reader.hpp"

#include "src/file_archive_job.hpp"
#include "src/vocabulary.hpp"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kv {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndBytes = 22;
constexpr size_t kDirectoryRecordBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kInputChunkBytes = 256 * 1024;
constexpr uint8_t kHostUnix = 3;

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters; the
// unsigned view keeps bytes above 0x7f from being sign-extended.
uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}

RPCError invalid(const char* message) { return {code::INVALID_ARCHIVE, message, std::nullopt}; }

// Sizes and the offset are 32 bits in the directory but held in 64, so the sums in readZip cannot
// wrap.
struct ZipRecord {
  uint16_t madeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint32_t external = 0;
  uint64_t localOffset = 0;
  std::string name;
};

// Parses the directory's records; INVALID_ARCHIVE "Cannot read the ZIP archive" on any flaw.
Result<std::vector<ZipRecord>> parseDirectory(std::string_view dir, uint32_t records) {
  const RPCError bad = invalid("Cannot read the ZIP archive");
  std::vector<ZipRecord> out;
  out.reserve(records);
  size_t pos = 0;
  while (pos < dir.size()) {
    // Checked before each record is parsed, so the cap follows the records really present and not
    // just the declared count.
    if (out.size() == kMaxArchiveEntries)
      return RPCError{code::ARCHIVE_ENTRIES, "Archive supports up to 10,000 entries", std::nullopt};
    // The fixed part has to fit before its fields are read; the variable part is checked below,
    // once its three lengths are known.
    if (dir.size() - pos < kDirectoryRecordBytes) return bad;
    const char* p = dir.data() + pos;
    if (le32(p) != kDirectorySignature) return bad;
    ZipRecord r;
    r.madeBy = le16(p + 4);
    r.flags = le16(p + 8);
    r.method = le16(p + 10);
    r.crc = le32(p + 16);
    r.compressed = le32(p + 20);
    r.size = le32(p + 24);
    const size_t nameLen = le16(p + 28), extraLen = le16(p + 30), commentLen = le16(p + 32);
    if (le16(p + 34) != 0) return bad;  // disk number start
    r.external = le32(p + 38);
    r.localOffset = le32(p + 42);
    // Three 16-bit lengths plus 46 cannot overflow, and the total is at least 46, so pos advances
    // on each round and the loop ends.
    const size_t total = kDirectoryRecordBytes + nameLen + extraLen + commentLen;
    if (dir.size() - pos < total) return bad;
    r.name.assign(p + kDirectoryRecordBytes, nameLen);
    out.push_back(std::move(r));
    pos += total;
  }
  // The directory must be used up exactly and hold as many records as the end record declared.
  if (out.size() != records) return bad;
  return out;
}

enum class Kind { kFile, kFolder, kOther };

// From the Unix mode for entries made on Unix-like systems, from the MS-DOS attributes otherwise.
Kind recordKind(const ZipRecord& r) {
  const bool slash = !r.name.empty() && r.name.back() == '/';
  const uint32_t unixMode = r.external >> 16;
  // The high half of the external attributes is a Unix mode only when the high byte of madeBy says
  // Unix. For example, 0x41ED0010 gives mode 040755, a folder. A mode without type bits falls
  // through to the slash and MS-DOS rules.
  if ((r.madeBy >> 8) == kHostUnix && (unixMode & S_IFMT) != 0) {
    switch (unixMode & S_IFMT) {
      case S_IFDIR: return Kind::kFolder;
      // A trailing slash wins over a regular-file type.
      case S_IFREG: return slash ? Kind::kFolder : Kind::kFile;
      default: return Kind::kOther;
    }
  }
  if (slash || (r.external & 0x10) != 0) return Kind::kFolder;
  return Kind::kFile;
}

uint32_t recordMode(const ZipRecord& r) {
  // Keeps the twelve permission bits, set-ID and sticky included, and drops the file type, which
  // recordKind has already judged.
  if ((r.madeBy >> 8) == kHostUnix) return (r.external >> 16) & 07777;
  return 0644;
}

// One entry's data: stored or raw deflate, with its CRC-32 compared at the end.
class ZipEntryData final : public ArchiveData {
 public:
  ZipEntryData(ArchiveSource& r, uint64_t offset, const ZipRecord& rec)
      : r_(r), offset_(offset), left_(rec.compressed), method_(rec.method), expected_(rec.crc) {}
  ~ZipEntryData() override {
    if (inflating_) inflateEnd(&z_);
  }

  // Has to succeed before the first read of a deflated entry, since the inflate state is made
  // here; stored data needs no state.
  Err open() {
    if (method_ == 0) return std::nullopt;
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return invalid("Cannot read an archive entry");
    inflating_ = true;
    return std::nullopt;
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (ended_) return size_t{0};
    Result<size_t> got = method_ == 0 ? readStored(buf, n) : readDeflated(buf, n);
    if (!got) return got;
    // Zero bytes mean the end of the content, and only then is the CRC-32 compared. The caller
    // therefore has to read until it gets 0 or an error, because stopping after the last byte
    // skips the comparison.
    if (*got == 0) {
      ended_ = true;
      if (crc_ != expected_) return Error::plain("zip: checksum error");
      return size_t{0};
    }
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(*got)));
    return got;
  }

 private:
  Result<size_t> readStored(char* buf, size_t n) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (k == 0) return size_t{0};
    if (auto err = r_.readAt(offset_, buf, k)) return *err;
    offset_ += k;
    left_ -= k;
    return k;
  }

  // Returns 0 only after the stream's end, as read takes 0 for the end of the entry. The loop goes
  // on while inflate consumes input without giving any output.
  Result<size_t> readDeflated(char* buf, size_t n) {
    if (streamEnd_) return size_t{0};
    // Keeps the count within zlib's uInt; a shorter read is fine, as the caller asks again.
    n = std::min<size_t>(n, 1u << 30);
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n) {
      if (z_.avail_in == 0) {
        // The declared compressed bytes are used up but deflate has not seen its final block, so
        // the entry is cut short.
        if (left_ == 0) return Error::plain("zip: unexpected end of compressed data");
        const size_t k = static_cast<size_t>(std::min<uint64_t>(kInputChunkBytes, left_));
        in_.resize(k);
        if (auto err = r_.readAt(offset_, in_.data(), k)) return *err;
        offset_ += k;
        left_ -= k;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(k);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // This call may still have produced the last bytes. They are returned now, and the next
        // call returns 0, which leads read to the CRC comparison.
        streamEnd_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible; the next round refills the input or
      // reports its end.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Error::plain("zip: invalid compressed data");
    }
    return n - z_.avail_out;
  }

  ArchiveSource& r_;
  uint64_t offset_;
  uint64_t left_;
  uint16_t method_;
  uint32_t expected_;
  uint32_t crc_ = 0;
  bool ended_ = false;
  bool streamEnd_ = false;
  bool inflating_ = false;
  z_stream z_{};
  // z_.next_in points into this buffer, so it may be resized only when avail_in is 0, as
  // readDeflated does.
  std::string in_;
};

}  // namespace

Result<ZipDirectory> boundedZIPDirectory(ArchiveSource& r, uint64_t size) {
  const RPCError bad = invalid("Invalid ZIP directory");
  // The end record is 22 bytes plus a comment of at most 65535, so it has to begin within this
  // window.
  const size_t window = static_cast<size_t>(std::min<uint64_t>(size, kZipEndWindowBytes));
  if (window < kEndBytes) return bad;
  std::string tail(window, '\0');
  if (auto err = r.readAt(size - window, tail.data(), window)) return *err;
  // Searches backwards from the last place where the record fits. The condition tests before it
  // decrements, so offset 0 is tried too and the unsigned counter does not wrap inside the body.
  // With a 100-byte window the first offset tried is 78, as 78 + 22 = 100.
  for (size_t at = window - kEndBytes + 1; at-- > 0;) {
    const char* p = tail.data() + at;
    // The comment length has to reach exactly to the end of the file, which passes over signature
    // bytes that merely occur in a comment or in data.
    if (le32(p) != kEndSignature || at + kEndBytes + le16(p + 20) != window) continue;
    const RPCError bounds{code::ARCHIVE_ENTRIES, "ZIP directory exceeds supported bounds or uses multiple disks",
                          std::nullopt};
    const uint64_t end = size - window + at;
    ZipDirectory d{le32(p + 16), le32(p + 12), le16(p + 10)};
    // The first matching record decides; a bad one is refused and the search does not go on. The
    // ZIP64 markers, such as a directory size of 0xffffffff, fail these bounds as well. Offset and
    // size are 32-bit values added in 64 bits, so the sum cannot wrap.
    if (le16(p + 4) != 0 || le16(p + 6) != 0 || le16(p + 8) != d.records || d.records > kMaxArchiveEntries ||
        d.size > kMaxZipDirectoryBytes || d.offset + d.size > end)
      return bounds;
    return d;
  }
  return bad;
}

Err readZip(ArchiveSource& r, uint64_t size, const ArchiveEntrySink& entry) {
  auto dir = boundedZIPDirectory(r, size);
  if (!dir) return dir.error();
  std::string raw(static_cast<size_t>(dir->size), '\0');
  if (auto err = r.readAt(dir->offset, raw.data(), raw.size())) return invalid("Cannot read the ZIP archive");
  auto records = parseDirectory(raw, dir->records);
  if (!records) return records.error();
  // The records own copies of their names, so the raw directory need not stay in memory while
  // entries are extracted.
  raw.clear();
  raw.shrink_to_fit();
  for (const ZipRecord& rec : *records) {
    // Bit 0 is traditional encryption, bit 6 strong encryption.
    if ((rec.flags & 0x41) != 0) return RPCError{code::ARCHIVE_ENCRYPTED, "Encrypted archives are not supported", {}};
    const Kind kind = recordKind(rec);
    if (kind == Kind::kOther)
      return RPCError{code::UNSAFE_ARCHIVE_ENTRY, "Links and special files are not extracted", std::nullopt};
    if (rec.size > static_cast<uint64_t>(kMaxArchiveBytes))
      return RPCError{code::ARCHIVE_TOO_LARGE, "Expanded archive content exceeds 1 GiB", std::nullopt};
    // The local header says where the data begins; its sizes are not trusted.
    char local[kLocalHeaderBytes];
    const RPCError unreadable = invalid("Cannot read an archive entry");
    if (rec.method != 0 && rec.method != 8) return unreadable;
    // Headers and data have to lie before the central directory; this also keeps the fixed header
    // read inside the file.
    if (rec.localOffset + kLocalHeaderBytes > dir->offset) return unreadable;
    if (r.readAt(rec.localOffset, local, sizeof local) || le32(local) != kLocalSignature) return unreadable;
    // Name and extra lengths come from the local header, as they may differ from those in the
    // directory. With a header at 100, a 5-byte name and 9 extra bytes, the data begins at 100 +
    // 30 + 5 + 9 = 144.
    const uint64_t data = rec.localOffset + kLocalHeaderBytes + le16(local + 26) + le16(local + 28);
    if (data + rec.compressed > dir->offset) return unreadable;
    // Lives for this round only, so the sink has to finish reading the data before it returns.
    ZipEntryData content(r, data, rec);
    if (auto err = content.open()) return *err;
    const ArchiveEntry e{rec.name, kind == Kind::kFolder, static_cast<int64_t>(rec.size), recordMode(rec)};
    if (auto err = entry(e, content)) return err;
  }
  return std::nullopt;
}

}  // namespace kv
