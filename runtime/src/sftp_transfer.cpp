// Reads and writes at offsets. Long transfers keep many requests outstanding: READs are taken
// back in file order (a short DATA reply asks again for the rest before anything later is used),
// WRITEs are split to the server's write limit.
#include "src/sftp_client.hpp"

#include "src/sftp_wire.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

namespace kv {

using namespace sftp;

namespace {

// The handle and offset that begin the body of a READ and a WRITE; `more` is what follows.
std::string handleAt(const SftpHandle& h, uint64_t offset, size_t more) {
  std::string b;
  // Room for a 4-byte length prefix, the handle, the 8-byte offset and what the caller appends, so
  // the body is built in one allocation.
  b.reserve(4 + h.id.size() + 8 + more);
  putString(b, h.id);
  putUint64(b, offset);
  return b;
}

std::string handleBody(const SftpHandle& h) {
  std::string b;
  putString(b, h.id);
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

// Cuts `n` to the read chunk and records the cut count beside the body, so the request remembers
// what was really asked for.
SftpClient::Request SftpClient::readRequest(const SftpHandle& h, uint64_t offset, uint32_t n) {
  n = std::min(n, readChunkBytes());
  return {kRead, readBody(h, offset, n), kData, n};
}

// Doesn't split: the caller has to keep `data` within the server's write limit.
SftpClient::Request SftpClient::writeRequest(const SftpHandle& h, uint64_t offset, std::string_view data) {
  return {kWrite, writeBody(h, offset, data), kStatus};
}

// Takes the reply to one READ sent earlier. End of file comes back as an empty string, not as an
// error, and a short reply is handed over as it is.
SftpResult<std::string> SftpClient::takeData(uint32_t id, Deadline d) {
  auto r = await(id, d);
  if (!r) return r.failure();
  if (r->type == kStatus) {
    if (r->status == kSftpEof) return std::string();
    return statusError("sftp read", *r);
  }
  return std::string(r->data());
}

// A single READ, so the result may be shorter than `n` even before the end of the file;
// `readStream` is the one that asks again. Zero `n` sends nothing and looks the same as end of
// file.
SftpResult<std::string> SftpClient::read(const SftpHandle& h, uint64_t offset, uint32_t n, Deadline d) {
  if (auto err = settleLimits(d)) return *err;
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
  // Saturates where the sum would wrap. With offset 10 and the largest `maxBytes`, a plain sum
  // would give 9, below the start, and nothing would be read; this way the range runs until the
  // server reports the end.
  const uint64_t end = maxBytes > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                                : offset + maxBytes;
  return streamReads(h, {}, offset, end, sink, d);
}

// `queue` may already hold READs in file order, and `next` is the first offset not yet asked for.
// The result counts only bytes the sink accepted.
SftpResult<uint64_t> SftpClient::streamReads(const SftpHandle& h, std::deque<SftpPendingRead> queue, uint64_t next,
                                             uint64_t end, const SftpSink& sink, Deadline d) {
  const unsigned inFlight = std::max(1u, options_.readsInFlight);
  uint64_t delivered = 0;
  // Early exits give up the ids still queued, since nobody will await them. The request being
  // handled was popped before and isn't among them.
  auto stop = [&](SftpError e) -> SftpResult<uint64_t> {
    abandonAll(idsOf(queue));
    return e;
  };
  if (auto err = settleLimits(d)) return stop(*err);
  const uint32_t chunk = readChunkBytes();
  // Tops the pipeline up in one write once half of it has come back.
  auto refill = [&]() -> SftpErr {
    // With 8 in flight, 5 queued READs wait and 4 trigger a batch of up to 4 more. With 1 in
    // flight the half is 0, so a new READ goes out only when the queue is empty.
    if (queue.size() > inFlight / 2) return std::nullopt;
    std::vector<Request> batch;
    std::vector<SftpPendingRead> ranges;
    while (queue.size() + batch.size() < inFlight && next < end) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - next));
      batch.push_back({kRead, readBody(h, next, n), kData, n});
      ranges.push_back({0, next, n});
      next += n;
    }
    if (batch.empty()) return std::nullopt;
    auto ids = sendAll(batch, d);
    if (!ids) return ids.failure();
    // Ids match the batch by position, so `ranges` and `batch` must be filled in step.
    for (size_t i = 0; i < ranges.size(); ++i) {
      ranges[i].id = (*ids)[i];
      queue.push_back(ranges[i]);
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto err = refill()) return stop(*err);
    // An empty queue lets `refill` send at least one READ while `next` is below `end`, so still
    // being empty here means the whole range was delivered.
    if (queue.empty()) return delivered;
    const SftpPendingRead req = queue.front();
    queue.pop_front();
    auto r = await(req.id, d);
    if (!r) return stop(r.failure());
    if (r->type == kStatus) {
      if (r->status != kSftpEof) return stop(statusError("sftp read", *r));
      // The READs still queued lie further on in the file, so their replies are of no use.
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
      // If 32768 bytes at offset 0 bring 20000, this asks for 12768 at 20000. Putting it at the
      // back would hand the sink later bytes first.
      queue.push_front({*id, at, n});
    }
  }
}

