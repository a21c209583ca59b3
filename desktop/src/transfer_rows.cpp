// The file-transfer commands: uploads_* and upload_* on the upload table, download_* on the
// download table; their arguments taken here, their bodies in uploads* and downloads*.
#include "desktop/src/transfer_jobs.hpp"

#include "desktop/src/downloads.hpp"
#include "desktop/src/uploads.hpp"

#include "desktop/core/command_ctx.hpp"

namespace kv::desktop {
namespace {

// Both tables are required even by commands that use one of them. `runtime` is true for the two
// start commands, upload_start and download_start.
Err transfersMissing(const CommandCtx& c, bool runtime) {
  if (!c.app.uploads) return stateMissing("uploads", c.cmd);
  if (!c.app.downloads) return stateMissing("downloads", c.cmd);
  if (runtime && !c.app.runtime) return stateMissing("runtime", c.cmd);
  return std::nullopt;
}

// batchId may be left out: firstError catches a bad argument, and the optional inside is passed on
// as it is, so "none given" reaches uploads_take_pending.
void uploadsTakePending(CommandCtx& c) {
  auto batchId = c.args.optText("batchId");
  if (auto err = firstError(batchId)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  uploads_take_pending(c.app, *batchId, replyLater(c));
}

// Takes no arguments; the calling window's label goes along with the request, and the reply comes
// later.
void uploadsSelect(CommandCtx& c) {
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  uploads_select(c.app, c.call.window, replyLater(c));
}

void uploadsDiscard(CommandCtx& c) {
  auto ids = c.args.textArray("ids");
  if (auto err = firstError(ids)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  // From here to uploadCancel the handlers answer at once with the result of the call.
  replyResult(c, uploads_discard(*c.app.uploads, *ids));
}

void uploadStart(CommandCtx& c) {
  auto selectionId = c.args.text("selectionId");
  auto sessionId = c.args.text("sessionId");
  auto remoteDir = c.args.text("remoteDir");
  // All three arguments are read before the check, and none may be dereferenced until it has
  // passed.
  if (auto err = firstError(selectionId, sessionId, remoteDir)) return c.fail(*err);
  // Starting needs the runtime as well as the tables, hence true.
  if (auto err = transfersMissing(c, true)) return c.fail(*err);
  replyResult(c, upload_start(c.app, *selectionId, *sessionId, *remoteDir));
}

void uploadStatus(CommandCtx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  // Works on the upload table alone, so the table is passed and not the whole AppState.
  replyResult(c, upload_status(*c.app.uploads, *id));
}

void uploadResolve(CommandCtx& c) {
  auto id = c.args.text("id");
  auto choice = c.args.text("choice");
  auto name = c.args.optText("name");
  if (auto err = firstError(id, choice, name)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  // `choice` and `name` are passed on unjudged: this handler checks only that they could be read,
  // and an absent name travels as an empty optional.
  replyResult(c, upload_resolve(*c.app.uploads, *id, *choice, *name));
}

void uploadCancel(CommandCtx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, upload_cancel(*c.app.uploads, *id));
}

// Unlike uploadStart, this passes on the window label and a deferred reply, so the answer may come
// after the handler has returned.
void downloadStart(CommandCtx& c) {
  auto sessionId = c.args.text("sessionId");
  auto path = c.args.text("path");
  auto archiveId = c.args.optText("archiveId");
  // archiveId is optional, but a value that cannot be read still fails the command.
  if (auto err = firstError(sessionId, path, archiveId)) return c.fail(*err);
  if (auto err = transfersMissing(c, true)) return c.fail(*err);
  download_start(c.app, c.call.window, *sessionId, *path, *archiveId, replyLater(c));
}

void downloadStatus(CommandCtx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  // Download ids are looked up in the download table, upload ids in the upload table; the two sets
  // of commands do not share a lookup.
  replyResult(c, download_status(*c.app.downloads, *id));
}

void downloadCancel(CommandCtx& c) {
  auto id = c.args.text("id");
  if (auto err = firstError(id)) return c.fail(*err);
  if (auto err = transfersMissing(c, false)) return c.fail(*err);
  replyResult(c, download_cancel(*c.app.downloads, *id));
}

// In this table the second field is true for exactly the rows whose handler hands on replyLater:
// uploads_take_pending, uploads_select and download_start. Keep the two in step when a handler
// changes how it replies.
const CommandRow kRows[] = {
    {"uploads_take_pending", true, nullptr, uploadsTakePending},
    {"uploads_select", true, nullptr, uploadsSelect},
    {"uploads_discard", false, nullptr, uploadsDiscard},
    {"upload_start", false, nullptr, uploadStart},
    {"upload_status", false, nullptr, uploadStatus},
    {"upload_resolve", false, nullptr, uploadResolve},
    {"upload_cancel", false, nullptr, uploadCancel},
    {"download_start", true, nullptr, downloadStart},
    {"download_status", false, nullptr, downloadStatus},
    {"download_cancel", false, nullptr, downloadCancel},
};

}  // namespace

CommandTable transferCommands() { return kRows; }

}  // namespace kv::desktop
