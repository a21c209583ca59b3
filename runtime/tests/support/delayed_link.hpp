// A test host behind a slow link (tests/fixtures/delayed_link.sh): the test process moves into a
// network namespace of its own, and the host's namespace hangs off it over a link that delays
// every packet. ctest runs each test in a process of its own, so the move touches no other test;
// run by hand, later tests of the same process stay in that namespace.
#pragma once

#include "support/process.hpp"
#include "support/sshd_fixture.hpp"

#include <string>

namespace kvtest {

class DelayedLink {
 public:
  // `msEachWay` milliseconds in each direction; the round trip is twice that.
  explicit DelayedLink(int msEachWay);
  ~DelayedLink();
  DelayedLink(const DelayedLink&) = delete;
  DelayedLink& operator=(const DelayedLink&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The host's address as the test reaches it.
  const std::string& farAddress() const { return far_; }
  // The folder of the link's script, for `delayed_link.sh exec DIR …`.
  const std::string& dir() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  std::string far_;
  std::string error_;
};

// OpenSSH's sshd on the far end of a delayed link.
class DelayedSshd : public SshdFixture {
 public:
  explicit DelayedSshd(const DelayedLink& link, const std::string& extraConfig = "");
};

}  // namespace kvtest
