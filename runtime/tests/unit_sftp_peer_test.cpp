// The SFTP client against small scripted servers on a socketpair: hostile replies that must end
// the client without a crash or a large allocation, time-outs and late replies, short and
// reordered DATA replies, and writes held to the server's limit.
#include "src/sftp_client.hpp"
#include "src/sftp_wire.hpp"
#include "support/sftp_local.hpp"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <poll.h>
#include <thread>

using namespace kvtest;
using namespace std::chrono_literals;
using kv::SftpClient;
using testing::HasSubstr;
using testing::StartsWith;
namespace sftp = kv::sftp;

namespace {

// For every packet but INIT the four bytes after the type are the request id. INIT carries its
// protocol version there, so next() can parse both kinds the same way.
struct Packet {
  uint8_t type = 0;
  uint32_t id = 0;  // the version for INIT
  std::string body;  // after the id
};

// The encoders here return single fields as strings, so a scripted body is built by joining them
// in wire order. They use the same kv helpers as the protocol code, which leaves the hand-made
// malformations as the only difference from a proper packet.
std::string u32(uint32_t v) {
  std::string s;
  kv::putUint32(s, v);
  return s;
}

std::string str(std::string_view v) {
  std::string s;
  kv::putString(s, v);
  return s;
}

std::string u64(uint64_t v) {
  std::string s;
  kv::putUint64(s, v);
  return s;
}

// Replies have the same frame as requests (length, type, id, body), so the request builder serves
// here too. The result includes the length prefix, because FakeServer::send() adds no framing of
// its own.
std::string reply(uint8_t type, uint32_t id, std::string_view body) { return sftp::requestPacket(type, id, body); }
// A STATUS body is the code, the message and a language tag. The tag is sent as an empty string,
// which still takes its four length bytes.
std::string status(uint32_t id, uint32_t code, std::string_view msg = "") {
  return reply(sftp::kStatus, id, u32(code) + str(msg) + str(""));
}
// An ATTRS body holds a flags word and then only the fields the flags announce. With kSize alone
// that is 4 + 8 = 12 bytes.
std::string sizeAttrs(uint64_t size) { return u32(kv::SftpAttrs::kSize) + u64(size); }

// VERSION has no request id, so reply() is not used and the frame is put together by hand. The
// length counts the type byte and the body but not itself: without extensions it is 1 + 4 = 5.
std::string versionPacket(const std::vector<std::pair<std::string, std::string>>& exts, uint32_t version = 3) {
  std::string body = u32(version);
  for (auto& [n, d] : exts) body += str(n) + str(d);
  return u32(static_cast<uint32_t>(1 + body.size())) + std::string(1, char(sftp::kVersion)) + body;
}

// A scripted server on one end of a socketpair; the client gets the other end.
class FakeServer {
 public:
  using Script = std::function<void(FakeServer&)>;
  // The thread starts last because the script may use peer_ at once. It captures `this`, so the
  // object must stay where it is until finish() has joined the thread.
  explicit FakeServer(Script script) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = kv::UniqueFd(sv[1]);
    stream_ = std::make_shared<FdStream>(kv::UniqueFd(sv[0]));
    thread_ = std::thread([this, script = std::move(script)] {
      script(*this);
      // Only the sending side is shut when the script returns. The client can still read
      // everything already sent and then sees the end of the stream, which is how a script that
      // simply returns plays a server that has gone away.
      shutdown(peer_.get(), SHUT_WR);
    });
  }
  ~FakeServer() { finish(); }
  // Ends the script (a blocked read sees the end of the stream) and waits for it.
  void finish() {
    // Shutting both directions wakes a script blocked in poll or recv, and without it the join
    // could wait for a request that never comes. A second call, such as the destructor's after a
    // test's own, is harmless because joinable() is then false. Tests that read variables written
    // by the script call this first, as the join makes those writes visible.
    shutdown(peer_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<kv::ByteStream> stream() const { return stream_; }

  enum class Got { Packet, Timeout, End };
  // The next request, waiting at most `limit`.
  Got next(Packet& p, std::chrono::milliseconds limit = 10s) {
    // The limit covers only the wait for the first byte. Once something has arrived, take() blocks
    // until the whole packet is there or the stream ends.
    pollfd pfd{peer_.get(), POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(limit.count())) == 0) return Got::Timeout;
    std::string len;
    if (!take(4, len)) return Got::End;
    // The length is big-endian. The casts to uint8_t keep a byte of 0x80 or more from being
    // sign-extended into the higher bits.
    uint32_t n = (uint8_t(len[0]) << 24) | (uint8_t(len[1]) << 16) | (uint8_t(len[2]) << 8) | uint8_t(len[3]);
    std::string body;
    // A packet needs at least five bytes, one for the type and four for the id or version. A
    // shorter one is reported as End, like a closed stream, so a script has one case less to
    // handle.
    if (n < 5 || !take(n, body)) return Got::End;
    p.type = uint8_t(body[0]);
    kv::WireReader r(std::string_view(body).substr(1));
    r.uint32(p.id);
    p.body = std::string(r.rest());
    return Got::Packet;
  }
  // The packet is consumed even when it has another type, so a false result means the script has
  // lost its place and should return. A time-out gives false as well.
  bool next(Packet& p, uint8_t type) { return next(p) == Got::Packet && p.type == type; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL matters because a
      // client that has rejected an earlier reply may already have closed its end, and SIGPIPE
      // would then kill the whole test process.
      ssize_t n = ::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(size_t(n));
    }
  }
  // INIT in, VERSION out.
  bool handshake(const std::vector<std::pair<std::string, std::string>>& exts = {}) {
    Packet p;
    if (!next(p, sftp::kInit)) return false;
    send(versionPacket(exts));
    return true;
  }
  // The client reads to the end of what was sent, then the end of the stream.
  void endOutput() { shutdown(peer_.get(), SHUT_WR); }
  // Reads until the client goes away.
  void drain() {
    // The packets read here are thrown away. A silence of 10 s, the default limit of next(), ends
    // the loop too.
    Packet p;
    while (next(p) == Got::Packet) {
    }
  }

