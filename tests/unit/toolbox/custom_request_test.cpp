/*
 * Drives sendHTTPRequest and the /api/replay/custom route over real loopback sockets, so the tests
 * judge what crosses the wire. The CustomRequest fixture starts an Upstream whose /echo route
 * reports as JSON what arrived, while its other routes produce redirects, repeated headers, gzip
 * or delays. Req builds the input and Echoed reads the echo's report. Where httplib would refuse a
 * request or hide its exact form, a RecordingService takes its place and the raw request text is
 * checked. The last test goes through a Console to check validation order and the JSON answer.
 */
#include "toolbox/custom_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "toolbox_test_support.h"

namespace quobel::toolbox {
namespace {

using namespace testing;

// "hello gzip world, hello gzip world" compressed with gzip.
const unsigned char kGzipped[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb,
                                  0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x48, 0xaf, 0xca, 0x2c, 0x50, 0x28,
                                  0xcf, 0x2f, 0xca, 0x49, 0xd1, 0x51, 0xc8, 0x40, 0x13, 0x01, 0x00,
                                  0xa0, 0x7d, 0xcc, 0x30, 0x22, 0x00, 0x00, 0x00};
// Must stay the plain text of kGzipped: the gzip test compares the decoded body and its size, 34
// bytes, with this string.
const std::string kGzippedText = "hello gzip world, hello gzip world";

// A real HTTP service on loopback with the answers these tests need.
class Upstream {
 public:
  // Registers the routes, binds, and then starts the listening thread. Binding comes first so that
  // port_ is set before the thread exists and URL() works as soon as the constructor returns.
  Upstream() {
    // A worker waits at most a second for the next request on an idle connection, which bounds how
    // long the destructor's join can be held up by one.
    server_.set_keep_alive_timeout(1);
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      Json headers = Json::object();
      for (const auto& [name, value] : req.headers) {
        // httplib adds these four entries to req.headers itself to describe the connection. They
        // are dropped so that the report holds what the client sent.
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT") {
          // req.headers is a multimap, so for a header sent twice the report keeps the value
          // visited last.
          headers[name] = value;
        }
      }
      res.set_content(
          Json{{"method", req.method}, {"path", req.path}, {"body", req.body}, {"headers", headers}}
              .dump(),
          "application/octet-stream");
    };
    const httplib::Server::Handler handler = echo;
    // httplib also dispatches HEAD to the GET handlers and sends just the head of the answer, so
    // the HEAD cases need no registration of their own.
    server_.Get("/echo", handler);
    server_.Put("/echo", handler);
    server_.Delete("/echo", handler);
    server_.Post("/echo", handler);
    server_.Patch("/echo", handler);
    server_.Options("/echo", handler);
    // /redirect/<code>/<n>: n more redirects with that code, then the echo.
    server_.Get(R"(/redirect/(\d+)/(\d+))",
                [](const httplib::Request& req, httplib::Response& res) { redirect(req, res); });
    // POST needs its own registration because a 307 or 308 hop repeats the method: /redirect/307/2
    // and then /redirect/307/1 are both asked for with POST before the echo is reached.
    server_.Post(R"(/redirect/(\d+)/(\d+))", httplib::Server::Handler(&Upstream::redirect));
    // Redirects to itself, so nothing but the client's own limit can end the chain.
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // A well-formed redirect to a scheme the client does not speak, so the error has to arise
    // while following it and not from the URL the caller gave.
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    // set_header adds to a multimap, so both cookies go out as separate header lines.
    server_.Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "first=1");
      res.set_header("Set-Cookie", "second=2");
      res.set_content("ok", "application/octet-stream");
    });
    // Compresses whatever the request asked for, and hands the Accept-Encoding it saw back in a
    // header. The test can then check what was sent and how the answer was decoded from one
    // response.
    server_.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Accept-Encoding", req.get_header_value("Accept-Encoding"));
      res.set_header("Content-Encoding", "gzip");
      res.set_content(reinterpret_cast<const char*>(kGzipped), sizeof(kGzipped),
                      "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nothing here", "application/octet-stream");
    });
    // The head after `ms` milliseconds.
    server_.Get("/slow-head", [](const httplib::Request& req, httplib::Response& res) {
      // httplib writes the response after the handler returns, so sleeping here holds back the
      // status line too.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      res.set_content("late", "application/octet-stream");
    });
    // The head at once, the body after `ms` milliseconds.
    server_.Get("/slow-body", [](const httplib::Request& req, httplib::Response& res) {
      const int ms = std::stoi(req.get_param_value("ms"));
      // The provider runs once the head has been written, so a sleep inside it delays just the
      // body. Chunked framing needs no length up front, and sink.done() marks the end.
      res.set_chunked_content_provider("application/octet-stream",
                                       [ms](size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                         sink.write("body", 4);
                                         sink.done();
                                         return true;
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Throwing before the thread is started leaves thread_ empty. A joinable std::thread destroyed
    // during unwinding would end the program.
    if (port_ <= 0) throw std::runtime_error("upstream cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // One request before any test: the first route match fills libstdc++'s
    // lazy ctype caches inside Debian's uninstrumented httplib, which
    // ThreadSanitizer reports when two first requests match at once.
    httplib::Client(URL("")).Get("/missing");
  }
  // stop() has an effect only on a running server. Called before the thread has entered its accept
  // loop it would do nothing, and join() would then wait forever, hence the wait for is_running()
  // first.
  ~Upstream() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  // `path` is appended as it is, so it starts with a slash or is empty. The empty form gives the
  // bare scheme, host and port that httplib::Client takes.
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  // Reads the code and the remaining count from the two captures of the route's pattern.
  // /redirect/302/3 points to /redirect/302/2, that to /redirect/302/1, and that to /echo, so the
  // count is the number of redirects a client has to follow. The locations are relative, so the
  // client must resolve them against the current URL.
  static void redirect(const httplib::Request& req, httplib::Response& res) {
    const int code = std::stoi(req.matches[1]);
    const int left = std::stoi(req.matches[2]);
    res.status = code;
    res.set_header("Location", left <= 1 ? std::string("/echo")
                                         : fmt::format("/redirect/{}/{}", code, left - 1));
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Headers are a list of pairs, so order and repeated names reach sendHTTPRequest as written. An
// empty method is passed on unchanged, and the tests expect it to go out as GET.
CustomReplayRequest Req(std::string method, std::string url, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  CustomReplayRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

// The echo's view of what arrived.
Json Echoed(const CustomReplayResponse& resp) {
  // A body that is not JSON marks the test as failed but still yields an empty object, so the
  // caller's lookups show up as mismatches and no failed result is dereferenced.
  auto parsed = ParseJSON(resp.Body);
  EXPECT_TRUE(parsed) << resp.Body;
  return parsed ? *parsed : Json::object();
}

// googletest builds a new fixture object for each test, so no two tests share a server or a port.
class CustomRequest : public ::testing::Test {
 protected:
  Upstream upstream;
};

TEST_F(CustomRequest, MethodAndBodyRules) {
  // sentMethod and sentBody are what the echo must report. A null sentBody marks HEAD, whose
  // answer carries no body to read a report from.
  struct Case {
    const char* method;
    const char* sentMethod;
    const char* body;
    const char* sentBody;
  };
  // An empty method becomes GET. A body given to GET is dropped, while DELETE sends "d" when it
  // has one and nothing when it is empty.
  const Case cases[] = {
      {"", "GET", "", ""},
      {"GET", "GET", "ignored", ""},
      {"HEAD", "HEAD", "ignored", nullptr},
      {"POST", "POST", "{\"a\":1}", "{\"a\":1}"},
      {"PUT", "PUT", "x", "x"},
      {"DELETE", "DELETE", "", ""},
      {"PATCH", "PATCH", "", ""},
      {"DELETE", "DELETE", "d", "d"},
      {"OPTIONS", "OPTIONS", "", ""},
  };
  for (const Case& c : cases) {
    auto resp = sendHTTPRequest(Req(c.method, upstream.URL("/echo"), c.body));
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 200) << c.method;
    if (!c.sentBody) {
      EXPECT_EQ(resp->Body, "") << c.method;
      continue;
    }
    Json echoed = Echoed(*resp);
    EXPECT_EQ(echoed["method"], c.sentMethod);
    EXPECT_EQ(echoed["body"], c.sentBody) << c.method;
    // Size counts the bytes of the body as handed back.
    EXPECT_EQ(resp->Size, static_cast<int64_t>(resp->Body.size()));
  }
}

TEST_F(CustomRequest, GetAndHeadSendNoBody) {
  // The upstream reads a body wherever the head announces one, so a body
  // sent would be seen.
  for (const char* method : {"GET", "HEAD"}) {
    RecordingService service(0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto resp = sendHTTPRequest(Req(method, "http://" + service.Addr() + "/x", "ignored"));
    ASSERT_TRUE(resp) << method << ": " << resp.error().message();
    ASSERT_TRUE(service.WaitReceived(1));
    const std::string got = service.Received().at(0);
    EXPECT_TRUE(got.starts_with(std::string(method) + " /x HTTP/1.1\r\n")) << got;
    // Ending at the blank line shows that nothing followed the head. The checks below add that no
    // body was announced either, by length or by chunked framing.
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    EXPECT_EQ(got.find("ignored"), std::string::npos) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  }
}

TEST_F(CustomRequest, LowerCaseGetCarriesItsBody) {
  // The server under test accepts only upper-case methods, so a raw service
  // records what arrives.
  RecordingService service(1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Methods are compared with their case, so "get" is not the GET whose body is dropped. It goes
  // out as written, with the 7 bytes of "payload".
  auto resp = sendHTTPRequest(Req("get", "http://" + service.Addr() + "/x", "payload"));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_TRUE(service.WaitReceived(1));
  const std::string got = service.Received().at(0);
  EXPECT_TRUE(got.starts_with("get /x HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("Content-Length: 7\r\n"), std::string::npos) << got;
}

TEST_F(CustomRequest, HeadersAreCanonicalAndNothingIsAddedUnasked) {
  RecordingService service(0, "HTTP/1.1 204 No Content\r\n\r\n");
  // Each header tests a rule. The two spellings of x-custom-thing fold into one name, and the
  // later value, 2, wins. An empty value is still sent. The caller's host and content-length do
  // not replace the real ones: Host stays the service's address and Content-Length is 3 for "abc",
  // not 99.
  auto resp = sendHTTPRequest(Req("POST", "http://" + service.Addr() + "/h", "abc",
                                  {{"x-custom-thing", "1"},
                                   {"X-CUSTOM-THING", "2"},
                                   {"x-empty", ""},
                                   {"host", "elsewhere.example"},
                                   {"content-length", "99"}}));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_TRUE(service.WaitReceived(1));
  const std::string got = service.Received().at(0);
  // Comparing the whole text pins the header order and shows that no User-Agent, Accept or
  // Content-Type is added.
  const std::string want = "POST /h HTTP/1.1\r\nHost: " + service.Addr() +
                           "\r\nAccept-Encoding: gzip\r\nX-Custom-Thing: 2\r\nX-Empty:\r\n"
                           "Content-Length: 3\r\n\r\nabc";
  EXPECT_EQ(got, want);

  // The line break would end this header and start a second one, so the request is refused with an
  // error. The message names the header but leaves the value out. A space in a name or method is
  // refused in the same way below, because it would break up the line it stands in.
  auto bad = sendHTTPRequest(Req("", upstream.URL("/echo"), "", {{"X", "a\r\nInjected: 1"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid header field value for \"X\"");
  auto badName = sendHTTPRequest(Req("", upstream.URL("/echo"), "", {{"Bad Name", "v"}}));
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(), "invalid header field name \"Bad Name\"");
  auto badMethod = sendHTTPRequest(Req("GE T", upstream.URL("/echo")));
  ASSERT_FALSE(badMethod);
  EXPECT_EQ(badMethod.error().message(), "invalid method \"GE T\"");
}

TEST_F(CustomRequest, Redirects) {
  struct Case {
    const char* method;
    const char* path;
    const char* finalMethod;
    const char* finalBody;
  };
  // A POST answered with 301, 302 or 303 continues as a GET without its body; 307 and 308 repeat
  // both method and body. The last row takes exactly ten redirects, the most that are followed.
  const Case cases[] = {
      {"GET", "/redirect/302/3", "GET", ""},       {"POST", "/redirect/301/1", "GET", ""},
      {"POST", "/redirect/302/2", "GET", ""},      {"POST", "/redirect/303/1", "GET", ""},
      {"POST", "/redirect/307/2", "POST", "data"}, {"POST", "/redirect/308/1", "POST", "data"},
      {"GET", "/redirect/302/10", "GET", ""},
  };
  for (const Case& c : cases) {
    auto resp = sendHTTPRequest(Req(c.method, upstream.URL(c.path), "data"));
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->StatusCode, 200) << c.path;
    Json echoed = Echoed(*resp);
    EXPECT_EQ(echoed["path"], "/echo") << c.path;
    EXPECT_EQ(echoed["method"], c.finalMethod) << c.path;
    EXPECT_EQ(echoed["body"], c.finalBody) << c.path;
  }
  // HEAD has no echo to read, so reaching status 200 is the proof that the redirect was followed.
  auto head = sendHTTPRequest(Req("HEAD", upstream.URL("/redirect/301/1")));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->StatusCode, 200);

  // One more than the limit. The hops to /10 down to /1 are the ten that are followed; the last of
  // these answers with /echo, which is not fetched. The error names that next URL, not the one the
  // caller gave.
  auto eleven = sendHTTPRequest(Req("", upstream.URL("/redirect/302/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(),
            fmt::format("Get \"{}\": stopped after 10 redirects", upstream.URL("/echo")));
  auto loop = sendHTTPRequest(Req("", upstream.URL("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().message().ends_with("stopped after 10 redirects"));
  // The scheme is checked for redirect targets as well, and the message names the target.
  auto ftp = sendHTTPRequest(Req("", upstream.URL("/to-ftp")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(),
            "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

TEST_F(CustomRequest, GzipAskedForAndDecoded) {
  auto resp = sendHTTPRequest(Req("", upstream.URL("/gzip")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body, kGzippedText);
  EXPECT_EQ(resp->Size, static_cast<int64_t>(kGzippedText.size()));
  EXPECT_EQ(resp->Headers["X-Seen-Accept-Encoding"], "gzip");
  // Both headers described the compressed bytes, which the caller no longer gets, so they are gone
  // after decoding.
  EXPECT_FALSE(resp->Headers.contains("Content-Encoding"));
  EXPECT_FALSE(resp->Headers.contains("Content-Length"));

  // Asked for by the caller: handed back as it came.
  auto raw = sendHTTPRequest(Req("", upstream.URL("/gzip"), "", {{"accept-encoding", "gzip"}}));
  ASSERT_TRUE(raw) << raw.error().message();
  // The length is given explicitly because the data contains zero bytes, which would end a plain C
  // string.
  EXPECT_EQ(raw->Body, std::string(reinterpret_cast<const char*>(kGzipped), sizeof(kGzipped)));
  EXPECT_EQ(raw->Headers["Content-Encoding"], "gzip");
  EXPECT_EQ(raw->Headers["Content-Length"], std::to_string(sizeof(kGzipped)));
}

TEST_F(CustomRequest, FirstValueOfEachHeaderAndTheStatusText) {
  auto cookies = sendHTTPRequest(Req("", upstream.URL("/cookies")));
  ASSERT_TRUE(cookies) << cookies.error().message();
  // The result holds a single value per name, and for a repeated header that is the first one
  // received.
  EXPECT_EQ(cookies->Headers["Set-Cookie"], "first=1");
  EXPECT_EQ(cookies->StatusText, "200 OK");

  auto missing = sendHTTPRequest(Req("", upstream.URL("/missing")));
  ASSERT_TRUE(missing) << missing.error().message();
  // An HTTP error status is still a result with its body. The error side is for requests that got
  // no usable answer.
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(missing->StatusText, "404 Not Found");
  EXPECT_EQ(missing->Body, "nothing here");
}

TEST_F(CustomRequest, TimeLimitAndElapsed) {
  // The limit runs out long before the 1500 ms head is due, so this must fail rather than return
  // "late".
  auto late = sendHTTPRequest(Req("", upstream.URL("/slow-head?ms=1500")), 200ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with(
      fmt::format("Get \"{}\": Operation timed out", upstream.URL("/slow-head?ms=1500"))))
      << late.error().message();

  auto slowHead = sendHTTPRequest(Req("", upstream.URL("/slow-head?ms=300")), 10s);
  ASSERT_TRUE(slowHead) << slowHead.error().message();
  // Elapsed is in milliseconds. A lower bound is all that can be checked here, since a busy
  // machine may add any delay.
  EXPECT_GE(slowHead->Elapsed, 300);

  // The clock stops at the head, before the body.
  auto slowBody = sendHTTPRequest(Req("", upstream.URL("/slow-body?ms=1500")), 10s);
  ASSERT_TRUE(slowBody) << slowBody.error().message();
  EXPECT_EQ(slowBody->Body, "body");
  // The body comes 1500 ms after the head, so a clock that ran to the end would show at least
  // 1500.
  EXPECT_LT(slowBody->Elapsed, 1500);
}

TEST_F(CustomRequest, BadURLs) {
  // The first two have no scheme at all, which the message shows as an empty pair of quotes. For
  // ftp and file it quotes the scheme that was refused.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1/x", "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {"/relative", "Get \"/relative\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
  };
  for (const auto& [url, want] : cases) {
    auto resp = sendHTTPRequest(Req("", url));
    ASSERT_FALSE(resp) << url;
    EXPECT_EQ(resp.error().message(), want);
  }
  // Nothing is expected to listen on the free port, so the connection fails. The comparison stops
  // before the port, which differs between runs.
  auto refused = sendHTTPRequest(Req("", fmt::format("http://127.0.0.1:{}/", FreePort())));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Get \"http://127.0.0.1:"))
      << refused.error().message();
}

// The route over real HTTP: validation order and the answer's byte form.
TEST_F(CustomRequest, Route) {
  Console console;
  struct Case {
    const char* method;
    std::string body;
    int status;
    std::string answerStart;
  };
  // The rows follow the order of the checks. PUT with "{}" gets 405 and not the complaint about
  // the url, so the method comes first. Then the JSON must parse and fit the field types, then url
  // must be non-empty, and a failure while sending gives 500. Answers are compared by their start
  // because some end in the parser's own text.
  const Case cases[] = {
      {"GET", "", 405, "{\"error\":\"POST only\"}\n"},
      {"PUT", "{}", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "not json", 400, "{\"error\":\"invalid JSON: "},
      {"POST", "", 400, "{\"error\":\"invalid JSON: "},
      {"POST", R"({"url":5})", 400, "{\"error\":\"invalid JSON: cannot unmarshal number"},
      {"POST", "{}", 400, "{\"error\":\"url is required\"}\n"},
      {"POST", R"({"url":""})", 400, "{\"error\":\"url is required\"}\n"},
      {"POST", R"({"url":"ftp://x/"})", 500, "{\"error\":\"Get \\\"ftp://x/\\\": unsupported"},
      {"POST", R"({"url":"/path-only"})", 500, "{\"error\":"},
  };
  for (const Case& c : cases) {
    auto reply = console.Send(c.method, "/api/replay/custom", c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.answerStart)) << c.body << " -> " << reply.body;
    // The header is expected on refusals and errors too.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  }

  // The keys are spelled Method and URL here and url in the table above; both work because field
  // names match without regard to case.
  auto reply = console.Send("POST", "/api/replay/custom",
                            Json{{"Method", "GET"}, {"URL", upstream.URL("/cookies")}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = ParseJSON(reply.body);
  ASSERT_TRUE(answer);
  std::vector<std::string> keys;
  // Json keeps members in the order of the text, so this list pins the order of the fields as well
  // as their names.
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status_code", "status_text", "headers", "body",
                                            "elapsed_ms", "size_bytes"}));
  EXPECT_EQ((*answer)["status_code"], 200);
  EXPECT_EQ((*answer)["headers"]["Set-Cookie"], "first=1");
  EXPECT_EQ((*answer)["body"], "ok");
  EXPECT_EQ((*answer)["size_bytes"], 2);
}

}  // namespace
}  // namespace quobel::toolbox
