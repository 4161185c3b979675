/*
 * Pins the JSON text the toolbox writes and the rules by which it reads JSON back. EncodeJSON is
 * compared byte for byte, including its closing newline, the HTML escapes and the repair of bad
 * UTF-8. ParseJSON and ParseFirstJSON are set against each other on trailing text. The
 * DecodeRecord tests parse first and then turn the value into a typed request, so syntax errors
 * and wrong shapes stay apart.
 */
#include "toolbox/json.h"

#include <gtest/gtest.h>

#include "inspect/captured_request.h"
#include "toolbox/custom_request.h"

namespace quobel::toolbox {
namespace {

TEST(EncodeJSON, ByteForm) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow: "\xfeb"
  // would be one escape, not the byte 0xFE and a b. EF BF BD is U+FFFD in UTF-8, so the two bytes
  // left of a cut three-byte character give it twice.
  const Case cases[] = {
      {"empty list is [] not null", Json::array(), "[]\n"},
      {"html characters escaped", Json("<a href=\"x\">&</a>"),
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"\n"},
      {"keys escaped too", Json{{"<k>", 1}}, "{\"\\u003ck\\u003e\":1}\n"},
      {"valid UTF-8 kept", Json("工具箱 é"), "\"工具箱 é\"\n"},
      {"each bad byte becomes U+FFFD",
       Json(std::string("a\xff\xfe"
                        "b")),
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\"\n"},
      {"cut sequence: one U+FFFD per byte", Json(std::string("x\xe5\xb7")),
       "\"x\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"overlong form refused", Json(std::string("\xc0\xaf")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"surrogate refused", Json(std::string("\xed\xa0\x80")),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\n"},
      {"bad key repaired", Json{{std::string("k\x80"), true}}, "{\"k\xEF\xBF\xBD\":true}\n"},
      {"members keep their order", Json{{"z", 1}, {"a", 2}, {"m", 3}},
       "{\"z\":1,\"a\":2,\"m\":3}\n"},
      {"control characters escaped", Json(std::string("a\nb\x01")), "\"a\\nb\\u0001\"\n"},
      {"nested values repaired", Json{{"l", {std::string("\xff")}}},
       "{\"l\":[\"\xEF\xBF\xBD\"]}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJSON(c.value), c.want) << c.name;
  }
}

TEST(EncodeJSON, CapturedRequestBytesAreStandardBase64AndHeadersSorted) {
  inspect::CapturedRequest r;
  r.ID = "20240101000000_1";
  r.Method = "POST";
  // Given as X-B, Content-Type, Accept and expected sorted by name, while the values "a" and "b"
  // keep their order.
  r.Headers = {{"X-B", {"2"}}, {"Content-Type", {"a", "b"}}, {"Accept", {"*/*"}}};
  // The explicit length 4 keeps the zero byte and the "<" after it, which a plain C string would
  // lose.
  r.Body = inspect::Bytes(std::string_view("\xfb\xff\x00<", 4));
  r.RawRequest = inspect::Bytes(std::string_view("hi?>"));
  const std::string out = EncodeJSON(Json(r));
  EXPECT_NE(out.find("\"headers\":{\"Accept\":[\"*/*\"],\"Content-Type\":[\"a\",\"b\"],\"X-B\":"
                     "[\"2\"]}"),
            std::string::npos)
      << out;
  // "+" and "/" of the standard alphabet, with padding.
  EXPECT_NE(out.find("\"body\":\"+/8APA==\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"raw_request\":\"aGk/Pg==\""), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("{\"id\":\"20240101000000_1\",\"tunnel\":{")) << out;
}

TEST(ParseJSON, WholeTextVersusFirstValue) {
  EXPECT_TRUE(ParseJSON(" {\"a\":1} \n"));
  EXPECT_FALSE(ParseJSON("{\"a\":1} x"));
  EXPECT_FALSE(ParseJSON(""));
  // The first-value reader stops after the closing brace and ignores the rest. A value that is
  // itself cut off is still an error.
  auto first = ParseFirstJSON("{\"a\":1} trailing {");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseFirstJSON(""));
  EXPECT_FALSE(ParseFirstJSON("{\"a\":"));
  // The reader's text comes without the library's bracketed prefix.
  EXPECT_FALSE(ParseJSON("nope").error().message().starts_with("["));
}

TEST(DecodeRecord, KeysMatchWithoutCaseAndTheLastWins) {
  auto parsed = ParseJSON(
      R"({"URL":"http://a","Method":"PUT","url":"http://b","extra":5,
          "HEADERS":{"x-a":"1","X-B":null},"bOdY":"text"})");
  ASSERT_TRUE(parsed);
  auto req = DecodeCustomReplayRequest(*parsed);
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->URL, "http://b");
  EXPECT_EQ(req->Method, "PUT");
  EXPECT_EQ(req->Body, "text");
  const std::vector<std::pair<std::string, std::string>> wantHeaders = {{"x-a", "1"}, {"X-B", ""}};
  EXPECT_EQ(req->Headers, wantHeaders);
}

TEST(DecodeRecord, WrongShapesAreErrors) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A null, as the whole value or as a field, counts as not given. Other types are not converted,
  // so the header value 1 is an error and not "1".
  const Case cases[] = {
      {"null", true},
      {R"({"url":null})", true},
      {"[]", false},
      {"\"text\"", false},
      {"7", false},
      {R"({"url":7})", false},
      {R"({"headers":"x"})", false},
      {R"({"headers":{"a":1}})", false},
      {R"({"method":true})", false},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJSON(c.body);
    ASSERT_TRUE(parsed) << c.body;
    auto req = DecodeCustomReplayRequest(*parsed);
    EXPECT_EQ(static_cast<bool>(req), c.ok) << c.body;
  }
  auto bad = DecodeCustomReplayRequest(*ParseJSON(R"({"url":7})"));
  EXPECT_EQ(bad.error().message(),
            "cannot unmarshal number into field CustomReplayRequest.url of type string");
}

}  // namespace
}  // namespace quobel::toolbox