// Sends the whole range at once, without the in-flight cap, and returns before any reply; the
// caller then owns the ids. Unlike `readStream`, it refuses a range that overflows.
SftpResult<SftpReadAhead> SftpClient::sendReads(const SftpHandle& h, uint64_t offset, size_t n, Deadline d) {
  if (n > std::numeric_limits<uint64_t>::max() - offset) {
    return SftpError{Error::plain("sftp read: the offset and length pass the largest file offset"), 0};
  }
  if (auto err = settleLimits(d)) return *err;
  const uint32_t chunk = readChunkBytes();
  SftpReadAhead ahead{offset, n, {}};
  std::vector<Request> batch;
  for (uint64_t at = offset, end = offset + n; at < end;) {
    const auto k = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - at));
    batch.push_back({kRead, readBody(h, at, k), kData, k});
    ahead.reads.push_back({0, at, k});
    at += k;
  }
  if (batch.empty()) return ahead;
  auto ids = sendAll(batch, d);
  if (!ids) return ids.failure();
  for (size_t i = 0; i < ahead.reads.size(); ++i) ahead.reads[i].id = (*ids)[i];
  return ahead;
}

// `buf` needs room for `n` bytes. Fewer come back only at the end of the file; after an error part
// of `buf` may be overwritten.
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
  return writeThen(h, offset, data, false, d);
}

// The handle is given up whatever the result, so the caller must not use or close it again.
SftpErr SftpClient::writeAndClose(const SftpHandle& h, uint64_t offset, std::string_view data, Deadline d) {
  return writeThen(h, offset, data, true, d);
}

SftpErr SftpClient::writeThen(const SftpHandle& h, uint64_t offset, std::string_view data, bool closeAfter,
                              Deadline d) {
  if (data.size() > std::numeric_limits<uint64_t>::max() - offset) {
    if (closeAfter) closeLater(h);
    return SftpError{Error::plain("sftp write: the offset and length pass the largest file offset"), 0};
  }
  if (auto err = settleLimits(d)) {
    if (closeAfter) closeLater(h);
    return err;
  }
  const uint32_t chunk = writeChunkBytes(h);
  const unsigned inFlight = std::max(1u, options_.writesInFlight);
  std::deque<uint32_t> queue;
  std::optional<uint32_t> closeId;
  size_t pos = 0;
  // Once a CLOSE is sent, only its reply is dropped; a second CLOSE would name a handle the server
  // may have released.
  auto stop = [&](SftpError e) -> SftpErr {
    abandonAll({queue.begin(), queue.end()});
    if (closeId) {
      abandon(*closeId);
    } else if (closeAfter) {
      closeLater(h);
    }
    return e;
  };
  for (;;) {
    // Empty data with `closeAfter` still enters here and sends a lone CLOSE; without it, the call
    // succeeds without any request.
    if (queue.size() <= inFlight / 2 && (pos < data.size() || (closeAfter && !closeId))) {
      std::vector<Request> batch;
      while (queue.size() + batch.size() < inFlight && pos < data.size()) {
        // With a chunk of 32768, 100000 bytes become three full WRITEs and one of 1696.
        const size_t n = std::min<size_t>(chunk, data.size() - pos);
        batch.push_back({kWrite, writeBody(h, offset + pos, data.substr(pos, n)), kStatus});
        pos += n;
      }
      // The CLOSE rides behind the last WRITE; the server answers it after them.
      const bool withClose = closeAfter && pos == data.size();
      if (withClose) batch.push_back({kClose, handleBody(h), kStatus});
      auto ids = sendAll(batch, d);
      if (!ids) return stop(ids.failure());
      if (withClose) {
        // The CLOSE went last, so its id is last. It leaves the list so that the queue holds
        // WRITEs alone.
        closeId = ids->back();
        ids->pop_back();
      }
      queue.insert(queue.end(), ids->begin(), ids->end());
    }
    if (queue.empty()) break;
    const uint32_t id = queue.front();
    queue.pop_front();
    auto r = await(id, d);
    if (!r) return stop(r.failure());
    if (r->status != kSftpOk) return stop(statusError("sftp write", *r));
  }
  if (!closeId) return std::nullopt;
  // Taken only after every WRITE succeeded, as the server may report a failed write as late as the
  // close.
  auto r = await(*closeId, d);
  if (!r) return r.failure();
  if (r->status != kSftpOk) return statusError("sftp close", *r);
  return std::nullopt;
}

}  // namespace kv
