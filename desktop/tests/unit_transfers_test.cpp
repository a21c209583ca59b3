// Uploads and downloads without a runtime: the checks that make pending files and their limits,
// drops and their batches, the job tables' limits, the conflict and cancel state machine, broken
// locks, and the local end of a download (target states, the temporary file, the final move).
#include "desktop/src/app_assembly.hpp"
#include "desktop/src/downloads.hpp"
#include "desktop/src/runtime_service.hpp"
#include "desktop/src/uploads.hpp"
#include "desktop/tests/support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

using namespace kv::desktop;
using kv::Json;
using kv::Result;
namespace fs = std::filesystem;

namespace {

// Shared by the folder and the symbolic link, which are refused with one text; a FIFO gets a
// different one.
constexpr const char* kLinkOrFolder = "Выберите обычный файл; папки и ссылки пока не поддерживаются";

// Builds the whole app around a fake shell, with a temporary folder for the files. Members are
// destroyed in reverse order, so `app` goes before the scheduler and the shell it refers to, and
// `lines` and `mu` outlive the shell whose callback uses them. Keep the declarations in this
// order.
struct Harness {
  std::mutex mu;
  std::vector<Json> lines;
  // The callback may run on a scheduler thread while the test reads `lines`, so both sides take
  // `mu`.
  FakeShell shell{[this](const Json& v) {
    std::lock_guard lock(mu);
    lines.push_back(v);
  }};
  Scheduler scheduler;
  AppState app{shell, scheduler, nullptr, {}};
  fs::path dir;

