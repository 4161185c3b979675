/*
 * Tests the routes for captured requests from end to end: raw request text goes into a Console's
 * buffer and is then listed, fetched, cleared or replayed over HTTP. Capture stores a request and
 * returns the id that the routes take as the rest of the path. A RecordingService plays the local
 * service behind the tunnel and keeps the bytes it receives. The ReplayRequestToLocal tests leave
 * out the console and check response framing, error texts and time limits directly.
 */
#include <gtest/gtest.h>

#include "inspect/request_capture.h"
#include "toolbox/json.h"
#include "toolbox/replay.h"
#include "toolbox_test_support.h"

namespace quobel::toolbox {
namespace {

using namespace testing;

// A view and not a copy, so the text behind `s` must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Captures `raw` as a request of a tunnel to `localAddr` and returns its id.
std::string Capture(inspect::RequestBuffer& buffer, std::string_view raw,
                    const std::string& localAddr) {
  entity::Tunnel tunnel;
  tunnel.PublicUrl = "demo.example";
  tunnel.Protocol = "HTTP";
  tunnel.LocalAddr = localAddr;
  inspect::TryCaptureHTTPRequest(Bytes(raw), tunnel, buffer);
  // The buffer lists the oldest request first, so the last entry is the new one. `raw` must be
  // text that gets captured; otherwise this would pick an earlier entry or read from an empty
  // list.
  return buffer.GetAll().back().ID;
}

TEST(RequestsAPI, ListAndClear) {
  Console console;
  auto empty = console.Send("GET", "/api/requests");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.Header("Access-Control-Allow-Methods"), "GET, DELETE, OPTIONS");

  // The local address can stay empty because listing and clearing do not connect to it.
  const std::string first = Capture(console.requests, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "");
  const std::string second =
      Capture(console.requests, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "");
  // Any method but DELETE and OPTIONS lists.
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto list = console.Send(method, "/api/requests");
    ASSERT_EQ(list.status, 200) << method;
    auto parsed = ParseJSON(list.body);
    ASSERT_TRUE(parsed) << list.body;
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0]["id"], first);
    EXPECT_EQ((*parsed)[1]["id"], second);
    // Bodies travel as base64: "aGk=" is the captured "hi".
    EXPECT_EQ((*parsed)[1]["body"], "aGk=");
  }

  for (int i = 0; i < 2; ++i) {  // clearing an empty buffer answers the same
    auto cleared = console.Send("DELETE", "/api/requests");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, "{\"message\":\"cleared\"}\n");
    EXPECT_EQ(console.Send("GET", "/api/requests").body, "[]\n");
  }
}

