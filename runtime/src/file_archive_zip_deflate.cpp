/*
 * Compresses the content of one entry into a raw deflate stream, piece by piece. Each piece given
 * to add is hashed, counted and run through zlib; finish then drains what zlib still holds and
 * ends the stream. Both go through run, which creates the zlib state on first use and appends
 * output to the caller's string.
 */
#include "src/file_archive_zip_deflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace kv {
namespace {

constexpr int kDeflateLevel = 6;
constexpr size_t kOutputStepBytes = 64 * 1024;
constexpr size_t kMaxStepInputBytes = size_t{1} << 30;  // what one zlib call takes (uInt)

Err deflateFailed() { return Error::plain("zip: deflate failed"); }

}  // namespace

struct ZipDeflater::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) deflateEnd(&z);
  }
};

ZipDeflater::ZipDeflater() = default;
ZipDeflater::~ZipDeflater() = default;

Err ZipDeflater::add(std::string_view in, std::string& out) {
  while (!in.empty()) {
    const std::string_view step = in.substr(0, kMaxStepInputBytes);
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(step.data()), static_cast<uInt>(step.size())));
    in_ += step.size();
    if (auto err = run(step, Z_NO_FLUSH, out)) return err;
    in.remove_prefix(step.size());
  }
  return std::nullopt;
}

Err ZipDeflater::finish(std::string& out) { return run({}, Z_FINISH, out); }

Err ZipDeflater::run(std::string_view in, int flush, std::string& out) {
  // Content with no bytes gets here first from finish, so it still yields a complete, empty
  // deflate stream.
  if (!z_) {
    auto s = std::make_unique<Stream>();
    if (deflateInit2(&s->z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return deflateFailed();
    // Set only after a successful init, so the destructor does not end a stream that never began.
    s->ready = true;
    z_ = std::move(s);
  }
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    const size_t had = out.size();
    const size_t room = std::max(kOutputStepBytes, in.size() / 2);
    out.resize(had + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, flush);
    out.resize(had + room - z.avail_out);
    if (rc == Z_STREAM_ERROR) return deflateFailed();
    // A full output buffer may hide pending data, so the loop goes round again; if nothing was
    // pending, zlib reports Z_BUF_ERROR, which is harmless here.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return std::nullopt;
  }
}

}  // namespace kv
