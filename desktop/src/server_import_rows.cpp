// take_pending_server_imports: the page of "main" empties the server-link queue.
#include "desktop/src/server_import.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

const CommandRow kRows[] = {
    {"take_pending_server_imports", false, nullptr,
     [](CommandCtx& c) { c.reply->ok(take_pending_server_imports(*c.app.imports)); }},
};

}  // namespace

CommandTable serverImportCommands() { return kRows; }

}  // namespace kv::desktop
