// The request/reply machinery of the SFTP client and its single-request operations. Pipelined
// reads and writes are in sftp_transfer.cpp.
#include "src/sftp_client.hpp"

#include "base/text.hpp"
#include "src/sftp_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kv {

using namespace sftp;

namespace {

// Also the threshold in receivePacket between reading through the buffer and reading straight into
// the packet.
constexpr size_t kRxBufferBytes = 64 * 1024;
// Length, type, id, offset and length of a READ reply's header: what a DATA packet adds.
constexpr uint32_t kDataOverheadBytes = 13;
constexpr auto kCloseLaterTimeout = std::chrono::seconds(5);
// The longest a caller without a deadline of its own waits for the server's limits.
constexpr auto kLimitsWait = std::chrono::seconds(5);

constexpr std::string_view kLimitsExtension = "limits@openssh.com";
constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
constexpr std::string_view kHardlinkExtension = "hardlink@openssh.com";
constexpr std::string_view kStatvfsExtension = "statvfs@openssh.com";

// Tells apart the two kinds of receive failure: after a time-out the client stays usable, while
// any other failure ends it for all callers.
bool isTimeout(const Error& e) { return e.hasCode(kTimeoutCode); }

Error timeoutError() { return RPCError{std::string(kTimeoutCode), "SFTP request timed out", std::nullopt}; }

// A plain error carries no time-out code, so isTimeout is false for it and receiveOne treats it as
// the end of the client.
Error protocolError(std::string_view what) { return Error::plain(fmt::format("SFTP protocol error: {}", what)); }

// A STATUS where a result was expected: the server's error, or a bare OK that says nothing.
SftpError noResult(std::string_view what, const Reply& r) {
  // OK is not a failure code, so it can't be passed on as the server's error; the request still
  // failed because the attributes, handle or names it asked for did not come.
  if (r.status == kSftpOk) return {Error::plain(fmt::format("{}: the server answered OK without a result", what)), 0};
  return statusError(what, r);
}

// Encodes one length-prefixed string. Handles have the same wire form as paths, so the handle
// requests use this too.
std::string pathBody(const std::string& path) {
  std::string b;
  putString(b, path);
  return b;
}

std::string twoPathBody(const std::string& a, const std::string& b) {
  std::string body;
  putString(body, a);
  putString(body, b);
  return body;
}

std::string what(std::string_view op, const std::string& path) { return fmt::format("sftp {} {}", op, path); }

std::string what(std::string_view op, const std::string& from, const std::string& to) {
  return fmt::format("sftp {} {} {}", op, from, to);
}

}  // namespace

// A request that waits for its reply. An abandoned one is dropped when the reply comes.
struct SftpClient::Slot {
  uint8_t expect = 0;
  // Handed to parseReply as the bound on a DATA reply; 0 for requests that expect none.
  uint32_t dataLimit = 0;
  // Set by dispatchLocked once `reply` is filled; the slot then waits in the map until its caller
  // takes it or gives it up.
  bool done = false;
  bool abandoned = false;
  Reply reply;
};

SftpClient::SftpClient(std::shared_ptr<ByteStream> stream, SftpOptions options)
    : stream_(std::move(stream)), options_(options), rxBuf_(kRxBufferBytes, '\0') {}

// Closes the stream even if the owner never called close(); a repeated close keeps the first
// error.
SftpClient::~SftpClient() { close(); }

Result<std::shared_ptr<SftpClient>> SftpClient::start(std::shared_ptr<ByteStream> stream, Deadline deadline,
                                                      SftpOptions options) {
  // The constructor is private, so std::make_shared can't reach it.
  std::shared_ptr<SftpClient> c(new SftpClient(std::move(stream), options));
  if (auto err = c->handshake(deadline)) {
    c->close();
    return *err;
  }
  return c;
}

