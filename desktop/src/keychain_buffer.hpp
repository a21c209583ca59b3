// The keychain mode keeps its secrets in the one secret buffer of the code base: allocated once at
// its full size, zeroed over that whole size before it is freed (base/secret_buffer.hpp).
#pragma once

#include "base/secret_buffer.hpp"

namespace kv::desktop {

using kv::SecretBuffer;

}  // namespace kv::desktop
