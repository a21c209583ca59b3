// The life of archive jobs through the socket against the sshd fixture: the busy limit, cancel,
// jobs of other sessions, session close, the five-minute stop and the 300 s keeping (shortened),
// and a connection lost in the middle of a job.
#include "support/archive_jobs.hpp"
#include "support/process_tree.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace kvtest;
using kv::Json;
using namespace std::chrono_literals;

namespace {

// A refused begin has no result, so it comes out as an empty id and the callers' check for a
// non-empty id catches it.
std::string jobOf(const Json& begun) { return begun.contains("result") ? begun["result"].value("jobId", "") : ""; }

// Hands back the whole reply, error included, because callers read either the state or the refusal
// text from it. With no session given, sessionId stays out of the request.
Json statusOf(TransferWorld& w, const std::string& job, const std::string& session = "") {
  Json p = {{"jobId", job}};
  if (!session.empty()) p["sessionId"] = session;
  return w.call("files.archive.status", p);
}

// Waits until the job has written something.
bool started(TransferWorld& w, const std::string& job) {
  return waitFor([&] { return statusOf(w, job)["result"].value("bytes", 0) > 0; }, 60s);
}

}  // namespace

TEST(ArchiveJobs, BusyLimitCancelAndDismiss) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("jobs");
  // The extraction has to be still working while the next requests arrive; one that ended early
  // would give its place back and the limit below would not show.
  makeArchive(w, "tgz-slow", dir + "/slow.tgz");
  std::filesystem::create_directory(dir + "/small");
  w.own(dir + "/small");
  w.put(dir + "/small/f", "f");
  const std::string limit = "ARCHIVE_LIMIT Wait for an archive operation to finish or dismiss an old result";

  // One working job and one pack whose zip nobody took: both busy.
  Json pack = runJob(w, dir + "/small", "pack");
  ASSERT_EQ(pack["state"], "completed") << pack.dump();
  const std::string a = jobOf(beginJob(w, dir + "/slow.tgz", "extract", "a"));
  ASSERT_FALSE(a.empty());
  // The held pack and job a make two, which is the bound, so a third begin is refused though one
  // of them has already completed.
  EXPECT_EQ(w.errorOf(beginJob(w, dir + "/small", "pack", "again.zip")), limit);
  // Cancelling a finished pack dismisses it: the state turns to cancelled, the zip is deleted and
  // its place is free, but no error code is set, unlike the cancel of a working job further down.
  EXPECT_EQ(w.errorOf(w.call("files.archive.cancel", {{"jobId", pack["jobId"]}})), "");
  Json dismissed = statusOf(w, pack["jobId"])["result"];
  EXPECT_EQ(dismissed["state"], "cancelled");
  EXPECT_FALSE(dismissed.contains("archiveId"));
  EXPECT_FALSE(dismissed.contains("errorCode"));
  EXPECT_TRUE(packZips(w.dataDir()).empty());
  EXPECT_EQ(downloadArchive(w, pack["jobId"], "/dev/null"), "ARCHIVE_NOT_READY The archive is not ready for downloading");

  // Two working jobs.
  const std::string b = jobOf(beginJob(w, dir + "/slow.tgz", "extract", "b"));
  ASSERT_FALSE(b.empty());
  // Job b took the place the dismissal freed, so now two working jobs cause the same refusal.
  EXPECT_EQ(w.errorOf(beginJob(w, dir + "/small", "pack", "third.zip")), limit);

  // Cancelling after the first written byte gives the clean-up something to remove, which the
  // check on the folder relies on.
  ASSERT_TRUE(started(w, a));
  EXPECT_EQ(w.errorOf(w.call("files.archive.cancel", {{"jobId", a}})), "");
  // "cancelling" until the task has ended, which may already have happened.
  const std::string now = statusOf(w, a)["result"]["state"];
  EXPECT_TRUE(now == "cancelling" || now == "cancelled") << now;
  EXPECT_EQ(w.errorOf(w.call("files.archive.cancel", {{"jobId", a}})), "") << "a second cancel changes nothing";
  Json cancelled = waitJob(w, a);
  EXPECT_EQ(cancelled["state"], "cancelled") << cancelled.dump();
  EXPECT_EQ(jobError(cancelled), "CANCELLED Archive operation cancelled or exceeded five minutes");
  EXPECT_FALSE(cancelled.contains("warning"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a")) << "a cancelled extraction removes what it made";
  w.call("files.archive.cancel", {{"jobId", b}});
  EXPECT_EQ(waitJob(w, b)["state"], "cancelled");
}

TEST(ArchiveJobs, OtherSessionsAndUnknownJobs) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("foreign");
  w.put(dir + "/f", "f");
  Json done = runJob(w, dir, "pack", "f.zip");
  ASSERT_EQ(done["state"], "completed");
  const std::string job = done["jobId"];
  const std::string other = w.openSession();
  ASSERT_FALSE(other.empty());
  const std::string notFound = "ARCHIVE_NOT_FOUND Archive expired or belongs to another session";
  // Status answers a foreign job and an unknown id with one text. Cancel tells them apart: a
  // foreign job is refused with a text of its own, an unknown id passes without error.
  EXPECT_EQ(w.errorOf(statusOf(w, job, other)), notFound);
  EXPECT_EQ(w.errorOf(statusOf(w, "archive_000000000000000000000000")), notFound);
  EXPECT_EQ(w.errorOf(w.call("files.archive.cancel", {{"jobId", job}, {"sessionId", other}})),
            "ARCHIVE_NOT_FOUND Archive belongs to another session");
  EXPECT_EQ(w.errorOf(w.call("files.archive.cancel", {{"jobId", "archive_unknown"}})), "");
  EXPECT_EQ(w.errorOf(w.call("files.download.begin", {{"archiveId", job}, {"sessionId", other}})), notFound);
  EXPECT_EQ(w.errorOf(statusOf(w, job, "session_nope")), "NOT_FOUND Session not found");
  // archiveId is present while the zip is held, so seeing it here shows that neither the foreign
  // cancel nor the foreign download used it up.
  EXPECT_EQ(statusOf(w, job)["result"]["archiveId"], job) << "the refusals took nothing";
  w.call("files.archive.cancel", {{"jobId", job}});
}