 private:
  // Fills `out` with exactly n bytes, however the stream splits them. On false its contents are
  // incomplete and must not be used.
  bool take(size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(peer_.get(), out.data() + got, n - got, 0);
      if (k <= 0) return false;
      got += size_t(k);
    }
    return true;
  }

  kv::UniqueFd peer_;
  std::shared_ptr<FdStream> stream_;
  std::thread thread_;
};

// A bound for calls that should succeed or fail quickly: if the client hangs, the test fails after
// 10 s and does not block for good.
kv::Deadline soon() { return kv::deadlineIn(10s); }

// Returns null when the start fails, because a gtest ASSERT cannot be used in a function that
// returns a value. Callers must ASSERT the pointer before they use it.
std::shared_ptr<SftpClient> started(FakeServer& s, kv::SftpOptions options = {}) {
  auto c = SftpClient::start(s.stream(), soon(), options);
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}

TEST(SftpPeer, RefusesBadVersionReplies) {
  // `bytes` is sent raw, so a case can lie about its own length. In the last case the announced 34
  // bytes hold the type (1), the version (4), the extension name (4 + 24) and a single byte of the
  // next length field, so the extension's data cannot be read.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"length near 4 GiB", u32(0xfffffff0) + "x", "packet length 4294967280"},
      {"one byte past 4 MiB", u32(4 * 1024 * 1024 + 1) + std::string(1, 2), "packet length 4194305"},
      {"too short for a version", u32(3) + "abc", "packet length 3"},
      // A login whose shell start-up files print: the text's first bytes read as a length.
      {"text before the version", "Welcome to host\r\nLast login: today\n" + versionPacket({}, 3),
       "the remote shell printed text before the SFTP stream (\"Welcome to host\")"},
      {"non-ASCII text before the version", "Добро пожаловать\tдомой\n",
       "the remote shell printed text before the SFTP stream (\"Добро пожаловать\\tдомой\")"},
      {"cut off, then the end", u32(100) + std::string(1, 2) + u32(3), "the stream ended inside a packet"},
      {"nothing at all", "", "SFTP server closed the connection"},
      {"another packet type", reply(sftp::kStatus, 3, u32(0)), "expected VERSION, got packet type 101"},
      {"older protocol", versionPacket({}, 2), "unsupported SFTP version 2"},
      {"extension data past the end", u32(34) + std::string(1, char(sftp::kVersion)) + u32(3) +
                                          str("posix-rename@openssh.com") + u32(50),
       "malformed extension in VERSION reply"},
  };

  for (auto& k : cases) {
    // The server lives for one round of the loop, so capturing `k` by reference is sound. The
    // client is declared after it and is therefore destroyed first.
    FakeServer fake([&](FakeServer& s) {
      Packet p;
      // Reading INIT first makes sure the client's write has succeeded before the bad answer
      // arrives. The script then returns, which ends the stream and gives the cut-off and empty
      // cases their end.
      if (!s.next(p, sftp::kInit)) return;
      s.send(k.bytes);
    });
    auto c = SftpClient::start(fake.stream(), soon());
    ASSERT_FALSE(c) << k.name;
    EXPECT_THAT(c.error().text(), HasSubstr(k.error)) << k.name;
  }
}

