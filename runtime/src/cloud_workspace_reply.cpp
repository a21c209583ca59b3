#include "src/cloud_workspace_reply.hpp"

#include "base/json.hpp"
#include "src/cloud_reply.hpp"

namespace kv {
namespace {

StrictValue strictDouble(double* out) {
  return [out](JsonReader& r, int depth) {
    Json v;
    if (!r.read(v, depth)) return false;
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    *out = v.get<double>();
    return true;
  };
}

// A list of strings; a null element is the empty string.
StrictValue strictStrings(std::vector<std::string>* out) {
  return [out](JsonReader& r, int depth) {
    return readStrictList(r, depth, [out](JsonReader& rr, int d) {
      out->emplace_back();
      return strictString(&out->back())(rr, d);
    });
  };
}

// A list of records, each read by `record` into a new element.
template <class T, class Make>
StrictValue strictRecords(std::vector<T>* out, Make record) {
  return [out, record](JsonReader& r, int depth) {
    return readStrictList(r, depth, [out, record](JsonReader& rr, int d) {
      out->emplace_back();
      return record(&out->back())(rr, d);
    });
  };
}

// A list that may be absent: null or missing leaves it absent.
template <class T, class Make>
StrictValue strictOptionalRecords(std::optional<std::vector<T>>* out, Make record) {
  return [out, record](JsonReader& r, int depth) {
    if (r.peek() == 'n') return readStrictList(r, depth, nullptr);
    out->emplace();
    return strictRecords(&**out, record)(r, depth);
  };
}

StrictValue strictCheck(HealthCheck* c) {
  return [c](JsonReader& r, int depth) {
    return readStrictObject(
        r, depth, {{"id", strictString(&c->id)}, {"kind", strictString(&c->kind)}, {"target", strictString(&c->target)}});
  };
}

StrictValue strictNode(ProjectNode* n) {
  return [n](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&n->id)},
                             {"kind", strictString(&n->kind)},
                             {"connectionId", strictString(&n->connectionId)},
                             {"title", strictString(&n->title)},
                             {"role", strictString(&n->role)},
                             {"notes", strictString(&n->notes)},
                             {"x", strictDouble(&n->x)},
                             {"y", strictDouble(&n->y)},
                             {"groupId", strictString(&n->groupId)},
                             {"checks", strictRecords(&n->checks, strictCheck)}});
  };
}

StrictValue strictEdge(ProjectEdge* e) {
  return [e](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&e->id)},
                             {"from", strictString(&e->from)},
                             {"to", strictString(&e->to)},
                             {"label", strictString(&e->label)}});
  };
}

StrictValue strictGroup(ProjectGroup* g) {
  return [g](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&g->id)},
                             {"title", strictString(&g->title)},
                             {"color", strictString(&g->color)},
                             {"x", strictDouble(&g->x)},
                             {"y", strictDouble(&g->y)},
                             {"width", strictDouble(&g->width)},
                             {"height", strictDouble(&g->height)},
                             {"collapsed", strictBool(&g->collapsed)}});
  };
}

StrictValue strictFile(WorkspaceFile* f) {
  return [f](JsonReader& r, int depth) {
    return readStrictObject(r, depth, {{"connectionId", strictString(&f->connectionId)}, {"path", strictString(&f->path)}});
  };
}

StrictValue strictWorkspace(std::optional<ProjectWorkspace>* out) {
  return [out](JsonReader& r, int depth) {
    if (r.peek() == 'n') return readStrictObject(r, depth, {});
    ProjectWorkspace& w = out->emplace();
    return readStrictObject(r, depth,
                            {{"connectionIds", strictStrings(&w.connectionIds)},
                             {"activeConnectionId", strictString(&w.activeConnectionId)},
                             {"view", strictString(&w.view)},
                             {"filePath", strictString(&w.filePath)},
                             {"files", strictRecords(&w.files, strictFile)}});
  };
}

StrictValue strictParameter(RunbookParameter* p) {
  return [p](JsonReader& r, int depth) {
    return readStrictObject(r, depth, {{"name", strictString(&p->name)}, {"defaultValue", strictString(&p->defaultValue)}});
  };
}

StrictValue strictRunbook(ProjectRunbook* b) {
  return [b](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&b->id)},
                             {"name", strictString(&b->name)},
                             {"description", strictString(&b->description)},
                             {"command", strictString(&b->command)},
                             {"connectionIds", strictStrings(&b->connectionIds)},
                             {"parameters", strictRecords(&b->parameters, strictParameter)}});
  };
}

StrictValue strictProject(Project* p) {
  return [p](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&p->id)},
                             {"name", strictString(&p->name)},
                             {"description", strictString(&p->description)},
                             {"revision", strictInt(&p->revision)},
                             {"updatedAt", strictString(&p->updatedAt)},
                             {"nodes", strictRecords(&p->nodes, strictNode)},
                             {"edges", strictRecords(&p->edges, strictEdge)},
                             {"groups", strictOptionalRecords(&p->groups, strictGroup)},
                             {"workspace", strictWorkspace(&p->workspace)},
                             {"runbooks", strictOptionalRecords(&p->runbooks, strictRunbook)}});
  };
}

StrictValue strictConnection(Connection* c) {
  return [c](JsonReader& r, int depth) {
    return readStrictObject(r, depth,
                            {{"id", strictString(&c->id)},
                             {"name", strictString(&c->name)},
                             {"host", strictString(&c->host)},
                             {"port", strictInt(&c->port)},
                             {"user", strictString(&c->user)},
                             {"group", strictString(&c->group)}});
  };
}

// A list member of the snapshot: present only when it is a list, not null.
template <class T, class Make>
StrictValue strictSnapshotList(std::vector<T>* out, bool* present, Make record) {
  return [out, present, record](JsonReader& r, int depth) {
    *present = r.peek() != 'n';
    return strictRecords(out, record)(r, depth);
  };
}

StrictValue strictSnapshot(CloudSnapshot* s) {
  return [s](JsonReader& r, int depth) {
    return readStrictObject(
        r, depth,
        {{"connections", strictSnapshotList(&s->connections, &s->hasConnections, strictConnection)},
         {"projects", strictSnapshotList(&s->projects, &s->hasProjects, strictProject)}});
  };
}

}  // namespace

StrictValue strictCloudWorkspace(CloudWorkspace* out) { return strictCloudWorkspace(out, {}, nullptr); }

StrictValue strictCloudWorkspace(CloudWorkspace* out, std::string_view known, bool* isKnown) {
  return [out, known, isKnown](JsonReader& r, int depth) {
    out->snapshot.hasConnections = false;
    out->snapshot.hasProjects = false;
    if (isKnown) *isKnown = false;
    StrictValue snapshot = strictSnapshot(&out->snapshot);
    if (!known.empty())
      snapshot = [out, known, isKnown, whole = std::move(snapshot)](JsonReader& rr, int d) {
        rr.peek();
        const size_t start = rr.offset();
        if (!rr.skip(d)) return false;
        const std::string_view text = rr.text().substr(start, rr.offset() - start);
        if (text == known) {
          *isKnown = true;
          out->snapshot.hasConnections = out->snapshot.hasProjects = true;
          return true;
        }
        JsonReader again(text);
        return whole(again, d);
      };
    return readStrictObject(r, depth,
                            {{"revision", strictInt(&out->revision)},
                             {"updatedAt", strictString(&out->updatedAt)},
                             {"snapshot", std::move(snapshot)}});
  };
}

}  // namespace kv