// Runs before start hands the client out, so no other thread exists yet and receivePacket can be
// called directly, without mu_ or receiving_.
Err SftpClient::handshake(Deadline d) {
  std::string init;
  // INIT has no request id, so it is built by hand: 5 is one type byte plus the four bytes of the
  // version.
  putUint32(init, 5);
  putUint8(init, kInit);
  putUint32(init, kProtocolVersion);
  // A server whose subsystem ends at once may close the channel before the request is written. What
  // it sent before it closed (text of a shell, or nothing) says why the start failed, as it does when
  // the close comes after the request, so a failed write still reads what has arrived.
  const Err written = stream_->write(init, d);
  // After a failed write only what has already arrived is of interest, so the wait is cut to one
  // second even when the caller's deadline is far off.
  auto packet = receivePacket(written ? std::min(d, deadlineIn(std::chrono::seconds(1))) : d);
  if (!packet) {
    if (auto text = textBeforeVersion())
      return Error::plain(fmt::format("the remote shell printed text before the SFTP stream (\"{}\"); the login's "
                                      "shell start-up files must print nothing when the shell is not interactive",
                                      *text));
    // The failed write is the real cause here; the time-out only says that nothing more came in
    // that one second.
    if (written && isTimeout(packet.error())) return written;
    return packet.error();
  }
  // A VERSION reply does not make up for the failed write: the stream can't carry further
  // requests, so the start fails all the same.
  if (written) return written;
  noteReceived();
  Version v;
  if (auto bad = parseVersion(*packet, v)) return protocolError(*bad);
  if (v.version != kProtocolVersion) return Error::plain(fmt::format("unsupported SFTP version {}", v.version));
  version_ = v.version;
  extensions_ = std::move(v.extensions);
  if (!hasExtension(kLimitsExtension)) return std::nullopt;
  // Sent without waiting. Its id is kept for settleLimits, and its slot stays in slots_ until that
  // call takes the answer.
  auto id = send(kExtended, pathBody(std::string(kLimitsExtension)), kExtendedReply, d);
  if (!id) return id.error();
  limitsRequest_ = *id;
  limitsPending_ = true;
  return std::nullopt;
}

// Works on the bytes that receivePacket left in rxBuf_: it refuses a bad length before moving
// rxBegin_, so the text is still there from its first byte. "Welc", for example, reads as the
// length 0x57656C63, about 1.4 billion, which is refused.
std::optional<std::string> SftpClient::textBeforeVersion() const {
  // A real packet's length starts with a zero byte (the bound is far below 2^24); any text byte
  // there reads as a length that the bound refuses.
  const std::string_view got = std::string_view(rxBuf_).substr(rxBegin_, rxEnd_ - rxBegin_);
  // Printable ASCII, tab, CR, LF, and the bytes of UTF-8 text beyond ASCII.
  auto textByte = [](unsigned char c) {
    // 0xC0, 0xC1 and everything above 0xF4 never occur in UTF-8. Bytes are judged one at a time,
    // so this is a guess at text and not a check of valid sequences.
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n' ||
           (c >= 0x80 && c <= 0xF4 && c != 0xC0 && c != 0xC1);
  };
  // Fewer than four bytes were never read as a length, and inside a packet a good length has
  // already been accepted; neither case points to shell text.
  if (rxInPacket_ || got.size() < 4 || !textByte(static_cast<unsigned char>(got[0]))) return std::nullopt;
  // Its first line, at most 80 bytes.
  size_t end = 0;
  while (end < got.size() && end < 80 && got[end] != '\n' && textByte(static_cast<unsigned char>(got[end]))) ++end;
  while (end > 0 && (got[end - 1] == '\r' || got[end - 1] == ' ')) --end;
  std::string line = visibleBytes(got.substr(0, end));
  if (end == 80) line += "…";
  return line;
}

// One caller at a time waits for the answer under limitsMu_; the others queue on that lock up to
// their own deadlines. Success clears limitsPending_, while a failure is stored and returned to
// later calls, which go on with the limits held so far instead of waiting again.
SftpErr SftpClient::settleLimits(Deadline d) {
  // The path of most calls, without a lock. limits_ is filled before limitsPending_ turns false,
  // so a caller that sees false also sees the final values.
  if (!limitsPending_) return std::nullopt;
  std::unique_lock<std::timed_mutex> lk(limitsMu_, d);
  if (!lk.owns_lock()) return SftpError{timeoutError(), 0};
  if (!limitsPending_) return std::nullopt;  // another caller took it meanwhile
  if (limitsFailure_) return limitsFailure_;
  // await leaves the slot erased or marked abandoned whatever the outcome, so this id must not be
  // awaited a second time: slots_.at would throw once the slot is gone.
  auto r = await(*limitsRequest_, d);
  limitsRequest_.reset();  // awaited once: a reply that comes late is dropped
  if (!r) {
    limitsFailure_ = r.failure();
    return limitsFailure_;
  }
  if (r->type == kExtendedReply) {
    WireReader w(r->extended);
    uint64_t packet = 0, read = 0, write = 0, handles = 0;
    if (!w.uint64(packet) || !w.uint64(read) || !w.uint64(write) || !w.uint64(handles) || !w.done()) {
      Error e = protocolError("malformed limits@openssh.com reply");
      // Ends the client for every caller, not just this one. fail() takes mu_, which is free here
      // because await has released it.
      fail(e);
      limitsFailure_ = SftpError{e, 0};
      return limitsFailure_;
    }
    // Zero is stored as it is and means no stated limit; writeChunkBytes then applies no packet
    // bound.
    limits_.maxPacketBytes = packet;
    // A zero here would leave chunks of no use, so the default of 32768 stays.
    if (read > 0) limits_.maxReadBytes = read;
    if (write > 0) limits_.maxWriteBytes = write;
    limits_.maxOpenHandles = handles;
  }  // a STATUS: announced but refused, the defaults stay
  limitsPending_ = false;
  return std::nullopt;
}

