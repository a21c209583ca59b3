/*
 * Exercises id generation, timestamp formatting, the shared regular expressions and the JSON file
 * writer. The tests share no state, so their order does not matter. The first three work purely in
 * memory, while the last writes into its own temporary directory and then inspects contents,
 * permissions and leftovers. There, success is an empty optional and failure a filled one, so the
 * assertions read inverted.
 */
#include "src/atomic_json.hpp"
#include "src/vocabulary.hpp"
#include "support/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

TEST(NewID, PrefixAndTwentyFourHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = kv::newID("op_");
    ASSERT_EQ(id.size(), 27u);
    EXPECT_EQ(id.substr(0, 3), "op_");
    // The search starts at index 3 because the prefix itself holds non-hex characters.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
    seen.insert(id);
  }
  // 24 hex digits carry 96 bits, so a repeat within 100 random ids is practically impossible.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(kv::newID("").size(), 24u);
}

TEST(Now, WholeSecondsInUTCNeverRoundedUp) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2025} / February / 3} + hours{9} + minutes{5} + seconds{7};
  // 900 ms past second 07 must still print 07; rounding to nearest would give 08.
  EXPECT_EQ(kv::formatTimestamp(base + milliseconds{900}), "2025-02-03T09:05:07Z");
  EXPECT_EQ(kv::now().size(), 20u);
}

// The name patterns must cover the whole text, so a trailing newline is refused, while placeholder
// may match inside a longer string.
TEST(Patterns, MatchAsTheServiceUsesThem) {
  const auto& p = kv::patterns();
  struct Case { const RE2* re; std::string text; bool match; } cases[] = {
      {&p.serviceTarget, "nginx", true}, {&p.serviceTarget, "my_app.service", true}, {&p.serviceTarget, "a", true},
      {&p.serviceTarget, "-nginx", false}, {&p.serviceTarget, "nginx\n", false},
      {&p.hostName, "a", true}, {&p.hostName, "a-b.c", true}, {&p.hostName, std::string(253, 'a'), true},
      {&p.hostName, std::string(254, 'a'), false}, {&p.hostName, "a-", false}, {&p.hostName, "-a", false},
      {&p.parameterName, "_x1", true}, {&p.parameterName, "1x", false},
      {&p.parameterName, std::string(65, 'x'), false},
      {&p.placeholder, "listen {{port}}", true}, {&p.placeholder, "{{ port }}", false},
      {&p.colour, "#A1b2C3", true}, {&p.colour, "#abc", false}, {&p.colour, "#abcdefg", false},
      {&p.sensitiveName, "DB_Password", true}, {&p.sensitiveName, "apikey", true},
      {&p.sensitiveName, "my api-key", true}, {&p.sensitiveName, "Private Key", true},
      {&p.sensitiveName, "hostname", false},
  };
  // The label is cut to 40 characters so the 253-character host names don't flood the output.
  for (auto& c : cases) EXPECT_EQ(kv::matches(*c.re, c.text), c.match) << c.text.substr(0, 40);
  std::string name;
  // The first capture group is the name without its braces.
  EXPECT_TRUE(RE2::PartialMatch("listen {{port}}", p.placeholder, &name));
  EXPECT_EQ(name, "port");
}

TEST(AtomicJSON, WritesPrivatelyAndLeavesNothingOnFailure) {
  kvtest::TempDir tmp;
  kv::Json v = kv::Json::object();
  v["b"] = "<x>";
  v["a"] = kv::Json::array();
  ASSERT_FALSE(kv::atomicJSON(tmp / "out.json", v));
  // Keys keep insertion order, b before a, angle brackets are escaped, and no newline ends the
  // file.
  EXPECT_EQ(kvtest::readFile(tmp / "out.json"), "{\n  \"b\": \"\\u003cx\\u003e\",\n  \"a\": []\n}");
  struct stat st {};
  stat((tmp / "out.json").c_str(), &st);
  // The mask drops the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A target that cannot be replaced: the error comes back and no temporary file stays.
  std::filesystem::create_directory(tmp / "dir.json");
  // A directory with a file inside cannot be replaced by renaming a file over it, which forces the
  // failure.
  kvtest::writeFile(tmp / "dir.json/inside", "keep");
  auto err = kv::atomicJSON(tmp / "dir.json", v);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(kvtest::readFile(tmp / "dir.json/inside"), "keep");
  for (auto& e : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".catalog-", 0), std::string::npos) << e.path();
  // JSON has no NaN, so the write must fail before the target appears.
  EXPECT_TRUE(kv::atomicJSON(tmp / "x.json", kv::Json(std::nan(""))).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "x.json"));
}
