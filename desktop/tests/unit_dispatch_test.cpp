// The command bridge and dispatcher with a fake shell: names, argument decoding and its texts,
// one reply per call, and where each command runs.
#include "desktop/core/dispatch.hpp"
#include "desktop/core/ui_step.hpp"
#include "desktop/src/app_assembly.hpp"
#include "desktop/tests/support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

using namespace kv::desktop;
using kv::Json;

namespace {

// Runs one command at a time against an assembled app. Member order matters: the shell's callback
// writes to shellLines under mu, and app is built from shell and scheduler, so each must be
// declared before what uses it. Destruction runs in reverse, so app goes first and the recorded
// lines outlive the shell that fills them.
struct Harness {
  std::vector<Json> shellLines;
  std::mutex mu;
  FakeShell shell{[this](const Json& v) {
    std::lock_guard lock(mu);
    shellLines.push_back(v);
  }};
  Scheduler scheduler;
  AppState app{shell, scheduler, nullptr, {}};

  // Assembling registers the commands but no runtime or localTerminals state, so a command that
  // needs one answers "state … is not registered". Several tests below count on that.
  Harness() { assemble_app(app); }

  // Calls a command and waits for its reply; `repliedInline` tells whether it came before
  // invoke_handler returned.
  Reply call(const std::string& name, Json args, bool* repliedInline = nullptr, bool* handled = nullptr) {
    // Shared because the reply callback lives in the slot, which a task may hold on another
    // thread, while this function still needs the promise for its future.
    auto promise = std::make_shared<std::promise<Reply>>();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.window = "main";
    c.reply = std::make_shared<ReplySlot>(name, [promise](Reply r) { promise->set_value(std::move(r)); });
    // c is moved into the handler, so a second reference is kept to ask about the reply and to
    // answer for a name the handler does not know.
    auto slot = c.reply;
    bool ok = invoke_handler(app, std::move(c));
    if (handled) *handled = ok;
    // Must be read before the wait below; afterwards even an asynchronous command would count as
    // having replied inline.
    if (repliedInline) *repliedInline = slot->replied();
    // invoke_handler returns false for an unknown name and leaves the reply to its caller. Without
    // this line the reply would be the dropped-slot text instead of "Command … not found".
    if (!ok) slot->fail(Json(bridgeNotFound(name)));
    // Gives up this reference before waiting. If the command loses the slot without answering, the
    // slot's end then produces the "reply was dropped" failure at once; holding on to it here
    // would keep the slot alive and turn that into a 30-second timeout.
    slot.reset();
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  }
  // For commands expected to fail: returns a string value as it stands, so texts compare without
  // JSON quotes, and any other value as dumped JSON.
  std::string error(const std::string& name, Json args) {
    Reply r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name;
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
};

}  // namespace

// The count and the set size together rule out duplicates: 34 entries with one repeated would
// leave 33 in the set. The set of lengths also notices a renamed command when its new length is
// not used yet, such as 17, or when it was the only one of its length.
TEST(CommandTable, HoldsTheThirtyFourNamesAndOnlyThose) {
  auto names = commandNames(desktopCommands());
  EXPECT_EQ(names.size(), 34u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 34u);
  std::set<size_t> lengths;
  for (auto n : names) lengths.insert(n.size());
  EXPECT_EQ(lengths, (std::set<size_t>{8, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24, 26, 27}));

  Harness h;
  // Names match byte for byte: a changed case, a trailing space, a missing last letter and the
  // empty name are each unknown. The refusal repeats the name exactly as it was sent.
  for (const char* near : {"Upload_status", "upload_status ", "upload_statu", "APP_INFO", ""}) {
    bool handled = true;
    Reply r = h.call(near, Json::object(), nullptr, &handled);
    EXPECT_FALSE(handled) << near;
    EXPECT_EQ(r.value, Json(std::string("Command ") + near + " not found"));
  }
}

// Each row fails while arguments are decoded, so the text comes from the bridge and not from the
// command's body. A new parameter type needs its wording fixed here, since the comparison is on
// the full text.
TEST(CommandBridge, ArgumentRefusalTexts) {
  Harness h;
  // An absent key is "missing", but an explicit null for a required string is a type error. No
  // arguments at all read like an empty object. For u16, a whole number out of range (70000 or -1)
  // is an "invalid value", while 2.5 is an "invalid type". In a list the bad element is reported:
  // ["a",1] names the integer 1, not the array.
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"upload_status", Json::object(), "command upload_status missing required key id"},
      {"upload_status", Json(), "command upload_status missing required key id"},
      {"upload_status", {{"id", 5}}, "invalid args id for command upload_status: invalid type: integer `5`, expected a string"},
      {"upload_status", {{"id", nullptr}}, "invalid args id for command upload_status: invalid type: null, expected a string"},
      {"local_terminal_open", {{"cols", 70000}},
       "invalid args cols for command local_terminal_open: invalid value: integer `70000`, expected u16"},
      {"local_terminal_open", {{"cols", -1}},
       "invalid args cols for command local_terminal_open: invalid value: integer `-1`, expected u16"},
      {"local_terminal_open", {{"rows", 2.5}},
       "invalid args rows for command local_terminal_open: invalid type: floating point `2.5`, expected u16"},
      {"local_terminal_read", {{"sessionId", "a"}, {"cursor", "7"}},
       "invalid args cursor for command local_terminal_read: invalid type: string \"7\", expected u64"},
      {"local_terminal_resize", {{"sessionId", "a"}, {"cols", 80}}, "command local_terminal_resize missing required key rows"},
      // The first key that cannot be taken, in the table's order, is the one reported.
      {"local_terminal_resize", {{"rows", "x"}}, "command local_terminal_resize missing required key sessionId"},
      {"uploads_discard", {{"ids", {"a", 1}}},
       "invalid args ids for command uploads_discard: invalid type: integer `1`, expected a string"},
      {"update_configure", {{"automatic", "true"}},
       "invalid args automatic for command update_configure: invalid type: string \"true\", expected a boolean"},
      {"window_action", {{"action", "maximize"}},
       "invalid args action for command window_action: unknown variant `maximize`, expected one of `minimize`, "
       "`toggle-maximize`, `toggle-fullscreen`, `close`, `quit`, `drag`, `state`"},
      {"set_window_material", {{"transparency", 0.5}, {"blur", 3}, {"theme", "blue"}},
       "invalid args theme for command set_window_material: unknown variant `blue`, expected `light` or `dark`"},
      {"set_window_material", {{"transparency", "0.5"}, {"blur", 3}, {"theme", "dark"}},
       "invalid args transparency for command set_window_material: invalid type: string \"0.5\", expected f64"},
      {"local_terminal_subscribe", {{"sessionId", "a"}, {"onOutput", "chan"}},
       "invalid args onOutput for command local_terminal_subscribe: invalid type: string \"chan\", expected a page channel"},
      {"runtime_request", {{"method", "session.list"}}, "command runtime_request missing required key params"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
}

// Decoding is shown to succeed by getting the body's own answer instead of an "invalid args" text.
// The numbers sit on the limits: 65535 and 0 for u16, and 18446744073709551615, the largest u64,
// for a cursor.
TEST(CommandBridge, OptionalKeysTakeAbsenceAndNullAndUnlistedKeysAreIgnored) {
  Harness h;
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"local_terminal_open", Json::object()},
      {"local_terminal_open", {{"cols", nullptr}, {"rows", nullptr}}},
      {"local_terminal_open", {{"cols", 65535}, {"rows", 0}}},
      {"local_terminal_read", {{"sessionId", "a"}, {"cursor", 18446744073709551615ULL}}},
      {"upload_status", {{"id", "x"}, {"other", {1, 2}}}},
      {"uploads_take_pending", Json::object()},
      {"upload_resolve", {{"id", "x"}, {"choice", "skip"}, {"name", nullptr}}},
      {"local_terminal_subscribe", {{"sessionId", "a"}, {"onOutput", {{"__kvChannel", "7"}}}}},
  };
  // The transfer bodies exist: these rows get their own answers.
  const std::map<std::string, Json> transfers = {
      {"upload_status", Json("Загрузка не найдена")},
      {"upload_resolve", Json("Загрузка не найдена")},
      {"uploads_take_pending", Json{{"files", Json::array()}, {"rejected", Json::array()}}}};
  // Three answers are possible: the exact transfer reply, the unregistered-state text for names
  // starting with "local_terminal_", or "not available yet". A command that gains a body needs its
  // expectation moved accordingly.
  for (const auto& c : cases) {
    // Compares the value through call rather than error because uploads_take_pending succeeds with
    // an object, and error would count a success as a failure.
    if (auto t = transfers.find(c.command); t != transfers.end()) {
      EXPECT_EQ(h.call(c.command, c.args).value, t->second) << c.command;
      continue;
    }
    // The local-terminal bodies exist and find no registered state here; the others come later.
    std::string body = std::string(c.command).rfind("local_terminal_", 0) == 0
                           ? "state localTerminals is not registered for command " + std::string(c.command)
                           : std::string(c.command) + " is not available yet";
    EXPECT_EQ(h.error(c.command, c.args), body) << c.args.dump();
  }
  // window_action takes its argument the same way and answers (set_window_material's answer needs
  // the UI thread: unit_window_shell_test).
  EXPECT_TRUE(h.call("window_action", {{"action", "toggle-fullscreen"}, {"other", 1}}).ok);
}