const SftpLimits& SftpClient::limits() {
  // The outcome is dropped on purpose: a failed or late answer leaves usable defaults, and a
  // broken client reports its error at the next request.
  settleLimits(deadlineIn(kLimitsWait));
  return limits_;
}

void SftpClient::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The first error wins, so a close after a failure does not hide the reason from callers still
    // waiting.
    if (!broken_) broken_ = Error::plain("SFTP client closed");
    cv_.notify_all();
  }
  stream_->close();
}

bool SftpClient::hasExtension(std::string_view name) const {
  return std::any_of(extensions_.begin(), extensions_.end(), [&](auto& e) { return e.first == name; });
}

bool SftpClient::hasExtension(std::string_view name, std::string_view data) const {
  return std::any_of(extensions_.begin(), extensions_.end(),
                     [&](auto& e) { return e.first == name && e.second == data; });
}

uint32_t SftpClient::readChunkBytes() {
  settleLimits(deadlineIn(kLimitsWait));
  // Taking off the overhead keeps the largest DATA reply under the packet length that
  // receivePacket accepts; a larger READ could make the server send a packet that ends the client.
  uint64_t n = std::min<uint64_t>({options_.readBytes, limits_.maxReadBytes, kSftpMaxPacketBytes - kDataOverheadBytes});
  // At least 1, so that an option of 0 can't produce reads of no bytes, which would look like the
  // end of the file.
  return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
}

uint32_t SftpClient::writeChunkBytes(const SftpHandle& h) {
  settleLimits(deadlineIn(kLimitsWait));
  uint64_t n = std::min<uint64_t>(options_.writeBytes, limits_.maxWriteBytes);
  // type, id, handle string, offset, data length
  const uint64_t header = 1 + 4 + 4 + h.id.size() + 8 + 4;
  // The header grows with the handle. A 4-byte handle makes it 25 bytes, so a packet limit of
  // 32768 leaves 32743 bytes of data. A limit no larger than the header is passed over, since the
  // subtraction would wrap around.
  if (limits_.maxPacketBytes > header) n = std::min(n, limits_.maxPacketBytes - header);
  return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
}

// --- sending and receiving ---

SftpResult<std::vector<uint32_t>> SftpClient::sendAll(const std::vector<Request>& requests, Deadline d) {
  std::vector<uint32_t> ids;
  ids.reserve(requests.size());
  {
    // The slots are entered before anything is written, because another thread may receive the
    // reply the moment the request is out, and a reply without a slot ends the client.
    std::lock_guard<std::mutex> lk(mu_);
    if (broken_) return brokenLocked();
    for (auto& r : requests) {
      uint32_t id = 0;
      do {
        // The counter wraps after 2^32 requests, so an id still held by a slow or abandoned
        // request has to be skipped.
        id = nextId_++;
      } while (id == 0 || slots_.count(id) != 0);  // 0 is never an id: callers may use it for none
      auto slot = std::make_unique<Slot>();
      slot->expect = r.expect;
      slot->dataLimit = r.dataLimit;
      slots_.emplace(id, std::move(slot));
      ids.push_back(id);
    }
  }
  std::string packets;
  for (size_t i = 0; i < requests.size(); ++i) packets += requestPacket(requests[i].type, ids[i], requests[i].body);
  // One writer at a time, and one write for the whole list, so that packets of different threads
  // never mix. mu_ is not held meanwhile, which lets replies be received during a slow write.
  std::unique_lock<std::timed_mutex> writer(sendMu_, d);
  if (!writer.owns_lock()) {
    std::lock_guard<std::mutex> lk(mu_);
    // Erased and not marked abandoned: only a reply removes an abandoned slot, so these would stay
    // for the life of the client.
    for (uint32_t id : ids) slots_.erase(id);  // never sent: no reply will come
    return timeoutError();
  }
  if (auto err = stream_->write(packets, d)) {
    writer.unlock();
    // Part of a packet may be out: the server can no longer parse the stream.
    fail(isTimeout(*err) ? Error::plain("SFTP stream broken: a request was cut off at its deadline") : *err);
    // The client is broken by now, so abandon erases these slots instead of marking them.
    abandonAll(ids);
    return *err;
  }
  return ids;
}

SftpResult<uint32_t> SftpClient::send(uint8_t type, std::string_view body, uint8_t expect, Deadline d,
                                      uint32_t dataLimit) {
  auto ids = sendAll({Request{type, std::string(body), expect, dataLimit}}, d);
  if (!ids) return ids.failure();
  return ids->front();
}

