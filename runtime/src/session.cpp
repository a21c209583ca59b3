/*
 * Serves a terminal session's recent output to its readers and opens further SSH channels on the
 * same connection. Output, permissions and private values share the session's mutex, so a read
 * checks, masks and copies in one step. Opening a channel uses two other locks: a gate that admits
 * one negotiation at a time, and a handover through which a detached task passes its result to a
 * caller that may already have left.
 */
#include "src/session.hpp"

#include <thread>

namespace kv {
namespace {

constexpr auto kNegotiationBound = std::chrono::seconds(60);  // a hung attempt keeps the gate this long at most

RPCError cancelled(const char* m) { return {code::CANCELLED, m, {}}; }
RPCError timeout(const char* m) { return {code::TIMEOUT, m, {}}; }

// What a negotiating task hands to its caller.
struct Handover {
  // Guards the three fields below, so the caller and the task agree on who owns a finished
  // channel.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set by a caller that leaves early; the task then closes the channel itself.
  bool abandoned = false;
  std::optional<Result<std::shared_ptr<SshChannel>>> result;
};

}  // namespace

SessionInfo Session::snapshot() const {
  std::lock_guard<std::mutex> lk(mu);
  return info;
}

void Session::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(mu);
  output.append(bytes, kSessionRingBytes);
  // Noted under the same lock as the append, so no reader sees new output that privateValues has
  // not been told about.
  privateValues.noteAppend(output, bytes.size());
}

static RPCError permissionRequired() {
  return {code::PERMISSION_REQUIRED, "The user must explicitly allow reading this session in Kestrelvane", {}};
}

// Locks the session's mutex for non-human actors, so the caller must not hold it.
Err canRead(const Session& s, Actor actor) {
  if (actor == Actor::Human) return std::nullopt;
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.info.policy == SessionPolicy::Denied || !s.info.readAllowed) return permissionRequired();
  return std::nullopt;
}

Result<Json> Session::readForActor(int64_t cursor, Actor actor, const std::string&) {
  RingRead r;
  SessionInfo copy;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Repeats the rule of canRead instead of calling it, because mu is already held and the
    // permission must still stand when the ring is read.
    if (actor != Actor::Human && (info.policy == SessionPolicy::Denied || !info.readAllowed)) return permissionRequired();
    const bool open = info.status == SessionStatus::Open;
    r = actor == Actor::Human ? readRing(output, cursor, open)
                              : maskPrivateValues(output, privateValues, [&] { return readRingRedacted(output, cursor, open); });
    // Copied under the same lock, so the status and policy in the reply belong to the moment of
    // the read.
    copy = info;
  }
  Json j = Json::object();
  j["data"] = std::move(r.text);
  j["cursor"] = r.cursor;
  j["status"] = wireName(copy.status);
  j["control"] = wireName(copy.control);
  j["policy"] = wireName(copy.policy);
  j["readAllowed"] = copy.readAllowed;
  j["expired"] = r.expired;
  return j;
}

Result<std::shared_ptr<SshChannel>> Session::newChannel(OneShot& cancel, std::shared_ptr<ChannelSink> sink) {
  if (cancel.fired()) return cancelled("SSH operation cancelled before channel negotiation");
  // Shared by both waits below: 5 seconds spent at the gate leave 7 of the 12 for negotiating.
  const Deadline deadline = deadlineIn(kChannelTimeout);
  auto handover = std::make_shared<Handover>();
  // Each mutex is taken and released before its notification, so a waiter that has just tested its
  // condition is already asleep and cannot miss the wake-up.
  WakerScope wake(cancel, [this, handover] {
    { std::lock_guard<std::mutex> lk(gateMu_); }
    gateCv_.notify_all();
    { std::lock_guard<std::mutex> lk(handover->mu); }
    handover->cv.notify_all();
  });

  {
    std::unique_lock<std::mutex> lk(gateMu_);
    if (!gateCv_.wait_until(lk, deadline, [&] { return gateFree_ || cancel.fired(); }))
      return timeout("Another SSH channel is still negotiating; the interactive terminal was preserved");
    // The wait ended before the deadline without a free gate, so only the cancellation can have
    // ended it.
    if (!gateFree_) return cancelled("SSH operation cancelled while waiting for a channel");
    if (cancel.fired()) return cancelled("SSH operation cancelled before channel negotiation");
    gateFree_ = false;
  }

  std::shared_ptr<SshConnection> conn = client;
  // The task may outlive this call (and the caller's reference): it keeps the session alive.
  std::thread([self = shared_from_this(), conn, sink, handover] {
    // Runs with no lock held and under its own 60-second bound, so it may go on after the caller's
    // 12 seconds and keep the gate until it ends.
    auto r = conn ? conn->openChannel(deadlineIn(kNegotiationBound), sink)
                  : Result<std::shared_ptr<SshChannel>>(Error::plain("ssh: the session has no connection"));
    {
      std::lock_guard<std::mutex> lk(self->gateMu_);
      // Returned before the handover, so closing an abandoned channel does not hold up the next
      // negotiation.
      self->gateFree_ = true;
    }
    self->gateCv_.notify_one();
    std::lock_guard<std::mutex> lk(handover->mu);
    if (handover->abandoned) {
      if (r.ok()) (*r)->close(deadlineIn(std::chrono::seconds(5)));
      return;
    }
    handover->result = std::move(r);
    handover->done = true;
    handover->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lk(handover->mu);
  handover->cv.wait_until(lk, deadline, [&] { return handover->done || cancel.fired(); });
  // Tested before cancellation, so a channel that arrives together with a cancel still reaches the
  // caller, who must close it.
  if (handover->done) return std::move(*handover->result);
  // Set while the lock from the wait is still held, so the task cannot deliver a result in
  // between.
  handover->abandoned = true;
  if (cancel.fired()) return cancelled("SSH operation cancelled during channel negotiation");
  return timeout("SSH channel negotiation timed out; the interactive terminal was preserved");
}

}  // namespace kv