// Every command gets empty arguments, so many are refused for a missing key. The rule covers
// refusals too: a synchronous command such as upload_status refuses inside the handler, while an
// asynchronous one such as local_terminal_resize must not have replied even with its refusal when
// the handler returns.
TEST(CommandBridge, SynchronousCommandsReplyInsideTheHandlerAsynchronousOnesNever) {
  Harness h;
  const std::set<std::string> sync = {"uploads_discard", "upload_start",   "upload_status",  "upload_resolve",
                                      "upload_cancel",   "download_status", "download_cancel", "update_status",
                                      "update_configure", "update_check",  "update_download", "update_install",
                                      "take_pending_server_imports"};
  // Hold the task pool so that no asynchronous reply can slip in before invoke_handler returns.
  std::mutex gate;
  // Taken before the blockers are spawned; each of them then stops on the gate and occupies one
  // pool thread until hold is released.
  std::unique_lock hold(gate);
  // One blocker per pool thread: with one fewer, a free thread could run a command's task and
  // reply before replied() is read.
  for (size_t i = 0; i < Scheduler::kTaskThreads; ++i) h.scheduler.spawn([&gate] { std::lock_guard g(gate); });
  std::vector<std::pair<std::string, std::shared_ptr<ReplySlot>>> pending;
  for (auto name : commandNames(desktopCommands())) {
    CommandCall c;
    c.name = std::string(name);
    c.args = Json::object();
    c.reply = std::make_shared<ReplySlot>(c.name, [](Reply) {});
    auto slot = c.reply;
    ASSERT_TRUE(invoke_handler(h.app, std::move(c)));
    // Read while the gate is still held. A command added to the table without a matching entry in
    // sync is expected to be asynchronous.
    EXPECT_EQ(slot->replied(), sync.count(std::string(name)) == 1) << name;
  }
  // Lets the blockers finish so that the queued command tasks can run. Draining with the gate
  // still held would never end.
  hold.unlock();
  // Commands that show a dialog wait for the UI thread, where the fake user cancels it.
  std::atomic<bool> drained{false};
  // The loop needs a thread of its own because this one blocks in drain, and drain in turn waits
  // for commands whose dialogs are handled in that loop.
  std::thread ui([&] { h.shell.runUIUntil([&] { return drained.load(); }); });
  h.scheduler.drain();
  // The flag is set before the wake: a loop woken first could find it still false and go back to
  // waiting, and join would hang.
  drained = true;
  h.shell.wake();
  ui.join();
}

