// Pending files: the checks that turn local paths into opened files, their table, and the three
// ways paths arrive (the dialog, a drop, the page collecting a drop).
#include "desktop/src/uploads.hpp"

#include "desktop/src/transfer_jobs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

constexpr const char* kLimitText = "В очереди может быть не более 128 файлов";

std::atomic<uint64_t> gIdCounter{0};

// Opens one path as a pending file, or says why not.
Result<PendingFile> openPending(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself rather than its target, which is what lets the next check refuse
  // links.
  if (lstat(path.c_str(), &st) != 0) return Error::plain("Не удалось прочитать файл");
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
    return Error::plain("Выберите обычный файл; папки и ссылки пока не поддерживаются");
  // A FIFO or a device is refused before it is opened: opening one can block or act on a device.
  if (!S_ISREG(st.st_mode)) return Error::plain("Можно загрузить только обычные файлы");
  // O_NONBLOCK: something swapped in meanwhile (a FIFO) cannot make open wait while the pending
  // lock is held.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW makes open fail with ELOOP when a link has replaced the file since the lstat.
    if (errno == ELOOP) return Error::plain("Ссылки не поддерживаются");
    return Error::plain("Не удалось открыть файл для чтения");
  }
  // The path may have come to name something else since the first look, so type, size and times
  // are taken again from the descriptor. These are the values the pending file records.
  if (fstat(fd.get(), &st) != 0) return Error::plain("Не удалось проверить файл");
  if (!S_ISREG(st.st_mode)) return Error::plain("Можно загрузить только обычные файлы");
  // A file of exactly 17179869184 bytes passes, one byte more does not; an empty file is accepted.
  if (static_cast<uint64_t>(st.st_size) > kMaxTransferFileBytes)
    return Error::plain("Максимальный размер файла — 16 ГиБ");
  // The flag was wanted only for the open. The other flags are read and written back, so just this
  // one is cleared.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Error::plain("Не удалось открыть файл для чтения");
  // The id, name and creation time are left for queue_files to fill in.
  PendingFile f;
  f.size = static_cast<uint64_t>(st.st_size);
  f.fd = std::move(fd);
  f.lastWrite = st.st_mtim;
  f.changed = st.st_ctim;
  return f;
}

// The blocking half of a drop: the checks, then the selection to the batch, or discarded when
// nobody waits for it any more.
void queue_dropped_files(const std::shared_ptr<Uploads>& u, const std::vector<std::string>& paths,
                         const Sender<FileSelection>& sender) {
  FileSelection selection = queue_files(*u, paths);
  // Copied before the selection is moved into the channel: if the send fails, the ids are still
  // needed to find the files in the pending table and close them.
  std::vector<SelectedFile> files = selection.files;
  if (!sender.send(std::move(selection))) discard_pending_files(*u, files);
}

using Batches = std::vector<std::unique_ptr<PendingBatch>>;

// Waits, with one deadline for all, for each taken batch's selection and combines them.
Result<Json> collect_pending_files(Batches& batches) {
  // The 30 seconds are shared: if the first batch takes 20, the second has 10 left.
  const auto deadline = SteadyClock::now() + kCollectLimit;
  FileSelection combined;
  // Fetched up front, because the loop releases each batch once it is read, and the owner would go
  // with it.
  std::weak_ptr<Uploads> owner = batches.empty() ? std::weak_ptr<Uploads>() : batches.front()->owner;
  for (auto& batch : batches) {
    auto selection = batch->receiver.takeUntil(deadline);
    if (!selection) {
      // Selections already read have left their batches, so no batch destructor will discard their
      // files; that has to happen here, or they would stay open and count against the limit.
      if (auto u = owner.lock()) discard_pending_files(*u, combined.files);
      batches.clear();  // each release discards a selection that may already wait in it
      return Error::plain("Не удалось прочитать выбранные файлы. Повторите выбор.");
    }
    for (auto& f : selection->files) combined.files.push_back(std::move(f));
    for (auto& r : selection->rejected) combined.rejected.push_back(std::move(r));
    batch.reset();
  }
  return serialize_file_selection(combined);
}

}  // namespace

