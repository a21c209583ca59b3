// The update handshake's state: whether a prepared token or a granted shutdown holds calls back.
#include "src/update.hpp"

namespace kv {

bool updateBlocksCalls(const UpdateState& update) {
  return !update.token.empty() && (update.shutdown || std::chrono::steady_clock::now() < update.expires);
}

}  // namespace kv
