// The windowed program as a loadable module. The program loads it only for the window, so the
// keychain mode, which the runtime starts for every vault key request, never pays for loading
// and initialising GTK and WebKit.
#include "desktop/shell/windowed_app.hpp"

extern "C" __attribute__((visibility("default"))) int kv_desktop_run_windowed(int argc, char** argv) {
  return kv::desktop::run_windowed(argc, argv);
}