TEST(RequestsAPI, OneRequest) {
  Console console;
  const std::string id =
      Capture(console.requests, "GET /x?<y> HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.1:1");
  auto found = console.Send("GET", "/api/requests/" + id);
  EXPECT_EQ(found.status, 200);
  // The route's answer is the buffered request in EncodeJSON form with nothing added, so the "<y>"
  // of the path appears escaped.
  EXPECT_EQ(found.body, EncodeJSON(Json(*console.requests.GetByID(id))));
  EXPECT_NE(found.body.find("\\u003cy\\u003e"), std::string::npos) << found.body;
  EXPECT_FALSE(found.HasHeader("Access-Control-Allow-Methods"));

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // With nothing after the slash the id is empty, which is a bad request; an id that is not in the
  // buffer is a 404.
  const Case cases[] = {
      {"/api/requests/", 400, "{\"error\":\"missing request id\"}\n"},
      {"/api/requests/nope", 404, "{\"error\":\"request not found\"}\n"},
  };
  for (const Case& c : cases) {
    auto reply = console.Send("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The whole rest is the id, slashes included.
  EXPECT_EQ(console.Send("GET", "/api/requests/" + id + "/x").status, 404);
}

TEST(ReplayAPI, SendsExactlyTheRawBytes) {
  // Odd spacing, a lower-case header, a duplicate and a body: nothing may be
  // normalised on the way.
  const std::string raw =
      "POST /submit?q=1 HTTP/1.1\r\nHost: public.example\r\nx-lower:  v\r\n"
      "Cookie: a=1\r\nCookie: b=2\r\nConnection: keep-alive\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  // set-cookie and Set-Cookie are one header in two spellings, and the reply must list both values
  // under one name in order of arrival. The length 15 counts the newline after the closing brace.
  const std::string answer =
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nset-cookie: s=1\r\n"
      "Set-Cookie: t=2\r\nContent-Length: 15\r\n\r\n{\"ok\":\"<yes>\"}\n";
  RecordingService service(raw.size(), answer);
  Console console;
  // The service's address is stored with the captured request, and the replay connects to it.
  const std::string id = Capture(console.requests, raw, service.Addr());

  auto reply = console.Send("POST", "/api/replay/" + id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(service.WaitReceived(1));
  // Comparing the whole list shows that the bytes are unchanged and also that they were sent once.
  EXPECT_EQ(service.Received(), std::vector<std::string>{raw});
  EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  // The JSON answer body comes back as one text value.
  EXPECT_EQ(reply.body,
            "{\"body\":\"{\\\"ok\\\":\\\"\\u003cyes\\u003e\\\"}\\n\","
            "\"headers\":{\"Content-Length\":[\"15\"],\"Content-Type\":[\"application/json\"],"
            "\"Set-Cookie\":[\"s=1\",\"t=2\"]},\"status_code\":201}\n");
}

TEST(ReplayAPI, RefusalsAndFailures) {
  Console console;
  // Nothing is expected to listen on this port, so the last row of the table gets as far as
  // connecting and fails there.
  const std::string down = "127.0.0.1:" + std::to_string(FreePort());
  const std::string id = Capture(console.requests, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", down);
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string bodyStart;
  };
  // GET with a valid id is still 405, so the method is checked before the id. An empty id, an
  // unknown id and a failed connection then have their own status each.
  const Case cases[] = {
      {"GET", "/api/replay/" + id, 405, "{\"error\":\"POST only\"}\n"},
      {"PUT", "/api/replay/" + id, 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "/api/replay/", 400, "{\"error\":\"missing request id\"}\n"},
      {"POST", "/api/replay/gone", 404, "{\"error\":\"request not found\"}\n"},
      {"POST", "/api/replay/" + id, 500, "{\"error\":\"连接本地服务失败: "},
  };
  for (const Case& c : cases) {
    auto reply = console.Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(reply.body.starts_with(c.bodyStart)) << reply.body;
  }
  // A method in lower case is not POST. The HTTP library refuses methods it
  // does not know with 400 before any route runs.
  auto lower = console.Send("post", "/api/replay/" + id);
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.body, "");
}

TEST(ReplayRequestToLocal, ResponseFraming) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
  };
  // Four ways for a body to end. Chunks of 3 and 2 bytes join to "abcde"; without a length the
  // body runs until the connection closes; a 204 has none; and Content-Length 1 stops after "a",
  // leaving the second response out.
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde"},
      {"until close", "HTTP/1.0 200 OK\r\nX: y\r\n\r\nall of it", 200, "all of it"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n", 204, ""},
      {"only one response", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 500 x\r\n\r\n",
       200, "a"},
  };
  for (const Case& c : cases) {
    RecordingService service(1, c.answer);
    auto got = ReplayRequestToLocal(Bytes("GET / HTTP/1.1\r\n\r\n"), service.Addr());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->StatusCode, c.status) << c.name;
    EXPECT_EQ(got->Body, c.body) << c.name;
    // The body has already been put together from its chunks, so the header would no longer
    // describe it.
    EXPECT_FALSE(got->Headers.contains("Transfer-Encoding")) << c.name;
  }
}

