// A Server of the test process itself, served on its own socket: for tests that change what a
// client cannot (the transfers' durations).
#pragma once

#include "src/file_transfers.hpp"

#include <memory>
#include <string>

namespace kvtest {

class InProcessRuntime {
 public:
  InProcessRuntime(const std::string& dataDir, const kv::TransferTimes& times);
  // Stops serving, then closes the Server as the runtime does at its end.
  ~InProcessRuntime();
  InProcessRuntime(const InProcessRuntime&) = delete;
  InProcessRuntime& operator=(const InProcessRuntime&) = delete;
  // Empty when it did not start.
  const std::string& socket() const { return socket_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string socket_;
};

}  // namespace kvtest
