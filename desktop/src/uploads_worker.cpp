// The upload worker: begin (with conflict choices), the chunks read from the handle opened at
// selection time, the end-of-file check, commit (with conflict choices), and the runtime-side
// cancel on every end but success.
#include "desktop/src/uploads.hpp"

#include "desktop/src/runtime_service.hpp"
#include "desktop/src/transport.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"

#include <unistd.h>

#include <cerrno>
#include <variant>

namespace kv::desktop {
namespace {

// What one runtime call answered: its result, or a failure text with the conflict details of an
// UPLOAD_CONFLICT.
struct RuntimeReply {
  std::optional<Json> result;
  std::string error;
  std::optional<Json> conflict;
};

RuntimeReply failure(std::string text) { return RuntimeReply{std::nullopt, std::move(text), std::nullopt}; }

// Folds every way a call can end into one RuntimeReply. An encoding or transport failure, or an
// answer that is not an object, becomes error text. "error" is looked up before "result", so an
// answer carrying both counts as a failure. Callers test result first, then conflict.
RuntimeReply upload_request(RuntimeService& rt, const char* method, Json params) {
  auto body = encodeJSON(Json{{"method", method}, {"params", std::move(params)}});
  if (!body) return failure("Cannot encode local service request");
  auto answer = runtime_http_request(rt.pipe, "POST", *body, kTransferRequestSeconds);
  if (!answer) return failure(answer.error().text());
  if (!answer->is_object()) return failure("Неверный ответ службы");
  if (auto e = answer->find("error"); e != answer->end()) {
    RuntimeReply r;
    // For an error that is not an object, e->end() stands in for "not found", so the test below
    // falls through to the general text without looking inside it.
    auto message = e->is_object() ? e->find("message") : e->end();
    r.error = message != e->end() && message->is_string() ? message->get<std::string>() : "Не удалось загрузить файл";
    if (e->is_object()) {
      auto code = e->find("code");
      auto details = e->find("details");
      // Both the code and the details must be there. An UPLOAD_CONFLICT without details stays a
      // plain failure and ends the upload, since there would be nothing to show the user.
      if (code != e->end() && code->is_string() && code->get<std::string>() == "UPLOAD_CONFLICT" && details != e->end())
        r.conflict = *details;
    }
    return r;
  }
  if (auto res = answer->find("result"); res != answer->end()) return RuntimeReply{std::move(*res), {}, std::nullopt};
  return failure("Неверный ответ службы");
}

struct Cancelled {};
struct Failed {
  std::string text;
};
using Outcome = std::variant<std::monostate, Cancelled, Failed>;  // monostate: success

// Waits up to 240 s for the user's choice, showing the conflict meanwhile.
std::variant<UploadResolution, Cancelled, Failed> await_conflict_choice(UploadJob& job,
                                                                       Receiver<UploadResolution>& choices,
                                                                       const Json& details) {
  {
    // The status lock lasts only for this block: holding it through the wait would keep everyone
    // else from the status for as long as the user thinks. A cancel already requested returns
    // before "conflict" is written.
    auto status = job.status.lock();
    if (!status) return Failed{kQueueUnavailable};
    if (job.cancelRequested) return Cancelled{};
    (*status)->state = "conflict";
    (*status)->conflict = details;
  }
  // No choice by the deadline counts as Failed, not Cancelled, so the user gets a text saying why
  // the upload ended.
  auto choice = choices.takeUntil(SteadyClock::now() + kConflictWait);
  if (!choice) return Failed{"Время ожидания истекло. Перетащите файл снова"};
  return std::move(*choice);
}

// Carries one upload from start to end on the calling thread. It keeps a reference to the task,
// which must outlive it.
class Worker {
 public:
  explicit Worker(UploadTask& t) : t_(t), name_(t.file.name) {}