// A channel the server closed before the client's first write: the write fails, and the reads give
// what the server sent before it closed, then the end (or, with `silent`, only time-outs).
class ClosedFirst final : public kv::ByteStream {
 public:
  ClosedFirst(std::string sent, bool silent) : sent_(std::move(sent)), silent_(silent) {}
  kv::Result<size_t> read(char* buf, size_t n, kv::Deadline) override {
    if (silent_) return kv::RPCError::timeout("nothing arrives");
    // Once `sent_` is used up k is 0, and a read of 0 bytes stands for the end of the stream.
    const size_t k = std::min(n, sent_.size());
    std::memcpy(buf, sent_.data(), k);
    sent_.erase(0, k);
    return k;
  }
  kv::Err write(std::string_view, kv::Deadline) override {
    return kv::Error::plain("SSH channel was closed by the server");
  }
  void close() override {}

 private:
  std::string sent_;
  bool silent_;
};

// When the write of INIT fails, the client should still read, since what the server sent explains
// more than the write error does. Only when the reads bring nothing does the write's own error
// remain.
TEST(SftpPeer, AServerThatClosedBeforeTheInitIsToldAsWhenItClosesAfter) {
  struct Case {
    const char* name;
    std::string sent;
    bool silent;
    std::string error;
  } cases[] = {
      {"a subsystem that ended at once", "", false, "SFTP server closed the connection"},
      {"a shell that printed and ended", "Welcome to host\n", false,
       "the remote shell printed text before the SFTP stream (\"Welcome to host\")"},
      {"a channel that says nothing more", "", true, "SSH channel was closed by the server"},
  };
  for (auto& k : cases) {
    auto c = SftpClient::start(std::make_shared<ClosedFirst>(k.sent, k.silent), soon());
    ASSERT_FALSE(c) << k.name;
    // StartsWith is stricter than HasSubstr: it fails if the write error is put in front of the
    // better explanation.
    EXPECT_THAT(c.error().text(), StartsWith(k.error)) << k.name;
  }
}

