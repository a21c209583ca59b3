// The page bridge: the script every app page receives at document start, in its main frame only,
// and the names both sides agree on. docs/desktop-bridge.md describes it for the web UI.
#pragma once

namespace kv::desktop {

// The script message handler (with reply) the bridge posts calls to.
inline constexpr const char* kBridgeHandlerName = "kestrelvane";
// The page-side function the shell calls with (kind, name, payload JSON text) for events
// ("event", event name) and channel frames ("channel", channel id). For an event it returns how
// many listeners of the page took it.
inline constexpr const char* kPageDispatcherCall =
    "return window.__kestrelvaneDispatch(kind, name, data);";

// The bridge script (window.kestrelvane: invoke, listen, channel).
const char* page_bridge_script();

}  // namespace kv::desktop