  Harness() {
    assemble_app(app);
    auto rt = std::make_shared<RuntimeService>();
    rt->pipe = "/nonexistent/kv-test-pipe";  // every worker fails at once: no runtime here
    app.runtime = rt;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-transfers-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Harness() {
    // Drains before the folder is removed and before any member is destroyed, so queued jobs still
    // find their files and the app.
    scheduler.drain();
    fs::remove_all(dir);
  }

  // Writes `bytes` letters and returns the full path. An existing file of that name is truncated
  // and rewritten, which the sameTarget checks use to change a target.
  std::string file(const std::string& name, size_t bytes = 1) {
    auto p = (dir / name).string();
    std::ofstream(p) << std::string(bytes, 'x');
    return p;
  }
  // Returns a copy made under the lock, so the caller can walk it while jobs go on sending. Lines
  // without an "event" member are left out.
  std::vector<Json> events() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& l : lines)
      if (l.contains("event")) out.push_back(l);
    return out;
  }
  // Runs an asynchronous body to its reply.
  Result<Json> await(const std::function<void(std::function<void(Result<Json>)>)>& start) {
    // Shared because std::function needs a copyable callback, and because the reply may come after
    // `start` has returned.
    auto p = std::make_shared<std::promise<Result<Json>>>();
    start([p](Result<Json> r) { p->set_value(std::move(r)); });
    auto f = p->get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  // The guard is a temporary: the lock is held just while the size is read.
  size_t pendingCount() { return (*app.uploads->pending.lock())->size(); }
};

// A success is marked "(ok) " and dumped, so a comparison with an expected refusal fails and shows
// what came back instead.
std::string errorText(const Result<Json>& r) { return r ? "(ok) " + r->dump() : r.error().text(); }

// How many of this process's descriptors refer to `path`.
int openCount(const std::string& path) {
  int n = 0;
  // Entries in this folder are links to what each descriptor has open. One that can't be read
  // gives an empty path through the error_code overload and isn't counted, so a descriptor closed
  // during the walk does no harm.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// Puts a job straight into the table with no worker behind it, so its state changes only through
// the calls under test. `age` moves the creation time into the past for the expiry and eviction
// rules.
std::shared_ptr<UploadJob> insertUpload(Uploads& u, const std::string& id, const std::string& state,
                                        std::optional<Json> conflict = std::nullopt,
                                        Receiver<UploadResolution>* receiver = nullptr,
                                        std::chrono::seconds age = std::chrono::seconds(0)) {
  auto job = std::make_shared<UploadJob>();
  job->created = SteadyClock::now() - age;
  auto [tx, rx] = makeChannel<UploadResolution>();
  job->choices = std::move(tx);
  // Without a `receiver` the receiving end dies when this function returns, and the job then looks
  // like one whose worker has gone. Tests that expect a choice to arrive must pass one.
  if (receiver) *receiver = std::move(rx);
  auto s = job->status.lock();
  (*s)->id = id;
  (*s)->name = "a.txt";
  (*s)->state = state;
  (*s)->conflict = std::move(conflict);
  // Releases the job's own lock before the table's lock is taken on the next line, so the two are
  // not held together.
  s.reset();
  (**u.jobs.lock())[id] = job;
  return job;
}

}  // namespace

TEST(PendingFiles, APickAnswersAtOnceWithEachRejectionInOrder) {
  Harness h;
  auto ten = h.file("ten.txt", 10);
  auto fifo = (h.dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto folder = (h.dir / "folder").string();
  fs::create_directory(folder);
  auto link = (h.dir / "link").string();
  // The link points at ten.txt, which is accepted under its own name. Its refusal therefore shows
  // that the link itself is judged, not the file behind it.
  fs::create_symlink(ten, link);
  auto tab = h.file("a\tb");
  auto missing = (h.dir / "missing").string();

  // A FIFO must not block the choice (nobody ever writes to it).
  auto sel = serialize_file_selection(queue_files(*h.app.uploads, {ten, fifo, folder, link, tab, missing}));
  ASSERT_EQ(sel["files"].size(), 1u);
  EXPECT_EQ(sel["files"][0]["name"], "ten.txt");
  EXPECT_EQ(sel["files"][0]["size"], 10);
  EXPECT_TRUE(std::regex_match(sel["files"][0]["id"].get<std::string>(), std::regex("file_[0-9]+_[0-9]+")));
  // Rejections keep the order of the given paths, with the accepted file left out, and carry the
  // last path component as the name. In the JSON text \t is an escape, so the expected name holds
  // a real tab.
  EXPECT_EQ(sel["rejected"], Json::parse(R"([
    {"error":"Можно загрузить только обычные файлы","name":"fifo"},
    {"error":")" + std::string(kLinkOrFolder) + R"(","name":"folder"},
    {"error":")" + std::string(kLinkOrFolder) + R"(","name":"link"},
    {"error":"Недопустимое имя файла","name":"a\tb"},
    {"error":"Не удалось прочитать файл","name":"missing"}])"));
  // One descriptor and not two: the link to the same file has left nothing open either.
  EXPECT_EQ(openCount(ten), 1);  // kept open while pending
  EXPECT_EQ(openCount(fifo), 0);
}

TEST(PendingFiles, TheTableHoldsAtMost128AndADiscardAtMost128Ids) {
  Harness h;
  std::vector<std::string> paths;
  // 200 paths against 128 places: f0 to f127 are accepted, f128 is refused with a text, and f129
  // to f199 appear in neither list.
  for (int i = 0; i < 200; ++i) paths.push_back(h.file("f" + std::to_string(i)));
  auto sel = queue_files(*h.app.uploads, paths);
  EXPECT_EQ(sel.files.size(), 128u);
  ASSERT_EQ(sel.rejected.size(), 1u);  // only 129 paths are looked at
  EXPECT_EQ(sel.rejected[0].name, "f128");
  EXPECT_EQ(sel.rejected[0].error, "В очереди может быть не более 128 файлов");

  std::vector<std::string> ids;
  for (const auto& f : sel.files) ids.push_back(f.id);
  // The extra id makes 129, one over the limit. The call is refused as a whole, so none of the 128
  // valid ids in it is discarded.
  ids.push_back("file_0_0");
  EXPECT_EQ(errorText(uploads_discard(*h.app.uploads, ids)), "Слишком много файлов");
  EXPECT_EQ(h.pendingCount(), 128u);
  // Drops the second id, so f1 is the file that stays. The 127 known ids are discarded and the
  // unknown one is passed over without an error: 128 - 127 = 1 left.
  ids.erase(ids.begin() + 1, ids.begin() + 2);  // 128 ids, one of them unknown
  EXPECT_EQ(*uploads_discard(*h.app.uploads, ids), Json(nullptr));
  EXPECT_EQ(h.pendingCount(), 1u);

  // 127 pending: a drop of three accepts one and refuses two.
  for (int i = 0; i < 126; ++i) queue_files(*h.app.uploads, {h.file("g" + std::to_string(i))});
  // Three paths are well below the 129 looked at in one call, so here each file that finds no
  // place gets its own rejection.
  auto more = queue_files(*h.app.uploads, {h.file("x1"), h.file("x2"), h.file("x3")});
  EXPECT_EQ(more.files.size(), 1u);
  EXPECT_EQ(more.rejected.size(), 2u);
}

TEST(PendingFiles, SixteenGibibytesAreTheLargestFile) {
  Harness h;
  auto at = h.file("at"), over = h.file("over");
  // truncate sets the size without writing data, so the file is sparse and the test needs no 16
  // GiB of disk. 16 * 2^30 = 17179869184 is accepted, and one byte more is refused.
  ASSERT_EQ(truncate(at.c_str(), 17179869184LL), 0);
  ASSERT_EQ(truncate(over.c_str(), 17179869185LL), 0);
  auto sel = queue_files(*h.app.uploads, {at, over});
  ASSERT_EQ(sel.files.size(), 1u);
  EXPECT_EQ(sel.files[0].size, 17179869184ULL);
  ASSERT_EQ(sel.rejected.size(), 1u);
  EXPECT_EQ(sel.rejected[0].error, "Максимальный размер файла — 16 ГиБ");
}

TEST(PendingFiles, NameRules) {
  // The length limit lies at 255. Of the two names with a C2 byte, U+0085 is a control character
  // and is refused, while U+00A0 is a no-break space and passes. Only the exact names "." and ".."
  // are special, so "..." is an ordinary name.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a.txt", true},           {std::string(255, 'a'), true}, {std::string(256, 'a'), false},
      {"Отчёт 1.pdf", true},     {"", false},                   {".", false},
      {"..", false},             {"...", true},                 {"a/b", false},
      {"a\\b", false},           {"a\tb", false},               {"a\x7f", false},
      {"a\xc2\x85", false},      {"a\xc2\xa0", true},           {"a:b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_file_name(c.name), c.valid) << c.name;
  EXPECT_EQ(display_name("/x/y.txt"), "y.txt");
  // A path that ends in a slash has no last component, and the \xff in the next case is not valid
  // UTF-8. Both get the fallback name, so the shown name is neither empty nor broken text.
  EXPECT_EQ(display_name("/x/"), "Файл");
  EXPECT_EQ(display_name("/x/\xff.bin"), "Файл");
}

TEST(Drops, OnlyMainTakesThemAndTheNinthEvictsTheFirst) {
  Harness h;
  // A drop on another window is ignored entirely: no event and no pending file.
  accept_file_drop(h.app, "terminal-local-1", {h.file("ignored")});
  h.scheduler.drain();
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.pendingCount(), 0u);

  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) {
    files.push_back(h.file("d" + std::to_string(i)));
    // One call per file makes nine batches of one file each, which is what pushes the first batch
    // out.
    accept_file_drop(h.app, "main", {files.back()});
  }
  h.scheduler.drain();  // every drop job has run
  auto events = h.events();
  ASSERT_EQ(events.size(), 9u);
  std::vector<std::string> batchIds;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "kestrelvane-files-dropped");
    EXPECT_EQ(e["target"], nullptr);  // to every window
    batchIds.push_back(e["payload"]["batchId"]);
    EXPECT_TRUE(std::regex_match(batchIds.back(), std::regex("file_[0-9]+_[0-9]+")));
  }
  EXPECT_EQ(openCount(files[0]), 0);  // the evicted batch's file was closed
  // Nine files were queued and one left with its batch; eviction removes the files from the
  // pending table, not just the batch id.
  EXPECT_EQ(h.pendingCount(), 8u);

  // With an id this takes that one batch; with nullopt it takes all that are left.
  auto take = [&](std::optional<std::string> id) {
    return h.await([&](auto done) { uploads_take_pending(h.app, id, done); });
  };
  // An evicted id is answered with an empty selection and not with an error, the same answer as
  // when nothing is left to take.
  EXPECT_EQ(*take(batchIds[0]), Json::parse(R"({"files":[],"rejected":[]})"));
  auto last = take(batchIds[8]);
  ASSERT_TRUE(last) << errorText(last);
  ASSERT_EQ((*last)["files"].size(), 1u);
  EXPECT_EQ((*last)["files"][0]["name"], "d8");
  auto rest = take(std::nullopt);
  ASSERT_TRUE(rest);
  // Of d0 to d8, d0 was evicted and d8 was taken above. The other seven come merged into one
  // selection, oldest drop first, so index i holds d(i+1).
  ASSERT_EQ((*rest)["files"].size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ((*rest)["files"][i]["name"], "d" + std::to_string(i + 1));
  // Taking consumes the batches, so a second call finds nothing.
  EXPECT_EQ(*take(std::nullopt), Json::parse(R"({"files":[],"rejected":[]})"));
}

