// The download worker (chunks in strict order, written and hashed as they come, the checksum,
// the target check and the move) and the two synchronous commands that follow and stop it.
#include "desktop/src/downloads.hpp"

#include "desktop/src/runtime_service.hpp"
#include "base/encoding.hpp"
#include "base/sha256_stream.hpp"

#include <unistd.h>

#include <cerrno>

namespace kv::desktop {
namespace {

// Runs one download to its end and answers status and cancel calls about it meanwhile. Worker::run
// goes through fetch and then place, and a failure of either leads to end(), which removes the
// temporary file and records the outcome. The two sides share the DownloadJob: progress and state
// pass under its status lock, and cancelRequested is read between chunks and once more before the
// move.
constexpr const char* kCancelledText = "Скачивание отменено";

// A missing, negative or fractional field gives no value, which compares unequal to the expected
// number, so the block check refuses it too.
std::optional<uint64_t> wholeNumber(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool writeAll(int fd, std::string_view data) {
  // write may take part of the data: of 262144 bytes a first call may take 100000, and the loop
  // goes on with the other 162144.
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Err verify_download_checksum(const Json& reply, Sha256Stream& hash) {
  auto it = reply.find("sha256");
  // Only 64 lowercase hex digits pass, because the digest is compared as text.
  bool wellFormed = it != reply.end() && it->is_string() && it->get<std::string>().size() == 64;
  if (wellFormed)
    for (char c : it->get<std::string>())
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) wellFormed = false;
  if (!wellFormed) return Error::plain("Сервер не подтвердил контрольную сумму файла");
  if (hash.hexDigest() != it->get<std::string>())
    return Error::plain("Контрольная сумма файла не совпала. Файл не сохранён; повторите скачивание.");
  return std::nullopt;
}

// The shared pointer keeps the job alive after the table lock is released, even if a later start
// drops its entry.
Result<std::shared_ptr<DownloadJob>> find_download(Downloads& d, const std::string& id) {
  auto jobs = d.jobs.lock();
  if (!jobs) return Error::plain(kQueueUnavailable);
  auto it = (*jobs)->find(id);
  if (it == (*jobs)->end()) return Error::plain("Передача не найдена");
  return it->second;
}

class Worker {
 public:
  explicit Worker(DownloadTask& t) : t_(t) {}

  void run() {
    uint64_t total = 0;
    {
      auto status = t_.job->status.lock();
      if (!status) return end(kQueueUnavailable);
      total = (*status)->total;
    }
    if (auto err = fetch(total)) return end(err->text());
    if (auto err = place()) return end(err->text());
  }

 private:
  // Reads every chunk into the temporary file, then checks the end and the checksum.
  Err fetch(uint64_t total) {
    Sha256Stream hash;
    uint64_t offset = 0;
    for (;;) {
      if (t_.job->cancelRequested) return Error::plain(kCancelledText);
      auto reply = download_request(t_.guard.runtime(), "files.download.read",
                                    Json{{"sessionId", t_.guard.sessionId()},
                                         {"downloadId", t_.guard.downloadId()},
                                         {"offset", offset}});
      if (!reply) return reply.error();
      const Json& r = *reply;
      if (!r.is_object()) return Error::plain("Неверный блок файла");
      auto data = r.find("data");
      if (data == r.end() || !data->is_string() || data->get_ref<const std::string&>().size() > kMaxChunkTextBytes)
        return Error::plain("Неверный блок файла");
      auto bytes = base64Decode(data->get_ref<const std::string&>());
      if (!bytes) return Error::plain("Неверный блок файла");
      const uint64_t n = bytes->size();
      // With a total of 300000 the first block has offset 0, 262144 bytes and nextOffset 262144;
      // the second has offset 262144, 37856 bytes and nextOffset 300000. A repeated, skipped or
      // oversized block is refused before it is written.
      if (n > kDownloadChunkBytes || offset + n > total || wholeNumber(r, "offset") != offset ||
          wholeNumber(r, "nextOffset") != offset + n || wholeNumber(r, "bytes") != n)
        return Error::plain("Нарушен порядок блоков файла");
      if (!writeAll(t_.temp.fd.get(), *bytes)) return Error::plain("Не удалось записать файл; проверьте свободное место");
      hash.update(*bytes);
      {
        auto status = t_.job->status.lock();
        if (!status) return Error::plain(kQueueUnavailable);
        (*status)->bytes = offset + n;
      }
      auto eof = r.find("eof");
      if (eof != r.end() && eof->is_boolean() && eof->get<bool>()) {
        if (offset + n != total) return Error::plain("Сервер вернул неполный файл");
        return verify_download_checksum(r, hash);
      }
      // An empty block without eof would make the loop ask for the same offset forever. An empty
      // file passes above, with eof in its first block.
      if (n == 0) return Error::plain("Сервер не передал следующий блок файла");
      offset += n;
    }
  }

  // Syncs the file and moves it onto the target, if the target is as the user chose it.
  Err place() {
    // Synced before the move, so that after a crash the target's name doesn't refer to data that
    // was never written.
    if (fsync(t_.temp.fd.get()) != 0) return Error::plain("Не удалось сохранить файл на диск");
    // Held until the state is set: a cancel comes either before this lock and is seen below, or
    // after "completed" and changes nothing.
    auto status = t_.job->status.lock();
    if (!status) return Error::plain(kQueueUnavailable);
    if (t_.job->cancelRequested) return Error::plain(kCancelledText);
    auto now = inspect_target_path(t_.dir.get(), t_.targetName);
    if (!now) return now.error();
    // A file that appeared, vanished or changed since the dialog stops the move.
    bool bothAbsent = t_.chosen.absent && now->absent;
    if (!bothAbsent && !(!t_.chosen.absent && sameTarget(t_.chosen, *now)))
      return Error::plain("Файл на компьютере изменился во время скачивания. Скачайте под другим именем");
    if (auto err = move_into_place(t_.dir.get(), t_.temp, t_.targetName, *now)) return err;
    t_.temp.fd.reset();
    moved_ = true;
    (*status)->state = "completed";
    (*status)->bytes = (*status)->total;
    return std::nullopt;
  }

  // Removal is tried before the final state is shown. After a cancel request any failure, even a
  // write error, is reported as cancelled, with its own text.
  void end(const std::string& message) {
    if (!moved_) (void)unlinkat(t_.dir.get(), t_.temp.name.c_str(), 0);
    t_.temp.fd.reset();
    auto status = t_.job->status.lock();
    if (!status) return;
    (*status)->state = t_.job->cancelRequested ? "cancelled" : "failed";
    (*status)->error = message;
  }

  DownloadTask& t_;
  bool moved_ = false;
};

}  // namespace

bool isActiveDownloadState(const std::string& s) { return s == "downloading" || s == "cancelling"; }

Json DownloadStatus::toJson() const {
  Json j{{"id", id}, {"name", name}, {"state", state}, {"bytes", bytes}, {"total", total}};
  if (error) j["error"] = *error;
  return j;
}

DownloadCancelGuard::~DownloadCancelGuard() {
  // A moved-from guard has no runtime and must send nothing.
  if (!rt_) return;
  (void)download_request(*rt_, "files.download.cancel", Json{{"sessionId", sessionId_}, {"downloadId", downloadId_}});
}

void run_download(DownloadTask task) {
  Worker(task).run();
  // The task goes here, its guard last of all: the runtime's side of the download is closed.
}

Result<Json> download_status(Downloads& d, const std::string& id) {
  auto job = find_download(d, id);
  if (!job) return job.error();
  auto status = (*job)->status.lock();
  if (!status) return Error::plain(kQueueUnavailable);
  return (*status)->toJson();
}

Result<Json> download_cancel(Downloads& d, const std::string& id) {
  auto job = find_download(d, id);
  if (!job) return job.error();
  auto status = (*job)->status.lock();
  if (!status) return Error::plain(kQueueUnavailable);
  // Cancelling is only a request here: the worker sets "cancelled" when it stops. A finished
  // download keeps its state.
  if (isActiveDownloadState((*status)->state)) {
    (*job)->cancelRequested = true;
    (*status)->state = "cancelling";
  }
  return (*status)->toJson();
}

bool downloads_busy(Downloads& d) {
  // Flag before table: a start enters its job before clearing the flag, so one that ends between
  // the two checks is still found in the table. The other order could miss it.
  if (d.choosingFolder) return true;
  auto jobs = d.jobs.lock();
  if (!jobs) return true;
  for (const auto& [id, job] : **jobs) {
    auto status = job->status.lock();
    if (!status || isActiveDownloadState((*status)->state)) return true;
  }
  return false;
}

}  // namespace kv::desktop
