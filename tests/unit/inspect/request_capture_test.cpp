/*
 * Covers the way from raw bytes to a stored request. ParseHTTPRequest turns the start of the data
 * into a CapturedRequest or nothing; TryCaptureHTTPRequest adds the check on the tunnel's
 * protocol, stores the result in a RequestBuffer and logs a line. Two parameterised suites hold
 * the inputs that must parse and those that must not, and the fixture tests then look at the
 * stored record and the log. Data may stop in the middle of a body and still count as a request,
 * but a head without its blank line does not.
 */
#include "inspect/request_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspect/request_buffer.h"
#include "inspect_test_support.h"

namespace quobel::inspect {
namespace {

using testing::AsBytes;
using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LocalTimePoint;
using testing::ScopedLogCapture;

const entity::Tunnel kTunnel{"example.com:80", "HTTP", "127.0.0.1:8080"};

std::string text(const Bytes& b) { return std::string(b.view()); }

// Raw bytes and the fields expected from them. Rows that leave out the last member expect a
// request that is not cut short.
struct ParseCase {
  std::string name;
  std::string raw;
  std::string method;
  std::string url;
  std::string proto;
  std::string body;
  bool incomplete = false;  // the request goes on beyond the data
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the object's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseHTTPRequestTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHTTPRequestTest, ReadsRequestLineAndBody) {
  const ParseCase& c = GetParam();
  const std::optional<CapturedRequest> req = ParseHTTPRequest(AsBytes(c.raw));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Method, c.method);
  EXPECT_EQ(req->URL, c.url);
  EXPECT_EQ(req->Proto, c.proto);
  // Chunked bodies are compared after decoding, so the chunk sizes are gone. Bytes beyond the
  // request are not body: the pipelined GET /two and the WebSocket frame after the head are both
  // left out.
  EXPECT_EQ(text(req->Body), c.body);
  // The flag is for data that runs out, not for data that is malformed. ChunkCutShort announces 9
  // bytes and brings 4, so it is incomplete, and so is a last chunk lacking its final blank line;
  // BrokenChunkAfterGoodOne has zz where a size belongs, keeps hello and stays false.
  EXPECT_EQ(req->Incomplete, c.incomplete);
}

// The lambda at the end makes the name member part of the test's name, so names must be unique and
// usable in an identifier. The WebSocketUpgrade literal is split before "frame" because a hex
// escape takes in every hex digit after it, and f is one.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseHTTPRequestTest,
    ::testing::Values(
        ParseCase{"GetWithQuery", "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
                  "/a/b?x=1&y=2", "HTTP/1.1", ""},
        ParseCase{"Http10", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", ""},
        ParseCase{"PostContentLength",
                  "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
                  "POST", "/upload", "HTTP/1.1", "hello world"},
        ParseCase{"PostChunked",
                  "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                  "POST", "/c", "HTTP/1.1", "hello world"},
        ParseCase{"ContentLengthCutShort",
                  "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\npart of it",
                  "POST", "/big", "HTTP/1.1", "part of it", true},
        ParseCase{"ChunkCutShort",
                  "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\n wor",
                  "POST", "/c", "HTTP/1.1", "hello wor", true},
        ParseCase{"LastChunkWithoutItsEnd",
                  "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n", "POST",
                  "/c", "HTTP/1.1", "hi", true},
        ParseCase{"HeadOnlyOfALengthBody", "PUT /u HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "PUT",
                  "/u", "HTTP/1.1", "", true},
        ParseCase{"BrokenChunkAfterGoodOne",
                  "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
                  "POST", "/c", "HTTP/1.1", "hello"},
        ParseCase{"PipelinedTakesFirst",
                  "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                  "GET /two HTTP/1.1\r\nHost: h\r\n\r\n",
                  "POST", "/one", "HTTP/1.1", "abc"},
        ParseCase{"AbsoluteFormSchemeInSmallLetters",
                  "GET HTTP://Example.com:8080/p?q=1 HTTP/1.1\r\n\r\n", "GET",
                  "http://Example.com:8080/p?q=1", "HTTP/1.1", ""},
        ParseCase{"AbsoluteFormIPv6Host", "GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", "GET",
                  "http://[::1]:8080/x", "HTTP/1.1", ""},
        ParseCase{"ConnectAuthority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT",
                  "example.com:443", "HTTP/1.1", ""},
        ParseCase{"AsteriskForm", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*",
                  "HTTP/1.1", ""},
        ParseCase{"EmptyQueryKept", "GET /a? HTTP/1.1\r\n\r\n", "GET", "/a?", "HTTP/1.1", ""},
        ParseCase{"NonASCIIPathEscaped", "GET /caf\xc3\xa9?q=\xc3\xa9 HTTP/1.1\r\n\r\n", "GET",
                  "/caf%C3%A9?q=\xc3\xa9", "HTTP/1.1", ""},
        // Methods are tokens; the parser's own list is no limit.
        ParseCase{"ListedExtensionMethod", "PURGE /cache/x HTTP/1.1\r\nHost: h\r\n\r\n", "PURGE",
                  "/cache/x", "HTTP/1.1", ""},
        ParseCase{"UnlistedMethodWithBody",
                  "QUERY /search HTTP/1.1\r\nContent-Length: 3\r\n\r\nq=1", "QUERY", "/search",
                  "HTTP/1.1", "q=1"},
        ParseCase{"MethodInSmallLetters", "get /a HTTP/1.1\r\nHost: h\r\n\r\n", "get", "/a",
                  "HTTP/1.1", ""},
        ParseCase{"TokenCharactersInMethod", "X-MY.METHOD_1! /a HTTP/1.0\r\n\r\n", "X-MY.METHOD_1!",
                  "/a", "HTTP/1.0", ""},
        ParseCase{"UnlistedMethodCutBody",
                  "FOO /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "FOO", "/f",
                  "HTTP/1.1", "ab", true},
        ParseCase{"UnlistedMethodAfterBlankLines", "\r\n\r\nFOO / HTTP/1.1\r\n\r\n", "FOO", "/",
                  "HTTP/1.1", ""},
        ParseCase{"WebSocketUpgrade",
                  "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                  "\x81\x85"
                  "frame",
                  "GET", "/ws", "HTTP/1.1", ""}),
    [](const auto& info) { return info.param.name; });

struct RejectCase {
  std::string name;
  std::string raw;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class NotARequestTest : public ::testing::TestWithParam<RejectCase> {};

// Tries the parser alone and then the whole capture path, where a rejected input must leave
// neither a record nor a log line.
TEST_P(NotARequestTest, IsNotCapturedAndLeavesNoLogLine) {
  const RejectCase& c = GetParam();
  EXPECT_FALSE(ParseHTTPRequest(AsBytes(c.raw)).has_value());

  ScopedLogCapture logs;
  RequestBuffer buffer;
  TryCaptureHTTPRequest(AsBytes(c.raw), kTunnel, buffer);
  EXPECT_THAT(buffer.GetAll(), IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// Binary rows give the string's length, since a zero byte would otherwise end it; RandomBytes even
// starts with one. Content-Length together with chunked coding is refused because it gives two
// answers to where the body ends. HeadWithoutBlankLine marks the limit against the cut bodies
// accepted above: until the head has ended, nothing is captured.
INSTANTIATE_TEST_SUITE_P(
    NonRequests, NotARequestTest,
    ::testing::Values(
        RejectCase{"TLSClientHello",
                   std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\x5a\x1b", 14)},
        RejectCase{"RandomBytes", std::string("\x00\xff\x13\x37\xde\xad\xbe\xef\r\n\r\n", 12)},
        RejectCase{"HeadWithoutBlankLine", "GET /a HTTP/1.1\r\nHost: h\r\n"},
        RejectCase{"RequestLineCut", "GET /a"}, RejectCase{"HTTP09", "GET /\r\n\r\n"},
        RejectCase{"HTTP2Version", "GET / HTTP/2.0\r\n\r\n"},
        RejectCase{"Response", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        RejectCase{"BadContentLength", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab"},
        RejectCase{"LengthAndChunked",
                   "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\n\r\n"},
        RejectCase{"SpaceInHeaderName", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n"},
        // An unlisted method passes the same checks on the rest of the request.
        RejectCase{"MethodNotAToken", "GE(T / HTTP/1.1\r\n\r\n"},
        RejectCase{"MethodWithoutTarget", "FOO\r\n\r\n"},
        RejectCase{"EmptyMethod", " / HTTP/1.1\r\n\r\n"},
        RejectCase{"UnlistedMethodLengthAndChunked",
                   "FOO / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\n\r\n"},
        RejectCase{"UnlistedMethodBadHeader", "FOO / HTTP/1.1\r\nBad Name: x\r\n\r\n"},
        RejectCase{"UnlistedMethodHTTP2", "FOO / HTTP/2.0\r\n\r\n"},
        RejectCase{"UnlistedMethodBadTarget", "FOO /a\x01b HTTP/1.1\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseHTTPRequestHeaders, CanonicalNamesAndValuesInOrder) {
  const std::string raw =
      "GET / HTTP/1.1\r\n"
      "host: example.com\r\n"
      "content-TYPE: text/plain\r\n"
      "X-FORWARDED-for: 1.1.1.1\r\n"
      "x-forwarded-FOR: 2.2.2.2\r\n"
      "Accept:   text/html  \r\n"
      "X-Empty:\r\n"
      "ETAG: \"abc\"\r\n"
      "\r\n";
  const auto req = ParseHTTPRequest(AsBytes(raw));
  ASSERT_TRUE(req.has_value());
  // The two X-Forwarded-For lines differ in case yet share one key, with their values in order of
  // arrival. Spaces around text/html are trimmed, and X-Empty keeps one empty value rather than
  // vanishing. ETAG becomes Etag, as the rule makes no exception for it.
  const HeaderMap want = {
      {"Accept", {"text/html"}}, {"Content-Type", {"text/plain"}},
      {"Etag", {"\"abc\""}},     {"Host", {"example.com"}},
      {"X-Empty", {""}},         {"X-Forwarded-For", {"1.1.1.1", "2.2.2.2"}},
  };
  EXPECT_EQ(req->Headers, want);
}

TEST(CanonicalHeaderKey, UpperAfterHyphenLowerElsewhere) {
  // Only the first character and one right after a hyphen are raised: in x-1a that is the digit,
  // which has no capital, so the a stays small. An empty name stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"www-Authenticate", "Www-Authenticate"},
      {"x-1a", "X-1a"},
      {"a--b", "A--B"},
      {"Dnt", "Dnt"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

class CaptureTest : public ::testing::Test {
 protected:
  // Takes the log output for the whole test; a ScopedLogCapture made inside a test sits on top of
  // it and hands the output back to this one on leaving.
  ScopedLogCapture quiet_;
  // Must stay above buffer_, whose initialiser reads it for the clock; members are set up in order
  // of declaration.
  const TimePoint now_ = LocalTimePoint(2024, 3, 5, 15, 4, 5) + std::chrono::milliseconds(250);
  RequestBuffer buffer_{MaxCapturedRequests, FixedClock(now_)};
};

TEST_F(CaptureTest, StoresRecordAndLogsIt) {
  const std::string raw =
      "POST /upload?x=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\nhello";
  ScopedLogCapture logs;
  TryCaptureHTTPRequest(AsBytes(raw), kTunnel, buffer_);

  const auto all = buffer_.GetAll();
  ASSERT_EQ(all.size(), 1u);
  const CapturedRequest& r = all[0];
  // The ID stops at whole seconds, while Timestamp below keeps the 250 ms.
  EXPECT_EQ(r.ID, "20240305150405_1");
  EXPECT_EQ(r.Tunnel, kTunnel);
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.URL, "/upload?x=1");
  EXPECT_EQ(text(r.Body), "hello");
  EXPECT_EQ(text(r.RawRequest), raw);
  EXPECT_EQ(r.Timestamp, now_);

  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[INFO]"));
  EXPECT_THAT(lines[0], HasSubstr("\t[RequestCapture] captured POST /upload?x=1 for tunnel "
                                  "example.com:80 -> 127.0.0.1:8080\n"));
}

TEST_F(CaptureTest, OnlyHTTPAndHTTPSTunnels) {
  const std::string raw = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const std::string protocol : {"HTTP", "HTTPS", "http", "Https", "TCP", "UDP", ""}) {
    // A new buffer for each protocol keeps the count at 0 or 1.
    RequestBuffer buffer;
    entity::Tunnel t = kTunnel;
    t.Protocol = protocol;
    TryCaptureHTTPRequest(AsBytes(raw), t, buffer);
    // The match is exact, so http and Https are not captured.
    const bool want = protocol == "HTTP" || protocol == "HTTPS";
    EXPECT_EQ(buffer.GetAll().size(), want ? 1u : 0u) << "protocol " << protocol;
  }
}

TEST_F(CaptureTest, EmptyDataIsIgnored) {
  TryCaptureHTTPRequest({}, kTunnel, buffer_);
  EXPECT_THAT(buffer_.GetAll(), IsEmpty());
}

// Only the first request becomes a record; the second survives just as bytes in RawRequest.
TEST_F(CaptureTest, PipelinedRequestsKeepEveryByteInRawRequest) {
  const std::string raw =
      "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  TryCaptureHTTPRequest(AsBytes(raw), kTunnel, buffer_);
  const auto all = buffer_.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].URL, "/first");
  EXPECT_EQ(text(all[0].RawRequest), raw);
}

TEST_F(CaptureTest, BodyBeyondTheDataKeepsWhatArrived) {
  const std::string raw = "POST /p HTTP/1.1\r\nContent-Length: 1000\r\n\r\nfirst part";
  TryCaptureHTTPRequest(AsBytes(raw), kTunnel, buffer_);
  const auto all = buffer_.GetAll();
  ASSERT_EQ(all.size(), 1u);
  // Of the 1000 bytes announced 10 arrived, and they are kept as the body with Incomplete set.
  EXPECT_EQ(text(all[0].Body), "first part");
  EXPECT_EQ(text(all[0].RawRequest), raw);
  EXPECT_TRUE(all[0].Incomplete);
}

TEST(CaptureGlobal, TwoArgumentFormFillsTheProcessBuffer) {
  RequestBuffer& global = globalRequestBuffer();
  EXPECT_EQ(&global, &globalRequestBuffer());
  // The buffer is shared by the whole process, so records from other tests could still be in it;
  // the Clear at the end keeps this test's record from later ones.
  global.Clear();
  TryCaptureHTTPRequest(AsBytes("GET /global HTTP/1.1\r\n\r\n"), kTunnel);
  const auto all = global.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].URL, "/global");
  global.Clear();
}

}  // namespace
}  // namespace quobel::inspect
