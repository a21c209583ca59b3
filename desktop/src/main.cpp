// kestrelvane-desktop. With "--credential-keychain" as its first argument it serves one keychain
// request for the runtime and exits; that is decided before anything else is built, so the mode
// needs no display. "--version" and "--help" are answered, and "--gapplication-service" refused,
// just as early. Every other command line is the windowed program, whose arguments are its own
// (the toolkit parses none of them). The window lives in lib/kestrelvane-window.so beside the
// program and is loaded only then: the keychain mode starts without GTK and WebKit.
#include "desktop/src/keychain_helper.hpp"
#include "desktop/src/main_flags.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

using RunWindowed = int (*)(int, char**);

int windowed(int argc, char** argv) {
  char exe[PATH_MAX];
  if (!realpath("/proc/self/exe", exe)) {
    std::fputs("Kestrelvane could not start: cannot find the program's own folder\n", stderr);
    return 101;
  }
  std::string path(exe);
  path.erase(path.rfind('/') + 1);
  path += "lib/kestrelvane-window.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto run = module ? reinterpret_cast<RunWindowed>(dlsym(module, "kv_desktop_run_windowed")) : nullptr;
  if (!run) {
    const char* why = dlerror();
    std::fprintf(stderr, "Kestrelvane could not start: %s\n", why ? why : "the window module is incomplete");
    return 101;
  }
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv::desktop;
  if (argc >= 2 && std::string_view(argv[1]) == kCredentialKeychainFlag) return run_keychain_helper(argc, argv);
  if (auto code = answer_program_flags(argc, argv)) return *code;
  return windowed(argc, argv);
}