// The counter keeps ids from one process distinct even when two calls see the same time or the
// clock is set back. fetch_add returns the old value, hence the + 1: the first id ends in _1.
std::string next_upload_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0, not a huge unsigned number.
  uint64_t n = ns.count() < 0 ? 0 : static_cast<uint64_t>(ns.count());
  return fmt::format("file_{}_{}", n, gIdCounter.fetch_add(1) + 1);
}

// The limit is 255 bytes, not characters, so a Cyrillic name in UTF-8 reaches it at about half as
// many letters. A backslash is refused too, although Linux allows it in names.
bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !hasControl(name);
}

std::string display_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in '/' has an empty last component and gets the fallback. The fallback itself
  // passes is_valid_file_name, so a file whose name is not UTF-8 can still be queued under it.
  if (last.empty() || !isValidUTF8(last)) return "Файл";
  return last;
}

Json serialize_file_selection(const FileSelection& s) {
  Json files = Json::array(), rejected = Json::array();
  for (const auto& f : s.files) files.push_back(Json{{"id", f.id}, {"name", f.name}, {"size", f.size}});
  for (const auto& r : s.rejected) rejected.push_back(Json{{"error", r.error}, {"name", r.name}});
  return Json{{"files", std::move(files)}, {"rejected", std::move(rejected)}};
}

// Together with the failed-send branch of queue_dropped_files this covers both orders of events: a
// selection that arrived before the release is discarded here, one that comes too late by its
// sender. Discarding takes the pending lock, so a batch must not be released by code that holds
// it.
PendingBatch::~PendingBatch() {
  auto left = receiver.closeAndDrain();
  if (left.empty()) return;
  if (auto u = owner.lock())
    for (const auto& selection : left) discard_pending_files(*u, selection.files);
}

// A broken lock yields an empty selection, with neither files nor rejections. Otherwise each
// examined path ends up in exactly one of the two lists, and one bad path does not stop the rest.
FileSelection queue_files(Uploads& u, const std::vector<std::string>& paths) {
  FileSelection out;
  auto pending = u.pending.lock();
  if (!pending) return out;
  auto& table = **pending;
  const auto now = SteadyClock::now();
  // Done before the limit is tested, so expired files give up their places to the new ones.
  // Erasing an entry closes its file.
  std::erase_if(table, [&](const auto& entry) { return now - entry.second.created >= kPendingExpiry; });
  // With an empty table and 200 good paths, 128 are queued, the 129th is rejected with the limit
  // text and the other 71 are not mentioned.
  const size_t examined = std::min(paths.size(), kMaxExaminedPaths);
  for (size_t i = 0; i < examined; ++i) {
    std::string name = display_name(paths[i]);
    // Only queued files fill the table; a path rejected for another reason uses up no place.
    if (table.size() >= kMaxPendingFiles) {
      out.rejected.push_back({name, kLimitText});
      continue;
    }
    if (!is_valid_file_name(name)) {
      out.rejected.push_back({name, "Недопустимое имя файла"});
      continue;
    }
    auto opened = openPending(paths[i]);
    if (!opened) {
      out.rejected.push_back({name, opened.error().text()});
      continue;
    }
    PendingFile& f = *opened;
    f.id = next_upload_id();
    f.name = name;
    // Taken per file, not from `now`: opening the earlier paths may have taken a while, and the
    // expiry should count from this file's own opening.
    f.created = SteadyClock::now();
    // The reply's entry is copied before the next statement moves the file into the table.
    out.files.push_back({f.id, f.name, f.size});
    table.insert_or_assign(f.id, std::move(f));
  }
  return out;
}

// Ids no longer in the table are passed over, so a file that upload_start has already taken is not
// closed under its worker.
void discard_pending_files(Uploads& u, const std::vector<SelectedFile>& files) {
  auto pending = u.pending.lock();
  if (!pending) return;
  for (const auto& f : files) (*pending)->erase(f.id);
}