TEST(SftpPeer, BadRepliesEndTheClient) {
  // Selects the client call that provokes the reply, as each call expects a different reply type.
  enum class Call { Stat, Realpath, Open, Read };
  struct Case {
    const char* name;
    Call call;
    // The client picks the id, so an answer is built only once the request has been read. "Cut
    // off" keeps 10 of the 21 bytes of an ATTRS reply: the length, the type, the id and one byte
    // of the flags.
    std::function<std::string(uint32_t id)> answer;
    std::string error;
  } cases[] = {
      {"reply to no request", Call::Stat, [](uint32_t id) { return reply(sftp::kAttrs, id + 1000, u32(0)); },
       "reply to unknown request"},
      {"wrong reply type", Call::Stat, [](uint32_t id) { return reply(sftp::kHandle, id, str("h")); },
       "reply type 102 to a request expecting type 105"},
      {"unknown reply type", Call::Stat, [](uint32_t id) { return reply(77, id, ""); }, "reply type 77"},
      {"attribute flags we cannot parse", Call::Stat, [](uint32_t id) { return reply(sftp::kAttrs, id, u32(0x100)); },
       "malformed ATTRS reply"},
      {"attributes cut short", Call::Stat,
       [](uint32_t id) { return reply(sftp::kAttrs, id, u32(kv::SftpAttrs::kSize) + u32(1)); },
       "malformed ATTRS reply"},
      {"extended attributes announcing 2^31 pairs", Call::Stat,
       [](uint32_t id) { return reply(sftp::kAttrs, id, u32(kv::SftpAttrs::kExtended) + u32(0x80000000)); },
       "malformed ATTRS reply"},
      {"bytes left over", Call::Stat, [](uint32_t id) { return reply(sftp::kAttrs, id, u32(0) + "xx"); },
       "2 bytes left over"},
      {"status message past the end", Call::Stat,
       [](uint32_t id) { return reply(sftp::kStatus, id, u32(2) + u32(1000) + "abc"); }, "malformed STATUS message"},
      {"length near 2 GiB mid-session", Call::Stat, [](uint32_t) { return u32(0x7fffffff) + std::string(1, 105); },
       "packet length 2147483647"},
      {"cut off, then the end", Call::Stat,
       [](uint32_t id) { return reply(sftp::kAttrs, id, sizeAttrs(1)).substr(0, 10); },
       "the stream ended inside a packet"},
      {"NAME announcing 2^31 entries", Call::Realpath,
       [](uint32_t id) { return reply(sftp::kName, id, u32(0x7fffffff) + str("a") + str("b") + u32(0)); },
       "NAME reply announces 2147483647 entries"},
      {"NAME entry cut short", Call::Realpath,
       [](uint32_t id) { return reply(sftp::kName, id, u32(1) + str("a") + u32(500) + "bcdefgh"); },
       "malformed NAME entry"},
      {"handle above 256 bytes", Call::Open,
       [](uint32_t id) { return reply(sftp::kHandle, id, str(std::string(257, 'h'))); }, "malformed HANDLE reply"},
      {"more DATA than asked for", Call::Read,
       [](uint32_t id) { return reply(sftp::kData, id, str(std::string(11, 'd'))); },
       "DATA reply of 11 bytes for a read of 10"},
  };
  for (auto& k : cases) {
    FakeServer fake([&](FakeServer& s) {
      if (!s.handshake()) return;
      Packet p;
      if (s.next(p) != FakeServer::Got::Packet) return;
      s.send(k.answer(p.id));
      // The bad bytes go out before the end, so the client meets them first. The cut-off case
      // depends on this end, as the client would otherwise wait for the rest of the packet.
      // drain() can still read because only the sending side is shut.
      s.endOutput();
      s.drain();
    });
    auto c = started(fake);
    ASSERT_TRUE(c);
    std::string text;
    // The request has to match what the case's answer pretends to reply to. Read uses a made-up
    // handle, which is enough because the script does not look at it, and asks for 10 bytes so
    // that 11 are one too many.
    switch (k.call) {
      case Call::Stat: text = c->stat("x", soon()).error().text(); break;
      case Call::Realpath: text = c->realpath("x", soon()).error().text(); break;
      case Call::Open: text = c->open("x", kv::kSftpRead, {}, soon()).error().text(); break;
      case Call::Read: text = c->read(kv::SftpHandle{"h"}, 0, 10, soon()).error().text(); break;
    }
    EXPECT_THAT(text, HasSubstr("SFTP protocol error")) << k.name;
    EXPECT_THAT(text, HasSubstr(k.error)) << k.name;
    // The client is finished: later calls fail at once with the same error.
    auto later = c->stat("y", kv::deadlineIn(2s));
    ASSERT_FALSE(later) << k.name;
    // The first error is kept and repeated word for word, so a later caller learns the cause and
    // not merely that the connection is gone.
    EXPECT_EQ(later.error().text(), text) << k.name;
  }
}

