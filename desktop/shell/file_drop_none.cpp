// No drop destination yet: a file dropped on a page is a navigation to its file address, which
// the shell refuses.
#include "desktop/shell/file_drop.hpp"

namespace kv::desktop {

void attach_file_drop(AppState&, const std::string&, GtkWindow*, WebKitWebView*) {}

}  // namespace kv::desktop
