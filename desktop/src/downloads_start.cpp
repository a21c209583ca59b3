// download_start: the runtime opens the download, the user chooses where to save it, the
// temporary file is made beside the target, and the worker takes over.
#include "desktop/src/downloads.hpp"

#include "desktop/src/runtime_service.hpp"
#include "desktop/src/transfer_jobs.hpp"
#include "desktop/src/transport.hpp"
#include "desktop/src/uploads.hpp"
#include "base/json.hpp"

#include <fcntl.h>

#include <fmt/format.h>

namespace kv::desktop {
namespace {

// Turns a page's request into a running download worker in two stages. download_start checks the
// arguments, claims the choosingFolder flag and queues a job; begin_download does the slow part
// there, from making room in the table to creating the temporary file. Until the handover each
// resource has a local owner, so an early return undoes what was done; afterwards the detached
// task owns them. The job object is shared between the table, which answers status calls, and the
// worker.
constexpr const char* kInstalling = "Устанавливается обновление Kestrelvane";

std::atomic<uint64_t> gDownloadCounter{0};

using JobTable = std::map<std::string, std::shared_ptr<DownloadJob>>;

// Clears the start-in-progress flag on every way out of the start, an exception included.
struct ChoosingFolder {
  std::shared_ptr<Downloads> d;
  ~ChoosingFolder() { d->choosingFolder = false; }
};

// Drops old inactive entries, refuses a ninth active download, and keeps the table within 100.
Err make_room(JobTable& table) {
  // The caller holds the table lock, and each status lock is taken under it. Age counts from
  // creation, so a download that ran for 70 minutes and then ended is dropped at the next start.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(table, [&](const auto& entry) {
    if (now - entry.second->created < kDownloadPruneAge) return false;
    auto status = entry.second->status.lock();
    return !status || !isActiveDownloadState((*status)->state);
  });
  size_t active = 0;
  for (const auto& [id, job] : table) {
    auto status = job->status.lock();
    if (status && isActiveDownloadState((*status)->state)) ++active;
  }
  if (active >= kMaxActiveDownloads) return Error::plain("Одновременно можно скачивать до 8 файлов");
  if (table.size() < kMaxDownloadEntries) return std::nullopt;
  // With 100 entries the oldest finished one goes, leaving 99 and a place for the new job.
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    auto status = it->second->status.lock();
    if (!status || isActiveDownloadState((*status)->state)) continue;
    if (oldest == table.end() || it->second->created < oldest->second->created) oldest = it;
  }
  if (oldest != table.end()) table.erase(oldest);
  return std::nullopt;
}

bool validDownloadName(const std::string& name) { return is_valid_file_name(name) && name.find(':') == std::string::npos; }

// Accepts signed and unsigned JSON integers from zero up; -1, 5.0 and "5" give no value.
std::optional<uint64_t> wholeSize(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

struct StartArgs {
  std::string window;
  std::string sessionId;
  std::string path;
  std::string archiveId;
};

Result<std::optional<DownloadStatus>> begin_download(Shell& shell, const std::shared_ptr<Downloads>& d,
                                                     const std::shared_ptr<RuntimeService>& rt, const StartArgs& a,
                                                     Scheduler& scheduler) {
  // Declared first and so destroyed last: the next start can't begin until this one has finished
  // its cleanup, the guard's cancel request included.
  ChoosingFolder clearOnExit{d};
  {
    // The lock is dropped before the request and the dialog, so status calls don't wait on the
    // user. The room found here lasts, since the flag keeps other starts from adding a job.
    auto jobs = d->jobs.lock();
    if (!jobs) return Error::plain(kQueueUnavailable);
    if (auto err = make_room(**jobs)) return *err;
  }
  if (auto err = ensure_runtime(*rt)) return *err;
  auto begun = download_request(*rt, "files.download.begin",
                                Json{{"sessionId", a.sessionId}, {"path", a.path}, {"archiveId", a.archiveId}});
  if (!begun) return begun.error();
  const Json& r = *begun;
  auto member = [&](const char* key) -> const Json* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };
  const Json* downloadId = member("downloadId");
  if (!downloadId || !downloadId->is_string() || downloadId->get<std::string>().empty() ||
      downloadId->get<std::string>().size() > 128)
    return Error::plain("Неверный ответ службы");
  // From here each early return, a closed dialog included, also closes the download on the
  // runtime.
  DownloadCancelGuard guard(a.sessionId, downloadId->get<std::string>(), rt);
  const Json* name = member("name");
  if (!name || !name->is_string() || !validDownloadName(name->get<std::string>()))
    return Error::plain("Неподдерживаемое имя файла");
  const Json* sizeValue = member("size");
  auto size = sizeValue ? wholeSize(*sizeValue) : std::nullopt;
  if (!size || *size > kMaxTransferFileBytes) return Error::plain("Максимальный размер файла — 16 ГиБ");

  DialogRequest request;
  request.kind = DialogRequest::Kind::kSaveFile;
  request.window = a.window;
  request.title = kSaveDialogTitle;
  request.suggestedName = name->get<std::string>();
  auto answer = ask_dialog(shell, request, "Выбор папки прерван");
  if (!answer) return answer.error();
  if (!*answer || (*answer)->empty()) return std::optional<DownloadStatus>();
  const std::string chosen = (*answer)->front();
  // Checked again because an update may have begun while the dialog was open.
  if (rt->installing) return Error::plain(kInstalling);

  // "/home/a.txt" gives "/home" and "a.txt"; "/a.txt" gives "/" and "a.txt"; "a.txt" and "/home/"
  // are refused.
  auto slash = chosen.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == chosen.size()) return Error::plain("Выберите папку сохранения");
  std::string folder = slash == 0 ? "/" : chosen.substr(0, slash);
  std::string targetName = chosen.substr(slash + 1);
  // Later steps name files relative to this descriptor, so they stay in the chosen folder even if
  // its path is renamed.
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::plain("Не удалось создать временный файл в выбранной папке");
  // This snapshot is what the worker compares with the target before the move.
  auto target = inspect_target_path(dir.get(), targetName);
  if (!target) return target.error();
  auto temp = create_download_temp(dir.get());
  if (!temp) return temp.error();
  // From here the temporary file goes with the task, or is removed here.
  struct RemoveTemp {
    int dir;
    const std::string* name;
    ~RemoveTemp() {
      if (name) (void)unlinkat(dir, name->c_str(), 0);
    }
  } removeTemp{dir.get(), &temp->name};

  DownloadStatus status;
  status.id = fmt::format("download_{}", gDownloadCounter.fetch_add(1) + 1);
  status.name = name->get<std::string>();
  status.state = "downloading";
  status.total = *size;
  auto job = std::make_shared<DownloadJob>();
  job->created = std::chrono::steady_clock::now();
  **job->status.lock() = status;
  {
    // Entered before the worker starts, so the id in the reply can be looked up at once.
    auto jobs = d->jobs.lock();
    if (!jobs) return Error::plain(kQueueUnavailable);
    (*jobs)->insert_or_assign(status.id, job);
  }
  // Disarmed before the name is moved into the task; from now on the worker removes the file.
  removeTemp.name = nullptr;
  auto task = std::make_shared<DownloadTask>(
      DownloadTask{std::move(guard), std::move(dir), std::move(targetName), *target, std::move(*temp), job});
  // Moving the task out leaves a guard with a null runtime in the shared copy, so only the
  // worker's guard sends the cancel.
  run_detached(scheduler, [task] { run_download(std::move(*task)); });
  return std::optional<DownloadStatus>(status);
}

}  // namespace

