#include "src/project_types.hpp"

#include "base/json.hpp"
#include "src/health.hpp"

namespace kv {
namespace {

Json stringList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json toJson(const ProjectNode& n) {
  Json o = Json::object();
  o["id"] = n.ID;
  o["kind"] = n.Kind;
  if (!n.ConnectionID.empty()) o["connectionId"] = n.ConnectionID;
  o["title"] = n.Title;
  o["role"] = n.Role;
  o["notes"] = n.Notes;
  o["x"] = n.X;
  o["y"] = n.Y;
  if (!n.GroupID.empty()) o["groupId"] = n.GroupID;
  if (!n.Checks.empty()) {
    Json checks = Json::array();
    for (const auto& c : n.Checks) checks.push_back(toJson(c));
    o["checks"] = std::move(checks);
  }
  return o;
}

Json toJson(const ProjectEdge& e) {
  return Json{{"id", e.ID}, {"from", e.From}, {"to", e.To}, {"label", e.Label}};
}

Json toJson(const ProjectGroup& g) {
  Json o = Json::object();
  o["id"] = g.ID;
  o["title"] = g.Title;
  if (!g.Color.empty()) o["color"] = g.Color;
  o["x"] = g.X;
  o["y"] = g.Y;
  o["width"] = g.Width;
  o["height"] = g.Height;
  o["collapsed"] = g.Collapsed;
  return o;
}

Json toJson(const ProjectWorkspace& w) {
  Json o = Json::object();
  o["connectionIds"] = stringList(w.ConnectionIDs);
  if (!w.ActiveConnectionID.empty()) o["activeConnectionId"] = w.ActiveConnectionID;
  if (!w.View.empty()) o["view"] = w.View;
  if (!w.FilePath.empty()) o["filePath"] = w.FilePath;
  Json files = Json::array();
  for (const auto& f : w.Files) files.push_back(Json{{"connectionId", f.ConnectionID}, {"path", f.Path}});
  o["files"] = std::move(files);
  return o;
}

Json toJson(const ProjectRunbook& r) {
  Json o = Json::object();
  o["id"] = r.ID;
  o["name"] = r.Name;
  if (!r.Description.empty()) o["description"] = r.Description;
  o["command"] = r.Command;
  o["connectionIds"] = stringList(r.ConnectionIDs);
  Json params = Json::array();
  for (const auto& p : r.Parameters) params.push_back(Json{{"name", p.Name}, {"defaultValue", p.DefaultValue}});
  o["parameters"] = std::move(params);
  return o;
}

template <class T>
Json listOf(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(toJson(i));
  return out;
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

Json toJson(const Project& p) {
  Json o = Json::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["description"] = p.Description;
  o["revision"] = p.Revision;
  o["updatedAt"] = p.UpdatedAt;
  o["nodes"] = listOf(p.Nodes);
  o["edges"] = listOf(p.Edges);
  o["groups"] = p.Groups ? listOf(*p.Groups) : Json(nullptr);
  if (p.Workspace) o["workspace"] = toJson(*p.Workspace);
  o["runbooks"] = p.Runbooks ? listOf(*p.Runbooks) : Json(nullptr);
  return o;
}

Json toJson(const ProjectActivity& a) {
  Json o = Json::object();
  o["id"] = a.ID;
  o["at"] = a.At;
  o["actor"] = a.Actor;
  o["action"] = a.Action;
  o["detail"] = a.Detail;
  o["revision"] = a.Revision;
  if (!a.ConnectionID.empty()) o["connectionId"] = a.ConnectionID;
  return o;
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
  if (!j.Activity.empty()) o["activity"] = listOf(j.Activity);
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