TEST(Drops, AnEmptyDropIsABatchToo) {
  Harness h;
  accept_file_drop(h.app, "main", {});
  // Read without draining the scheduler first: an empty drop has to be announced before
  // accept_file_drop returns.
  ASSERT_EQ(h.events().size(), 1u);
  auto r = h.await([&](auto done) { uploads_take_pending(h.app, h.events()[0]["payload"]["batchId"], done); });
  EXPECT_EQ(*r, Json::parse(R"({"files":[],"rejected":[]})"));
}

TEST(UploadStart, RefusalsLeaveTheFilePendingAndASelectionStartsOnce) {
  Harness h;
  auto sel = queue_files(*h.app.uploads, {h.file("a.txt")});
  const std::string id = sel.files.at(0).id;
  // Each case breaks one rule. The long folder is 1 + 4096 = 4097 bytes and the long session id is
  // 129. The last folder is built with an explicit length, since a plain literal would end at the
  // null byte and leave the valid "/a".
  struct Case {
    std::string sessionId, remoteDir;
  } refused[] = {
      {"s", "rel"}, {"s", ""}, {"s", "/" + std::string(4096, 'a')}, {std::string(129, 's'), "/x"}, {"", "/x"},
      {"s", std::string("/a\0b", 4)},
  };
  for (const auto& c : refused)
    EXPECT_EQ(errorText(upload_start(h.app, id, c.sessionId, c.remoteDir)), "Выберите открытую папку SSH-сессии")
        << c.remoteDir.size();
  EXPECT_EQ(h.pendingCount(), 1u);

  // Both values sit exactly on their limits: 128 bytes of session id and 1 + 4095 = 4096 bytes of
  // folder.
  auto started = upload_start(h.app, id, std::string(128, 's'), "/" + std::string(4095, 'a'));
  ASSERT_TRUE(started) << errorText(started);
  // The reply is the status at the start. The worker fails later for want of a runtime, and that
  // doesn't show here.
  EXPECT_EQ((*started)["state"], "uploading");
  EXPECT_EQ((*started)["name"], "a.txt");
  EXPECT_EQ((*started)["bytes"], 0);
  EXPECT_EQ(h.pendingCount(), 0u);
  // Starting took the file out of the pending table, so the same id can't start a second upload.
  EXPECT_EQ(errorText(upload_start(h.app, id, "s", "/x")), "Выберите файл заново");

  // The update flag is tested before the file is taken, so the selection survives the refusal and
  // can be started afterwards.
  h.app.runtime->installing = true;
  auto other = queue_files(*h.app.uploads, {h.file("b.txt")}).files.at(0).id;
  EXPECT_EQ(errorText(upload_start(h.app, other, "s", "/x")), "Устанавливается обновление Kestrelvane");
  EXPECT_EQ(h.pendingCount(), 1u);
}