// The first answer wins: the later fail is ignored, and the first slot's end adds nothing since it
// has already replied. The second slot ends unanswered and reports a failure itself, which makes
// two replies in all, one per slot.
TEST(ReplySlot, RepliesExactlyOnceAndADroppedSlotStillAnswers) {
  std::vector<Reply> got;
  {
    ReplySlot slot("app_info", [&](Reply r) { got.push_back(std::move(r)); });
    slot.ok(Json(1));
    slot.fail(Json("late"));
  }
  { ReplySlot slot("app_info", [&](Reply r) { got.push_back(std::move(r)); }); }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[1].value, Json("app_info task failed: the reply was dropped"));
}

TEST(CommandBridge, RuntimeCommandsNeedTheRuntimeRecord) {
  Harness h;  // set-up has not run
  EXPECT_EQ(h.error("app_info", Json::object()), "state runtime is not registered for command app_info");
  // A null params counts as present, so the call gets past decoding and fails only on the missing
  // state. Leaving the key out is refused earlier as a missing required key.
  EXPECT_EQ(h.error("runtime_request", {{"method", "session.list"}, {"params", nullptr}}),
            "state runtime is not registered for command runtime_request");
}

TEST(Scheduler, BlockingJobsNeverWaitBehindEachOther) {
  Scheduler s;
  // Each job waits for the next one to start; with a fixed-size pool the last would never start.
  constexpr int kJobs = 24;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    s.runJob<int>(
        [&] {
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          // Gives up after 20 seconds, before the 30-second wait below. If some job never starts,
          // the others return a count under 24 and the value check reports it.
          cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kJobs; });
          return started;
        },
        [&](JobOutcome<int> o) {
          EXPECT_EQ(o.value.value_or(0), kJobs);
          // Callbacks may run on several threads at once; the atomic increment lets exactly one of
          // them see 24, so the promise is set once.
          if (++finished == kJobs) done.set_value();
        });
  }
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The jobs hold references to the locals above, and s, declared first, is destroyed after them.
  // Draining here lets the last callback end while the mutex and promise still exist.
  s.drain();
}

