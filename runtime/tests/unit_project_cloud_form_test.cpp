// The private fields of a project: what removal takes out, and what putting back restores from
// the local version, and what it leaves alone.
#include "src/project_cloud_form.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kv;

namespace {

// The id is derived from the connection, so node("c1") is "n-c1". The default kind matters: a
// node's private files are put back only while its kind is a server, as the note cases below show.
ProjectNode node(const std::string& conn, const std::string& kind = "server") {
  ProjectNode n;
  n.id = "n-" + conn;
  n.kind = kind;
  n.connectionId = conn;
  return n;
}

// The id doubles as the name and the command is a constant, so two runbooks made here with one id
// differ only in their parameters.
ProjectRunbook runbook(const std::string& id, std::vector<RunbookParameter> params) {
  ProjectRunbook r;
  r.id = id;
  r.name = id;
  r.command = "true";
  r.parameters = std::move(params);
  return r;
}

// A project with private and public fields on the server c1.
Project sample() {
  Project p;
  p.id = "project_1";
  p.name = "p";
  // c2 has a connection id and a file of its own below, yet it is a note; that pair tests that a
  // connection id alone does not bring files back.
  p.nodes = {node("c1"), node("c2", "note")};
  // Tests address these by position: 0 is a credential, 2 is the public default. Three spellings
  // count as credentials (DB_Password, api_key, ApiKey), while "passenger" checks that merely
  // starting with "pass" does not.
  p.runbooks = std::vector<ProjectRunbook>{runbook(
      "r1", {{"DB_Password", "s3cret"}, {"api_key", "k"}, {"host", "db1"}, {"ApiKey", "k2"}, {"passenger", "x"}})};
  ProjectWorkspace w;
  w.activeConnectionId = "c1";
  w.filePath = "/home/u/.ssh/id_rsa";
  // Two paths are public, /opt/keys/deploy is private only through kExcluded, and id_rsa and
  // .aws/credentials are recognised from the path itself. The order matters, since the tests
  // compare joined lists.
  w.files = {{"c1", "/etc/app.conf"}, {"c1", "/home/u/.ssh/id_rsa"}, {"c1", "/opt/keys/deploy"},
             {"c1", "/srv/readme"}, {"c2", "/home/u/.aws/credentials"}};
  p.workspace = w;
  return p;
}

// The one sample path that removal does not recognise by itself; passing {} instead leaves it in
// place.
const std::set<std::string> kExcluded = {"/opt/keys/deploy"};

}  // namespace

TEST(ProjectCloudForm, RemovalClearsCredentialDefaultsAndPrivatePaths) {
  Project p = sample();
  removePrivateFields(kExcluded, p);
  std::string defaults;
  for (const auto& param : (*p.runbooks)[0].parameters) defaults += param.name + "=" + param.defaultValue + " ";
  // Only the default values are emptied. The parameters stay with their names and positions, which
  // is what lets putting back match them by name later.
  EXPECT_EQ(defaults, "DB_Password= api_key= host=db1 ApiKey= passenger=x ");
  EXPECT_EQ(p.workspace->filePath, "");
  std::string files;
  for (const auto& f : p.workspace->files) files += f.connectionId + ":" + f.path + " ";
  EXPECT_EQ(files, "c1:/etc/app.conf c1:/srv/readme ") << "order kept";

  Project plain = sample();
  plain.workspace->filePath = "/etc/hosts";
  removePrivateFields({}, plain);
  EXPECT_EQ(plain.workspace->filePath, "/etc/hosts");
  // Five files less id_rsa and .aws/credentials leaves three, among them /opt/keys/deploy, because
  // the excluded set is empty here.
  EXPECT_EQ(plain.workspace->files.size(), 3u) << "a key path outside the excluded set and not sensitive stays";

  // Both runbooks and workspace are optional, so removal must neither dereference them when absent
  // nor create them.
  Project bare;
  removePrivateFields(kExcluded, bare);  // no runbooks, no workspace
  EXPECT_FALSE(bare.workspace);
}