TEST(SftpPeer, ProtocolErrorFailsEveryWaiter) {
  FakeServer fake([](FakeServer& s) {
    if (!s.handshake()) return;
    Packet a, b;
    // Both requests are read before the bad reply goes out, so both callers are waiting when the
    // client fails. Which of the two arrives first does not matter.
    if (s.next(a) != FakeServer::Got::Packet || s.next(b) != FakeServer::Got::Packet) return;
    s.send(reply(sftp::kAttrs, 999, u32(0)));
    s.drain();
  });
  auto c = started(fake);
  ASSERT_TRUE(c);
  // stat() blocks its caller, so each call needs a thread of its own to be outstanding at the same
  // time.
  auto one = std::async(std::launch::async, [&] { return c->stat("a", soon()).error().text(); });
  auto two = std::async(std::launch::async, [&] { return c->stat("b", soon()).error().text(); });
  EXPECT_THAT(one.get(), HasSubstr("reply to unknown request 999"));
  EXPECT_THAT(two.get(), HasSubstr("reply to unknown request 999"));
}

TEST(SftpPeer, CloseWakesEveryWaiter) {
  FakeServer fake([](FakeServer& s) {
    if (s.handshake()) s.drain();  // answers nothing
  });
  auto c = started(fake);
  ASSERT_TRUE(c);
  // The deadline lies far beyond the 5 s waits below, so a call that returns in time was woken by
  // close() and not by its own time-out.
  auto far = kv::deadlineIn(60s);
  auto one = std::async(std::launch::async, [&] { return c->stat("a", far).error().text(); });
  auto two = std::async(std::launch::async, [&] { return c->listDir("b", far).error().text(); });
  // Gives both threads time to send their request and begin waiting before the client is closed.
  std::this_thread::sleep_for(100ms);
  c->close();
  ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(one.get(), "SFTP client closed");
  EXPECT_EQ(two.get(), "SFTP client closed");
}

TEST(SftpPeer, LateRepliesAfterATimeoutAreDropped) {
  std::string closedHandle;
  FakeServer fake([&](FakeServer& s) {
    if (!s.handshake()) return;
    Packet slowStat, slowOpen, next;
    // The test makes its calls one after another, so the arrival of the third request proves that
    // the first two callers have already timed out. The replies sent next are therefore late
    // without any sleep in the script.
    if (!s.next(slowStat, sftp::kStat) || !s.next(slowOpen, sftp::kOpen) || !s.next(next, sftp::kStat)) return;
    // Both replies come after their callers gave up; the open's handle must be closed for it.
    s.send(reply(sftp::kAttrs, slowStat.id, sizeAttrs(1)));
    s.send(reply(sftp::kHandle, slowOpen.id, str("H1")));
    Packet close;
    // The CLOSE has to arrive before the script answers the last stat. If the client dropped the
    // late handle without closing it, the script would see no CLOSE and the "next" stat would
    // fail.
    if (!s.next(close, sftp::kClose)) return;
    kv::WireReader r(close.body);
    std::string_view h;
    if (r.string(h)) closedHandle = std::string(h);
    s.send(status(close.id, kv::kSftpOk));
    s.send(reply(sftp::kAttrs, next.id, sizeAttrs(2)));
    s.drain();
  });
  auto c = started(fake);
  ASSERT_TRUE(c);
  auto slow = c->stat("slow", kv::deadlineIn(200ms));
  ASSERT_FALSE(slow);
  // A time-out ends only the one call. The client stays usable, as the later stat shows.
  EXPECT_TRUE(slow.error().hasCode(kv::kTimeoutCode));
  auto open = c->open("slow", kv::kSftpRead, {}, kv::deadlineIn(200ms));
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().hasCode(kv::kTimeoutCode));

  auto st = c->stat("next", soon());
  ASSERT_TRUE(st) << st.error().text();
  // The late reply carried size 1, so 2 shows that this caller received the answer to its own id.
  EXPECT_EQ(st->size, 2u);
  // Joins the script's thread, which writes closedHandle, before the string is read.
  fake.finish();
  EXPECT_EQ(closedHandle, "H1");
}

