// The text writer against the encoder of built values: records written through JsonWriter must give
// byte for byte the text that encoding their built Json gives, compact and indented, at any depth.
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "src/project_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace kv;

namespace {

// Writes the same document into both sinks.
template <class W>
void document(W& w, double number) {
  w.beginObject();
  w.key("text"), w.string("a \"quoted\" \\ line\nbreak\t<&> \u2028\u2029 \xC3\xA9 bad\xFF byte");
  w.key("empty list"), w.beginArray(), w.endArray();
  w.key("empty object"), w.beginObject(), w.endObject();
  w.key("numbers");
  w.beginArray();
  w.integer(-9007199254740991), w.unsignedInteger(18446744073709551615u), w.number(number), w.boolean(true),
      w.null();
  w.endArray();
  w.key("nested");
  w.beginArray();
  w.beginObject(), w.key("k"), w.beginArray(), w.string(""), w.endArray(), w.endObject();
  w.json(Json{{"built", Json::array({1, Json::object(), Json::array({2.5})})}});
  w.json(Json::array());
  w.endArray();
  w.endObject();
}

}  // namespace

TEST(JsonWriter, WritesWhatTheEncoderWritesForTheBuiltValue) {
  for (double number : {0.0, -0.0, 1.0, 40.0, 0.1, 123.456, 1e-7, 1e-6, 1e20, 1e21, -2.5e300}) {
    JsonBuilder b;
    document(b, number);
    const Json built = b.take();
    for (int depth : {0, 3}) {
      std::string compact, indented;
      JsonWriter c(compact, -1, depth), i(indented, 2, depth);
      document(c, number);
      document(i, number);
      ASSERT_TRUE(c.ok() && i.ok());
      EXPECT_EQ(compact, *encodeJSON(built)) << number;
      std::string want;
      ASSERT_TRUE(appendJSONValue(want, built, 2, depth));
      EXPECT_EQ(indented, want) << number << " at depth " << depth;
    }
  }
}

TEST(JsonWriter, EncodedTextTakesThePlaceAndItsIndentation) {
  const Json inner = Json{{"a", Json::array({1, 2})}, {"b", "x\ny"}};
  const Json outer = Json::array({Json{{"inner", inner}}, inner});
  std::string compact, indented;
  JsonWriter c(compact), i(indented, 2);
  for (JsonWriter* w : {&c, &i}) {
    const bool indent = w == &i;
    const std::string text = indent ? *encodeJSONIndented(inner) : *encodeJSON(inner);
    w->beginArray();
    w->beginObject(), w->key("inner"), w->encoded(text), w->endObject();
    w->encoded(text);
    w->endArray();
  }
  EXPECT_EQ(compact, *encodeJSON(outer));
  EXPECT_EQ(indented, *encodeJSONIndented(outer));
}

TEST(JsonWriter, NumberWithoutTextFailsTheWhole) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    JsonWriter w(out);
    w.beginArray(), w.number(bad), w.endArray();
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(encodeJSON(Json::array({bad})));
  }
}

// A project with every optional part present, and one with every one absent: the text written
// directly is the encoding of its built value.
TEST(ProjectJSON, DirectTextIsTheEncodingOfTheBuiltProject) {
  Project full;
  full.id = "project_0123456789abcdef01234567";
  full.name = "Ops <night> & \"day\"";
  full.description = "line\nbreak \u2028 bad\xC0 byte";
  full.revision = 9007199254740991;
  full.updatedAt = "2026-01-02T03:04:05.5Z";
  ProjectNode server{"n1", "server", "conn_1", "web", "db", "notes", -0.0, 1e21, "g1", {}};
  server.checks.push_back({"c1", "https", "https://example.com"});
  ProjectNode note{"n2", "note", "", "t", "", "", 0.1, 9600, "", {}};
  full.nodes = {server, note};
  full.edges = {{"e1", "n1", "n2", "calls"}};
  full.groups = std::vector<ProjectGroup>{{"g1", "Group", "#a0b1c2", 1.5, 2, 240, 120, true}, {"g2", "", "", 0, 0, 1, 1, false}};
  full.workspace = ProjectWorkspace{{"conn_1", "conn_2"}, "conn_1", "files", "/etc/hosts", {{"conn_1", "/tmp/a b"}}};
  full.runbooks = std::vector<ProjectRunbook>{{"r1", "Deploy", "", "echo {{a}}", {"conn_1"}, {{"a", "1"}, {"db_password", "x"}}}};
  Project bare;
  bare.id = "project_ffffffffffffffffffffffff";
  Project empties = bare;
  empties.groups.emplace();
  empties.runbooks.emplace();
  empties.workspace.emplace();
  for (const Project* p : {&full, &bare, &empties}) {
    std::string compact, indented;
    ASSERT_TRUE(appendProjectJSON(compact, *p));
    ASSERT_TRUE(appendProjectJSON(indented, *p, 2, 0));
    EXPECT_EQ(compact, *encodeJSON(toJson(*p))) << p->id;
    EXPECT_EQ(indented, *encodeJSONIndented(toJson(*p))) << p->id;
  }
  // The record's key order, absent parts null or left out, empty ones written empty.
  const std::string head = R"({"id":"project_ffffffffffffffffffffffff","name":"","description":"","revision":0,)"
                           R"("updatedAt":"","nodes":[],"edges":[],)";
  EXPECT_EQ(*encodeJSON(toJson(bare)), head + R"("groups":null,"runbooks":null})");
  EXPECT_EQ(*encodeJSON(toJson(empties)), head + R"("groups":[],"workspace":{"connectionIds":[],"files":[]},"runbooks":[]})");
  ProjectActivity a{"activity_1", "2026-01-02T03:04:05.123456789Z", "human", "file.saved", "Сохранён файл /a", 7, "conn_1"};
  std::string text;
  ASSERT_TRUE(appendActivityJSON(text, a));
  EXPECT_EQ(text, *encodeJSON(toJson(a)));
}
