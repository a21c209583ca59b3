// Journals seen from outside: activity feed, comments, events about servers, history, restore.
#include "src/project_activity.hpp"

#include "base/json.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "src/method_rows.hpp"
#include "src/project_journal.hpp"
#include "src/project_saves.hpp"
#include "src/project_store.hpp"

#include <set>

namespace kv {
namespace {

// Counted in code points, not bytes, and applied only to a detail that is over the byte limit;
// shorter details are recorded whole.
constexpr size_t kRecordedDetailChars = 1000;

// The first `n` code points of a valid UTF-8 text (invalid bytes count as one each).
std::string firstCodePoints(const std::string& s, size_t n) {
  // i is a byte offset that moves past one lead byte and then its continuation bytes (10xxxxxx),
  // so the cut never falls inside a character. For "aéb" and n = 2 it stops at 3: one byte for
  // "a", two for "é".
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Actions that callers may write: not the two of saves, an identifier of at most 64 bytes.
bool writableAction(const std::string& action) {
  // currentAuthor reads who made a revision from "saved" and "restored" entries, so an event
  // written by a caller under either name would pass for a save.
  return action != "saved" && action != "restored" && validProjectID(action) &&
         action.size() <= kMaxActivityActionBytes;
}

bool writableDetail(const std::string& detail) {
  // Trimming serves only this check: a detail of nothing but white space is refused, any other is
  // stored with its spaces.
  return detail.size() <= kMaxActivityDetailBytes && isValidUTF8(detail) && !trimSpace(detail).empty();
}

Err recordActivityLocked(const Reach<ProjectState>& reach, const std::string& connectionId, const std::string& action,
                         const std::string& detail, std::string_view actor) {
  // Checked before any project is looked at, so bad metadata is an error even when no project
  // holds the server.
  if (!writableAction(action) || !writableDetail(detail))
    return RPCError::invalidParams("Invalid project event metadata");
  ProjectState& projects = reach.state<ProjectState>();
  // Edited copies of whole journals, keyed by project id. They are handed over in one call at the
  // end, so this loop leaves the projects' state as it was.
  std::map<std::string, ProjectJournal> changed;
  for (const auto& [id, p] : projects.byId) {
    bool holds = false;
    // Only a node of kind "server" counts here; appendProjectActivity accepts the connection of a
    // node of whatever kind.
    for (const auto& n : p.nodes) holds = holds || (n.kind == "server" && n.connectionId == connectionId);
    if (!holds) continue;
    ProjectJournal journal;
    if (auto j = projects.journals.find(id); j != projects.journals.end()) journal = j->second;
    // Each project gets an entry of its own, with its own id and stamped with that project's
    // current revision, so one event can carry revision 3 in one project and 12 in another.
    journal.activity.push_back(newProjectActivity(p.revision, std::string(actor), action, detail, connectionId));
    changed[id] = std::move(journal);
  }
  // A server that no project holds is a success, and nothing is written.
  if (changed.empty()) return std::nullopt;
  return persistProjectJournalsLocked(projects, reach.services(), projectsLocked(projects), changed);
}

}  // namespace

Result<Json> projectActivity(const ProjectState& projects, std::mutex& mu, const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  if (!projects.byId.count(id)) return RPCError::notFound("Project not found");
  Json out = Json::array();
  // Entries are stored oldest first, hence the reverse walk. A known project without a journal
  // gives an empty array, not an error.
  if (auto it = projects.journals.find(id); it != projects.journals.end())
    for (auto a = it->second.activity.rbegin(); a != it->second.activity.rend(); ++a) out.push_back(toJson(*a));
  return out;
}

Result<ProjectActivity> appendProjectActivity(ProjectState& projects, std::mutex& mu, const CallServices& services,
                                              const std::string& id, const std::string& action,
                                              const std::string& detail, const std::string& connectionId, Actor actor) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = projects.byId.find(id);
  if (it == projects.byId.end()) return RPCError::notFound("Project not found");
  const std::string kind = action.empty() ? "comment" : action;
  if (!writableAction(kind) || !writableDetail(detail)) return RPCError::invalidParams(kMsgActivityEntry);
  // The connection is optional: an empty one makes the entry about the project as a whole.
  if (!connectionId.empty()) {
    bool named = false;
    for (const auto& n : it->second.nodes) named = named || n.connectionId == connectionId;
    if (!named) return RPCError::invalidParams(kMsgActivityServer);
  }
  ProjectJournal journal;
  if (auto j = projects.journals.find(id); j != projects.journals.end()) journal = j->second;
  // Kept apart from the journal, which is moved away below, so that the caller gets the entry with
  // its new id and time.
  ProjectActivity entry = newProjectActivity(it->second.revision, actorName(actor), kind, detail, connectionId);
  journal.activity.push_back(entry);
  if (auto err = persistProjectJournalsLocked(projects, services, projectsLocked(projects), {{id, std::move(journal)}}))
    return *err;
  return entry;
}

Err recordActivity(const Reach<ProjectState>& projects, const std::string& connectionId, const std::string& action,
                   const std::string& detail, std::string_view actor) {
  // Only this form shortens a long detail; the Locked forms refuse it. The cut is made before the
  // lock is taken, since it needs no shared state.
  const std::string cut =
      detail.size() > kMaxActivityDetailBytes ? firstCodePoints(detail, kRecordedDetailChars) : detail;
  const std::string_view who = actor == "human" || actor == "mcp" ? actor : std::string_view("system");
  std::lock_guard<std::mutex> lk(projects.lock<ProjectState>());
  // The string_view overload expects the lock to be held and takes none itself.
  return recordActivityLocked(projects, connectionId, action, cut, who);
}

Err recordActivityLocked(const Reach<ProjectState>& projects, const std::string& connectionId,
                         const std::string& action, const std::string& detail, Actor actor) {
  // The explicit string_view selects the overload above; passing the Actor on would call this
  // function again without end.
  return recordActivityLocked(projects, connectionId, action, detail, std::string_view(actorName(actor)));
}

Result<Json> projectHistory(const ProjectState& projects, std::mutex& mu, const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = projects.byId.find(id);
  if (it == projects.byId.end()) return RPCError::notFound("Project not found");
  // Lets the reference below bind to an empty journal when the project has none, without copying
  // the one it has.
  static const ProjectJournal kEmpty;
  auto j = projects.journals.find(id);
  const ProjectJournal& journal = j == projects.journals.end() ? kEmpty : j->second;
  auto entry = [](const Project& p, const std::string& actor, const std::string& action) {
    return Json{{"revision", p.revision}, {"updatedAt", p.updatedAt}, {"actor", actor}, {"action", action}};
  };
  // A snapshot carries its own author, but the current revision's has to be worked out from the
  // journal.
  auto [actor, action] = currentAuthor(journal, it->second.revision);
  Json out = Json::array();
  // The current revision leads and the snapshots follow in reverse: revision 7 with snapshots 4, 5
  // and 6 gives 7, 6, 5, 4.
  out.push_back(entry(it->second, actor, action));
  for (auto s = journal.snapshots.rbegin(); s != journal.snapshots.rend(); ++s)
    out.push_back(entry(s->project, s->actor, s->action));
  return out;
}

Result<Project> restoreProject(const ProjectSaveReach& reach, const std::string& id, int64_t revision,
                               int64_t targetRevision, Actor actor) {
  // Filled with a copy under the lock, which the inner block then releases, so that the save at
  // the end runs on its own data without this lock held.
  std::optional<Project> target;
  {
    const ProjectState& projects = reach.state<ProjectState>();
    std::lock_guard<std::mutex> lk(reach.lock<ProjectState>());
    auto it = projects.byId.find(id);
    if (it == projects.byId.end()) return RPCError::notFound("Project not found");
    // The caller must name the revision it last saw; otherwise it would restore over a change it
    // does not know of.
    if (it->second.revision != revision)
      return RPCError{code::CONFLICT, "Project changed; reload before restoring", std::nullopt};
    // The current revision is not among the snapshots, so it is taken from the project itself.
    if (targetRevision == revision) {
      target = cloneProject(it->second);
    } else if (auto j = projects.journals.find(id); j != projects.journals.end()) {
      for (const auto& s : j->second.snapshots)
        if (s.project.revision == targetRevision) target = cloneProject(s.project);
    }
  }
  if (!target) return RPCError::notFound("Snapshot has expired or does not exist");
  // Old content goes out under the current revision: restoring 4 while at 7 saves the content of 4
  // as an edit based on 7.
  target->revision = revision;
  return upsertProjectAs(reach, actor, "restored", *target);
}

}  // namespace kv
