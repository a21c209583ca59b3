// kestrelvane-desktop. With "--credential-keychain" as its first argument it serves one keychain
// request for the runtime and exits; that is decided before anything else is built, so the mode
// needs no display. Every other command line is the windowed program.
#include "desktop/src/keychain_helper.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  using namespace kv::desktop;
  if (argc >= 2 && std::string_view(argv[1]) == kCredentialKeychainFlag) return run_keychain_helper(argc, argv);
  std::fputs("Kestrelvane: the desktop window is not part of this build yet; only --credential-keychain is served\n",
             stderr);
  return 1;
}
