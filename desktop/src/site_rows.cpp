// The commands that reach the desktop outside the program: the key-file dialog and the maker's site.
#include "desktop/src/site_commands.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

const CommandRow kRows[] = {
    {"select_key_file", true, "File selection task failed",
     [](CommandCtx& c) { select_key_file(c.app, c.call.window, replyLater(c)); }},
    {"open_harrowmerle_site", true, "Website opening task failed",
     [](CommandCtx& c) { open_harrowmerle_site(c.app, replyLater(c)); }},
};

}  // namespace

CommandTable siteCommands() { return kRows; }

}  // namespace kv::desktop