TEST(ArchiveJobs, SessionCloseStopsItsJobsQuickly) {
  TransferWorld w(SshdFixture::shared());
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("close");
  makeArchive(w, "tgz-slow", dir + "/slow.tgz");
  const std::string s = w.openSession();
  ASSERT_FALSE(s.empty());
  // Sent by hand since the job must belong to s. started() would not do below either, as it asks
  // without a session id.
  Json begun = w.call("files.archive.begin", {{"sessionId", s}, {"path", dir + "/slow.tgz"}, {"action", "extract"}});
  const std::string job = jobOf(begun);
  ASSERT_FALSE(job.empty()) << begun.dump();
  ASSERT_TRUE(waitFor([&] { return statusOf(w, job, s)["result"].value("bytes", 0) > 0; }, 60s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(w.errorOf(w.call("session.close", {{"sessionId", s}})), "");
  // The close is timed from request to reply, and the very next status must already say cancelled:
  // the close answers after the job has ended, not merely after telling it to stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  Json after = statusOf(w, job, s)["result"];
  EXPECT_EQ(after["state"], "cancelled") << after.dump();
}

TEST(ArchiveJobs, ShortenedRunningTimeAndKeeping) {
  kv::TransferTimes times;
  // Each time is bounded from two sides. 400 ms must be too short for the slow extraction yet
  // enough to pack a one-byte file, and 1500 ms must leave room to see the held zip before it
  // expires.
  times.archiveRun = 400ms;
  times.archiveKeep = 1500ms;
  TransferWorld w(SshdFixture::shared(), times);
  ASSERT_TRUE(w.ready());
  const std::string dir = w.folder("timers");
  makeArchive(w, "tgz-slow", dir + "/slow.tgz");
  Json stopped = runJob(w, dir + "/slow.tgz", "extract", "out");
  EXPECT_EQ(stopped["state"], "cancelled") << stopped.dump();
  EXPECT_EQ(jobError(stopped), "CANCELLED Archive operation cancelled or exceeded five minutes");
  EXPECT_FALSE(std::filesystem::exists(dir + "/out"));

  std::filesystem::create_directory(dir + "/small");
  w.own(dir + "/small");
  w.put(dir + "/small/f", "f");
  Json packed = runJob(w, dir + "/small", "pack");
  ASSERT_EQ(packed["state"], "completed") << packed.dump();
  EXPECT_EQ(packZips(w.dataDir()).size(), 1u);
  // A reply without a result means the job record itself is gone; the 10 seconds cover the 1.5 of
  // keeping and the clean-up after it.
  EXPECT_TRUE(waitFor([&] { return !statusOf(w, packed["jobId"]).contains("result"); }, 10s));
  EXPECT_EQ(w.errorOf(statusOf(w, packed["jobId"])), "ARCHIVE_NOT_FOUND Archive expired or belongs to another session");
  EXPECT_TRUE(packZips(w.dataDir()).empty()) << "the expiry deleted the held zip";
}

// A lost connection ends a working job as a failure of its session, not as a cancel nobody asked
// for; an extraction that could not clean up still shows the warning and the new folder.
TEST(ArchiveJobs, ConnectionLostMidJobFailsWithTheClosedSession) {
  for (const std::string action : {"extract", "pack"}) {
    // The loop kills the descendants of the server, so each round has a server of its own; on the
    // shared one this would cut the connections of other tests too.
    SshdFixture f;
    ASSERT_TRUE(f.ok()) << f.error();
    TransferWorld w(f);
    ASSERT_TRUE(w.ready());
    const std::string dir = w.folder("lost");
    std::string source = dir + "/slow.tgz";
    if (action == "extract") {
      makeArchive(w, "tgz-slow", source);
    } else {
      source = dir + "/tree";
      std::filesystem::create_directory(source);
      w.own(source);
      w.put(source + "/zeros.bin", "");
      std::filesystem::resize_file(source + "/zeros.bin", 900 << 20);  // sparse: long to read
    }
    const std::string job = jobOf(beginJob(w, source, action, action == "extract" ? "out" : "out.zip"));
    ASSERT_FALSE(job.empty()) << action;
    ASSERT_TRUE(started(w, job)) << action;
    for (pid_t pid : descendantsOf(f.sshdPid)) kill(pid, SIGKILL);  // the connection's own sshd processes
    Json done = waitJob(w, job);
    EXPECT_EQ(done["state"], "failed") << action << done.dump();
    EXPECT_EQ(jobError(done), "SESSION_CLOSED The SSH session is closed") << action;
    // The extraction writes on the server, where nothing can be removed once the connection is
    // lost. The pack writes its zip into the local data folder and can still delete it, hence no
    // warning.
    if (action == "extract") {
      EXPECT_EQ(done["warning"], "Часть файлов могла остаться в новой папке после сбоя связи. Проверьте её перед повтором.");
      // What is left is the hidden working folder; the chosen name was never taken.
      const std::string left = done.value("path", "");
      EXPECT_EQ(left.rfind(dir + "/.kestrelvane-", 0), 0u) << left;
      EXPECT_TRUE(std::filesystem::exists(left));
      EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
    } else {
      EXPECT_FALSE(done.contains("warning")) << done.dump();
      EXPECT_TRUE(packZips(w.dataDir()).empty());
    }
  }
}