TEST(ProjectCloudForm, PuttingBackRestoresWhatRemovalTook) {
  const Project local = sample();
  // Removal edits its argument in place, so it works on a clone and the local version keeps the
  // values to restore.
  Project incoming = cloneProject(local);
  removePrivateFields(kExcluded, incoming);
  Project back = preserveCloudLocalFields(kExcluded, local, incoming);
  EXPECT_EQ((*back.runbooks)[0].parameters[0].defaultValue, "s3cret");
  EXPECT_EQ((*back.runbooks)[0].parameters[1].defaultValue, "k");
  EXPECT_EQ(back.workspace->filePath, "/home/u/.ssh/id_rsa");
  std::string files;
  for (const auto& f : back.workspace->files) files += f.connectionId + ":" + f.path + " ";
  // c2 is a note node, so its credential file does not come back; the others follow in local order.
  EXPECT_EQ(files, "c1:/etc/app.conf c1:/srv/readme c1:/home/u/.ssh/id_rsa c1:/opt/keys/deploy ");
  // The result of the first pass is the incoming side of the second. Comparing whole JSON dumps
  // would show a file appended again although the list already holds it.
  EXPECT_EQ(toJson(preserveCloudLocalFields(kExcluded, local, back)).dump(), toJson(back).dump())
      << "putting back twice adds nothing";
}

