// The .tar.gz reader of extractions: gzip members decoded by zlib, which checks each member's
// CRC-32 and length, and libarchive's tar reader on the decoded stream.
//
// libarchive is given the decoded bytes through a read callback and no filter of its own. A
// decoding failure or the stream limit ends the stream it sees; the failure is kept and reported
// in place of libarchive's. Its tar reader applies extended headers (PAX, GNU long names, refused
// above 1 MiB) to the entry that follows and consumes PAX global headers itself, so those never
// reach the header count; it reports type "7" (contiguous) as a regular file.
#include "src/file_archive_tar_reader.hpp"

#include "src/file_archive_job.hpp"
#include "src/vocabulary.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <locale.h>

#include <cstring>
#include <optional>
#include <string>

namespace kv {
namespace {

constexpr size_t kInputChunkBytes = 256 * 1024;
constexpr size_t kBlockBytes = 256 * 1024;

RPCError invalid(const char* message) { return {code::INVALID_ARCHIVE, message, std::nullopt}; }
RPCError trailerError() { return invalid("Invalid compressed archive trailer"); }

// gzip members one after another; anything else after a member is an error.
class GzipMembers {
 public:
  explicit GzipMembers(ArchiveSource& r) : r_(r) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK) {
      ready_ = true;
      std::memset(&header_, 0, sizeof header_);
      inflateGetHeader(&z_, &header_);
    }
  }
  ~GzipMembers() {
    if (ready_) inflateEnd(&z_);
  }
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  // Decoded bytes; 0 at the end of the last member, or when the limit is used up.
  Result<size_t> read(char* buf, size_t n) {
    if (err_) return *err_;
    if (!ready_) return fail(Error::plain("gzip: cannot start the decoder"));
    if (end_) return size_t{0};
    const int64_t room = kMaxTarStreamBytes + 1 - total_;
    if (room <= 0) {
      usedUp_ = true;
      return size_t{0};
    }
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(n, 1u << 30)), room));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n) {
      if (memberDone_) {
        auto next = nextMember();
        if (!next) return next.error();
        if (!*next) {
          end_ = true;
          break;
        }
      }
      if (z_.avail_in == 0) {
        auto got = fill();
        if (!got) return got.error();
        if (*got == 0) {
          if (members_ == 1 && header_.done == 0) return fail(invalid("Cannot read the compressed archive"));
          return fail(Error::plain("gzip: unexpected end of compressed data"));
        }
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberDone_ = true;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        if (members_ == 1 && header_.done == 0) return fail(invalid("Cannot read the compressed archive"));
        fail(Error::plain(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid compressed data")));
        // A member's trailer is checked in the call that decodes its last bytes: they are handed
        // on, and the failure comes with the next read.
        if (z_.avail_out == n) return *err_;
        break;
      }
    }
    const size_t made = n - z_.avail_out;
    total_ += static_cast<int64_t>(made);
    return made;
  }

  // Decodes the first member's header, so that a stream that is no gzip fails before the tar
  // reader starts. With no room for output, inflate parses the header and stops at the data.
  Err start() {
    if (!ready_) return Error::plain("gzip: cannot start the decoder");
    while (header_.done == 0) {
      if (z_.avail_in == 0) {
        auto got = fill();
        if (!got) return got.error();
        if (*got == 0) return fail(invalid("Cannot read the compressed archive"));
      }
      z_.next_out = &probe_;
      z_.avail_out = 0;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberDone_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(invalid("Cannot read the compressed archive"));
      if (rc == Z_BUF_ERROR && z_.avail_in != 0) break;
    }
    return std::nullopt;
  }

  const std::optional<Error>& error() const { return err_; }
  bool usedUp() const { return usedUp_; }
  int64_t total() const { return total_; }

 private:
  Error fail(Error e) {
    if (!err_) err_ = std::move(e);
    return *err_;
  }

  Result<size_t> fill() {
    in_.resize(kInputChunkBytes);
    auto got = r_.read(in_.data(), in_.size());
    if (!got) return fail(got.error());
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(*got);
    return *got;
  }

  // After a member: the end of the input, or "1f 8b" starting the next member.
  Result<bool> nextMember() {
    if (z_.avail_in == 0) {
      auto got = fill();
      if (!got) return got.error();
      if (*got == 0) return false;
    }
    if (z_.next_in[0] != 0x1f) return fail(trailerError());
    if (z_.avail_in < 2) {
      // Keep the first byte, then read on for the second.
      const char first = static_cast<char>(z_.next_in[0]);
      auto got = fill();
      if (!got) return got.error();
      if (*got == 0) return fail(trailerError());
      in_.insert(in_.begin(), first);
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(*got + 1);
    }
    if (z_.next_in[1] != 0x8b) return fail(trailerError());
    if (inflateReset(&z_) != Z_OK) return fail(Error::plain("gzip: cannot restart the decoder"));
    std::memset(&header_, 0, sizeof header_);
    inflateGetHeader(&z_, &header_);
    memberDone_ = false;
    ++members_;
    return true;
  }

  ArchiveSource& r_;
  z_stream z_{};
  gz_header header_{};
  bool ready_ = false;
  bool memberDone_ = false;
  bool end_ = false;
  bool usedUp_ = false;
  int members_ = 1;
  int64_t total_ = 0;
  std::string in_;
  unsigned char probe_ = 0;
  std::optional<Error> err_;
};

