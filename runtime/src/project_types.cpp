#include "src/project_types.hpp"

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "src/health.hpp"

namespace kv {
namespace {

// The JSON form of each record, written once for both sinks (base/json_writer.hpp).
template <class W>
void writeStrings(W& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

template <class W>
void write(W& w, const ProjectNode& n) {
  w.beginObject();
  w.key("id"), w.string(n.id);
  w.key("kind"), w.string(n.kind);
  if (!n.connectionId.empty()) w.key("connectionId"), w.string(n.connectionId);
  w.key("title"), w.string(n.title);
  w.key("role"), w.string(n.role);
  w.key("notes"), w.string(n.notes);
  w.key("x"), w.number(n.x);
  w.key("y"), w.number(n.y);
  if (!n.groupId.empty()) w.key("groupId"), w.string(n.groupId);
  if (!n.checks.empty()) {
    w.key("checks");
    w.beginArray();
    for (const auto& c : n.checks) w.json(toJson(c));
    w.endArray();
  }
  w.endObject();
}

template <class W>
void write(W& w, const ProjectEdge& e) {
  w.beginObject();
  w.key("id"), w.string(e.id);
  w.key("from"), w.string(e.from);
  w.key("to"), w.string(e.to);
  w.key("label"), w.string(e.label);
  w.endObject();
}

template <class W>
void write(W& w, const ProjectGroup& g) {
  w.beginObject();
  w.key("id"), w.string(g.id);
  w.key("title"), w.string(g.title);
  if (!g.color.empty()) w.key("color"), w.string(g.color);
  w.key("x"), w.number(g.x);
  w.key("y"), w.number(g.y);
  w.key("width"), w.number(g.width);
  w.key("height"), w.number(g.height);
  w.key("collapsed"), w.boolean(g.collapsed);
  w.endObject();
}

template <class W>
void write(W& w, const ProjectWorkspace& ws) {
  w.beginObject();
  w.key("connectionIds"), writeStrings(w, ws.connectionIds);
  if (!ws.activeConnectionId.empty()) w.key("activeConnectionId"), w.string(ws.activeConnectionId);
  if (!ws.view.empty()) w.key("view"), w.string(ws.view);
  if (!ws.filePath.empty()) w.key("filePath"), w.string(ws.filePath);
  w.key("files");
  w.beginArray();
  for (const auto& f : ws.files) {
    w.beginObject();
    w.key("connectionId"), w.string(f.connectionId);
    w.key("path"), w.string(f.path);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

template <class W>
void write(W& w, const ProjectRunbook& r) {
  w.beginObject();
  w.key("id"), w.string(r.id);
  w.key("name"), w.string(r.name);
  if (!r.description.empty()) w.key("description"), w.string(r.description);
  w.key("command"), w.string(r.command);
  w.key("connectionIds"), writeStrings(w, r.connectionIds);
  w.key("parameters");
  w.beginArray();
  for (const auto& p : r.parameters) {
    w.beginObject();
    w.key("name"), w.string(p.name);
    w.key("defaultValue"), w.string(p.defaultValue);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

template <class W, class T>
void writeList(W& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& i : items) write(w, i);
  w.endArray();
}

template <class W>
void writeMembers(W& w, const Project& p) {
  w.key("id"), w.string(p.id);
  w.key("name"), w.string(p.name);
  w.key("description"), w.string(p.description);
  w.key("revision"), w.integer(p.revision);
  w.key("updatedAt"), w.string(p.updatedAt);
  w.key("nodes"), writeList(w, p.nodes);
  w.key("edges"), writeList(w, p.edges);
  w.key("groups");
  if (p.groups) writeList(w, *p.groups);
  else w.null();
  if (p.workspace) w.key("workspace"), write(w, *p.workspace);
  w.key("runbooks");
  if (p.runbooks) writeList(w, *p.runbooks);
  else w.null();
}

template <class W>
void write(W& w, const Project& p) {
  w.beginObject();
  writeMembers(w, p);
  w.endObject();
}

template <class W>
void write(W& w, const ProjectActivity& a) {
  w.beginObject();
  w.key("id"), w.string(a.id);
  w.key("at"), w.string(a.at);
  w.key("actor"), w.string(a.actor);
  w.key("action"), w.string(a.action);
  w.key("detail"), w.string(a.detail);
  w.key("revision"), w.integer(a.revision);
  if (!a.connectionId.empty()) w.key("connectionId"), w.string(a.connectionId);
  w.endObject();
}

template <class T>
Json built(const T& record) {
  JsonBuilder b;
  write(b, record);
  return b.take();
}

// ---- decoding ----

bool setDouble(const Json& v, double* out) {
  if (!v.is_number()) return false;
  *out = v.get<double>();
  return true;
}

bool setStrings(const Json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const auto& s : v) {
    if (s.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!s.is_string()) return false;
    out->push_back(s.get<std::string>());
  }
  return true;
}

// A list of records, each decoded by `one`; a null element is a record of defaults.
template <class T, class F>
bool setList(const Json& v, std::vector<T>* out, F one) {
  if (!v.is_array()) return false;
  out->clear();
  out->reserve(v.size());
  for (const auto& item : v) {
    T t;
    if (one(item, t)) return false;
    out->push_back(std::move(t));
  }
  return true;
}

Err decodeNode(const Json& v, ProjectNode& n) {
  Decoder d;
  d.field("id", &n.id).field("kind", &n.kind).field("connectionId", &n.connectionId).field("title", &n.title);
  d.field("role", &n.role).field("notes", &n.notes).field("groupId", &n.groupId);
  d.custom("x", [&](const Json& x) { return setDouble(x, &n.x); });
  d.custom("y", [&](const Json& y) { return setDouble(y, &n.y); });
  d.custom("checks", [&](const Json& c) {
    auto checks = decodeHealthChecks(c);
    if (!checks) return false;
    n.checks = std::move(*checks);
    return true;
  });
  return d.decodeValue(v);
}

Err decodeEdge(const Json& v, ProjectEdge& e) {
  Decoder d;
  d.field("id", &e.id).field("from", &e.from).field("to", &e.to).field("label", &e.label);
  return d.decodeValue(v);
}

Err decodeGroup(const Json& v, ProjectGroup& g) {
  Decoder d;
  d.field("id", &g.id).field("title", &g.title).field("color", &g.color).field("collapsed", &g.collapsed);
  d.custom("x", [&](const Json& x) { return setDouble(x, &g.x); });
  d.custom("y", [&](const Json& y) { return setDouble(y, &g.y); });
  d.custom("width", [&](const Json& w) { return setDouble(w, &g.width); });
  d.custom("height", [&](const Json& h) { return setDouble(h, &g.height); });
  return d.decodeValue(v);
}

Err decodeWorkspaceFile(const Json& v, WorkspaceFile& f) {
  Decoder d;
  d.field("connectionId", &f.connectionId).field("path", &f.path);
  return d.decodeValue(v);
}

Err decodeWorkspace(const Json& v, ProjectWorkspace& w) {
  Decoder d;
  d.custom("connectionIds", [&](const Json& c) { return setStrings(c, &w.connectionIds); });
  d.field("activeConnectionId", &w.activeConnectionId).field("view", &w.view).field("filePath", &w.filePath);
  d.custom("files", [&](const Json& f) { return setList(f, &w.files, decodeWorkspaceFile); });
  return d.decodeValue(v);
}

Err decodeParameter(const Json& v, RunbookParameter& p) {
  Decoder d;
  d.field("name", &p.name).field("defaultValue", &p.defaultValue);
  return d.decodeValue(v);
}

Err decodeRunbook(const Json& v, ProjectRunbook& r) {
  Decoder d;
  d.field("id", &r.id).field("name", &r.name).field("description", &r.description).field("command", &r.command);
  d.custom("connectionIds", [&](const Json& c) { return setStrings(c, &r.connectionIds); });
  d.custom("parameters", [&](const Json& p) { return setList(p, &r.parameters, decodeParameter); });
  return d.decodeValue(v);
}

void projectFields(Decoder& d, Project& p) {
  d.field("id", &p.id).field("name", &p.name).field("description", &p.description);
  d.field("revision", &p.revision).field("updatedAt", &p.updatedAt);
  d.custom("nodes", [&](const Json& v) { return setList(v, &p.nodes, decodeNode); });
  d.custom("edges", [&](const Json& v) { return setList(v, &p.edges, decodeEdge); });
  d.custom("groups", [&](const Json& v) {
    p.groups.emplace();
    return setList(v, &*p.groups, decodeGroup);
  });
  d.custom("workspace", [&](const Json& v) {
    p.workspace.emplace();
    return !decodeWorkspace(v, *p.workspace);
  });
  d.custom("runbooks", [&](const Json& v) {
    p.runbooks.emplace();
    return setList(v, &*p.runbooks, decodeRunbook);
  });
}

Err decodeActivity(const Json& v, ProjectActivity& a) {
  Decoder d;
  d.field("id", &a.id).field("at", &a.at).field("actor", &a.actor).field("action", &a.action);
  d.field("detail", &a.detail).field("revision", &a.revision).field("connectionId", &a.connectionId);
  return d.decodeValue(v);
}

Err decodeSnapshot(const Json& v, ProjectSnapshot& s) {
  Decoder d;
  d.custom("project", [&](const Json& p) { return !decodeProjectValue(p, s.project); });
  d.field("actor", &s.actor).field("action", &s.action);
  return d.decodeValue(v);
}

}  // namespace

Project cloneProject(const Project& p) { return p; }  // every part is held by value

Json toJson(const HealthCheck& c) { return Json{{"id", c.id}, {"kind", c.kind}, {"target", c.target}}; }

Json toJson(const Project& p) { return built(p); }

Json toJson(const ProjectActivity& a) { return built(a); }

void writeProjectJSON(JsonWriter& w, const Project& p) { write(w, p); }
void writeProjectMembers(JsonWriter& w, const Project& p) { writeMembers(w, p); }
void writeActivityJSON(JsonWriter& w, const ProjectActivity& a) { write(w, a); }

bool appendProjectJSON(std::string& out, const Project& p, int indent, int depth) {
  JsonWriter w(out, indent, depth);
  write(w, p);
  return w.ok();
}

bool appendActivityJSON(std::string& out, const ProjectActivity& a, int indent, int depth) {
  JsonWriter w(out, indent, depth);
  write(w, a);
  return w.ok();
}

Json toJson(const ProjectJournal& j) {
  Json o = Json::object();
  if (!j.lastActor.empty()) o["lastActor"] = j.lastActor;
  if (!j.lastAction.empty()) o["lastAction"] = j.lastAction;
  if (!j.snapshots.empty()) {
    Json history = Json::array();
    for (const auto& s : j.snapshots)
      history.push_back(Json{{"project", toJson(s.project)}, {"actor", s.actor}, {"action", s.action}});
    o["history"] = std::move(history);
  }
  if (!j.activity.empty()) {
    Json activity = Json::array();
    for (const auto& a : j.activity) activity.push_back(toJson(a));
    o["activity"] = std::move(activity);
  }
  return o;
}

Err decodeProject(std::string_view raw, Project& out) {
  Decoder d;
  projectFields(d, out);
  return d.decode(raw);
}

Err decodeProjectValue(const Json& v, Project& out) {
  Decoder d;
  projectFields(d, out);
  return d.decodeValue(v);
}

Err decodeProjectJournalValue(const Json& v, ProjectJournal& out) {
  Decoder d;
  d.field("lastActor", &out.lastActor).field("lastAction", &out.lastAction);
  d.custom("history", [&](const Json& h) { return setList(h, &out.snapshots, decodeSnapshot); });
  d.custom("activity", [&](const Json& a) { return setList(a, &out.activity, decodeActivity); });
  return d.decodeValue(v);
}

}  // namespace kv