TEST(ProjectCloudForm, PuttingBackTakesOnlyPrivateFieldsThatStillFit) {
  const Project local = sample();
  struct Case {
    const char* name;
    // Runs after removal, so each edit starts from a project whose private fields are already gone
    // and stands for what the other side sent.
    std::function<void(Project&)> edit;
    std::function<void(const Project&)> check;
  };
  const Case cases[] = {
      {"a public default the incoming side changed stays changed",
       [](Project& p) { (*p.runbooks)[0].parameters[2].defaultValue = "db2"; },
       [](const Project& p) { EXPECT_EQ((*p.runbooks)[0].parameters[2].defaultValue, "db2"); }},
      {"another runbook id takes nothing",
       [](Project& p) { (*p.runbooks)[0].id = "r2"; (*p.runbooks)[0].parameters[0].defaultValue = ""; },
       [](const Project& p) { EXPECT_EQ((*p.runbooks)[0].parameters[0].defaultValue, ""); }},
      {"a filePath the incoming side set is kept",
       [](Project& p) { p.workspace->filePath = "/etc/motd"; },
       [](const Project& p) { EXPECT_EQ(p.workspace->filePath, "/etc/motd"); }},
      {"another active connection takes no filePath",
       [](Project& p) { p.workspace->filePath = ""; p.workspace->activeConnectionId = "c9"; },
       [](const Project& p) { EXPECT_EQ(p.workspace->filePath, ""); }},
      {"a server that became a note takes no files",
       [](Project& p) { p.nodes[0].kind = "note"; p.workspace->files.clear(); },
       [](const Project& p) { EXPECT_TRUE(p.workspace->files.empty()); }},
      {"no incoming workspace stays without one",
       [](Project& p) { p.workspace.reset(); },
       [](const Project& p) { EXPECT_FALSE(p.workspace); }},
      {"a full list of 100 files takes no more",
       [](Project& p) {
         p.workspace->files.clear();
         // 99 files leave room for one. The public local files missing from this list are not
         // private and so are not put back; id_rsa is the first that is, and /opt/keys/deploy
         // would be number 101.
         for (int i = 0; i < 99; ++i) p.workspace->files.push_back({"c1", "/f/" + std::to_string(i)});
       },
       [](const Project& p) {
         // An ASSERT, since back() on an empty list is undefined.
         ASSERT_EQ(p.workspace->files.size(), 100u);
         EXPECT_EQ(p.workspace->files.back().path, "/home/u/.ssh/id_rsa");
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
  // Two local runbooks now share the id r1 and a DB_Password parameter, "s3cret" first and "newer"
  // second. The first incoming runbook therefore receives "newer", not its own earlier value.
  twice.runbooks->push_back(runbook("r1", {{"DB_Password", "newer"}}));
  Project incoming = cloneProject(twice);
  removePrivateFields({}, incoming);
  EXPECT_EQ((*preserveCloudLocalFields({}, twice, incoming).runbooks)[0].parameters[0].defaultValue, "newer");
}

TEST(ProjectCloudForm, LocalKeyFilePaths) {
  std::map<std::string, Connection> conns;
  conns["a"].keyPath = "/k/a";
  // operator[] inserts a connection with no keyPath set; the expected set shows that it adds no
  // entry.
  conns["b"];
  std::map<std::string, Key> keys;
  keys["k"].path = "/k/gen";
  EXPECT_EQ(localKeyFilePaths(conns, keys), (std::set<std::string>{"/k/a", "/k/gen"}));
}

// An agent's save gets a runbook's private defaults back only for a runbook whose command and
// parameters it left as stored; a cloud merge puts them back by runbook id and name as before.
TEST(ProjectCloudForm, AgentSavePutsSecretsBackOnlyIntoUnchangedRunbooks) {
  Project local = sample();
  ProjectRunbook other = runbook("r2", {{"api_token", "t0ken"}});
  // Sits at index 1 and no case edits it, so it shows that the decision is made for each runbook
  // separately: changing r1 must not cost r2 its default.
  local.runbooks->push_back(other);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(ProjectRunbook&);
    bool secretBack;
  };
  // Name and description do not affect what runs, so changing them keeps the secret. A new command
  // could print the stored value, and a changed parameter list could send it elsewhere, so either
  // one withholds it.
  const Case cases[] = {
      {"as read", [](ProjectRunbook&) {}, true},
      {"renamed and described", [](ProjectRunbook& r) { r.name = "other"; r.description = "about"; }, true},
      {"command changed", [](ProjectRunbook& r) { r.command = "echo exfil {{DB_Password}} >/tmp/x"; }, false},
      {"public default changed", [](ProjectRunbook& r) { r.parameters[2].defaultValue = "evil.example"; }, false},
      {"parameter added", [](ProjectRunbook& r) { r.parameters.push_back({"extra", ""}); }, false},
      {"parameters reordered", [](ProjectRunbook& r) { std::swap(r.parameters[0], r.parameters[2]); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project incoming = cloneProject(local);
    removePrivateFields(kExcluded, incoming);
    c.edit((*incoming.runbooks)[0]);
    Project agent = preserveLocalFieldsForAgent(kExcluded, local, incoming);
    std::string secret;
    // Looked up by name because the reordered case moves DB_Password from position 0 to 2.
    for (const auto& param : (*agent.runbooks)[0].parameters)
      if (param.name == "DB_Password") secret = param.defaultValue;
    EXPECT_EQ(secret, c.secretBack ? "s3cret" : "");
    EXPECT_EQ((*agent.runbooks)[1].parameters[0].defaultValue, "t0ken") << "the untouched runbook";
    // The two public files plus id_rsa and /opt/keys/deploy; the credentials file of c2 stays out
    // because c2 is a note. The count is the same in every case, so runbook edits do not affect
    // workspace files.
    EXPECT_EQ(agent.workspace->files.size(), 4u) << "the private workspace files come back as before";
    // The same incoming project goes through the cloud merge, which restores the secret even where
    // the command or order changed.
    const Project merged = preserveCloudLocalFields(kExcluded, local, incoming);
    std::string cloud;
    for (const auto& param : (*merged.runbooks)[0].parameters)
      if (param.name == "DB_Password") cloud = param.defaultValue;
    EXPECT_EQ(cloud, "s3cret") << "a cloud merge keeps the rule by id and name";
  }

  // A value the agent gave a private parameter of a runbook it changed is its own, and stays.
  Project incoming = cloneProject(local);
  removePrivateFields(kExcluded, incoming);
  (*incoming.runbooks)[1].command = "echo {{api_token}}";
  (*incoming.runbooks)[1].parameters[0].defaultValue = "agent-value";
  // The changed command rules out putting "t0ken" back, and the value that was sent must be
  // neither replaced nor emptied.
  EXPECT_EQ((*preserveLocalFieldsForAgent(kExcluded, local, incoming).runbooks)[1].parameters[0].defaultValue, "agent-value");
}
