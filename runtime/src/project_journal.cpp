/*
 * Keeps project journals within their limits and checks the ones it is given. JournalSize works
 * out a journal's encoded length from the lengths of its parts, and the bounding, pruning and
 * validating functions all rely on it, so its byte counts must match the JSON layout exactly.
 * Snapshots and activity are held oldest first, which is why dropping always starts at the front.
 * Measured snapshot sizes are kept in the snapshots themselves, so a later pass need not encode
 * the projects again.
 */
#include "src/project_journal.hpp"

#include "base/json.hpp"
#include "src/project_time.hpp"
#include "src/project_validation.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>

namespace kv {
namespace {

// A value that cannot be encoded counts as 0 bytes.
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
  // 31 is the fixed text: 11 for {"project":, 9 for ,"actor":, 10 for ,"action": and 1 for the
  // closing brace. A project of 100 bytes by "human", "saved", takes 31 + 100 + 7 + 7 = 145.
  return 31 + projectBytes + compactBytes(Json(s.actor)) + compactBytes(Json(s.action));
}

// A journal's compact size from the sizes of its parts, so that dropping an element costs no
// encoding: {"lastActor":…,"lastAction":…,"history":[…],"activity":[…]}.
struct JournalSize {
  size_t lastActor = 0, lastAction = 0;  // encoded value, 0 when the key is omitted
  std::vector<size_t> snapshots, activity;
  // Dropping only moves these marks. The journal's own vectors stay whole until the caller erases
  // the same number from their front.
  size_t snapshotFrom = 0, activityFrom = 0;  // elements before these are dropped
  // Sums over the elements that are still kept, not over the whole vectors.
  size_t snapshotSum = 0, activitySum = 0;

