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
  w.key("id"), w.string(n.ID);
  w.key("kind"), w.string(n.Kind);
  if (!n.ConnectionID.empty()) w.key("connectionId"), w.string(n.ConnectionID);
  w.key("title"), w.string(n.Title);
  w.key("role"), w.string(n.Role);
  w.key("notes"), w.string(n.Notes);
  w.key("x"), w.number(n.X);
  w.key("y"), w.number(n.Y);
  if (!n.GroupID.empty()) w.key("groupId"), w.string(n.GroupID);
  if (!n.Checks.empty()) {
    w.key("checks");
    w.beginArray();
    for (const auto& c : n.Checks) w.json(toJson(c));
    w.endArray();
  }
  w.endObject();
}

template <class W>
void write(W& w, const ProjectEdge& e) {
  w.beginObject();
  w.key("id"), w.string(e.ID);
  w.key("from"), w.string(e.From);
  w.key("to"), w.string(e.To);
  w.key("label"), w.string(e.Label);
  w.endObject();
}

template <class W>
void write(W& w, const ProjectGroup& g) {
  w.beginObject();
  w.key("id"), w.string(g.ID);
  w.key("title"), w.string(g.Title);
  if (!g.Color.empty()) w.key("color"), w.string(g.Color);
  w.key("x"), w.number(g.X);
  w.key("y"), w.number(g.Y);
  w.key("width"), w.number(g.Width);
  w.key("height"), w.number(g.Height);
  w.key("collapsed"), w.boolean(g.Collapsed);
  w.endObject();
}

