// A question to a page: an event whose listeners the page's dispatcher counts. It is settled once,
// on the UI thread: taken when the dispatcher returns a count above 0, not taken when it fails (no
// page, an ended web process) or when the time limit comes first (a hung page).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace kv::desktop {

// UI thread. `dispatch` calls the page's dispatcher, handing the call's result to the callback
// and data it is given; `outcome` runs once, on the UI thread.
void ask_page_within(std::chrono::milliseconds limit, std::function<void(bool taken)> outcome,
                     const std::function<void(GAsyncReadyCallback, gpointer)>& dispatch);

}  // namespace kv::desktop
