#include "src/project_journal.hpp"

#include "base/json.hpp"
#include "src/project_time.hpp"
#include "src/project_validation.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>

namespace kv {
namespace {

size_t compactBytes(const Json& v) {
  auto text = encodeJSON(v);
  return text ? text->size() : 0;
}

Json snapshotJson(const ProjectSnapshot& s) {
  return Json{{"project", toJson(s.project)}, {"actor", s.actor}, {"action", s.action}};
}

// A journal's compact size from the sizes of its parts, so that dropping an element costs no
// encoding: {"lastActor":…,"lastAction":…,"history":[…],"activity":[…]}.
struct JournalSize {
  size_t lastActor = 0, lastAction = 0;  // encoded value, 0 when the key is omitted
  std::vector<size_t> snapshots, activity;
  size_t snapshotFrom = 0, activityFrom = 0;  // elements before these are dropped
  size_t snapshotSum = 0, activitySum = 0;

  explicit JournalSize(const ProjectJournal& j) {
    if (!j.LastActor.empty()) lastActor = compactBytes(Json(j.LastActor));
    if (!j.LastAction.empty()) lastAction = compactBytes(Json(j.LastAction));
    for (const auto& s : j.Snapshots) snapshotSum += snapshots.emplace_back(compactBytes(snapshotJson(s)));
    for (const auto& a : j.Activity) activitySum += activity.emplace_back(compactBytes(toJson(a)));
  }
  static size_t list(size_t keyBytes, size_t count, size_t sum) { return count ? keyBytes + sum + count - 1 + 2 : 0; }
  size_t total() const {
    size_t members = 0, bytes = 2;
    auto add = [&](size_t b) {
      if (!b) return;
      bytes += b + (members++ ? 1 : 0);
    };
    add(lastActor ? 12 + lastActor : 0);   // "lastActor":
    add(lastAction ? 13 + lastAction : 0);  // "lastAction":
    add(list(10, snapshots.size() - snapshotFrom, snapshotSum));  // "history":
    add(list(11, activity.size() - activityFrom, activitySum));    // "activity":
    return bytes;
  }
  void dropSnapshot() { snapshotSum -= snapshots[snapshotFrom++]; }
  void dropActivity() { activitySum -= activity[activityFrom++]; }
};

bool validActor(const std::string& a) { return a == "human" || a == "mcp" || a == "system"; }

// Earlier of two parsed times; a text that does not parse counts as the earliest.
NanoTime parsedOrMin(const std::string& text) {
  auto t = parseRFC3339(text);
  return t ? *t : NanoTime::min();
}

}  // namespace

ProjectActivity newProjectActivity(int64_t revision, const std::string& actor, const std::string& action,
                                   const std::string& detail, const std::string& connectionId) {
  return ProjectActivity{newID("activity_"), nowNano(), actor, action, detail, revision, connectionId};
}

std::pair<std::string, std::string> currentAuthor(const ProjectJournal& j, int64_t revision) {
  std::string actor = j.LastActor, action = j.LastAction;
  if (actor.empty() || action.empty()) {
    for (auto it = j.Activity.rbegin(); it != j.Activity.rend(); ++it) {
      if (it->Revision != revision || (it->Action != "saved" && it->Action != "restored")) continue;
      if (actor.empty()) actor = it->Actor;
      if (action.empty()) action = it->Action;
      break;
    }
  }
  if (actor.empty()) actor = "human";
  if (action.empty()) action = "saved";
  return {actor, action};
}

size_t journalBytes(const ProjectJournal& j) { return JournalSize(j).total(); }

ProjectJournal boundProjectJournal(ProjectJournal j) {
  if (j.Snapshots.size() > kMaxProjectSnapshots)
    j.Snapshots.erase(j.Snapshots.begin(), j.Snapshots.end() - kMaxProjectSnapshots);
  if (j.Activity.size() > kMaxProjectActivity)
    j.Activity.erase(j.Activity.begin(), j.Activity.end() - kMaxProjectActivity);
  JournalSize size(j);
  while (size.total() > kMaxJournalBytes && size.snapshotFrom < size.snapshots.size()) size.dropSnapshot();
  j.Snapshots.erase(j.Snapshots.begin(), j.Snapshots.begin() + static_cast<ptrdiff_t>(size.snapshotFrom));
  return j;
}

void pruneProjectJournalRecords(std::vector<ProjectJournalRecord>& records, size_t budget) {
  std::vector<JournalSize> sizes;
  sizes.reserve(records.size());
  size_t sum = 0;
  for (const auto& r : records) sum += sizes.emplace_back(r.journal).total();
  while (sum > budget) {
    size_t pick = records.size();
    NanoTime earliest = NanoTime::max();
    for (size_t k = 0; k < records.size(); ++k) {
      const JournalSize& s = sizes[k];
      if (s.snapshotFrom == s.snapshots.size()) continue;
      NanoTime t = parsedOrMin(records[k].journal.Snapshots[s.snapshotFrom].project.UpdatedAt);
      if (pick == records.size() || t < earliest) pick = k, earliest = t;
    }
    bool snapshot = pick < records.size();
    if (!snapshot)
      for (size_t k = 0; k < records.size(); ++k) {
        const JournalSize& s = sizes[k];
        if (s.activityFrom == s.activity.size()) continue;
        NanoTime t = parsedOrMin(records[k].journal.Activity[s.activityFrom].At);
        if (pick == records.size() || t < earliest) pick = k, earliest = t;
      }
    if (pick == records.size()) break;
    sum -= sizes[pick].total();
    if (snapshot) sizes[pick].dropSnapshot();
    else sizes[pick].dropActivity();
    sum += sizes[pick].total();
  }
  for (size_t k = 0; k < records.size(); ++k) {
    auto& j = records[k].journal;
    j.Snapshots.erase(j.Snapshots.begin(), j.Snapshots.begin() + static_cast<ptrdiff_t>(sizes[k].snapshotFrom));
    j.Activity.erase(j.Activity.begin(), j.Activity.begin() + static_cast<ptrdiff_t>(sizes[k].activityFrom));
  }
}

Err validateProjectJournal(const ProjectJournal& j, const Project& p) {
  if ((!j.LastActor.empty() && j.LastActor != "human" && j.LastActor != "mcp") ||
      (!j.LastAction.empty() && j.LastAction != "saved" && j.LastAction != "restored"))
    return Error::plain("invalid project revision author");
  if (j.Snapshots.size() > kMaxProjectSnapshots || j.Activity.size() > kMaxProjectActivity)
    return Error::plain("history limits exceeded");
  int64_t previous = 0;
  for (const auto& s : j.Snapshots) {
    const int64_t r = s.project.Revision;
    if (s.project.ID != p.ID || r < 1 || r <= previous || r >= p.Revision)
      return Error::plain("invalid snapshot revision");
    previous = r;
    if (auto err = validateProject(s.project)) return Error::plain(err->text());
  }
  for (const auto& a : j.Activity) {
    if (!validProjectID(a.ID) || a.Revision < 1 || a.Revision > p.Revision || a.Detail.size() > kMaxActivityDetailBytes ||
        a.Action.size() > kMaxActivityActionBytes || !isValidUTF8(a.Detail) || !isValidUTF8(a.Action))
      return Error::plain("invalid activity");
    if (!validActor(a.Actor)) return Error::plain("invalid activity");
    if (auto t = parseRFC3339(a.At); !t) return t.error();
  }
  if (journalBytes(j) > kMaxJournalBytes) return Error::plain("history size exceeded");
  return std::nullopt;
}

}  // namespace kv