// The exception's what() text becomes the outcome's failure and the value stays empty, so a
// throwing job still reaches its callback rather than ending the thread.
TEST(Scheduler, AnExceptionEscapingAJobIsItsFailure) {
  Scheduler s;
  std::promise<JobOutcome<int>> got;
  s.runJob<int>([]() -> int { throw std::runtime_error("disk on fire"); },
                [&](JobOutcome<int> o) { got.set_value(std::move(o)); });
  auto o = got.get_future().get();
  EXPECT_FALSE(o.value);
  EXPECT_EQ(o.failure, "disk on fire");
}

TEST(UIStep, RunsOnTheUIThreadAndAnswersThroughAJob) {
  Harness h;
  // This test thread plays the UI thread: runUIUntil below runs posted steps on it, so the step
  // must report this id.
  auto ui = std::this_thread::get_id();
  std::thread::id ranOn;
  std::optional<JobOutcome<int>> got;
  std::atomic<bool> arrived{false};  // `got` is written by a task and read here after this
  runUIStep<int>(
      h.app, [&](Answer<int> answer) { ranOn = std::this_thread::get_id(), answer(42); },
      [&](JobOutcome<int> o, bool posted) {
        EXPECT_TRUE(posted);
        got = std::move(o);
        // Set after got is stored, so a loop that sees true also sees the finished outcome. The
        // wake follows because the loop may be asleep when the flag changes.
        arrived = true;
        h.shell.wake();
      });
  h.shell.runUIUntil([&] { return arrived.load(); });
  EXPECT_EQ(ranOn, ui);
  EXPECT_EQ(got->value, 42);

  // A step that drops its answer fails the job instead of leaving the command unanswered.
  got.reset();
  // Must be cleared before the second step starts; left true, the loop below would return at once
  // and got would be read while still empty.
  arrived = false;
  // The Answer passed in is destroyed uncalled when the step returns, and that alone must produce
  // an outcome with no value and a non-empty failure text.
  runUIStep<int>(h.app, [](Answer<int>) {}, [&](JobOutcome<int> o, bool) {
    got = std::move(o);
    arrived = true;
    h.shell.wake();
  });
  h.shell.runUIUntil([&] { return arrived.load(); });
  EXPECT_FALSE(got->value);
  EXPECT_NE(got->failure, "");
  h.scheduler.drain();
}
