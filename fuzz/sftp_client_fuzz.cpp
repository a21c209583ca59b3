// The SFTP client reading a whole server stream: the input is every byte the server sends, from the
// VERSION reply on, framed with length fields. Covers the framing, the request ids, the limits
// reply, abandoned handles and each operation's reading of its reply.
#include "fuzz_target.hpp"
#include "sftp_session.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Serves the input to the client, takes and drops what the client writes.
class InputStream final : public kv::ByteStream {
 public:
  explicit InputStream(std::string_view input) : input_(input) {}
  kv::Result<size_t> read(char* buf, size_t n, kv::Deadline) override {
    if (closed_) return kv::Error::plain("stream closed");
    const size_t k = std::min(n, input_.size() - pos_);
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  kv::Err write(std::string_view, kv::Deadline) override {
    if (closed_) return kv::Error::plain("stream closed");
    return std::nullopt;
  }
  void close() override { closed_ = true; }

 private:
  std::string input_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::runSftpSession(std::make_shared<InputStream>(kvfuzz::text(data, size)));
  return 0;
}
