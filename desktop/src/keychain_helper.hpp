// The credential-keychain mode of kestrelvane-desktop: the runtime starts the program with the one
// argument "--credential-keychain", writes one request on its standard input and reads one line
// back (docs/keychain-exchange.md). No window, no display, no event loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::desktop {

inline constexpr std::string_view kCredentialKeychainFlag = "--credential-keychain";

// Serves the request and writes the answer line on standard output; always returns 0. Nothing is
// ever written on standard error.
int run_keychain_helper(int argc, char** argv);

}  // namespace kv::desktop