template <class W>
void write(W& w, const ProjectWorkspace& ws) {
  w.beginObject();
  w.key("connectionIds"), writeStrings(w, ws.ConnectionIDs);
  if (!ws.ActiveConnectionID.empty()) w.key("activeConnectionId"), w.string(ws.ActiveConnectionID);
  if (!ws.View.empty()) w.key("view"), w.string(ws.View);
  if (!ws.FilePath.empty()) w.key("filePath"), w.string(ws.FilePath);
  w.key("files");
  w.beginArray();
  for (const auto& f : ws.Files) {
    w.beginObject();
    w.key("connectionId"), w.string(f.ConnectionID);
    w.key("path"), w.string(f.Path);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

template <class W>
void write(W& w, const ProjectRunbook& r) {
  w.beginObject();
  w.key("id"), w.string(r.ID);
  w.key("name"), w.string(r.Name);
  if (!r.Description.empty()) w.key("description"), w.string(r.Description);
  w.key("command"), w.string(r.Command);
  w.key("connectionIds"), writeStrings(w, r.ConnectionIDs);
  w.key("parameters");
  w.beginArray();
  for (const auto& p : r.Parameters) {
    w.beginObject();
    w.key("name"), w.string(p.Name);
    w.key("defaultValue"), w.string(p.DefaultValue);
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
  w.key("id"), w.string(p.ID);
  w.key("name"), w.string(p.Name);
  w.key("description"), w.string(p.Description);
  w.key("revision"), w.integer(p.Revision);
  w.key("updatedAt"), w.string(p.UpdatedAt);
  w.key("nodes"), writeList(w, p.Nodes);
  w.key("edges"), writeList(w, p.Edges);
  w.key("groups");
  if (p.Groups) writeList(w, *p.Groups);
  else w.null();
  if (p.Workspace) w.key("workspace"), write(w, *p.Workspace);
  w.key("runbooks");
  if (p.Runbooks) writeList(w, *p.Runbooks);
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
  w.key("id"), w.string(a.ID);
  w.key("at"), w.string(a.At);
  w.key("actor"), w.string(a.Actor);
  w.key("action"), w.string(a.Action);
  w.key("detail"), w.string(a.Detail);
  w.key("revision"), w.integer(a.Revision);
  if (!a.ConnectionID.empty()) w.key("connectionId"), w.string(a.ConnectionID);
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
  d.field("id", &n.ID).field("kind", &n.Kind).field("connectionId", &n.ConnectionID).field("title", &n.Title);
  d.field("role", &n.Role).field("notes", &n.Notes).field("groupId", &n.GroupID);
  d.custom("x", [&](const Json& x) { return setDouble(x, &n.X); });
  d.custom("y", [&](const Json& y) { return setDouble(y, &n.Y); });
  d.custom("checks", [&](const Json& c) {
    auto checks = decodeHealthChecks(c);
    if (!checks) return false;
    n.Checks = std::move(*checks);
    return true;
  });
  return d.decodeValue(v);
}

Err decodeEdge(const Json& v, ProjectEdge& e) {
  Decoder d;
  d.field("id", &e.ID).field("from", &e.From).field("to", &e.To).field("label", &e.Label);
  return d.decodeValue(v);
}

Err decodeGroup(const Json& v, ProjectGroup& g) {
  Decoder d;
  d.field("id", &g.ID).field("title", &g.Title).field("color", &g.Color).field("collapsed", &g.Collapsed);
  d.custom("x", [&](const Json& x) { return setDouble(x, &g.X); });
  d.custom("y", [&](const Json& y) { return setDouble(y, &g.Y); });
  d.custom("width", [&](const Json& w) { return setDouble(w, &g.Width); });
  d.custom("height", [&](const Json& h) { return setDouble(h, &g.Height); });
  return d.decodeValue(v);
}

Err decodeWorkspaceFile(const Json& v, WorkspaceFile& f) {
  Decoder d;
  d.field("connectionId", &f.ConnectionID).field("path", &f.Path);
  return d.decodeValue(v);
}

Err decodeWorkspace(const Json& v, ProjectWorkspace& w) {
  Decoder d;
  d.custom("connectionIds", [&](const Json& c) { return setStrings(c, &w.ConnectionIDs); });
  d.field("activeConnectionId", &w.ActiveConnectionID).field("view", &w.View).field("filePath", &w.FilePath);
  d.custom("files", [&](const Json& f) { return setList(f, &w.Files, decodeWorkspaceFile); });
  return d.decodeValue(v);
}

Err decodeParameter(const Json& v, RunbookParameter& p) {
  Decoder d;
  d.field("name", &p.Name).field("defaultValue", &p.DefaultValue);
  return d.decodeValue(v);
}

Err decodeRunbook(const Json& v, ProjectRunbook& r) {
  Decoder d;
  d.field("id", &r.ID).field("name", &r.Name).field("description", &r.Description).field("command", &r.Command);
  d.custom("connectionIds", [&](const Json& c) { return setStrings(c, &r.ConnectionIDs); });
  d.custom("parameters", [&](const Json& p) { return setList(p, &r.Parameters, decodeParameter); });
  return d.decodeValue(v);
}

void projectFields(Decoder& d, Project& p) {
  d.field("id", &p.ID).field("name", &p.Name).field("description", &p.Description);
  d.field("revision", &p.Revision).field("updatedAt", &p.UpdatedAt);
  d.custom("nodes", [&](const Json& v) { return setList(v, &p.Nodes, decodeNode); });
  d.custom("edges", [&](const Json& v) { return setList(v, &p.Edges, decodeEdge); });
  d.custom("groups", [&](const Json& v) {
    p.Groups.emplace();
    return setList(v, &*p.Groups, decodeGroup);
  });
  d.custom("workspace", [&](const Json& v) {
    p.Workspace.emplace();
    return !decodeWorkspace(v, *p.Workspace);
  });
  d.custom("runbooks", [&](const Json& v) {
    p.Runbooks.emplace();
    return setList(v, &*p.Runbooks, decodeRunbook);
  });
}

Err decodeActivity(const Json& v, ProjectActivity& a) {
  Decoder d;
  d.field("id", &a.ID).field("at", &a.At).field("actor", &a.Actor).field("action", &a.Action);
  d.field("detail", &a.Detail).field("revision", &a.Revision).field("connectionId", &a.ConnectionID);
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
  if (!j.LastActor.empty()) o["lastActor"] = j.LastActor;
  if (!j.LastAction.empty()) o["lastAction"] = j.LastAction;
  if (!j.Snapshots.empty()) {
    Json history = Json::array();
    for (const auto& s : j.Snapshots)
      history.push_back(Json{{"project", toJson(s.project)}, {"actor", s.actor}, {"action", s.action}});
    o["history"] = std::move(history);
  }
  if (!j.Activity.empty()) {
    Json activity = Json::array();
    for (const auto& a : j.Activity) activity.push_back(toJson(a));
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
  d.field("lastActor", &out.LastActor).field("lastAction", &out.LastAction);
  d.custom("history", [&](const Json& h) { return setList(h, &out.Snapshots, decodeSnapshot); });
  d.custom("activity", [&](const Json& a) { return setList(a, &out.Activity, decodeActivity); });
  return d.decodeValue(v);
}

}  // namespace kv