// A file server that answers READs in pairs, the later one first, and never with more than half
// of what was asked for: the client must put every byte in its place.
TEST(SftpPeer, ShortAndReorderedReadsReassemble) {
  std::string content(100000, '\0');
  // The term i / 251 keeps the pattern from repeating every 256 bytes. Without it, blocks
  // exchanged at multiples of 4096 would look the same. With it, byte 0 is 0 and byte 256 is 1.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 131 + i / 251);
  uint32_t largestRead = 0;
  FakeServer fake([&](FakeServer& s) {
    if (!s.handshake({{"limits@openssh.com", "1"}})) return;
    Packet p;
    if (!s.next(p, sftp::kExtended)) return;
    // The four numbers are the largest packet, read and write, and the number of open handles,
    // where 0 means no limit is stated. Reads and writes are both held to 4096 here.
    s.send(reply(sftp::kExtendedReply, p.id, u64(0) + u64(4096) + u64(4096) + u64(0)));
    std::vector<Packet> held;
    auto answer = [&](const Packet& q) {
      kv::WireReader r(q.body);
      std::string_view h;
      uint64_t off = 0;
      uint32_t len = 0;
      r.string(h);
      r.uint64(off);
      r.uint32(len);
      largestRead = std::max(largestRead, len);
      // A read starting at or past the end gets an EOF status, not an empty DATA reply. That is
      // how the client learns where the file stops.
      if (off >= content.size()) return s.send(status(q.id, kv::kSftpEof));
      // A read of 4096 gets at most 2048 bytes, so the client must ask again for the rest. The
      // lower bound of 1 matters for a read of one byte, where half would be nothing and the
      // client would make no progress.
      uint32_t n = std::max<uint32_t>(1, len / 2);
      s.send(reply(sftp::kData, q.id, str(std::string_view(content).substr(off, n))));
    };
    for (;;) {
      // The short wait releases a READ that has no partner. Without it, an odd request would be
      // held while the client waited for its answer, and both sides would stand still.
      auto got = s.next(p, 1ms);
      if (got == FakeServer::Got::End) return;
      if (got == FakeServer::Got::Timeout) {
        for (auto& q : held) answer(q);
        held.clear();
        continue;
      }
      if (p.type == sftp::kOpen) s.send(reply(sftp::kHandle, p.id, str("F")));
      if (p.type == sftp::kClose) s.send(status(p.id, kv::kSftpOk));
      if (p.type != sftp::kRead) continue;
      held.push_back(p);
      if (held.size() == 2) {
        // The later request is answered first, so replies arrive out of order and must be matched
        // by id and offset.
        answer(held[1]);
        answer(held[0]);
        held.clear();
      }
    }
  });
  auto c = started(fake, {65536, 16, 32768, 64});
  ASSERT_TRUE(c);
  // None of the options passed above is 4096, so the value can only come from the server's limits.
  EXPECT_EQ(c->readChunkBytes(), 4096u);
  auto h = c->open("f", kv::kSftpRead, {}, soon());
  ASSERT_TRUE(h);
  std::string got;
  // UINT64_MAX as the length means reading until the server reports the end. The callback only
  // appends, so the comparison below also checks that pieces are delivered in file order.
  auto n = c->readStream(*h, 0, UINT64_MAX, [&](std::string_view d) -> kv::Err {
    got.append(d);
    return std::nullopt;
  }, soon());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, content.size());
  // Compared as a bool so that a failure does not print 100000 bytes of binary data.
  EXPECT_TRUE(got == content);
  std::string part(30000, '\0');
  auto m = c->readAt(*h, 77777, part.data(), part.size(), soon());
  ASSERT_TRUE(m) << m.error().text();
  // The buffer holds 30000 bytes but only 100000 - 77777 = 22223 remain, so readAt must return the
  // short count and not an error.
  EXPECT_EQ(*m, content.size() - 77777);
  EXPECT_TRUE(part.substr(0, *m) == content.substr(77777));
  EXPECT_FALSE(c->close(*h, soon()));
  c->close();
  fake.finish();
  EXPECT_LE(largestRead, 4096u);
}