TEST(UploadStart, EightActiveAndAHundredFinishedAtMost) {
  Harness h;
  // Indices 0, 3 and 6 wait in conflict and the other five upload. A job that waits for a choice
  // holds a place just like one that sends data, so the eight places are full.
  for (int i = 0; i < 8; ++i) insertUpload(*h.app.uploads, "active" + std::to_string(i), i % 3 == 0 ? "conflict" : "uploading");
  auto id = queue_files(*h.app.uploads, {h.file("a.txt")}).files.at(0).id;
  EXPECT_EQ(errorText(upload_start(h.app, id, "s", "/x")), "Одновременно можно загружать до 8 файлов");
  // The refused file stays pending, which lets the same id start further down.
  EXPECT_EQ(h.pendingCount(), 1u);

  // Two active jobs gone; 150 finished ones, the oldest first; two old ones, one of them active.
  (*h.app.uploads->jobs.lock())->erase("active0");
  (*h.app.uploads->jobs.lock())->erase("active1");
  // Created 1000 - i seconds ago: done0 is the oldest at 1000 s and done149 the youngest at 851 s.
  // All are under an hour, so only the limit of a hundred can remove them.
  for (int i = 0; i < 150; ++i)
    insertUpload(*h.app.uploads, "done" + std::to_string(i), "completed", std::nullopt, nullptr,
                 std::chrono::seconds(1000 - i));
  // Older than the finished job below, yet kept, because age removes only jobs that have ended.
  // With the six left above it makes seven active, so the new upload still fits under eight.
  insertUpload(*h.app.uploads, "old-active", "cancelling", std::nullopt, nullptr, std::chrono::seconds(4000));
  insertUpload(*h.app.uploads, "old-failed", "failed", std::nullopt, nullptr, std::chrono::seconds(3600));
  auto started = upload_start(h.app, id, "s", "/x");
  ASSERT_TRUE(started) << errorText(started);
  auto jobs = h.app.uploads->jobs.lock();
  EXPECT_TRUE((*jobs)->count("old-active"));
  EXPECT_FALSE((*jobs)->count("old-failed"));
  // The hour-old failure goes by its age. Of the remaining 150 finished jobs the 50 oldest go,
  // done0 to done49, so the boundary runs between done49 and done50.
  EXPECT_FALSE((*jobs)->count("done49"));
  EXPECT_TRUE((*jobs)->count("done50"));
  EXPECT_EQ((*jobs)->size(), 100u + 6u + 1u + 1u);  // finished, active, old active, the new one
}