SftpResult<SftpClient::Reply> SftpClient::call(uint8_t type, std::string_view body, uint8_t expect, Deadline d) {
  auto id = send(type, body, expect, d);
  if (!id) return id.failure();
  return await(*id, d);
}

// Waits for one reply without a receiver thread. If nobody is receiving, this caller reads packets
// itself and hands each to its slot until its own is done; otherwise it sleeps on cv_ and looks
// again at every wake-up. It consumes the id: afterwards the slot is erased or abandoned.
SftpResult<SftpClient::Reply> SftpClient::await(uint32_t id, Deadline d) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Only this caller removes its own slot, so the reference stays valid while it waits.
    Slot& slot = *slots_.at(id);
    // Looked at before broken_, so a reply that arrived ahead of a failure is still delivered.
    if (slot.done) {
      Reply r = std::move(slot.reply);
      slots_.erase(id);
      return r;
    }
    if (broken_) {
      slots_.erase(id);
      return brokenLocked();
    }
    if (receiving_) {
      // The reply or a failure may come in just as the wait runs out; the loop then handles it
      // instead of reporting a time-out.
      if (cv_.wait_until(lk, d) == std::cv_status::timeout && !slot.done && !broken_) {
        // The slot must stay in the map: dispatchLocked needs it to recognise the late reply.
        // Without it that reply would count as one to an unknown request and end the client.
        slot.abandoned = true;
        return timeoutError();
      }
      continue;
    }
    // Set while mu_ is held, before receiveOne lets go of it, so two callers can never read the
    // stream at once.
    receiving_ = true;
    // Any other failure has set broken_, and the next turn of the loop returns it and erases the
    // slot.
    if (auto err = receiveOne(lk, d); err && isTimeout(*err) && !broken_) {
      slot.abandoned = true;
      return timeoutError();
    }
  }
}

Err SftpClient::receiveOne(std::unique_lock<std::mutex>& lk, Deadline d) {
  // mu_ is free during the read, so other threads can send, give up ids or start to wait. The rx
  // fields need no lock because receiving_ keeps other readers out.
  lk.unlock();
  auto packet = receivePacket(d);
  std::vector<std::string> closeHandles;
  lk.lock();
  receiving_ = false;
  cv_.notify_all();  // another waiter may take over receiving
  Err failure;
  if (!packet) {
    // A partly read packet stays in the rx fields, and the next receiver goes on from there.
    if (isTimeout(packet.error()) && !broken_) return packet.error();
    failure = packet.error();
  } else {
    noteReceived();
    failure = dispatchLocked(std::move(*packet), closeHandles);
  }
  if (failure) {
    failLocked(*failure);
    lk.unlock();
    stream_->close();
    lk.lock();
    return failure;
  }
  if (!closeHandles.empty()) {
    // Sending a CLOSE enters a slot of its own, which takes mu_; holding it here would deadlock.
    lk.unlock();
    sendCloses(closeHandles);
    lk.lock();
  }
  return std::nullopt;
}

SftpResult<std::vector<uint32_t>> SftpClient::sendBatch(const std::vector<Request>& requests, Deadline d) {
  return sendAll(requests, d);
}

SftpErr SftpClient::Batch::send(SftpClient& c, Deadline d) {
  if (items_.empty()) return std::nullopt;
  // Taken out before sending, so the batch is empty even after a failure. The id pointers must
  // stay valid until this call returns.
  std::vector<Item> items = std::move(items_);
  items_.clear();
  std::vector<Request> requests;
  requests.reserve(items.size());
  for (auto& i : items) requests.push_back(std::move(i.request));
  auto ids = c.sendBatch(requests, d);
  if (!ids) return SftpError{ids.error(), 0};
  // sendAll returns the ids in the order of the requests, which is what pairs each one with its
  // asker.
  for (size_t i = 0; i < items.size(); ++i) *items[i].id = (*ids)[i];
  return std::nullopt;
}

bool SftpClient::answered(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  // True means that taking the id will not block, not that the request succeeded: on a broken
  // client the take returns the failure at once.
  if (broken_) return true;
  auto it = slots_.find(id);
  return it == slots_.end() || it->second->done;
}

// Takes no id and consumes no answer. It can return after a packet for somebody else, a dropped
// reply or a chance wake-up, so callers check `answered` or takeArrivals and call again.
SftpErr SftpClient::pump(Deadline d) {
  std::unique_lock<std::mutex> lk(mu_);
  if (broken_) return brokenLocked();
  if (receiving_) {
    // Another caller receives: its next packet wakes this one.
    if (cv_.wait_until(lk, d) == std::cv_status::timeout) return SftpError{timeoutError(), 0};
    return std::nullopt;
  }
  receiving_ = true;
  if (auto err = receiveOne(lk, d)) {
    // broken_ may hold an earlier error than the one just met, such as a close by another thread;
    // all callers get the same one.
    if (broken_) return brokenLocked();
    return SftpError{*err, 0};
  }
  return std::nullopt;
}

