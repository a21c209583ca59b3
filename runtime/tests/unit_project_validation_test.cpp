// The project rules, in the order they are checked, and the JSON form of a project.
#include "src/project_types.hpp"
#include "src/project_validation.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace kv;

namespace {

// The default position lies inside the canvas, so a node made here breaks no coordinate rule
// unless a case moves it.
ProjectNode server(const std::string& id, const std::string& conn, double x = 10, double y = 10) {
  ProjectNode n;
  n.id = id;
  n.kind = "server";
  n.connectionId = conn;
  n.x = x;
  n.y = y;
  return n;
}

// Has no `connectionId`, because a note may not reference a server.
ProjectNode note(const std::string& id) {
  ProjectNode n;
  n.id = id;
  n.kind = "note";
  return n;
}

// 240 is the least width the rules accept: 239.5 is refused below. A case that passes only an ID
// therefore gets a valid group.
ProjectGroup group(const std::string& id, double x = 0, double y = 0, double w = 240, double h = 120) {
  ProjectGroup g;
  g.id = id;
  g.title = "Group";
  g.x = x;
  g.y = y;
  g.width = w;
  g.height = h;
  return g;
}

// Declares no parameters and no servers; cases that test those add them afterwards.
ProjectRunbook runbook(const std::string& id, const std::string& command) {
  ProjectRunbook r;
  r.id = id;
  r.name = "Run";
  r.command = command;
  return r;
}

// Two servers (c1, c2) and a note; every rule holds.
Project base() {
  // The cases edit by position: nodes 0 and 1 are the servers and node 2 is the note. No edge
  // touches the note, so its ID can change without breaking a reference.
  Project p;
  p.id = "project_0123456789abcdef01234567";
  p.name = "Prod";
  p.revision = 1;
  p.nodes = {server("a", "c1"), server("b", "c2"), note("n")};
  p.edges = {{"e1", "a", "b", ""}};
  return p;
}

// Joins code and text into one string, so a single comparison checks both; empty means the project
// is valid.
std::string verdict(const Project& p) {
  auto err = validateProject(p);
  if (!err) return "";
  return err->toRPC().code + " " + err->text();
}

}  // namespace