TEST(UploadConflict, ChoicesAndCancelFollowTheStateMachine) {
  Harness h;
  Uploads& u = *h.app.uploads;
  // Plays the worker's end of the channel: a choice that was accepted can be taken from here.
  Receiver<UploadResolution> worker;
  Json details = Json::parse(R"({"path":"/x/a.txt","canReplace":true,"revision":"r1"})");
  insertUpload(u, "up", "conflict", details, &worker);

  // The choice is compared with its case kept, and "rename" needs a name that passes the file name
  // rules. These refusals leave the conflict in place, or the valid "replace" below would fail.
  for (auto [choice, name] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"Replace", std::nullopt}, {"rename", std::nullopt}, {"rename", ".."}, {"rename", ""}, {"rename", "a/b"},
           {"other", "b"}})
    EXPECT_EQ(errorText(upload_resolve(u, "up", choice, name)), "Выберите замену, другое имя или пропуск") << choice;
  EXPECT_EQ(errorText(upload_resolve(u, "nope", "skip", std::nullopt)), "Загрузка не найдена");

  // Accepting a choice moves the job back to "uploading" and clears the conflict, which is why the
  // "skip" after it is refused.
  auto r = upload_resolve(u, "up", "replace", "ignored.txt");
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ((*r)["state"], "uploading");
  EXPECT_FALSE(r->contains("conflict"));
  auto msg = worker.tryTake();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->choice, "replace");
  // The revision comes from the stored conflict details and not from the caller, so the worker
  // learns which state of the remote file the choice was made for.
  EXPECT_EQ(msg->revision, std::optional<std::string>("r1"));
  EXPECT_FALSE(msg->name);  // a name travels only with "rename"
  EXPECT_EQ(errorText(upload_resolve(u, "up", "skip", std::nullopt)), "Загрузка больше не ожидает выбора");

  // No revision (the file is too large to check): replace is refused, rename passes with its name.
  Receiver<UploadResolution> w2;
  insertUpload(u, "big", "conflict", Json::parse(R"({"canReplace":false,"reason":"x"})"), &w2);
  EXPECT_EQ(errorText(upload_resolve(u, "big", "replace", std::nullopt)), "Обновите сведения о файле");
  // Succeeds because the refused "replace" left the job waiting; "rename" needs no revision.
  ASSERT_TRUE(upload_resolve(u, "big", "rename", "b.txt"));
  EXPECT_EQ(w2.tryTake()->name, std::optional<std::string>("b.txt"));

  // The worker is gone: the choice is refused and the job stays in conflict.
  Receiver<UploadResolution> w3;
  insertUpload(u, "gone", "conflict", details, &w3);
  // Assigning an empty receiver drops the connected one, so the next choice has nobody to go to.
  w3 = Receiver<UploadResolution>();
  EXPECT_EQ(errorText(upload_resolve(u, "gone", "skip", std::nullopt)), "Загрузка завершена");
  EXPECT_EQ((*upload_status(u, "gone"))["state"], "conflict");

  // Cancel in conflict wakes the worker with "skip"; a second cancel and a final job change nothing.
  Receiver<UploadResolution> w4;
  auto job = insertUpload(u, "c", "conflict", details, &w4);
  auto c = upload_cancel(u, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["state"], "cancelling");
  // The conflict details go at once, so a status read during the cancel no longer offers a choice.
  EXPECT_FALSE(c->contains("conflict"));
  EXPECT_TRUE(job->cancelRequested);
  EXPECT_EQ(w4.tryTake()->choice, "skip");
  EXPECT_EQ((*upload_cancel(u, "c"))["state"], "cancelling");
  // The second cancel must not queue another "skip"; the channel is still empty after it.
  EXPECT_FALSE(w4.tryTake());
  insertUpload(u, "fin", "completed");
  EXPECT_EQ((*upload_cancel(u, "fin"))["state"], "completed");
  EXPECT_EQ(errorText(upload_cancel(u, "nope")), "Загрузка не найдена");
}