SftpClient::Request SftpClient::lstatRequest(const std::string& path) { return {kLstat, pathBody(path), kAttrs}; }

SftpClient::Request SftpClient::openRequest(const std::string& path, uint32_t flags, const SftpAttrs& attrs) {
  std::string body = pathBody(path);
  putUint32(body, flags);
  putAttrs(body, attrs);
  return {kOpen, std::move(body), kHandle};
}

SftpClient::Request SftpClient::fstatRequest(const SftpHandle& h) { return {kFstat, pathBody(h.id), kAttrs}; }

// The attributes follow the handle string directly, the same body that fsetstat sends when it
// waits for its reply.
SftpClient::Request SftpClient::fsetstatRequest(const SftpHandle& h, const SftpAttrs& attrs) {
  std::string body = pathBody(h.id);
  putAttrs(body, attrs);
  return {kFsetstat, std::move(body), kStatus};
}

SftpClient::Request SftpClient::closeRequest(const SftpHandle& h) { return {kClose, pathBody(h.id), kStatus}; }

SftpClient::Request SftpClient::removeRequest(const std::string& path) { return {kRemove, pathBody(path), kStatus}; }

SftpClient::Request SftpClient::rmdirRequest(const std::string& path) { return {kRmdir, pathBody(path), kStatus}; }

SftpResult<SftpAttrs> SftpClient::takeAttrs(uint32_t id, std::string_view op, Deadline d) {
  auto r = await(id, d);
  if (!r) return r.failure();
  // Attributes were asked for, so a STATUS of any code, OK included, is a failure here.
  if (r->type == kStatus) return noResult(op, *r);
  return std::move(r->attrs);
}

SftpResult<SftpHandle> SftpClient::takeHandle(uint32_t id, std::string_view op, Deadline d) {
  auto r = await(id, d);
  if (!r) return r.failure();
  if (r->type == kStatus) return noResult(op, *r);
  return SftpHandle{std::move(r->handle)};
}

SftpErr SftpClient::takeStatus(uint32_t id, std::string_view op, Deadline d) {
  auto r = await(id, d);
  if (!r) return r.failure();
  // These requests expect STATUS, and dispatchLocked lets no other type through, so `status` is
  // what the server sent.
  if (r->status != kSftpOk) return statusError(op, *r);
  return std::nullopt;
}

// Runs with mu_ held. An error returned from here makes receiveOne end the client, since a reply
// that can't be matched or parsed leaves no way to trust what follows.
Err SftpClient::dispatchLocked(std::string packet, std::vector<std::string>& closeHandles) {
  uint8_t type = 0;
  uint32_t id = 0;
  if (!peekHeader(packet, type, id)) return protocolError("short reply");
  auto it = slots_.find(id);
  if (it == slots_.end()) return protocolError(fmt::format("reply to unknown request {}", id));
  Slot& slot = *it->second;
  if (slot.done) return protocolError(fmt::format("second reply to request {}", id));
  // STATUS is accepted for every request, as that is how a server reports failure.
  if (type != kStatus && type != slot.expect) {
    return protocolError(fmt::format("reply type {} to a request expecting type {}", type, slot.expect));
  }
  Reply r;
  if (auto bad = parseReply(std::move(packet), slot.dataLimit, r)) return protocolError(*bad);
  if (slot.abandoned) {
    // Nobody will ever use this handle, and the server would keep it open. The CLOSE is left to
    // receiveOne, because sending needs mu_.
    if (r.type == kHandle) closeHandles.push_back(std::move(r.handle));
    slots_.erase(it);
    return std::nullopt;
  }
  slot.reply = std::move(r);
  slot.done = true;
  // Dropped replies return above, so only ids that somebody may still take are listed.
  if (trackArrivals_) arrivals_.push_back(id);
  return std::nullopt;
}

void SftpClient::trackArrivals(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  trackArrivals_ = on;
  // The swap also gives back the memory, which clear() would keep.
  if (!on) std::vector<uint32_t>().swap(arrivals_);
}

std::vector<uint32_t> SftpClient::takeArrivals() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::exchange(arrivals_, {});
}