struct Feed {
  GzipMembers& gz;
  std::string block;
  int64_t delivered = 0;
};

la_ssize_t feedRead(struct archive*, void* data, const void** buf) {
  auto* f = static_cast<Feed*>(data);
  f->block.resize(kBlockBytes);
  auto got = f->gz.read(f->block.data(), f->block.size());
  *buf = f->block.data();
  if (!got) return 0;  // the failure is kept by the decoder and reported in place of the tar's
  f->delivered += static_cast<int64_t>(*got);
  return static_cast<la_ssize_t>(*got);
}

// Gives the thread a C.UTF-8 LC_CTYPE for its lifetime (libarchive's names depend on it).
class ThreadLocale {
 public:
  ThreadLocale() {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ != static_cast<locale_t>(0)) old_ = uselocale(loc_);
  }
  ~ThreadLocale() {
    if (loc_ == static_cast<locale_t>(0)) return;
    uselocale(old_);
    freelocale(loc_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t old_ = static_cast<locale_t>(0);
};

class TarData final : public ArchiveData {
 public:
  TarData(struct archive* a, GzipMembers& gz) : a_(a), gz_(gz) {}
  Result<size_t> read(char* buf, size_t n) override {
    const la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) {
      if (gz_.error()) return *gz_.error();
      return invalid("Cannot read the TAR archive");
    }
    return static_cast<size_t>(got);
  }

 private:
  struct archive* a_;
  GzipMembers& gz_;
};

struct ArchiveHandle {
  struct archive* a = archive_read_new();
  ~ArchiveHandle() {
    if (a) archive_read_free(a);
  }
};

}  // namespace

Err readTarGz(ArchiveSource& r, const ArchiveEntrySink& entry) {
  ThreadLocale locale;
  GzipMembers gz(r);
  if (auto err = gz.start()) return err;
  Feed feed{gz, {}, 0};
  ArchiveHandle h;
  if (!h.a) return Error::plain("tar: cannot start the reader");
  archive_read_support_format_tar(h.a);
  archive_read_support_format_gnutar(h.a);
  auto cannot = [&]() -> Error {
    if (gz.error()) return *gz.error();
    return invalid("Cannot read the TAR archive");
  };
  if (archive_read_open(h.a, &feed, nullptr, feedRead, nullptr) != ARCHIVE_OK) return cannot();

  size_t headers = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(h.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return cannot();
    if (++headers > kMaxArchiveEntries)
      return RPCError{code::ARCHIVE_ENTRIES, "Archive supports up to 10,000 entries including metadata", {}};
    const char* name = archive_entry_pathname(e);
    if (!name) return cannot();
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr || archive_entry_sparse_count(e) > 0 ||
        (type != AE_IFREG && type != AE_IFDIR))
      return RPCError{code::UNSAFE_ARCHIVE_ENTRY, "Links and special files are not extracted", std::nullopt};
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    TarData data(h.a, gz);
    const ArchiveEntry item{name, type == AE_IFDIR, size, static_cast<uint32_t>(archive_entry_perm(e))};
    if (auto err = entry(item, data)) return err;
  }

  // Where the tar ended within what it was given, then the rest of the decoded stream.
  const int64_t consumed = archive_filter_bytes(h.a, 0);
  int64_t after = feed.delivered - consumed;
  if (consumed < 0 || after < 0) return trailerError();
  std::string rest(kBlockBytes, '\0');
  while (after < kMaxTarTrailerBytes && !gz.error() && !gz.usedUp()) {
    auto got = gz.read(rest.data(), rest.size());
    if (!got || *got == 0) break;
    after += static_cast<int64_t>(*got);
  }
  if (gz.error() || gz.usedUp() || after >= kMaxTarTrailerBytes) return trailerError();
  return std::nullopt;
}

}  // namespace kv
