// Reads and writes at offsets. Long transfers keep many requests outstanding: READs are taken
// back in file order (a short DATA reply asks again for the rest before anything later is used),
// WRITEs are split to the server's write limit.
#include "src/sftp_client.hpp"

#include "src/sftp_wire.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

namespace kv {

using namespace sftp;

namespace {

struct ReadRequest {
  uint32_t id;
  uint64_t offset;
  uint32_t length;
};

// The handle and offset that begin the body of a READ and a WRITE; `more` is what follows.
std::string handleAt(const SftpHandle& h, uint64_t offset, size_t more) {
  std::string b;
  b.reserve(4 + h.id.size() + 8 + more);
  putString(b, h.id);
  putUint64(b, offset);
  return b;
}

std::string readBody(const SftpHandle& h, uint64_t offset, uint32_t n) {
  std::string b = handleAt(h, offset, 4);
  putUint32(b, n);
  return b;
}

std::string writeBody(const SftpHandle& h, uint64_t offset, std::string_view data) {
  std::string b = handleAt(h, offset, 4 + data.size());
  putString(b, data);
  return b;
}

template <class Queue>
std::vector<uint32_t> idsOf(const Queue& q) {
  std::vector<uint32_t> ids;
  for (auto& r : q) ids.push_back(r.id);
  return ids;
}

}  // namespace

SftpResult<std::string> SftpClient::read(const SftpHandle& h, uint64_t offset, uint32_t n, Deadline d) {
  n = std::min(n, readChunkBytes());
  if (n == 0) return std::string();
  auto id = send(kRead, readBody(h, offset, n), kData, d, n);
  if (!id) return id.failure();
  auto r = await(*id, d);
  if (!r) return r.failure();
  if (r->type == kStatus) {
    if (r->status == kSftpEof) return std::string();
    return statusError("sftp read", *r);
  }
  return std::string(r->data());
}

SftpResult<uint64_t> SftpClient::readStream(const SftpHandle& h, uint64_t offset, uint64_t maxBytes,
                                            const SftpSink& sink, Deadline d) {
  const uint32_t chunk = readChunkBytes();
  const unsigned inFlight = std::max(1u, options_.readsInFlight);
  const uint64_t end = maxBytes > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                                : offset + maxBytes;
  std::deque<ReadRequest> queue;
  uint64_t next = offset;
  uint64_t delivered = 0;
  auto stop = [&](SftpError e) -> SftpResult<uint64_t> {
    abandonAll(idsOf(queue));
    return e;
  };
  // Tops the pipeline up in one write once half of it has come back.
  auto refill = [&]() -> SftpErr {
    if (queue.size() > inFlight / 2) return std::nullopt;
    std::vector<Request> batch;
    std::vector<ReadRequest> ranges;
    while (queue.size() + batch.size() < inFlight && next < end) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - next));
      batch.push_back({kRead, readBody(h, next, n), kData, n});
      ranges.push_back({0, next, n});
      next += n;
    }
    if (batch.empty()) return std::nullopt;
    auto ids = sendAll(batch, d);
    if (!ids) return ids.failure();
    for (size_t i = 0; i < ranges.size(); ++i) {
      ranges[i].id = (*ids)[i];
      queue.push_back(ranges[i]);
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto err = refill()) return stop(*err);
    if (queue.empty()) return delivered;
    const ReadRequest req = queue.front();
    queue.pop_front();
    auto r = await(req.id, d);
    if (!r) return stop(r.failure());
    if (r->type == kStatus) {
      if (r->status != kSftpEof) return stop(statusError("sftp read", *r));
      abandonAll(idsOf(queue));
      return delivered;
    }
    const std::string_view data = r->data();
    if (data.empty()) {  // a server that means the end of the file this way
      abandonAll(idsOf(queue));
      return delivered;
    }
    if (auto err = sink(data)) return stop(SftpError{*err, 0});
    delivered += data.size();
    if (data.size() < req.length) {
      // A short read: the rest of this range comes next, before anything already asked for.
      const uint64_t at = req.offset + data.size();
      const auto n = static_cast<uint32_t>(req.length - data.size());
      auto id = send(kRead, readBody(h, at, n), kData, d, n);
      if (!id) return stop(id.failure());
      queue.push_front({*id, at, n});
    }
  }
}

SftpResult<size_t> SftpClient::readAt(const SftpHandle& h, uint64_t offset, char* buf, size_t n, Deadline d) {
  size_t filled = 0;
  auto copy = [&](std::string_view data) -> Err {
    std::memcpy(buf + filled, data.data(), data.size());
    filled += data.size();
    return std::nullopt;
  };
  auto r = readStream(h, offset, n, copy, d);
  if (!r) return r.failure();
  return filled;
}

SftpErr SftpClient::write(const SftpHandle& h, uint64_t offset, std::string_view data, Deadline d) {
  if (data.size() > std::numeric_limits<uint64_t>::max() - offset) {
    return SftpError{Error::plain("sftp write: the offset and length pass the largest file offset"), 0};
  }
  const uint32_t chunk = writeChunkBytes(h);
  const unsigned inFlight = std::max(1u, options_.writesInFlight);
  std::deque<uint32_t> queue;
  size_t pos = 0;
  for (;;) {
    if (queue.size() <= inFlight / 2 && pos < data.size()) {
      std::vector<Request> batch;
      while (queue.size() + batch.size() < inFlight && pos < data.size()) {
        const size_t n = std::min<size_t>(chunk, data.size() - pos);
        batch.push_back({kWrite, writeBody(h, offset + pos, data.substr(pos, n)), kStatus});
        pos += n;
      }
      auto ids = sendAll(batch, d);
      if (!ids) {
        abandonAll({queue.begin(), queue.end()});
        return ids.failure();
      }
      queue.insert(queue.end(), ids->begin(), ids->end());
    }
    if (queue.empty()) return std::nullopt;
    const uint32_t id = queue.front();
    queue.pop_front();
    auto r = await(id, d);
    if (!r) {
      abandonAll({queue.begin(), queue.end()});
      return r.failure();
    }
    if (r->status != kSftpOk) {
      abandonAll({queue.begin(), queue.end()});
      return statusError("sftp write", *r);
    }
  }
}

}  // namespace kv
