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

size_t activityBytes(const ProjectActivity& a) {
  std::string text;
  return appendActivityJSON(text, a) ? text.size() : 0;
}

// {"project":…,"actor":…,"action":…}
size_t snapshotBytes(size_t projectBytes, const ProjectSnapshot& s) {
  return 31 + projectBytes + compactBytes(Json(s.actor)) + compactBytes(Json(s.action));
}

// A journal's compact size from the sizes of its parts, so that dropping an element costs no
// encoding: {"lastActor":…,"lastAction":…,"history":[…],"activity":[…]}.
struct JournalSize {
  size_t lastActor = 0, lastAction = 0;  // encoded value, 0 when the key is omitted
  std::vector<size_t> snapshots, activity;
  size_t snapshotFrom = 0, activityFrom = 0;  // elements before these are dropped
  size_t snapshotSum = 0, activitySum = 0;

  // `snapshotSize` gives each snapshot's compact size.
  template <class J, class F>
  JournalSize(J& j, F snapshotSize) {
    if (!j.LastActor.empty()) lastActor = compactBytes(Json(j.LastActor));
    if (!j.LastAction.empty()) lastAction = compactBytes(Json(j.LastAction));
    for (auto& s : j.Snapshots) snapshotSum += snapshots.emplace_back(snapshotSize(s));
    for (const auto& a : j.Activity) activitySum += activity.emplace_back(activityBytes(a));
  }
  // Measures the snapshots that carry no size yet and keeps their sizes in the journal.
  explicit JournalSize(ProjectJournal& j)
      : JournalSize(j, [](ProjectSnapshot& s) {
          if (!s.compactBytes) s.compactBytes = snapshotBytes(projectCompactBytes(s.project).value_or(0), s);
          return s.compactBytes;
        }) {}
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

size_t journalBytes(const ProjectJournal& j) {
  return JournalSize(j, [](const ProjectSnapshot& s) {
           return s.compactBytes ? s.compactBytes : snapshotBytes(projectCompactBytes(s.project).value_or(0), s);
         }).total();
}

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
  for (auto& r : records) sum += sizes.emplace_back(r.journal).total();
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
  std::vector<size_t> sizes;  // each snapshot encoded once, for its own rule and the journal's
  for (const auto& s : j.Snapshots) {
    const int64_t r = s.project.Revision;
    if (s.project.ID != p.ID || r < 1 || r <= previous || r >= p.Revision)
      return Error::plain("invalid snapshot revision");
    previous = r;
    auto bytes = projectCompactBytes(s.project);
    if (auto err = validateProject(s.project, bytes)) return Error::plain(err->text());
    sizes.push_back(snapshotBytes(*bytes, s));
  }
  for (const auto& a : j.Activity) {
    if (!validProjectID(a.ID) || a.Revision < 1 || a.Revision > p.Revision || a.Detail.size() > kMaxActivityDetailBytes ||
        a.Action.size() > kMaxActivityActionBytes || !isValidUTF8(a.Detail) || !isValidUTF8(a.Action))
      return Error::plain("invalid activity");
    if (!validActor(a.Actor)) return Error::plain("invalid activity");
    if (auto t = parseRFC3339(a.At); !t) return t.error();
  }
  size_t k = 0;
  if (JournalSize(j, [&](const ProjectSnapshot&) { return sizes[k++]; }).total() > kMaxJournalBytes)
    return Error::plain("history size exceeded");
  return std::nullopt;
}

}  // namespace kv