// Builds one packet in two steps, the length and then the body, and keeps its progress in the rx
// fields so that a time-out at any read loses nothing. Bytes beyond the packet stay in rxBuf_ for
// the next call. The result starts at the type byte, without the length field.
Result<std::string> SftpClient::receivePacket(Deadline d) {
  for (;;) {
    const size_t avail = rxEnd_ - rxBegin_;
    if (!rxInPacket_) {
      if (avail >= 4) {
        uint32_t len = 0;
        WireReader(std::string_view(rxBuf_).substr(rxBegin_, 4)).uint32(len);
        // Type and id (or version) at least; the bound comes before the allocation.
        if (len < 5 || len > kSftpMaxPacketBytes) return protocolError(fmt::format("packet length {}", len));
        rxBegin_ += 4;
        rxPacket_.resize(len);
        rxFilled_ = 0;
        rxInPacket_ = true;
        continue;
      }
      // Fewer than four bytes are left; moving them to the front makes room to read the rest of
      // the length and as much after it as fits.
      std::memmove(rxBuf_.data(), rxBuf_.data() + rxBegin_, avail);
      rxBegin_ = 0;
      rxEnd_ = avail;
      auto n = stream_->read(rxBuf_.data() + rxEnd_, rxBuf_.size() - rxEnd_, d);
      if (!n) return n.error();
      if (*n == 0) {
        // An end between packets is a plain close by the server; an end after one to three bytes
        // of a length is a cut packet.
        if (avail == 0) return Error::plain("SFTP server closed the connection");
        return protocolError("the stream ended inside a packet");
      }
      rxEnd_ += *n;
      continue;
    }
    size_t need = rxPacket_.size() - rxFilled_;
    if (avail > 0) {
      const size_t k = std::min(avail, need);
      std::memcpy(rxPacket_.data() + rxFilled_, rxBuf_.data() + rxBegin_, k);
      rxBegin_ += k;
      rxFilled_ += k;
      need -= k;
    }
    if (need == 0) {
      rxInPacket_ = false;
      return std::move(rxPacket_);
    }
    // The body still needs bytes, so the buffer has been used up and can be filled from its start.
    rxBegin_ = rxEnd_ = 0;
    // A large remainder goes straight into the packet; a small one through the buffer.
    const bool direct = need >= rxBuf_.size();
    char* into = direct ? rxPacket_.data() + rxFilled_ : rxBuf_.data();
    // If a first read fills the buffer, it brings 4 bytes of length and 65532 of body. A packet of
    // 200000 bytes then still needs 134468, read straight into place; one of 100000 needs 34468,
    // which goes through the buffer and may bring the start of the next packet along.
    auto n = stream_->read(into, direct ? need : rxBuf_.size(), d);
    if (!n) return n.error();
    if (*n == 0) return protocolError("the stream ended inside a packet");
    if (direct) {
      rxFilled_ += *n;
    } else {
      rxEnd_ = *n;
    }
  }
}

// Needs mu_. Keeps the first error and wakes every waiter, so that each sees broken_ and returns.
void SftpClient::failLocked(const Error& e) {
  if (!broken_) broken_ = e;
  cv_.notify_all();
}

// Takes mu_ itself, so a caller that holds it must use failLocked and close the stream after
// unlocking, as receiveOne does.
void SftpClient::fail(const Error& e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    failLocked(e);
  }
  stream_->close();
}

// Needs mu_ held and broken_ set. The code 0 marks an error that is not a status from the server.
SftpError SftpClient::brokenLocked() const { return {*broken_, 0}; }

void SftpClient::abandon(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  // No further reply will come for such a slot, so nothing would remove it later.
  if (it->second->done || broken_) {
    slots_.erase(it);
  } else {
    it->second->abandoned = true;
  }
}

void SftpClient::abandonAll(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) abandon(id);
}

void SftpClient::sendCloses(const std::vector<std::string>& handles) {
  for (auto& h : handles) closeLater(SftpHandle{h});
}

void SftpClient::closeLater(const SftpHandle& h) {
  // The deadline covers getting the request out, not the reply. A failed send is ignored, and
  // sendAll has then already cleared its slot.
  auto id = send(kClose, pathBody(h.id), kStatus, deadlineIn(kCloseLaterTimeout));
  if (id) abandon(*id);
}

// --- single-request operations ---

SftpErr SftpClient::statusCall(uint8_t type, std::string_view body, std::string_view op, Deadline d) {
  auto id = send(type, body, kStatus, d);
  if (!id) return id.failure();
  return takeStatus(*id, op, d);
}

SftpErr SftpClient::extendedStatus(std::string_view name, std::string_view args, std::string_view op, Deadline d) {
  // Answered without a round trip, under the same code as a server's own refusal, so callers can
  // fall back in one place.
  if (!hasExtension(name)) {
    return SftpError{Error::plain(fmt::format("{}: the SFTP server does not support {}", op, name)),
                     kSftpOpUnsupported};
  }
  std::string body;
  putString(body, name);
  body.append(args);
  return statusCall(kExtended, body, op, d);
}

