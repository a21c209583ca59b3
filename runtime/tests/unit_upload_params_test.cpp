// The parameters of files.upload.*: the chunk's text is the value of its JSON string whatever way
// the client wrote it (escapes, white space, a repeated key), and anything but a string or null is
// refused like every other mistyped parameter.
#include "src/upload.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv::UploadParams;

struct Case {
  const char* what;
  std::string raw;
  std::string data;  // expected when `error` is empty
  std::string error;
};

std::string decodeError(const std::string& raw, UploadParams& p) {
  auto err = kv::decodeUploadParams(raw, p);
  if (!err) return "";
  const kv::RPCError e = err->toRPC();
  return e.code + " " + e.message;
}

TEST(UploadParams, ChunkTextIsTheJsonStringsValue) {
  const std::string invalid = "INVALID_PARAMS Invalid request parameters";
  // 349,528 characters once decoded, each "/" written as "\/": longer than the limit as it stands.
  std::string escaped;
  for (int i = 0; i < 349528 / 4; ++i) escaped += "A\\/B=";
  std::string unescaped;
  for (int i = 0; i < 349528 / 4; ++i) unescaped += "A/B=";
  const Case cases[] = {
      {"plain", R"({"data":"QUJD"})", "QUJD", ""},
      {"white space around the value", "{ \"data\" :\n \"QUJD\" }", "QUJD", ""},
      {"escapes", R"({"data":"QU\/\u0042\u0043\r\n=="})", "QU/BC\r\n==", ""},
      {"an escaped quote", R"({"data":"a\"b"})", "a\"b", ""},
      {"UTF-8 stays as it is", "{\"data\":\"Q\xC3\xA9\"}", "Q\xC3\xA9", ""},
      {"a byte that is not UTF-8", "{\"data\":\"Q\xFF\"}", "Q\xEF\xBF\xBD", ""},
      {"a byte that is not UTF-8 after whole words", "{\"data\":\"QUJDQUJDQUJDQUJD\xFFQUJD\"}",
       "QUJDQUJDQUJDQUJD\xEF\xBF\xBDQUJD", ""},
      {"an escape after whole words", R"({"data":"QUJDQUJDQUJDQUJDQUJD\/QUJD"})", "QUJDQUJDQUJDQUJDQUJD/QUJD", ""},
      {"empty", R"({"data":""})", "", ""},
      {"null", R"({"data":null})", "", ""},
      {"absent", R"({"offset":5})", "", ""},
      {"the last of a repeated key", R"({"data":"QQ==","data":"QUE="})", "QUE=", ""},
      {"long escaped text", "{\"data\":\"" + escaped + "\"}", unescaped, ""},
      {"a number", R"({"data":5})", "", invalid},
      {"an array", R"({"data":["QQ=="]})", "", invalid},
      {"an object", R"({"data":{}})", "", invalid},
      {"false", R"({"data":false})", "", invalid},
      {"an unterminated string", R"({"data":"QQ==})", "", invalid},
  };
  for (const Case& c : cases) {
    UploadParams p;
    EXPECT_EQ(decodeError(c.raw, p), c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(p.data == c.data) << c.what << ": " << p.data.substr(0, 40);
    }
  }
}

TEST(UploadParams, OtherFieldsDecodeBesideTheChunk) {
  UploadParams p;
  ASSERT_EQ(decodeError(R"({"sessionId":"s1","uploadId":"upload_1","offset":262144,"data":"QQ==","name":"x"})", p),
            "");
  EXPECT_EQ(p.sessionId, "s1");
  EXPECT_EQ(p.uploadId, "upload_1");
  EXPECT_EQ(p.offset, 262144);
  EXPECT_EQ(p.data, "QQ==");
  EXPECT_EQ(p.name, "x");
  // A mistyped field elsewhere still fails the whole decode.
  EXPECT_EQ(decodeError(R"({"offset":"1","data":"QQ=="})", p), "INVALID_PARAMS Invalid request parameters");
}

}  // namespace
