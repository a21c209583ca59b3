/*
 * Gives the project records their JSON forms by passing each one to the shared record codec, so no
 * function here names a field. A record can become a Json value, go through a JsonWriter or be
 * appended to a string, and it is decoded from raw text or from a parsed value. Nothing is kept
 * between calls.
 */
#include "src/project_types.hpp"

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "src/record_codec.hpp"

namespace kv {
namespace {

template <class T>
bool appendRecordJSON(std::string& out, const T& record, int indent, int depth) {
  // Writes straight to the end of `out`, so on false the caller should not use what was added.
  JsonWriter w(out, indent, depth);
  writeRecordValue(w, record);
  return w.ok();
}

}  // namespace

Project cloneProject(const Project& p) { return p; }  // every part is held by value

Json toJson(const HealthCheck& c) { return recordJson(c); }
Json toJson(const Project& p) { return recordJson(p); }
Json toJson(const ProjectActivity& a) { return recordJson(a); }
Json toJson(const ProjectJournal& j) { return recordJson(j); }

void writeProjectJSON(JsonWriter& w, const Project& p) { writeRecordValue(w, p); }
// Writes the keys without opening an object. The caller does that and can add more keys beside
// them, as encodeStoredProjects does with the journal's.
void writeProjectMembers(JsonWriter& w, const Project& p) { writeRecordMembers(w, p); }
void writeActivityJSON(JsonWriter& w, const ProjectActivity& a) { writeRecordValue(w, a); }

bool appendProjectJSON(std::string& out, const Project& p, int indent, int depth) {
  return appendRecordJSON(out, p, indent, depth);
}

bool appendActivityJSON(std::string& out, const ProjectActivity& a, int indent, int depth) {
  return appendRecordJSON(out, a, indent, depth);
}

Err decodeProject(std::string_view raw, Project& out) { return decodeRecordText(raw, out); }
Err decodeProjectValue(const Json& v, Project& out) { return decodeRecordValue(v, out); }
Err decodeProjectJournalValue(const Json& v, ProjectJournal& out) { return decodeRecordValue(v, out); }

}  // namespace kv
