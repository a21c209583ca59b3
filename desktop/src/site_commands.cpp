/*
 * Carries two requests out to the desktop shell and turns what comes back into a command's reply.
 * Opening the site runs as a scheduler job; the file dialog is started as a UI step and answers
 * later through its callback. In both, the completion callback gets either a value or a failure,
 * and builds the JSON or the error text from it.
 */
#include "desktop/src/site_commands.hpp"

#include "desktop/core/app_state.hpp"
#include "desktop/core/ui_step.hpp"
#include "desktop/src/local_terminal_pty.hpp"

#include <sys/stat.h>

#include <future>
#include <optional>

#ifndef KV_SITE_URL
#define KV_SITE_URL "https://harrowmerle.com/"
#endif

namespace kv::desktop {

const char* harrowmerle_site_url() { return KV_SITE_URL; }

void open_harrowmerle_site(AppState& app, std::function<void(Result<Json>)> reply) {
  Shell& shell = app.shell;
  // The job keeps only whether openUri succeeded, so the shell's own error text is not passed on.
  // A missing value means that the job itself failed.
  app.scheduler.runJob<bool>([&shell] { return !shell.openUri(harrowmerle_site_url()); },
                             [reply](JobOutcome<bool> o) {
                               if (!o.value) return reply(Error::plain("Website opening task failed"));
                               if (!*o.value) return reply(Error::plain("Cannot open system browser"));
                               reply(Json());
                             });
}

std::string key_file_folder() {
  auto home = resolve_home_folder();
  if (!home) return {};
  std::string ssh = *home + "/.ssh";
  struct stat st {};
  return stat(ssh.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ssh : std::string();
}

void select_key_file(AppState& app, const std::string& window, std::function<void(Result<Json>)> reply) {
  using Choice = std::optional<std::string>;
  DialogRequest request;
  request.kind = DialogRequest::Kind::kOpenFile;
  request.window = window;
  request.title = kKeyFileDialogTitle;
  request.folder = key_file_folder();
  runUIStep<Choice>(
      app,
      [&app, request](Answer<Choice> answer) {
        app.shell.openDialog(request, [answer](DialogAnswer chosen) {
          // A cancelled dialog and any count of paths other than one both become "nothing chosen".
          if (!chosen || chosen->size() != 1) return answer(std::nullopt);
          answer(chosen->front());
        });
      },
      [reply](JobOutcome<Choice> o, bool posted) {
        // The outer optional tells whether the step answered, the inner one whether a file was
        // chosen.
        if (o.value) return reply(*o.value ? Json(**o.value) : Json());
        if (!posted) return reply(Error::plain(o.failure));
        // An answer dropped unused is known only by its text, so it is compared with the text the
        // standard library gives for a broken promise.
        bool interrupted = o.failure == std::future_error(std::future_errc::broken_promise).what();
        reply(Error::plain(interrupted ? "File selection was interrupted" : "File selection task failed"));
      });
}

}  // namespace kv::desktop