  // `snapshotSize` gives each snapshot's compact size.
  template <class J, class F>
  JournalSize(J& j, F snapshotSize) {
    if (!j.lastActor.empty()) lastActor = compactBytes(Json(j.lastActor));
    if (!j.lastAction.empty()) lastAction = compactBytes(Json(j.lastAction));
    for (auto& s : j.snapshots) snapshotSum += snapshots.emplace_back(snapshotSize(s));
    for (const auto& a : j.activity) activitySum += activity.emplace_back(activityBytes(a));
  }
  // Measures the snapshots that carry no size yet and keeps their sizes in the journal.
  explicit JournalSize(ProjectJournal& j)
      : JournalSize(j, [](ProjectSnapshot& s) {
          // Zero marks a snapshot not measured yet. The kept size covers the project, actor and
          // action, so code that changes one of them must set it back to zero.
          if (!s.compactBytes) s.compactBytes = snapshotBytes(projectCompactBytes(s.project).value_or(0), s);
          return s.compactBytes;
        }) {}
  // Key, elements, the commas between them and two brackets. Three elements of 60 bytes in all
  // under a 10-byte key take 10 + 60 + 2 + 2 = 74; an empty list has no key and takes 0.
  static size_t list(size_t keyBytes, size_t count, size_t sum) { return count ? keyBytes + sum + count - 1 + 2 : 0; }
  size_t total() const {
    // Starts at 2 for the braces; each member after the first adds a comma. A journal with nothing
    // but lastActor "human" takes 2 + 12 + 7 = 21.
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
  // The caller must check that an element is left; neither drop does.
  void dropSnapshot() { snapshotSum -= snapshots[snapshotFrom++]; }
  void dropActivity() { activitySum -= activity[activityFrom++]; }
};

bool validActor(const std::string& a) { return a == "human" || a == "mcp" || a == "system"; }

// Earlier of two parsed times; a text that does not parse counts as the earliest.
NanoTime parsedOrMin(const std::string& text) {
  // The minimum makes an entry with an unreadable time the first to be pruned.
  auto t = parseRFC3339(text);
  return t ? *t : NanoTime::min();
}

}  // namespace

ProjectActivity newProjectActivity(int64_t revision, const std::string& actor, const std::string& action,
                                   const std::string& detail, const std::string& connectionId) {
  return ProjectActivity{newID("activity_"), nowNano(), actor, action, detail, revision, connectionId};
}

std::pair<std::string, std::string> currentAuthor(const ProjectJournal& j, int64_t revision) {
  std::string actor = j.lastActor, action = j.lastAction;
  // Each half is filled on its own: a stored actor is kept even when the action has to come from
  // the activity. The search runs from the newest entry and stops at the first save or restore of
  // this revision; without one, the defaults "human" and "saved" apply.
  if (actor.empty() || action.empty()) {
    for (auto it = j.activity.rbegin(); it != j.activity.rend(); ++it) {
      if (it->revision != revision || (it->action != "saved" && it->action != "restored")) continue;
      if (actor.empty()) actor = it->actor;
      if (action.empty()) action = it->action;
      break;
    }
  }
  if (actor.empty()) actor = "human";
  if (action.empty()) action = "saved";
  return {actor, action};
}

size_t journalBytes(const ProjectJournal& j) {
  // The journal is const here, so a size that has to be measured is used once and not kept.
  return JournalSize(j, [](const ProjectSnapshot& s) {
           return s.compactBytes ? s.compactBytes : snapshotBytes(projectCompactBytes(s.project).value_or(0), s);
         }).total();
}

ProjectJournal boundProjectJournal(ProjectJournal j) {
  // The counts are cut first, keeping the newest, so that elements about to go are not measured.
  if (j.snapshots.size() > kMaxProjectSnapshots)
    j.snapshots.erase(j.snapshots.begin(), j.snapshots.end() - kMaxProjectSnapshots);
  if (j.activity.size() > kMaxProjectActivity)
    j.activity.erase(j.activity.begin(), j.activity.end() - kMaxProjectActivity);
  // Only snapshots give way to the byte limit. Activity is kept, so a journal can still be over it
  // once its last snapshot is gone.
  JournalSize size(j);
  while (size.total() > kMaxJournalBytes && size.snapshotFrom < size.snapshots.size()) size.dropSnapshot();
  j.snapshots.erase(j.snapshots.begin(), j.snapshots.begin() + static_cast<ptrdiff_t>(size.snapshotFrom));
  return j;
}

void pruneProjectJournalRecords(std::vector<ProjectJournalRecord>& records, size_t budget) {
  std::vector<JournalSize> sizes;
  sizes.reserve(records.size());
  size_t sum = 0;
  for (auto& r : records) sum += sizes.emplace_back(r.journal).total();
  while (sum > budget) {
    // An index equal to records.size() means that nothing has been picked.
    size_t pick = records.size();
    NanoTime earliest = NanoTime::max();
    for (size_t k = 0; k < records.size(); ++k) {
      const JournalSize& s = sizes[k];
      if (s.snapshotFrom == s.snapshots.size()) continue;
      NanoTime t = parsedOrMin(records[k].journal.snapshots[s.snapshotFrom].project.updatedAt);
      // The first candidate is taken whatever its time; after that only a strictly earlier one
      // wins, so ties go to the record that comes first.
      if (pick == records.size() || t < earliest) pick = k, earliest = t;
    }
    // Activity is touched only when no journal has a snapshot left, so even a recent snapshot goes
    // before the oldest activity entry.
    bool snapshot = pick < records.size();
    if (!snapshot)
      for (size_t k = 0; k < records.size(); ++k) {
        const JournalSize& s = sizes[k];
        if (s.activityFrom == s.activity.size()) continue;
        NanoTime t = parsedOrMin(records[k].journal.activity[s.activityFrom].at);
        if (pick == records.size() || t < earliest) pick = k, earliest = t;
      }
    // With nothing left to drop the loop must end, even if the sum is still over the budget: an
    // empty journal keeps its braces.
    if (pick == records.size()) break;
    // The whole total is taken out and added back, because a drop can also remove a comma or, with
    // the last element, the key and brackets.
    sum -= sizes[pick].total();
    if (snapshot) sizes[pick].dropSnapshot();
    else sizes[pick].dropActivity();
    sum += sizes[pick].total();
  }
  // The drops were only counted so far; each vector is now cut once.
  for (size_t k = 0; k < records.size(); ++k) {
    auto& j = records[k].journal;
    j.snapshots.erase(j.snapshots.begin(), j.snapshots.begin() + static_cast<ptrdiff_t>(sizes[k].snapshotFrom));
    j.activity.erase(j.activity.begin(), j.activity.begin() + static_cast<ptrdiff_t>(sizes[k].activityFrom));
  }
}

Err validateProjectJournal(const ProjectJournal& j, const Project& p) {
  // "system" may write activity but cannot be the author of a revision. Empty fields pass, since
  // currentAuthor fills them in.
  if ((!j.lastActor.empty() && j.lastActor != "human" && j.lastActor != "mcp") ||
      (!j.lastAction.empty() && j.lastAction != "saved" && j.lastAction != "restored"))
    return Error::plain("invalid project revision author");
  if (j.snapshots.size() > kMaxProjectSnapshots || j.activity.size() > kMaxProjectActivity)
    return Error::plain("history limits exceeded");
  int64_t previous = 0;
  std::vector<size_t> sizes;  // each snapshot encoded once, for its own rule and the journal's
  for (const auto& s : j.snapshots) {
    const int64_t r = s.project.revision;
    // Revisions must rise strictly and stay below the current one, gaps allowed: at revision 7,
    // snapshots 2, 4, 6 pass, while 2, 2 or a snapshot 7 fails.
    if (s.project.id != p.id || r < 1 || r <= previous || r >= p.revision)
      return Error::plain("invalid snapshot revision");
    previous = r;
    // The result is passed on unopened, so validateProject has to report a failed encoding; the
    // dereference below counts on that.
    auto bytes = projectCompactBytes(s.project);
    if (auto err = validateProject(s.project, bytes)) return Error::plain(err->text());
    sizes.push_back(snapshotBytes(*bytes, s));
  }
  for (const auto& a : j.activity) {
    // Unlike a snapshot, an entry may carry the current revision, since events are recorded
    // against it.
    if (!validProjectID(a.id) || a.revision < 1 || a.revision > p.revision || a.detail.size() > kMaxActivityDetailBytes ||
        a.action.size() > kMaxActivityActionBytes || !isValidUTF8(a.detail) || !isValidUTF8(a.action))
      return Error::plain("invalid activity");
    if (!validActor(a.actor)) return Error::plain("invalid activity");
    if (auto t = parseRFC3339(a.at); !t) return t.error();
  }
  // JournalSize asks for the snapshots from first to last, the order in which sizes was filled, so
  // a running index pairs them. Sizes kept in the snapshots are not consulted here.
  size_t k = 0;
  if (JournalSize(j, [&](const ProjectSnapshot&) { return sizes[k++]; }).total() > kMaxJournalBytes)
    return Error::plain("history size exceeded");
  return std::nullopt;
}

}  // namespace kv