TEST(SftpPeer, WritesStayWithinTheServersLimit) {
  // Keyed by offset, so the check below walks the pieces in file order whatever order they were
  // sent in.
  std::map<uint64_t, std::string> writes;
  FakeServer fake([&](FakeServer& s) {
    if (!s.handshake({{"limits@openssh.com", "1"}})) return;
    Packet p;
    if (!s.next(p, sftp::kExtended)) return;
    // Leaves the read limit at 0 and sets the write limit to 1000.
    s.send(reply(sftp::kExtendedReply, p.id, u64(0) + u64(0) + u64(1000) + u64(0)));
    while (s.next(p) == FakeServer::Got::Packet) {
      if (p.type != sftp::kWrite) continue;
      kv::WireReader r(p.body);
      std::string_view h, data;
      uint64_t off = 0;
      if (r.string(h) && r.uint64(off) && r.string(data)) writes[off] = std::string(data);
      s.send(status(p.id, kv::kSftpOk));
    }
  });
  auto c = started(fake);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->limits().maxReadBytes, 32768u);  // 0 means "not stated": the default stays
  std::string data(10000, '\0');
  // The period 253 does not divide 1000, so neighbouring pieces differ and a swapped pair would
  // show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 253);
  auto err = c->write(kv::SftpHandle{"F"}, 5000, data, soon());
  ASSERT_FALSE(err) << err->error.text();
  c->close();
  fake.finish();
  std::string joined;
  uint64_t at = 5000;
  for (auto& [off, piece] : writes) {
    // Each piece must begin where the one before it ended, which rules out gaps and overlaps. With
    // 10000 bytes from offset 5000, `at` runs up to 15000.
    EXPECT_EQ(off, at);
    EXPECT_LE(piece.size(), 1000u);
    at += piece.size();
    joined += piece;
  }
  EXPECT_TRUE(joined == data);
}

TEST(SftpPeer, UnannouncedExtensionsAreRefusedWithoutAsking) {
  int requests = 0;
  FakeServer fake([&](FakeServer& s) {
    if (!s.handshake()) return;
    Packet p;
    while (s.next(p) == FakeServer::Got::Packet) {
      // Counts whatever arrives after the handshake, so a limits request sent to a server that
      // never announced it would show up as well.
      ++requests;
      s.send(status(p.id, kv::kSftpOpUnsupported));
    }
  });
  auto c = started(fake);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->limits().maxReadBytes, 32768u);
  EXPECT_EQ(c->limits().maxWriteBytes, 32768u);
  auto rename = c->posixRename("a", "b", soon());
  // The call returns an optional error, so true means it failed.
  ASSERT_TRUE(rename);
  // The client makes up the same status a server would send, so callers can handle an unsupported
  // extension in one place.
  EXPECT_EQ(rename->status, kv::kSftpOpUnsupported);
  EXPECT_THAT(rename->error.text(), HasSubstr("does not support posix-rename@openssh.com"));
  auto link = c->hardlink("a", "b", soon());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, kv::kSftpOpUnsupported);
  auto fs = c->statvfs("a", soon());
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.failure().status, kv::kSftpOpUnsupported);
  c->close();
  fake.finish();
  // Checked only after finish(), when the script has read everything the client sent and its
  // thread has been joined.
  EXPECT_EQ(requests, 0);
}