SftpResult<SftpAttrs> SftpClient::attrsCall(uint8_t type, std::string_view body, std::string_view op, Deadline d) {
  auto id = send(type, body, kAttrs, d);
  if (!id) return id.failure();
  return takeAttrs(*id, op, d);
}

SftpResult<SftpHandle> SftpClient::handleCall(uint8_t type, std::string_view body, std::string_view op, Deadline d) {
  auto id = send(type, body, kHandle, d);
  if (!id) return id.failure();
  return takeHandle(*id, op, d);
}

SftpResult<std::string> SftpClient::oneName(uint8_t type, const std::string& path, std::string_view op, Deadline d) {
  auto r = call(type, pathBody(path), kName, d);
  if (!r) return r.failure();
  if (r->type == kStatus) return noResult(op, *r);
  // Only this call fails: the packet was well formed, so the client stays usable.
  if (r->names.size() != 1) {
    return Error::plain(fmt::format("{}: the server sent {} names instead of one", op, r->names.size()));
  }
  return std::move(r->names[0].filename);
}

SftpResult<SftpAttrs> SftpClient::stat(const std::string& path, Deadline d) {
  return attrsCall(kStat, pathBody(path), what("stat", path), d);
}

SftpResult<SftpAttrs> SftpClient::lstat(const std::string& path, Deadline d) {
  return attrsCall(kLstat, pathBody(path), what("lstat", path), d);
}

SftpResult<SftpAttrs> SftpClient::fstat(const SftpHandle& h, Deadline d) {
  return attrsCall(kFstat, pathBody(h.id), "sftp fstat", d);
}

// `buf` must have room for ahead.length bytes. The ids in `ahead` belong to this call from here
// on: they are taken or given up on every path.
SftpResult<SftpClient::StatAndRead> SftpClient::fstatAndTakeReads(const SftpHandle& h, SftpReadAhead ahead, char* buf,
                                                                  Deadline d) {
  std::vector<uint32_t> pending;
  for (auto& r : ahead.reads) pending.push_back(r.id);
  auto id = send(kFstat, pathBody(h.id), kAttrs, d);
  if (!id) {
    abandonAll(pending);
    return id.failure();
  }
  size_t filled = 0;
  auto copy = [&](std::string_view data) -> Err {
    // `filled` never exceeds ahead.length, so the subtraction can't wrap. With a length of 100 and
    // 60 bytes filled, a piece of 41 is refused before it is copied.
    if (data.size() > ahead.length - filled) return Error::plain("sftp read: the server sent more than asked for");
    std::memcpy(buf + filled, data.data(), data.size());
    filled += data.size();
    return std::nullopt;
  };
  const uint64_t end = ahead.offset + ahead.length;
  // Passing `end` as the next offset too means no new range is left to ask for beyond the reads
  // already sent.
  auto got = streamReads(h, {ahead.reads.begin(), ahead.reads.end()}, end, end, copy, d);
  // Awaited even when the reads failed, since the FSTAT's slot would otherwise stay behind.
  auto r = await(*id, d);
  if (!r) return r.failure();
  if (r->type == kStatus) return noResult("sftp fstat", *r);
  if (!got) return StatAndRead{std::move(r->attrs), got.failure()};
  return StatAndRead{std::move(r->attrs), filled};
}

SftpErr SftpClient::setstat(const std::string& path, const SftpAttrs& attrs, Deadline d) {
  std::string body = pathBody(path);
  putAttrs(body, attrs);
  return statusCall(kSetstat, body, what("setstat", path), d);
}

SftpErr SftpClient::fsetstat(const SftpHandle& h, const SftpAttrs& attrs, Deadline d) {
  std::string body = pathBody(h.id);
  putAttrs(body, attrs);
  return statusCall(kFsetstat, body, "sftp fsetstat", d);
}

SftpResult<std::string> SftpClient::realpath(const std::string& path, Deadline d) {
  return oneName(kRealpath, path, what("realpath", path), d);
}

SftpResult<std::string> SftpClient::readlink(const std::string& path, Deadline d) {
  return oneName(kReadlink, path, what("readlink", path), d);
}

// OpenSSH takes the target first and the new link second (the reverse of the draft's order).
SftpErr SftpClient::symlink(const std::string& target, const std::string& linkPath, Deadline d) {
  return statusCall(kSymlink, twoPathBody(target, linkPath), what("symlink", target, linkPath), d);
}

SftpResult<SftpHandle> SftpClient::opendir(const std::string& path, Deadline d) {
  return handleCall(kOpendir, pathBody(path), what("opendir", path), d);
}

