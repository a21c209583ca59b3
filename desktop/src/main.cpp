// kestrelvane-desktop. With "--credential-keychain" as its first argument it serves one keychain
// request for the runtime and exits; that is decided before anything else is built, so the mode
// needs no display. Every other command line is the windowed program, whose arguments are its
// own (the toolkit parses none of them).
#include "desktop/shell/windowed_app.hpp"
#include "desktop/src/keychain_helper.hpp"

#include <string_view>

int main(int argc, char** argv) {
  using namespace kv::desktop;
  if (argc >= 2 && std::string_view(argv[1]) == kCredentialKeychainFlag) return run_keychain_helper(argc, argv);
  return run_windowed(argc, argv);
}