  void run() {
    {
      // Session and directory are copied once under the lock, so the requests later need no lock
      // for them. If the lock cannot be had, nothing has begun at the runtime and there is nothing
      // to finish.
      auto status = t_.job->status.lock();
      if (!status) return;
      sessionId_ = (*status)->sessionId;
      remoteDir_ = (*status)->remoteDir;
    }
    Outcome outcome = transfer();
    finish(outcome);
  }

 private:
  bool cancelled() const { return t_.job->cancelRequested.load(); }

  // After a successful begin or a commit-time choice: the name in use, "uploading" again.
  void resumed() {
    auto status = t_.job->status.lock();
    if (!status) return;
    (*status)->name = name_;
    // A cancel that has been requested keeps its state from being overwritten with "uploading";
    // the name and the cleared conflict are still written.
    if (!cancelled()) (*status)->state = "uploading";
    (*status)->conflict.reset();
  }

  // A conflict at begin or commit: waits for the choice and applies it. nullopt: go on.
  std::optional<Outcome> settle(const Json& details) {
    auto choice = await_conflict_choice(*t_.job, t_.choices, details);
    if (auto* f = std::get_if<Failed>(&choice)) return Outcome(*f);
    if (std::holds_alternative<Cancelled>(choice)) return Outcome(Cancelled{});
    auto& r = std::get<UploadResolution>(choice);
    // Skipping the file ends the job the same way as a cancel, so finish() reports "cancelled" and
    // no error text.
    if (r.choice == "skip") return Outcome(Cancelled{});
    if (r.choice == "rename" && r.name) {
      name_ = *r.name;
      // The revision belonged to the file under the old name. Sent with the new name it would
      // claim to overwrite something the user never agreed to.
      revision_.reset();
    } else if (r.choice == "replace") {
      revision_ = r.revision;
    }
    return std::nullopt;
  }

  Json revisionJson() const { return revision_ ? Json(*revision_) : Json(nullptr); }

  // Runs the steps in an order that matters: the source is checked after the last byte is read and
  // before commit, so a file that changed midway is not committed. A step returns nullopt to go
  // on, or the outcome that ends the upload.
  Outcome transfer() {
    if (auto err = ensure_runtime(*t_.runtime)) return Failed{err->text()};
    if (cancelled()) return Cancelled{};
    if (auto o = begin()) return *o;
    if (auto o = sendBytes()) return *o;
    if (auto o = checkSource()) return *o;
    if (cancelled()) return Cancelled{};
    return commit();
  }

  // Repeats the request after each conflict with the name or revision settle() has just stored.
  // uploadId_ stays empty until the runtime accepts, so finish() sends no cancel for a begin that
  // was refused.
  std::optional<Outcome> begin() {
    for (;;) {
      auto r = upload_request(*t_.runtime, "files.upload.begin",
                              Json{{"sessionId", sessionId_},
                                   {"path", remoteDir_},
                                   {"name", name_},
                                   {"size", t_.file.size},
                                   {"overwriteRevision", revisionJson()}});
      if (r.result) {
        auto id = r.result->is_object() ? r.result->find("uploadId") : r.result->end();
        if (id == r.result->end() || !id->is_string()) return Outcome(Failed{"Неверный ответ службы"});
        uploadId_ = id->get<std::string>();
        resumed();
        return std::nullopt;
      }
      if (!r.conflict) return Outcome(Failed{r.error});
      if (auto o = settle(*r.conflict)) return o;
      if (cancelled()) return Outcome(Cancelled{});
    }
  }