TEST(ValidateProject, EachRuleWithItsCodeInOrder) {
  using Edit = std::function<void(Project&)>;
  // Each edit breaks a valid project, and the expected text shows which rule answers first. The
  // 201 nodes repeat the ID "x" and the 401 edges have no references, yet the count is reported,
  // so counts are checked before contents. Coordinates include their upper ends, 9600 and 6400. A
  // group may reach past them: 9600 + 240 = 9840 passes and 9840.5 does not. Edges are directed,
  // so b→a may stand beside a→b, and an edge may share an ID with a node.
  struct Case { const char* what; Edit edit; std::string error; } cases[] = {
      {"valid", [](Project&) {}, ""},
      {"blank name", [](Project& p) { p.name = " \u00a0"; }, "INVALID_PARAMS Project ID, name or description is invalid"},
      {"101-byte name", [](Project& p) { p.name = std::string(101, 'n'); },
       "INVALID_PARAMS Project ID, name or description is invalid"},
      {"id with space", [](Project& p) { p.id = " x"; }, "INVALID_PARAMS Project ID, name or description is invalid"},
      {"description 32769", [](Project& p) { p.description = std::string(32769, 'd'); },
       "INVALID_PARAMS Project ID, name or description is invalid"},
      {"201 nodes", [](Project& p) { p.nodes.resize(201, note("x")); },
       "LIMIT_EXCEEDED A project supports at most 200 nodes and 400 edges"},
      {"401 edges", [](Project& p) { p.edges.resize(401); },
       "LIMIT_EXCEEDED A project supports at most 200 nodes and 400 edges"},
      {"duplicate node", [](Project& p) { p.nodes.push_back(note("a")); },
       "INVALID_PARAMS A project node has invalid or duplicate fields"},
      {"65-byte role", [](Project& p) { p.nodes[2].role = std::string(65, 'r'); },
       "INVALID_PARAMS A project node has invalid or duplicate fields"},
      {"x = -0.5", [](Project& p) { p.nodes[0].x = -0.5; },
       "INVALID_PARAMS Node coordinates must be within 0–9600 by 0–6400"},
      {"y = 6400.5", [](Project& p) { p.nodes[0].y = 6400.5; },
       "INVALID_PARAMS Node coordinates must be within 0–9600 by 0–6400"},
      {"x = 9600.5", [](Project& p) { p.nodes[0].x = 9600.5; },
       "INVALID_PARAMS Node coordinates must be within 0–9600 by 0–6400"},
      {"(9600, 6400)", [](Project& p) { p.nodes[0].x = 9600, p.nodes[0].y = 6400; }, ""},
      {"note with server", [](Project& p) { p.nodes[2].connectionId = "c3"; },
       "INVALID_PARAMS A note cannot reference a server"},
      {"server twice", [](Project& p) { p.nodes.push_back(server("d", "c1")); },
       "INVALID_PARAMS Each server can appear only once in a project"},
      {"kind Server", [](Project& p) { p.nodes[0].kind = "Server"; },
       "INVALID_PARAMS Node kind must be server or note"},
      {"b→a beside a→b", [](Project& p) { p.edges.push_back({"e2", "b", "a", ""}); }, ""},
      {"edge named like a node", [](Project& p) { p.edges.push_back({"a", "n", "a", ""}); }, ""},
      {"second a→b", [](Project& p) { p.edges.push_back({"e2", "a", "b", ""}); },
       "INVALID_PARAMS An edge has invalid references, a duplicate link or invalid fields"},
      {"a→a", [](Project& p) { p.edges.push_back({"e2", "a", "a", ""}); },
       "INVALID_PARAMS An edge has invalid references, a duplicate link or invalid fields"},
      {"51 groups before node rules", [](Project& p) {
         // Breaks two rules at once, too many groups and a note with checks. The count must win,
         // so it has to be tested before the nodes are looked at.
         p.groups.emplace(51, group("g"));
         // On its own this gives the health check error of the next case.
         p.nodes[2].checks = {{"c", "service", "nginx"}};
       }, "LIMIT_EXCEEDED At most 50 groups and 50 runbooks per project"},
      {"note with checks", [](Project& p) { p.nodes[2].checks = {{"c", "service", "nginx"}}; },
       "INVALID_PARAMS Only server nodes support health checks"},
      {"bad health check", [](Project& p) { p.nodes[0].checks = {{"c", "ftp", "x"}}; },
       "INVALID_PARAMS Unknown health check kind"},
      {"colour #A0b1C2", [](Project& p) { p.groups = {group("g")}, (*p.groups)[0].color = "#A0b1C2"; }, ""},
      {"colour #abc", [](Project& p) { p.groups = {group("g")}, (*p.groups)[0].color = "#abc"; },
       "INVALID_PARAMS Invalid or duplicate project group"},
      {"negative width", [](Project& p) { p.groups = {group("g", 0, 0, -1, 120)}; },
       "INVALID_PARAMS Invalid group geometry"},
      {"240×120 at (9600, 6400)", [](Project& p) { p.groups = {group("g", 9600, 6400)}; }, ""},
      {"width 240.5 at 9600", [](Project& p) { p.groups = {group("g", 9600, 6400, 240.5, 120)}; },
       "INVALID_PARAMS Group bounds exceed canvas limits"},
      {"y + height 6611", [](Project& p) { p.groups = {group("g", 0, 6400, 240, 211)}; },
       "INVALID_PARAMS Group bounds exceed canvas limits"},
      {"width 239.5", [](Project& p) { p.groups = {group("g", 0, 0, 239.5, 120)}; },
       "INVALID_PARAMS Group bounds exceed canvas limits"},
      {"missing group", [](Project& p) { p.nodes[0].groupId = "g"; }, "INVALID_PARAMS Node group does not exist"},
      {"201 workspace servers", [](Project& p) { p.workspace.emplace().connectionIds.resize(201, "c1"); },
       "LIMIT_EXCEEDED Too many project connections"},
      {"workspace outside the project", [](Project& p) { p.workspace.emplace().connectionIds = {"c9"}; },
       "INVALID_PARAMS Workspace and runbooks must reference project servers without duplicates"},
      {"active not listed", [](Project& p) { p.workspace.emplace().activeConnectionId = "c1"; },
       "INVALID_PARAMS Active server must belong to saved workspace"},
      {"view Files", [](Project& p) { p.workspace.emplace().view = "Files"; }, "INVALID_PARAMS Invalid workspace view"},
      {"empty workspace", [](Project& p) { p.workspace.emplace(); }, ""},
      {"relative filePath", [](Project& p) { p.workspace.emplace().filePath = "etc"; },
       "INVALID_PARAMS Invalid workspace files"},
      {"relative file", [](Project& p) { p.workspace.emplace().files = {{"c1", "relative/x"}}; },
       "INVALID_PARAMS Workspace file must reference a project server and absolute path"},
      {"file with line feed", [](Project& p) { p.workspace.emplace().files = {{"c1", "/a\nb"}}; },
       "INVALID_PARAMS Workspace file must reference a project server and absolute path"},
      {"file twice", [](Project& p) { p.workspace.emplace().files = {{"c1", "/a"}, {"c1", "/a"}}; },
       "INVALID_PARAMS Workspace file must reference a project server and absolute path"},
      {"33 parameters", [](Project& p) {
         p.runbooks = {runbook("r", "true")};
         // The names p0 to p32 are valid and distinct, which leaves the number of parameters as
         // the only fault.
         for (int i = 0; i < 33; ++i) (*p.runbooks)[0].parameters.push_back({"p" + std::to_string(i), ""});
       }, "INVALID_PARAMS Invalid or duplicate runbook"},
      {"runbook server twice", [](Project& p) {
         // c1 belongs to the project, so the repetition is what gets refused, not the reference.
         p.runbooks = {runbook("r", "true")};
         (*p.runbooks)[0].connectionIds = {"c1", "c1"};
       }, "INVALID_PARAMS Workspace and runbooks must reference project servers without duplicates"},
      {"parameter 1st", [](Project& p) {
         // The command uses no placeholder, so the error can only come from the name, which starts
         // with a digit.
         p.runbooks = {runbook("r", "true")};
         (*p.runbooks)[0].parameters = {{"1st", ""}};
       }, "INVALID_PARAMS Invalid runbook parameter"},
      {"quoted placeholder", [](Project& p) {
         // x is declared, so the quotes are the only fault. Values get quotes of their own when
         // they are put in; inside '…' those would close the string early and leave the value
         // bare.
         p.runbooks = {runbook("r", "echo '{{x}}'")};
         (*p.runbooks)[0].parameters = {{"x", ""}};
       }, "INVALID_PARAMS Use {{parameters}} outside quotes and comments; values are quoted automatically"},
      {"undeclared", [](Project& p) { p.runbooks = {runbook("r", "echo {{x}}")}; },
       "INVALID_PARAMS Runbook uses an undeclared parameter"},
      {"over 2 MiB", [](Project& p) {
         // 80 notes of 32768 bytes make 2,621,440 bytes, over the 2,097,152 of 2 MiB. With the
         // three base nodes there are 83, well under 200, and every note passes by itself, so only
         // the total size is left to fail.
         for (int i = 0; i < 80; ++i) {
           // The number keeps the IDs unique; a repeated one would be reported as a duplicate node
           // instead.
           ProjectNode n = note("big" + std::to_string(i));
           n.notes = std::string(32768, 'x');
           p.nodes.push_back(n);
         }
       }, "LIMIT_EXCEEDED A project's encoded JSON must not exceed 2 MiB"},
  };
  for (const auto& c : cases) {
    // A fresh project for each case, so one edit cannot hide or cause the error of another.
    Project p = base();
    c.edit(p);
    EXPECT_EQ(verdict(p), c.error) << c.what;
  }
}