TEST(BrokenLocks, AnswerQueueUnavailableInsteadOfUsingTheData) {
  Harness h;
  Uploads& u = *h.app.uploads;
  auto job = insertUpload(u, "up", "uploading");
  // Breaks only this job's lock. The table can still be read, so the error comes from the job's
  // status.
  job->status.markBroken();
  EXPECT_EQ(errorText(upload_status(u, "up")), "Очередь недоступна");
  EXPECT_EQ(errorText(upload_cancel(u, "up")), "Очередь недоступна");

  // A holder that fails while it holds the lock breaks it.
  try {
    // The variable is used only for its lifetime: the exception unwinds through the guard, and
    // that is what marks the lock broken.
    auto pending = u.pending.lock();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(errorText(uploads_discard(u, {"x"})), "Очередь недоступна");
  auto sel = queue_files(u, {h.file("a")});
  // A selection has no place for a general error, so with a broken pending table both lists are
  // simply empty.
  EXPECT_TRUE(sel.files.empty() && sel.rejected.empty());
  // Now the lookup itself fails, before the job's own broken lock is reached. The answer is the
  // same text.
  u.jobs.markBroken();
  EXPECT_EQ(errorText(upload_status(u, "up")), "Очередь недоступна");
  u.batches.markBroken();
  // No event goes out when the batch can't be recorded, so the windows never learn an id that
  // could not be taken.
  accept_file_drop(h.app, "main", {h.file("b")});
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(errorText(h.await([&](auto done) { uploads_take_pending(h.app, std::nullopt, done); })),
            "Очередь недоступна");
}

TEST(Downloads, StatusCancelAndStartRefusalsWithoutTheRuntime) {
  Harness h;
  Downloads& d = *h.app.downloads;
  // As with uploads, the job has no worker: it stays at 5 of 10 bytes until a call changes its
  // state.
  auto insert = [&](const std::string& id, const std::string& state) {
    auto job = std::make_shared<DownloadJob>();
    job->created = std::chrono::steady_clock::now();
    **job->status.lock() = DownloadStatus{id, "a.bin", state, 5, 10, std::nullopt};
    (**d.jobs.lock())[id] = job;
    return job;
  };
  auto running = insert("download_1", "downloading");
  insert("download_2", "completed");
  // The absent error is left out of the JSON instead of being written as null.
  EXPECT_EQ(*download_cancel(d, "download_1"),
            Json::parse(R"({"id":"download_1","name":"a.bin","state":"cancelling","bytes":5,"total":10})"));
  EXPECT_TRUE(running->cancelRequested);
  EXPECT_EQ((*download_cancel(d, "download_2"))["state"], "completed");
  EXPECT_EQ(errorText(download_status(d, "download_9")), "Передача не найдена");
  EXPECT_EQ(errorText(download_cancel(d, "download_9")), "Передача не найдена");
  // Only the cancelled job can count here, as the other is completed: a download is busy until its
  // cancel has finished.
  EXPECT_TRUE(downloads_busy(d));

  auto start = [&](std::string session, std::string path, std::optional<std::string> archive) {
    return errorText(h.await([&](auto done) { download_start(h.app, "main", session, path, archive, done); }));
  };
  const char* bad = "Неверный файл для скачивания";
  // The argument checks come first, with the same bounds as for uploads: 129 bytes of session id
  // and 1 + 4096 bytes of path are each one too many. The archive value is refused at 129 as well.
  EXPECT_EQ(start(std::string(129, 's'), "/a", std::nullopt), bad);
  EXPECT_EQ(start("", "/a", std::nullopt), bad);
  EXPECT_EQ(start("s", "/" + std::string(4096, 'a'), std::nullopt), bad);
  EXPECT_EQ(start("s", std::string("/a\0b", 4), std::nullopt), bad);
  EXPECT_EQ(start("s", "/a", std::string(129, 'a')), bad);
  // Set by hand to stand for a folder dialog that is still open; one choice runs at a time. It
  // must be cleared again, or the update refusal below would be hidden.
  d.choosingFolder = true;
  EXPECT_EQ(start("s", "/a", std::nullopt), "Сначала завершите выбор папки сохранения");
  d.choosingFolder = false;
  h.app.runtime->installing = true;
  EXPECT_EQ(start("s", "/a", std::nullopt), "Устанавливается обновление Kestrelvane");
  h.app.runtime->installing = false;
  // Past the checks the start needs the runtime; it fails and clears the flag for the next start.
  EXPECT_NE(start("s", "/a", ""), bad);
  EXPECT_FALSE(d.choosingFolder);
  EXPECT_EQ((*d.jobs.lock())->size(), 2u);  // a failed start leaves no entry
}

TEST(DownloadTarget, StatesTemporaryFileAndMovesThatNeverOverwriteUnseen) {
  Harness h;
  // The later calls take names relative to this descriptor, not full paths.
  kv::UniqueFd dir(open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  fs::create_directory(h.dir / "folder");
  fs::create_symlink(h.dir / "folder", h.dir / "link");
  ASSERT_EQ(mkfifo((h.dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "link", "fifo"})
    EXPECT_EQ(inspect_target_path(dir.get(), name).error().text(), "Выберите обычный файл, не папку или ссылку");
  EXPECT_TRUE(inspect_target_path(dir.get(), "new.bin")->absent);

  auto temp = create_download_temp(dir.get());
  ASSERT_TRUE(temp);
  // Six random characters follow a fixed prefix, and the leading dot hides the file in ordinary
  // listings.
  EXPECT_TRUE(std::regex_match(temp->name, std::regex("\\.kestrelvane-download-[A-Za-z0-9]{6}")));
  struct stat st {};
  ASSERT_EQ(fstat(temp->fd.get(), &st), 0);
  // The unfinished download is readable by its owner alone; the final mode is set by the move.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(write(temp->fd.get(), "new", 3), 3);

  // A file appeared under the new name: the no-replace move refuses and leaves it as it was.
  h.file("new.bin", 7);
  // A default TargetState means the name was free when it was inspected, so the move may not
  // replace anything. The result is an optional error, and an empty one means the file was moved.
  EXPECT_EQ(move_into_place(dir.get(), *temp, "new.bin", TargetState{})->text(), "Файл назначения уже существует или недоступен");
  EXPECT_EQ(fs::file_size(h.dir / "new.bin"), 7u);

  // The umask belongs to the whole process, so it is put back right after the call. Here 0666
  // without 022 gives 0644, although the temporary file had 0600.
  mode_t old = umask(022);
  EXPECT_FALSE(move_into_place(dir.get(), *temp, "other.bin", TargetState{}));
  umask(old);
  ASSERT_EQ(stat((h.dir / "other.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The three bytes written earlier: the refused move left the temporary file intact, so it could
  // be moved under another name.
  EXPECT_EQ(st.st_size, 3);
  EXPECT_FALSE(fs::exists(h.dir / temp->name));

  auto before = inspect_target_path(dir.get(), "new.bin");
  auto again = inspect_target_path(dir.get(), "new.bin");
  EXPECT_TRUE(sameTarget(*before, *again));
  h.file("new.bin", 8);  // rewritten: size and times differ
  EXPECT_FALSE(sameTarget(*before, *inspect_target_path(dir.get(), "new.bin")));
  // A free name never equals an existing file, so a file that appears after the inspection counts
  // as a change.
  EXPECT_FALSE(sameTarget(TargetState{}, *before));
}

namespace {

// Stands in for the no-replace rename and answers EINVAL, as the kernel does when a file system
// lacks that flag.
int refuseInvalid(int, const char*, int, const char*, unsigned) {
  errno = EINVAL;
  return -1;
}
// The replacement is a plain function pointer and can't capture a value, so the error number is a
// template argument and each one gets its own function.
template <int Errno>
int refuseLink(int, const char*, int, const char*, int) {
  errno = Errno;
  return -1;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

// A replaced file keeps its permission bits; a new one gets what the umask leaves of 0666.
TEST(DownloadTarget, ModesOfReplacedAndNewFiles) {
  struct Case {
    const char* name;
    // The cases set an old mode against a umask that would change it: 0640 under 077 would become
    // 0600 if the umask were applied to a replaced file.
    int oldMode;  // -1: a new name
    mode_t umask;
    mode_t want;
  } cases[] = {
      {"private file replaced", 0600, 022, 0600},
      {"group file replaced", 0640, 077, 0640},
      {"executable replaced", 0755, 022, 0755},
      {"new under 022", -1, 022, 0644},
      {"new under 077", -1, 077, 0600},
      {"new under 002", -1, 002, 0664},
  };
  for (const auto& c : cases) {
    Harness h;
    kv::UniqueFd dir(open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // chmod sets the exact bits, whatever umask the test process had when the file was created.
    if (c.oldMode >= 0) chmod(h.file("t.bin", 4).c_str(), static_cast<mode_t>(c.oldMode));
    auto target = inspect_target_path(dir.get(), "t.bin");
    ASSERT_TRUE(target) << c.name;
    auto temp = create_download_temp(dir.get());
    ASSERT_TRUE(temp);
    mode_t old = umask(c.umask);
    auto err = move_into_place(dir.get(), *temp, "t.bin", *target);
    umask(old);
    EXPECT_FALSE(err) << c.name << ": " << err->text();
    EXPECT_EQ(modeOf(h.dir / "t.bin"), c.want) << c.name;
    EXPECT_EQ(fs::file_size(h.dir / "t.bin"), 0u) << c.name << ": the downloaded file is in place";
  }
}

// Without a no-replace rename and without hard links the new name is taken by an exclusive
// create, so a file that appeared under it is still never overwritten.
TEST(DownloadTarget, NewNameOnAFileSystemWithoutNoReplaceMoves) {
  struct Case {
    const char* name;
    // First the no-replace rename, then the hard link. EPERM and EOPNOTSUPP from the link mean
    // that links are not supported, so the move goes on to the exclusive create. EACCES is a real
    // refusal and ends it.
    NoReplaceCalls calls;
    bool appeared;
    const char* error;  // "" = moved
  } cases[] = {
      {"no hard links (EPERM)", {refuseInvalid, refuseLink<EPERM>}, false, ""},
      {"no hard links (EOPNOTSUPP)", {refuseInvalid, refuseLink<EOPNOTSUPP>}, false, ""},
      {"a file appeared (EPERM)", {refuseInvalid, refuseLink<EPERM>}, true, "Файл назначения уже существует или недоступен"},
      {"no access (EACCES)", {refuseInvalid, refuseLink<EACCES>}, false, "Файл назначения уже существует или недоступен"},
      {"hard links only", {refuseInvalid, ::linkat}, false, ""},
      {"hard links only, a file appeared", {refuseInvalid, ::linkat}, true,
       "Файл назначения уже существует или недоступен"},
  };
  for (const auto& c : cases) {
    Harness h;
    kv::UniqueFd dir(open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto temp = create_download_temp(dir.get());
    ASSERT_TRUE(temp);
    ASSERT_EQ(write(temp->fd.get(), "new", 3), 3);
    // Created while the move is still told that the name is free, as if the file had come between
    // inspection and move.
    if (c.appeared) h.file("t.bin", 7);
    mode_t old = umask(022);
    auto err = move_into_place(dir.get(), *temp, "t.bin", TargetState{}, c.calls);
    umask(old);
    EXPECT_EQ(err ? err->text() : "", c.error) << c.name;
    if (*c.error) {
      EXPECT_EQ(fs::exists(h.dir / "t.bin"), c.appeared) << c.name << ": no placeholder is left";
      if (c.appeared) {
        EXPECT_EQ(fs::file_size(h.dir / "t.bin"), 7u) << c.name;
      }
      EXPECT_TRUE(fs::exists(h.dir / temp->name)) << c.name << ": the worker removes it";
    } else {
      // Three bytes and not zero: the download itself is under the name, not the empty file that
      // reserved it.
      EXPECT_EQ(fs::file_size(h.dir / "t.bin"), 3u) << c.name;
      EXPECT_EQ(modeOf(h.dir / "t.bin"), 0644u) << c.name;
      EXPECT_FALSE(fs::exists(h.dir / temp->name)) << c.name;
    }
  }
}
