// The private fields of a project: what removal takes out, and what putting back restores from
// the local version, and what it leaves alone.
#include "src/project_cloud_form.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kv;

namespace {

ProjectNode node(const std::string& conn, const std::string& kind = "server") {
  ProjectNode n;
  n.ID = "n-" + conn;
  n.Kind = kind;
  n.ConnectionID = conn;
  return n;
}

ProjectRunbook runbook(const std::string& id, std::vector<RunbookParameter> params) {
  ProjectRunbook r;
  r.ID = id;
  r.Name = id;
  r.Command = "true";
  r.Parameters = std::move(params);
  return r;
}

// A project with private and public fields on the server c1.
Project sample() {
  Project p;
  p.ID = "project_1";
  p.Name = "p";
  p.Nodes = {node("c1"), node("c2", "note")};
  p.Runbooks = std::vector<ProjectRunbook>{runbook(
      "r1", {{"DB_Password", "s3cret"}, {"api_key", "k"}, {"host", "db1"}, {"ApiKey", "k2"}, {"passenger", "x"}})};
  ProjectWorkspace w;
  w.ActiveConnectionID = "c1";
  w.FilePath = "/home/u/.ssh/id_rsa";
  w.Files = {{"c1", "/etc/app.conf"}, {"c1", "/home/u/.ssh/id_rsa"}, {"c1", "/opt/keys/deploy"},
             {"c1", "/srv/readme"}, {"c2", "/home/u/.aws/credentials"}};
  p.Workspace = w;
  return p;
}

const std::set<std::string> kExcluded = {"/opt/keys/deploy"};

}  // namespace

TEST(ProjectCloudForm, RemovalClearsCredentialDefaultsAndPrivatePaths) {
  Project p = sample();
  removePrivateFields(kExcluded, p);
  std::string defaults;
  for (const auto& param : (*p.Runbooks)[0].Parameters) defaults += param.Name + "=" + param.DefaultValue + " ";
  EXPECT_EQ(defaults, "DB_Password= api_key= host=db1 ApiKey= passenger=x ");
  EXPECT_EQ(p.Workspace->FilePath, "");
  std::string files;
  for (const auto& f : p.Workspace->Files) files += f.ConnectionID + ":" + f.Path + " ";
  EXPECT_EQ(files, "c1:/etc/app.conf c1:/srv/readme ") << "order kept";

  Project plain = sample();
  plain.Workspace->FilePath = "/etc/hosts";
  removePrivateFields({}, plain);
  EXPECT_EQ(plain.Workspace->FilePath, "/etc/hosts");
  EXPECT_EQ(plain.Workspace->Files.size(), 3u) << "a key path outside the excluded set and not sensitive stays";

  Project bare;
  removePrivateFields(kExcluded, bare);  // no runbooks, no workspace
  EXPECT_FALSE(bare.Workspace);
}

TEST(ProjectCloudForm, PuttingBackRestoresWhatRemovalTook) {
  const Project local = sample();
  Project incoming = cloneProject(local);
  removePrivateFields(kExcluded, incoming);
  Project back = preserveCloudLocalFields(kExcluded, local, incoming);
  EXPECT_EQ((*back.Runbooks)[0].Parameters[0].DefaultValue, "s3cret");
  EXPECT_EQ((*back.Runbooks)[0].Parameters[1].DefaultValue, "k");
  EXPECT_EQ(back.Workspace->FilePath, "/home/u/.ssh/id_rsa");
  std::string files;
  for (const auto& f : back.Workspace->Files) files += f.ConnectionID + ":" + f.Path + " ";
  // c2 is a note node, so its credential file does not come back; the others follow in local order.
  EXPECT_EQ(files, "c1:/etc/app.conf c1:/srv/readme c1:/home/u/.ssh/id_rsa c1:/opt/keys/deploy ");
  EXPECT_EQ(toJson(preserveCloudLocalFields(kExcluded, local, back)).dump(), toJson(back).dump())
      << "putting back twice adds nothing";
}

TEST(ProjectCloudForm, PuttingBackTakesOnlyPrivateFieldsThatStillFit) {
  const Project local = sample();
  struct Case {
    const char* name;
    std::function<void(Project&)> edit;
    std::function<void(const Project&)> check;
  };
  const Case cases[] = {
      {"a public default the incoming side changed stays changed",
       [](Project& p) { (*p.Runbooks)[0].Parameters[2].DefaultValue = "db2"; },
       [](const Project& p) { EXPECT_EQ((*p.Runbooks)[0].Parameters[2].DefaultValue, "db2"); }},
      {"another runbook id takes nothing",
       [](Project& p) { (*p.Runbooks)[0].ID = "r2"; (*p.Runbooks)[0].Parameters[0].DefaultValue = ""; },
       [](const Project& p) { EXPECT_EQ((*p.Runbooks)[0].Parameters[0].DefaultValue, ""); }},
      {"a filePath the incoming side set is kept",
       [](Project& p) { p.Workspace->FilePath = "/etc/motd"; },
       [](const Project& p) { EXPECT_EQ(p.Workspace->FilePath, "/etc/motd"); }},
      {"another active connection takes no filePath",
       [](Project& p) { p.Workspace->FilePath = ""; p.Workspace->ActiveConnectionID = "c9"; },
       [](const Project& p) { EXPECT_EQ(p.Workspace->FilePath, ""); }},
      {"a server that became a note takes no files",
       [](Project& p) { p.Nodes[0].Kind = "note"; p.Workspace->Files.clear(); },
       [](const Project& p) { EXPECT_TRUE(p.Workspace->Files.empty()); }},
      {"no incoming workspace stays without one",
       [](Project& p) { p.Workspace.reset(); },
       [](const Project& p) { EXPECT_FALSE(p.Workspace); }},
      {"a full list of 100 files takes no more",
       [](Project& p) {
         p.Workspace->Files.clear();
         for (int i = 0; i < 99; ++i) p.Workspace->Files.push_back({"c1", "/f/" + std::to_string(i)});
       },
       [](const Project& p) {
         ASSERT_EQ(p.Workspace->Files.size(), 100u);
         EXPECT_EQ(p.Workspace->Files.back().Path, "/home/u/.ssh/id_rsa");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project incoming = cloneProject(local);
    removePrivateFields(kExcluded, incoming);
    c.edit(incoming);
    c.check(preserveCloudLocalFields(kExcluded, local, incoming));
  }

  // The last local parameter of the same runbook and name wins.
  Project twice = sample();
  twice.Runbooks->push_back(runbook("r1", {{"DB_Password", "newer"}}));
  Project incoming = cloneProject(twice);
  removePrivateFields({}, incoming);
  EXPECT_EQ((*preserveCloudLocalFields({}, twice, incoming).Runbooks)[0].Parameters[0].DefaultValue, "newer");
}

TEST(ProjectCloudForm, LocalKeyFilePaths) {
  std::map<std::string, Connection> conns;
  conns["a"].KeyPath = "/k/a";
  conns["b"];
  std::map<std::string, Key> keys;
  keys["k"].Path = "/k/gen";
  EXPECT_EQ(localKeyFilePaths(conns, keys), (std::set<std::string>{"/k/a", "/k/gen"}));
}
