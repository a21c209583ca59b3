// How the transfer commands use the shell and the scheduler: a dialog shown on the UI thread and
// awaited from a blocking job, and a blocking job that nobody waits for (a worker).
#pragma once

#include "desktop/core/command_table.hpp"
#include "desktop/core/scheduler.hpp"
#include "desktop/core/shell.hpp"
#include "base/errors.hpp"

#include <functional>

namespace kv::desktop {

// Blocking: shows `request` on the UI thread and waits, without a limit, for the user. Fails with
// the shell's own text when the UI thread cannot take the request, and with `closedText` when the
// dialog went away without answering.
Result<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request, const char* closedText);

// Starts `work` on the blocking-job pool, detached; an exception escaping it ends only the job.
void run_detached(Scheduler& scheduler, std::function<void()> work);

// uploads_*, upload_* and download_*: the transfer commands' rows.
CommandTable transferCommands();

}  // namespace kv::desktop