// statvfs@openssh.com: the eleven numbers of the answer, nothing more or less, or the server's refusal.
TEST(SftpPeer, StatvfsAnswersAreReadWhole) {
  std::string eleven;
  // The first two values are the block size and the fragment size, chosen to differ. The counts
  // are in fragments, so the 800 available ones give 800 * 1024 = 819200 bytes, and using the
  // block size by mistake would give four times that.
  for (uint64_t v : {4096, 1024, 1000, 900, 800, 1, 2, 3, 4, 5, 255}) eleven += u64(v);
  struct Case {
    const char* what;
    std::string answer;  // empty: a STATUS
    std::string error;   // empty: read
  } cases[] = {
      {"whole", eleven, ""},
      {"one number short", eleven.substr(0, 80), "malformed statvfs@openssh.com reply"},
      {"a byte more", eleven + "x", "malformed statvfs@openssh.com reply"},
      {"refused", "", "sftp statvfs /srv: No such file"},
  };
  for (const auto& k : cases) {
    FakeServer fake([&](FakeServer& s) {
      if (!s.handshake({{"statvfs@openssh.com", "2"}})) return;
      Packet p;
      if (!s.next(p, sftp::kExtended)) return;
      kv::WireReader r(p.body);
      std::string_view name, path;
      // A request with the wrong name or path gets no answer. The script returns, the stream ends
      // and the call fails, so the "whole" case also checks what the client sends.
      if (!r.string(name) || !r.string(path) || name != "statvfs@openssh.com" || path != "/srv") return;
      s.send(k.answer.empty() ? status(p.id, kv::kSftpNoSuchFile, "No such file")
                              : reply(sftp::kExtendedReply, p.id, k.answer));
      s.drain();
    });
    auto c = started(fake);
    ASSERT_TRUE(c);
    auto fs = c->statvfs("/srv", soon());
    if (k.error.empty()) {
      ASSERT_TRUE(fs) << k.what << ": " << fs.error().text();
      EXPECT_EQ(fs->availableBytes(), 800u * 1024) << k.what;
      EXPECT_EQ(fs->blocks, 1000u) << k.what;
    } else {
      ASSERT_FALSE(fs) << k.what;
      EXPECT_THAT(fs.failure().error.text(), HasSubstr(k.error)) << k.what;
    }
    c->close();
    fake.finish();
  }
  kv::SftpFsStats huge;
  huge.fragmentBytes = 4096;
  // The product would be about four times the 64-bit range. It must stop at UINT64_MAX, since a
  // wrapped value could make a huge file system look nearly full.
  huge.availableBlocks = UINT64_MAX / 1024;
  EXPECT_EQ(huge.availableBytes(), UINT64_MAX);
}

// The limits request goes out behind INIT, and its answer is taken only by the first read or
// write: a request before it is answered without it, the pieces still keep to the limits, and a
// malformed answer ends the client there.
TEST(SftpPeer, LimitsAreAnsweredLateAndStillBindTheFirstWrite) {
  for (bool malformed : {false, true}) {
    std::map<uint64_t, size_t> writes;
    FakeServer fake([&](FakeServer& s) {
      if (!s.handshake({{"limits@openssh.com", "1"}})) return;
      Packet limits, p;
      // Reading the limits request before the lstat proves that the client sent it without waiting
      // for a call that needs it.
      if (!s.next(limits, sftp::kExtended)) return;
      if (!s.next(p, sftp::kLstat)) return;
      s.send(reply(sftp::kAttrs, p.id, sizeAttrs(7)));  // answered before the limits
      // The malformed answer stops after two of the four numbers.
      const std::string stated = malformed ? u64(0) + u64(0) : u64(0) + u64(0) + u64(1000) + u64(0);
      s.send(reply(sftp::kExtendedReply, limits.id, stated));
      while (s.next(p) == FakeServer::Got::Packet) {
        if (p.type != sftp::kWrite) continue;
        kv::WireReader r(p.body);
        std::string_view h, data;
        uint64_t off = 0;
        if (r.string(h) && r.uint64(off) && r.string(data)) writes[off] = data.size();
        s.send(status(p.id, kv::kSftpOk));
      }
    });
    auto c = started(fake);
    ASSERT_TRUE(c);
    auto st = c->lstat("f", soon());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->size, 7u);
    // As the first transfer, this call has to take the limits reply before it cuts its data into
    // pieces. At 1000 bytes each, 5000 bytes need at least five writes.
    auto err = c->write(kv::SftpHandle{"F"}, 0, std::string(5000, 'x'), soon());
    if (malformed) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err->error.text(), HasSubstr("malformed limits@openssh.com reply"));
      auto again = c->lstat("f", soon());  // the client has ended
      ASSERT_FALSE(again);
      EXPECT_THAT(again.failure().error.text(), HasSubstr("malformed limits@openssh.com reply"));
    } else {
      ASSERT_FALSE(err) << err->error.text();
      EXPECT_EQ(c->limits().maxWriteBytes, 1000u);
    }
    c->close();
    fake.finish();
    size_t total = 0;
    for (auto& [off, n] : writes) {
      EXPECT_LE(n, 1000u) << "at " << off;
      total += n;
    }
    // In the malformed round no WRITE may have gone out at all, so the client must fail before
    // sending data and not halfway through.
    EXPECT_EQ(total, malformed ? 0u : 5000u);
  }
}

}  // namespace