TEST(ReplayAPI, HeadIsAnsweredWithoutABody) {
  // The answer's framing headers describe the GET body that was not sent.
  const std::string raw = "HEAD /file HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string headers;
  };
  // The reader has to know that the request was a HEAD, or it would wait for 1234 bytes or a first
  // chunk that do not come. Content-Length is passed on, while Transfer-Encoding is dropped here
  // too.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX: y\r\n\r\n",
       R"({"Content-Length":["1234"],"X":["y"]})"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n",
       R"({"X":["y"]})"},
  };
  for (const Case& c : cases) {
    RecordingService service(raw.size(), c.answer);
    Console console;
    const std::string id = Capture(console.requests, raw, service.Addr());
    auto reply = console.Send("POST", "/api/replay/" + id);
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, R"({"body":"","headers":)" + c.headers +
                              R"(,"status_code":200})"
                              "\n")
        << c.name;
  }
}

TEST(ReplayAPI, RequestCutByTheCaptureIsRefusedAtOnce) {
  // Its Content-Length promises more than the first DATA brought: sending it
  // would leave the service waiting for the rest.
  const std::string raw =
      "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nfirst part";
  RecordingService service(0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Console console;
  const std::string id = Capture(console.requests, raw, service.Addr());
  auto reply = console.Send("POST", "/api/replay/" + id);
  EXPECT_EQ(reply.status, 500);
  // The 10 bytes are "first part", all that arrived of the 100000 announced.
  EXPECT_EQ(reply.body,
            "{\"error\":\"请求未完整捕获，无法重放: 请求体超出了首个数据帧，只收到 10 字节\"}\n");
  // The refusal has to come before anything is sent, so the service must have recorded nothing.
  EXPECT_TRUE(service.Received().empty()) << "the cut request reached the service";
}

TEST(ReplayRequestToLocal, ErrorTexts) {
  struct Case {
    const char* name;
    std::string answer;
    std::string prefix;
  };
  // The place of the cut decides the text. No byte at all is a plain EOF, and an end inside the
  // head is an unexpected one. After a full head the message speaks of the body instead, here with
  // 3 of 10 bytes received.
  const Case cases[] = {
      {"closed at once", "", "读取响应失败: EOF"},
      {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", "读取响应失败: malformed HTTP response"},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-", "读取响应失败: unexpected EOF"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "读取响应体失败: unexpected EOF"},
  };
  for (const Case& c : cases) {
    // The expected EOF texts depend on the service closing the connection after its answer; if it
    // stayed open, the read limit would end the wait instead.
    RecordingService service(1, c.answer, /*hold=*/false);
    auto got = ReplayRequestToLocal(Bytes("GET / HTTP/1.1\r\n\r\n"), service.Addr(),
                                    ReplayTimeouts{5s, 300ms});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.prefix))
        << c.name << ": " << got.error().message();
  }
  // The error names the address that was dialled. The reason after it comes from the system, so
  // just the start is compared.
  auto timedOut = ReplayRequestToLocal(Bytes("GET / HTTP/1.1\r\n\r\n"), "127.0.0.1:1",
                                       ReplayTimeouts{5s, 300ms});
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().message().starts_with("连接本地服务失败: dial tcp 127.0.0.1:1: "))
      << timedOut.error().message();
  // The address is refused for its missing port, so the bytes to send do not matter here.
  auto noPort = ReplayRequestToLocal(Bytes("x"), "localhost", {});
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(),
            "连接本地服务失败: dial tcp localhost: address localhost: missing port in address");
}

TEST(ReplayRequestToLocal, SilentServiceTimesOutOnTheReadLimit) {
  // The same empty answer as "closed at once" above, but without hold=false: the client meets
  // silence and not an end of stream, so the 200 ms read limit has to end the wait.
  RecordingService service(1, "");
  auto got = ReplayRequestToLocal(Bytes("GET / HTTP/1.1\r\n\r\n"), service.Addr(),
                                  ReplayTimeouts{5s, 200ms});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "读取响应失败: read tcp " + service.Addr() + ": i/o timeout");
}

}  // namespace
}  // namespace quobel::toolbox