SftpResult<std::vector<SftpName>> SftpClient::readdir(const SftpHandle& h, Deadline d) {
  auto r = call(kReaddir, pathBody(h.id), kName, d);
  if (!r) return r.failure();
  if (r->type == kStatus) {
    // The server reports the end of a directory as a STATUS, which is no error here; the empty
    // list tells it to the caller.
    if (r->status == kSftpEof) return std::vector<SftpName>{};
    return noResult("sftp readdir", *r);
  }
  return std::move(r->names);
}

SftpResult<std::vector<SftpName>> SftpClient::listDir(const std::string& path, Deadline d) {
  auto h = opendir(path, d);
  if (!h) return h.failure();
  // A failed readdir returns early, and the destructor then sends the CLOSE without waiting.
  ScopedHandle dir(*this, std::move(*h));
  std::vector<SftpName> all;
  for (;;) {
    auto batch = readdir(dir.get(), d);
    if (!batch) return batch.failure();
    if (batch->empty()) break;
    std::move(batch->begin(), batch->end(), std::back_inserter(all));
  }
  // close() marks the handle as closed before it sends, so the destructor does not send a second
  // CLOSE even when this one fails. The entries are then dropped and the error is returned.
  if (auto err = dir.close(d)) return *err;
  return all;
}

SftpResult<SftpHandle> SftpClient::open(const std::string& path, uint32_t flags, const SftpAttrs& attrs, Deadline d) {
  // Takes the body from openRequest, so single and batched opens can't differ on the wire.
  return handleCall(kOpen, openRequest(path, flags, attrs).body, what("open", path), d);
}

SftpErr SftpClient::close(const SftpHandle& h, Deadline d) { return statusCall(kClose, pathBody(h.id), "sftp close", d); }

SftpErr SftpClient::remove(const std::string& path, Deadline d) {
  return statusCall(kRemove, pathBody(path), what("remove", path), d);
}

SftpErr SftpClient::mkdir(const std::string& path, const SftpAttrs& attrs, Deadline d) {
  std::string body = pathBody(path);
  putAttrs(body, attrs);
  return statusCall(kMkdir, body, what("mkdir", path), d);
}

SftpErr SftpClient::rmdir(const std::string& path, Deadline d) {
  return statusCall(kRmdir, pathBody(path), what("rmdir", path), d);
}

SftpErr SftpClient::rename(const std::string& from, const std::string& to, Deadline d) {
  return statusCall(kRename, twoPathBody(from, to), what("rename", from, to), d);
}

SftpErr SftpClient::posixRename(const std::string& from, const std::string& to, Deadline d) {
  return extendedStatus(kPosixRenameExtension, twoPathBody(from, to), what("posix-rename", from, to), d);
}

SftpErr SftpClient::hardlink(const std::string& from, const std::string& to, Deadline d) {
  return extendedStatus(kHardlinkExtension, twoPathBody(from, to), what("hardlink", from, to), d);
}

uint64_t SftpFsStats::availableBytes() const {
  // The division tests for overflow without causing it: with 4096-byte fragments the quotient is
  // 2^52 - 1, so 2^52 blocks give UINT64_MAX. A fragment size of 0 skips the division and yields
  // 0.
  if (fragmentBytes != 0 && availableBlocks > UINT64_MAX / fragmentBytes) return UINT64_MAX;
  return availableBlocks * fragmentBytes;
}

SftpResult<SftpFsStats> SftpClient::statvfs(const std::string& path, Deadline d) {
  const std::string op = what("statvfs", path);
  // The same check as in extendedStatus, which can't be used here because it expects a STATUS and
  // this answer carries data.
  if (!hasExtension(kStatvfsExtension))
    return SftpError{Error::plain(fmt::format("{}: the SFTP server does not support {}", op, kStatvfsExtension)),
                     kSftpOpUnsupported};
  std::string body;
  putString(body, kStatvfsExtension);
  body.append(pathBody(path));
  auto r = call(kExtended, body, kExtendedReply, d);
  if (!r) return r.failure();
  if (r->type == kStatus) return noResult(op, *r);
  // bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax
  WireReader w(r->extended);
  SftpFsStats out;
  uint64_t skipped = 0;
  bool ok = w.uint64(out.blockBytes) && w.uint64(out.fragmentBytes) && w.uint64(out.blocks) &&
            w.uint64(out.freeBlocks) && w.uint64(out.availableBlocks);
  // Five numbers are kept and six read past, 88 bytes in all; the loop stops at the first one
  // missing.
  for (int i = 0; ok && i < 6; ++i) ok = w.uint64(skipped);
  // Bytes left over count as malformed too. Unlike a bad limits reply, this fails the one call and
  // leaves the client running.
  if (!ok || !w.done()) return SftpError{protocolError("malformed statvfs@openssh.com reply"), 0};
  return out;
}

}  // namespace kv
