/*
 * Races a page's answer against a timer and reports whichever settles first. The timer and the
 * pending call each own a heap-allocated shared handle to one question, so it outlives the first
 * to finish, and the later one finds `outcome` already empty.
 */
#include "desktop/shell/page_question.hpp"

#include <memory>
#include <utility>

namespace kv::desktop {
namespace {

struct Question {
  std::function<void(bool)> outcome;
  guint timer = 0;

  void settle(bool taken) {
    if (!outcome) return;
    // Removing the source also runs `dropHandle`, so the timer's handle is freed here; the
    // caller's handle keeps this object alive.
    if (timer) g_source_remove(std::exchange(timer, 0));
    std::exchange(outcome, nullptr)(taken);
  }
};

using Handle = std::shared_ptr<Question>;

void dropHandle(gpointer data) { delete static_cast<Handle*>(data); }

gboolean timedOut(gpointer data) {
  Handle& q = *static_cast<Handle*>(data);
  q->timer = 0;  // this source ends with the return
  q->settle(false);
  return G_SOURCE_REMOVE;
}

void answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Handle> q(static_cast<Handle*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool taken = value && jsc_value_is_number(value) && jsc_value_to_int32(value) > 0;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  (*q)->settle(taken);
}

}  // namespace

void ask_page_within(std::chrono::milliseconds limit, std::function<void(bool taken)> outcome,
                     const std::function<void(GAsyncReadyCallback, gpointer)>& dispatch) {
  auto q = std::make_shared<Question>();
  q->outcome = std::move(outcome);
  // Armed before the dispatch, so even an immediate answer finds a timer to cancel.
  q->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()), timedOut, new Handle(q),
                                dropHandle);
  dispatch(answered, new Handle(q));
}

}  // namespace kv::desktop