Result<Json> download_request(RuntimeService& rt, const char* method, const Json& params) {
  if (auto err = verify_runtime_pipe(rt.pipe)) return *err;
  auto body = encodeJSON(Json{{"method", method}, {"params", params}});
  if (!body) return Error::plain("Ошибка запроса");
  auto answer = runtime_http_request(rt.pipe, "POST", *body, kTransferRequestSeconds);
  if (!answer) return answer.error();
  if (!answer->is_object()) return Error::plain("Неверный ответ службы");
  // An "error" key wins over "result", even when its value is null; without a text message the
  // general one is used.
  if (auto e = answer->find("error"); e != answer->end()) {
    auto message = e->is_object() ? e->find("message") : e->end();
    if (message != e->end() && message->is_string()) return Error::plain(message->get<std::string>());
    return Error::plain("Ошибка скачивания");
  }
  if (auto res = answer->find("result"); res != answer->end()) return std::move(*res);  // a chunk's text, not copied
  return Error::plain("Неверный ответ службы");
}

void download_start(AppState& app, const std::string& window, const std::string& sessionId, const std::string& path,
                    const std::optional<std::string>& archiveId, std::function<void(Result<Json>)> done) {
  constexpr const char* kBadFile = "Неверный файл для скачивания";
  if (sessionId.empty() || sessionId.size() > 128) return done(Error::plain(kBadFile));
  if (path.size() > 4096 || path.find('\0') != std::string::npos) return done(Error::plain(kBadFile));
  if (archiveId && archiveId->size() > 128) return done(Error::plain(kBadFile));
  if (app.runtime->installing) return done(Error::plain(kInstalling));
  auto d = app.downloads;
  // exchange tests and claims the flag in one step. No return may come between here and runJob,
  // since only the job clears it.
  if (d->choosingFolder.exchange(true)) return done(Error::plain("Сначала завершите выбор папки сохранения"));
  StartArgs args{window, sessionId, path, archiveId.value_or("")};
  // Raw pointers: the shell and scheduler must outlive the job, while the downloads and runtime
  // are kept alive by shared ownership.
  Shell* shell = &app.shell;
  Scheduler* scheduler = &app.scheduler;
  auto rt = app.runtime;
  scheduler->runJob<Result<Json>>(
      [shell, scheduler, d, rt, args]() -> Result<Json> {
        auto started = begin_download(*shell, d, rt, args, *scheduler);
        if (!started) return started.error();
        if (!*started) return Json(nullptr);
        return (*started)->toJson();
      },
      [done = std::move(done)](JobOutcome<Result<Json>> o) {
        if (!o.value) return done(Error::plain("Скачивание прервано"));
        done(std::move(*o.value));
      });
}

}  // namespace kv::desktop