Result<Json> uploads_discard(Uploads& u, const std::vector<std::string>& ids) {
  if (ids.size() > kMaxDiscardIds) return Error::plain("Слишком много файлов");
  auto pending = u.pending.lock();
  if (!pending) return Error::plain(kQueueUnavailable);
  // An unknown or repeated id is no error: discarding twice succeeds both times.
  for (const auto& id : ids) (*pending)->erase(id);
  return Json(nullptr);
}

void uploads_select(AppState& app, const std::string& window, std::function<void(Result<Json>)> done) {
  constexpr const char* kInterrupted = "Выбор файлов прерван";
  // The job holds its own reference to the uploads, but only a plain pointer to the shell, which
  // therefore has to outlive the job.
  auto uploads = app.uploads;
  Shell* shell = &app.shell;
  app.scheduler.runJob<Result<Json>>(
      [uploads, shell, window]() -> Result<Json> {
        DialogRequest request;
        request.kind = DialogRequest::Kind::kOpenFiles;
        request.window = window;
        request.title = kUploadDialogTitle;
        auto answer = ask_dialog(*shell, request, kInterrupted);
        if (!answer) return answer.error();
        // A cancelled dialog is an empty choice: it still expires old pending files.
        return serialize_file_selection(queue_files(*uploads, answer->value_or(std::vector<std::string>{})));
      },
      [done = std::move(done)](JobOutcome<Result<Json>> o) {
        if (!o.value) return done(Error::plain(kInterrupted));
        done(std::move(*o.value));
      });
}

// The batch is queued before the event goes out, so a page that reacts at once finds its id. The
// files are checked only afterwards, in the background, and whoever collects the batch waits for
// that result.
void accept_file_drop(AppState& app, const std::string& window, const std::vector<std::string>& paths) {
  if (window != kMainWindow || !app.uploads) return;
  auto uploads = app.uploads;
  std::string batchId = next_upload_id();
  auto [sender, receiver] = makeChannel<FileSelection>();
  Batches evicted;  // released after the queue's lock, still before the event
  {
    auto batches = uploads->batches.lock();
    if (!batches) return;
    auto& queue = **batches;
    // With eight batches waiting, a ninth drop removes the oldest, so the queue is back at eight
    // once the new one is added.
    while (queue.size() >= kMaxDropBatches) {
      evicted.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    auto batch = std::make_unique<PendingBatch>();
    batch->batchId = batchId;
    batch->receiver = std::move(receiver);
    batch->owner = uploads;
    queue.push_back(std::move(batch));
  }
  // Releasing a batch can wait for the pending lock, which queue_files holds during its file work;
  // done under the queue's lock, that would hold up other drops and collections as well.
  evicted.clear();
  (void)app.shell.emit(kFilesDroppedEvent, std::nullopt, Json{{"batchId", batchId}});
  auto shared = std::make_shared<Sender<FileSelection>>(std::move(sender));
  run_detached(app.scheduler, [uploads, paths, shared] { queue_dropped_files(uploads, paths, *shared); });
}

// Without an id every waiting batch is taken. Batches leave the queue under the lock, so each is
// collected once; an id that matches none gives an empty selection, not an error.
void uploads_take_pending(AppState& app, std::optional<std::string> batchId,
                          std::function<void(Result<Json>)> done) {
  auto taken = std::make_shared<Batches>();
  {
    auto batches = app.uploads->batches.lock();
    if (!batches) return done(Error::plain(kQueueUnavailable));
    auto& queue = **batches;
    for (auto it = queue.begin(); it != queue.end();) {
      if (!batchId || (*it)->batchId == *batchId) {
        taken->push_back(std::move(*it));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The wait of up to 30 seconds runs as a job, after the queue's lock is released.
  app.scheduler.runJob<Result<Json>>([taken] { return collect_pending_files(*taken); },
                                     [done = std::move(done)](JobOutcome<Result<Json>> o) {
                                       if (!o.value) return done(Error::plain("Получение файлов прервано"));
                                       done(std::move(*o.value));
                                     });
}

}  // namespace kv::desktop
