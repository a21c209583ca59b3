// The project store: projects.json both ways, its size rules and the sorted list.
#include "src/project_store.hpp"

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/runtime_messages.hpp"
#include "base/text.hpp"
#include "platform/private_fs.hpp"
#include "src/atomic_json.hpp"
#include "src/project_cloud_form.hpp"
#include "src/project_time.hpp"
#include "src/project_validation.hpp"
#include "src/record_codec.hpp"
#include "src/vocabulary.hpp"

#include <algorithm>
#include <set>

namespace kv {
namespace {

RPCError limit(const char* message) { return RPCError{code::LIMIT_EXCEEDED, message, std::nullopt}; }

}  // namespace

Err projectSetSizeOf(const std::vector<std::optional<size_t>>& sizes) {
  if (sizes.size() > kMaxProjects) return limit(kMsgProjectCountLimit);
  // Two brackets and a comma between neighbours: three projects of 100, 200 and 300 bytes count 2
  // + 2 + 600 = 604.
  size_t bytes = 2 + (sizes.empty() ? 0 : sizes.size() - 1);  // [ , ]
  for (const auto& size : sizes) {
    if (!size) return RPCError::invalidParams("Project cannot be encoded");
    bytes += *size;
    if (bytes > kMaxProjectSetBytes) return limit(kMsgProjectSetBytesLimit);
  }
  return std::nullopt;
}

Err projectSetSize(const std::vector<Project>& list) {
  // Also checked in projectSetSizeOf, but here it refuses a list that is too long before any
  // project is encoded.
  if (list.size() > kMaxProjects) return limit(kMsgProjectCountLimit);
  std::vector<std::optional<size_t>> sizes;
  sizes.reserve(list.size());
  for (const auto& p : list) sizes.push_back(projectCompactBytes(p));
  return projectSetSizeOf(sizes);
}

namespace {

// A snapshot's text in the history of projects.json, indented as a value at the top level.
std::optional<std::string> snapshotText(const ProjectSnapshot& s) {
  std::string out;
  JsonWriter w(out, 2);
  writeRecordValue(w, s);
  if (!w.ok()) return std::nullopt;
  return out;
}

}  // namespace

// Gives each snapshot without a text its encoded form. Since the written journals go back into
// memory, a later save encodes only the snapshots added since. A snapshot that has its text must
// not be changed afterwards, because the file would still get the old text. On false, some records
// may already have theirs.
bool keepSnapshotTexts(std::vector<ProjectJournalRecord>& records) {
  for (auto& r : records)
    for (auto& s : r.journal.snapshots) {
      if (s.storedText) continue;
      auto text = snapshotText(s);
      if (!text) return false;
      s.storedText = std::make_shared<const std::string>(std::move(*text));
    }
  return true;
}

std::optional<std::string> encodeStoredProjects(const std::vector<ProjectJournalRecord>& records) {
  std::string out;
  JsonWriter w(out, 2);
  w.beginArray();
  for (const auto& r : records) {
    const ProjectJournal& j = r.journal;
    w.beginObject();
    writeProjectMembers(w, *r.project);
    // Empty journal fields are left out of the file, so a project without a journal is written
    // with its own keys alone.
    if (!j.lastActor.empty()) w.key("lastActor"), w.string(j.lastActor);
    if (!j.lastAction.empty()) w.key("lastAction"), w.string(j.lastAction);
    if (!j.snapshots.empty()) {
      w.key("history");
      w.beginArray();
      for (const auto& s : j.snapshots) {
        std::optional<std::string> own;
        // The text is made here only for a snapshot that has none; `own` keeps it alive while the
        // writer takes it in.
        if (!s.storedText && !(own = snapshotText(s))) return std::nullopt;
        w.encoded(s.storedText ? *s.storedText : *own);
      }
      w.endArray();
    }
    if (!j.activity.empty()) {
      w.key("activity");
      w.beginArray();
      for (const auto& a : j.activity) writeActivityJSON(w, a);
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
  if (!w.ok()) return std::nullopt;
  return out;
}

Result<std::vector<StoredProject>> decodeStoredProjects(std::string_view text) {
  auto doc = parseJSONDetailed(text);
  if (!doc) return Error::plain("cannot read saved projects: " + doc.error().text());
  // A file holding just null is valid JSON, but it is refused rather than taken as an empty list.
  if (doc->is_null()) return Error::plain("saved projects must be an array");
  if (!doc->is_array())
    return Error::plain(std::string("cannot read saved projects: json: cannot unmarshal ") + doc->type_name() +
                        " into the list of projects");
  std::vector<StoredProject> out;
  out.reserve(doc->size());
  for (auto& element : *doc) {
    StoredProject sp;
    // Project and journal share one object in the file, so the same element is decoded twice, once
    // into each record.
    if (decodeProjectValue(element, sp.project) || decodeProjectJournalValue(element, sp.journal))
      return Error::plain("cannot read saved projects: json: a saved project does not match its record");
    out.push_back(std::move(sp));
    element = nullptr;  // its memory serves the next records
  }
  return out;
}

// Everything is collected in local maps and moved into `state` only after the last record has
// passed. One bad record refuses the whole file and leaves `state` untouched.
Err loadProjects(ProjectState& state, const std::string& dataDir) {
  // Mapped rather than read: the file may hold 64 MiB, and its records are all that is kept.
  auto file = mapLocalFile(dataDir + "/projects.json", {kMaxProjectsFileBytes, false, true});
  if (file.failed == FileCheck::kMissing) return std::nullopt;
  if (file.failed == FileCheck::kTooLarge) return Error::plain("saved projects exceed 64 MiB");
  if (!file) return *file.error;
  auto stored = decodeStoredProjects(file.value.view());
  // Releases the mapping before the checks, on the failed path too.
  file.value = MappedFile();
  if (!stored) return stored.error();
  if (stored->size() > kMaxProjects) return limit(kMsgProjectCountLimit);
  std::vector<std::optional<size_t>> sizes;  // each project encoded once, for the set and for itself
  sizes.reserve(stored->size());
  for (const auto& sp : *stored) sizes.push_back(projectCompactBytes(sp.project));
  if (auto err = projectSetSizeOf(sizes)) return err;
  size_t index = 0;
  std::map<std::string, Project> loaded;
  std::map<std::string, ProjectJournal> journals;
  for (auto& sp : *stored) {
    const Project& p = sp.project;
    if (loaded.count(p.id)) return Error::plain("duplicate saved project ID");
    // Revision 0 belongs to a project not saved yet; the first save makes it 1, so a stored record
    // starts there.
    if (p.revision < 1 || p.revision > kMaxProjectRevision) return Error::plain("invalid saved project revision");
    if (!parseRFC3339(p.updatedAt)) return Error::plain("invalid saved project timestamp");
    // `sizes` was filled in the order of `stored`, and a failed check returns at once, so the
    // index stays in step with the record.
    if (auto err = validateProject(p, sizes[index++])) return Error::plain("invalid saved project: " + err->text());
    if (auto err = validateProjectJournal(sp.journal, p)) return Error::plain("invalid project history: " + err->text());
    // `p` refers to sp.project, so the project is moved last: its id is still needed as the
    // journal's key.
    journals[p.id] = std::move(sp.journal);
    loaded[p.id] = std::move(sp.project);
  }
  state.byId = std::move(loaded);
  state.journals = std::move(journals);
  return std::nullopt;
}

// For each project the journal comes from the replacements, else from memory, else it is empty.
// `byId` is not touched here; the caller changes it after success. The records point at the
// projects in `list`, which therefore has to stay unchanged throughout.
Err writeProjectJournalsLocked(ProjectState& projects, const std::string& dataDir, const std::vector<Project>& list,
                               const std::map<std::string, ProjectJournal>& replacements) {
  std::vector<ProjectJournalRecord> records;
  records.reserve(list.size());
  for (const auto& p : list) {
    ProjectJournal j;
    if (auto r = replacements.find(p.id); r != replacements.end()) j = r->second;
    else if (auto m = projects.journals.find(p.id); m != projects.journals.end()) j = m->second;
    records.push_back({&p, boundProjectJournal(std::move(j))});
  }
  // The bound on each journal is not enough: 50 projects at 4 MiB would make 200 MiB against a
  // budget of 16 MiB. This may shorten journals of projects other than the one being saved.
  pruneProjectJournalRecords(records, kProjectJournalBudget);
  // Follows the pruning, so no text is made for a snapshot that was just dropped.
  if (!keepSnapshotTexts(records)) return Error::plain("json: unsupported value");
  auto text = encodeStoredProjects(records);
  if (!text) return Error::plain("json: unsupported value");
  if (text->size() > kMaxProjectsFileBytes) return limit(kMsgProjectHistoryStorageLimit);
  if (auto err = atomicJSONBytes(dataDir + "/projects.json", *text)) return err;
  // Every record is stored back, not just the replaced one, so memory matches the file after the
  // bounding and pruning and keeps the snapshot texts.
  for (auto& r : records) projects.journals[r.project->id] = std::move(r.journal);
  return std::nullopt;
}

std::vector<Project> projectsLocked(const ProjectState& projects) {
  // The result is a list of copies that the caller may edit, as a save or delete does before
  // writing. Names are compared byte by byte, so "Zeta" comes before "alpha".
  std::vector<Project> out;
  out.reserve(projects.byId.size());
  for (const auto& [id, p] : projects.byId) out.push_back(cloneProject(p));
  // The map is in id order, so a stable sort by name leaves ties in id order.
  std::stable_sort(out.begin(), out.end(), [](const Project& a, const Project& b) { return a.name < b.name; });
  return out;
}

}  // namespace kv
