// The app's own scheme, kestrelvane-app:, registered secure: every page and script of the app
// comes from it (the asset table, or the shell's own page), pages with the content security
// policy as a response header.
#pragma once

#include <webkit2/webkit2.h>

namespace kv::desktop {

void register_app_scheme(WebKitWebContext* context, bool ownPage);

}  // namespace kv::desktop