TEST(ValidateProject, IdentifiersCountBytesAndRefuseSpaceAndControls) {
  // The limit is 100 bytes, and letters outside ASCII are allowed: "сервер-1" is 8 characters and
  // 14 bytes. Spaces at the ends are refused, U+00A0 included, and so are controls anywhere,
  // including U+0085, which UTF-8 writes as two bytes. The check therefore has to look at
  // characters and not just at single bytes.
  struct Case { std::string id; bool ok; } cases[] = {
      {std::string(100, 'a'), true}, {std::string(101, 'a'), false}, {"", false},
      {" a", false}, {"a\t", false}, {"\u00a0a", false}, {"a\u0085b", false}, {"a\u0007b", false},
      {"сервер-1", true},
  };
  for (const auto& c : cases) {
    Project p = base();
    // The note's ID is used because no edge refers to it, so a valid new ID leaves the rest of the
    // project valid.
    p.nodes[2].id = c.id;
    EXPECT_EQ(verdict(p).empty(), c.ok) << c.id;
  }
}

TEST(ProjectJSON, KeysInOrderAbsentPartsAndCopies) {
  Project p = base();
  // One whole and one fractional coordinate: 9600 must be written without a decimal point, and 0.5
  // keeps its fraction.
  p.nodes = {server("a", "c1", 9600, 0.5)};
  p.edges.clear();
  // Absent parts differ in form: `groups` and `runbooks` are written as null, while `workspace` is
  // left out. An empty `role` is still written, but an empty `groupId` or `checks` is not.
  EXPECT_EQ(*encodeJSON(toJson(p)),
            "{\"id\":\"project_0123456789abcdef01234567\",\"name\":\"Prod\",\"description\":\"\",\"revision\":1,"
            "\"updatedAt\":\"\",\"nodes\":[{\"id\":\"a\",\"kind\":\"server\",\"connectionId\":\"c1\",\"title\":\"\","
            "\"role\":\"\",\"notes\":\"\",\"x\":9600,\"y\":0.5}],\"edges\":[],\"groups\":null,\"runbooks\":null}");

  // Absent stays absent and empty stays empty, through a copy and through JSON.
  Project empty = base();
  // `emplace` makes the part present with nothing in it, the opposite of `p`, where all three are
  // absent.
  empty.groups.emplace();
  empty.runbooks.emplace();
  empty.workspace.emplace();
  for (const Project& q : {cloneProject(p), cloneProject(empty)}) {
    Project back;
    // `decodeProject` returns an error, so false is success. It must hold before `back` is worth
    // comparing.
    ASSERT_FALSE(decodeProject(*encodeJSON(toJson(q)), back));
    EXPECT_EQ(back.groups.has_value(), q.groups.has_value());
    EXPECT_EQ(back.runbooks.has_value(), q.runbooks.has_value());
    EXPECT_EQ(back.workspace.has_value(), q.workspace.has_value());
    // Equal text covers the remaining fields, and shows that encoding a decoded project changes
    // nothing.
    EXPECT_EQ(*encodeJSON(toJson(back)), *encodeJSON(toJson(q)));
  }
  EXPECT_EQ(toJson(cloneProject(empty))["groups"], Json::array());
  // An empty workspace writes its two lists but omits its empty texts.
  EXPECT_EQ(toJson(cloneProject(empty))["workspace"].dump(), "{\"connectionIds\":[],\"files\":[]}");

  Project wrong;
  // True means refused: a number given as text is not converted, and a fractional revision is not
  // rounded.
  EXPECT_TRUE(decodeProject(R"({"nodes":[{"x":"1"}]})", wrong));
  EXPECT_TRUE(decodeProject(R"({"revision":1.5})", wrong));
}

TEST(ProjectPath, AbsoluteBoundedAndSingleLine) {
  // The second argument says whether an empty path is acceptable; it does not relax the other
  // rules.
  EXPECT_TRUE(validProjectPath("", true));
  EXPECT_FALSE(validProjectPath("", false));
  // The slash counts towards the limit: 1 + 4095 = 4096 bytes pass, and one more fails.
  EXPECT_TRUE(validProjectPath("/" + std::string(4095, 'a'), false));
  EXPECT_FALSE(validProjectPath("/" + std::string(4096, 'a'), false));
  EXPECT_FALSE(validProjectPath("/a\rb", false));
  // The length is given because a plain literal would end at the zero byte and test the valid path
  // "/a" instead.
  EXPECT_FALSE(validProjectPath(std::string("/a\0b", 4), false));
}