  std::optional<Outcome> sendBytes() {
    constexpr const char* kUnreadable = "Файл изменён или недоступен во время загрузки";
    std::string buffer(kUploadChunkBytes, '\0');
    // Goes chunk by chunk: a file of two and a half chunks gives two full requests and a half one.
    // A file of size 0 skips the loop and goes straight on to the source check and commit.
    for (uint64_t offset = 0; offset < t_.file.size;) {
      if (cancelled()) return Outcome(Cancelled{});
      size_t want = static_cast<size_t>(std::min(kUploadChunkBytes, t_.file.size - offset));
      size_t got = 0;
      // read() may return fewer bytes than asked, so the loop fills the whole chunk. An
      // interrupted call is repeated. A return of 0 means the file ended before its recorded size,
      // which fails the upload like a read error does.
      while (got < want) {
        ssize_t n = read(t_.file.fd.get(), buffer.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Outcome(Failed{kUnreadable});
        got += static_cast<size_t>(n);
      }
      // Only the first want bytes are sent, because after a short last chunk the rest of the
      // buffer still holds bytes of the one before. Base64 lets raw bytes travel inside JSON text.
      auto r = upload_request(*t_.runtime, "files.upload.chunk",
                              Json{{"sessionId", sessionId_},
                                   {"uploadId", *uploadId_},
                                   {"offset", offset},
                                   {"data", base64Encode(std::string_view(buffer.data(), want))}});
      if (!r.result) return Outcome(Failed{r.error});
      offset += want;
      // Progress moves only once the runtime has accepted the chunk. If the lock fails, just this
      // progress update is lost and the transfer goes on.
      if (auto status = t_.job->status.lock()) (*status)->bytes = offset;
    }
    return std::nullopt;
  }

  // Linux lets writers in while the file is open: size, modification and change time must be
  // those taken when the file was chosen.
  std::optional<Outcome> checkSource() {
    // Asks the open handle, not the path, so the check concerns the very file whose bytes were
    // read. The change time also catches a write whose modification time was set back afterwards.
    struct stat st {};
    if (fstat(t_.file.fd.get(), &st) != 0) return Outcome(Failed{"Не удалось проверить исходный файл"});
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (static_cast<uint64_t>(st.st_size) != t_.file.size || !same(st.st_mtim, t_.file.lastWrite) ||
        !same(st.st_ctim, t_.file.changed))
      return Outcome(Failed{"Файл изменён во время загрузки. Повторите загрузку"});
    return std::nullopt;
  }

  // A conflict can still come up here after begin passed. The name and revision are therefore sent
  // again, and a new choice repeats only this request, not the chunks.
  Outcome commit() {
    for (;;) {
      auto r = upload_request(*t_.runtime, "files.upload.commit",
                              Json{{"sessionId", sessionId_},
                                   {"uploadId", *uploadId_},
                                   {"name", name_},
                                   {"overwriteRevision", revisionJson()}});
      if (r.result) return std::monostate{};
      if (!r.conflict) return Failed{r.error};
      if (auto o = settle(*r.conflict)) return *o;
      resumed();
      if (cancelled()) return Cancelled{};
    }
  }

  void finish(const Outcome& outcome) {
    bool success = std::holds_alternative<std::monostate>(outcome);
    // The runtime is told before the status is locked, so the request does not hold up readers of
    // the status. Its answer is dropped because the outcome is already decided.
    if (uploadId_ && !success)
      (void)upload_request(*t_.runtime, "files.upload.cancel", Json{{"sessionId", sessionId_}, {"uploadId", *uploadId_}});
    if (auto status = t_.job->status.lock()) {
      UploadStatus& s = **status;
      s.conflict.reset();
      if (success) {
        s.state = "completed";
        s.bytes = s.total;
      } else if (std::holds_alternative<Cancelled>(outcome)) {
        s.state = "cancelled";
      } else {
        s.state = "failed";
        s.error = std::get<Failed>(outcome).text;
      }
    }
  }

  UploadTask& t_;
  std::string sessionId_;
  std::string remoteDir_;
  std::string name_;
  // Set by "replace", cleared by "rename", and kept from begin to commit, so a choice made at
  // begin still holds at commit.
  std::optional<std::string> revision_;
  // Filled by a successful begin(). sendBytes() and commit() dereference it unchecked and so must
  // run after it.
  std::optional<std::string> uploadId_;
};

}  // namespace

void run_upload(UploadTask task) {
  Worker(task).run();
  // The task goes here: the file's handle closes and the choice channel's receiving end with it.
}

}  // namespace kv::desktop
