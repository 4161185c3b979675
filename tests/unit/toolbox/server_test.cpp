/*
 * Drives the console's web server over real loopback sockets and checks ports, addresses, Host and
 * Origin rules, routes, files and shutdown. The ToolboxProcess tests share one process-wide server
 * whose port and object remain after a stop, so they must tolerate what an earlier test left
 * behind. The ToolboxServer tests that need a running server build their own Console, with
 * separate stores, which stops and waits for its connections when it goes out of scope. Requests
 * go out as raw bytes, and a reply status of 0 means that no HTTP response came back.
 */
#include "toolbox/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "toolbox/toolbox_files.h"
#include "toolbox_test_support.h"

namespace quobel::toolbox {
namespace {

using namespace testing;

// Views the bytes without copying them, so the result is valid only while the file data behind the
// span lives. It lets binary file contents be compared with a reply body, zero bytes included.
std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Tells whether this machine owns an address by binding it with port 0, which lets the system pick
// any free port. A malformed address, a missing address family or a foreign address all give
// false. The acceptor closes on return, so no port stays taken.
bool CanBind(const std::string& addr) {
  asio::io_context io;
  tcp::acceptor a(io);
  asio::error_code ec;
  auto ip = asio::ip::make_address(addr, ec);
  if (ec) return false;
  a.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) a.bind({ip, 0}, ec);
  return !ec;
}

// The process-wide console; every test leaves it stopped.
TEST(ToolboxProcess, StopBeforeAnyStartLogsNothing) {
  // A stopped server object is still returned by toolboxServer(), and its port is kept too. After
  // an earlier start in this process the port check below would therefore not see 0.
  if (toolboxServer()) GTEST_SKIP() << "a console was started earlier in this process";
  LogSink sink;
  stopToolboxServer();
  EXPECT_TRUE(sink.Lines().empty());
  EXPECT_EQ(actualToolboxPort(), 0);
}

TEST(ToolboxProcess, AllPortsTakenThenTheNextFreeOne) {
  PortHolder held(maxToolboxRetry);
  const int first = held.First();
  {
    LogSink sink;
    // Another test may already have set the port, so a failed start is compared with the earlier
    // value and not with 0.
    const int portBefore = actualToolboxPort();
    auto st = StartToolboxServer(PortOptions(first));
    EXPECT_FALSE(st);
    for (int port = first; port < first + maxToolboxRetry; ++port) {
      EXPECT_EQ(sink.Matching(fmt::format("[Toolbox] port {} in use, trying next...", port)).size(),
                1u)
          << port;
    }
    // The loop above follows maxToolboxRetry, while this literal pins the total: ten attempts,
    // from first to first + 9, and no further retry line.
    EXPECT_EQ(sink.Matching("in use, trying next").size(), 10u);
    auto err = sink.Matching(
        fmt::format("[Toolbox] all ports {}-{} in use, toolbox server disabled", first, first + 9));
    // Must be an ASSERT, because err[0] is read next.
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find("[ERROR]"), std::string::npos) << err[0];
    EXPECT_EQ(actualToolboxPort(), portBefore);
  }

  // Keeps only the first port taken and frees first + 1 onwards. The next start then meets exactly
  // one busy port and has to settle on first + 1.
  held.ReleaseAllBut(1);
  // The earlier sink ended with its block, so this one counts only the lines of the second start.
  LogSink sink;
  ASSERT_TRUE(StartToolboxServer(PortOptions(first)));
  EXPECT_EQ(actualToolboxPort(), first + 1);
  ASSERT_TRUE(toolboxServer());
  EXPECT_EQ(toolboxServer()->Port(), first + 1);
  EXPECT_TRUE(
      sink.WaitFor(fmt::format("[Toolbox] web interface started: http://localhost:{}", first + 1)));
  EXPECT_EQ(sink.Matching("in use, trying next").size(), 1u);
  EXPECT_EQ(sink.Matching(fmt::format("port {} in use", first)).size(), 1u);
  // A second start while one runs is refused and binds nothing.
  EXPECT_FALSE(StartToolboxServer(PortOptions(first + 2)));

  auto reply = SendRaw("127.0.0.1", static_cast<uint16_t>(first + 1),
                       BuildRequest("GET", "/api/requests", static_cast<uint16_t>(first + 1)));
  EXPECT_EQ(reply.status, 200) << reply.error;

  stopToolboxServer();
  EXPECT_EQ(sink.Matching("[Toolbox] server stopped").size(), 1u);
  // The port and server stay as they were.
  EXPECT_EQ(actualToolboxPort(), first + 1);
  EXPECT_TRUE(toolboxServer());
  // The missing Host header does not matter here: even a refusal such as 403 would give a non-zero
  // status. Only a port where nobody answers gives 0.
  reply = SendRaw("127.0.0.1", static_cast<uint16_t>(first + 1), "GET / HTTP/1.1\r\n\r\n", 2s);
  EXPECT_EQ(reply.status, 0);
}

TEST(ToolboxProcess, StartsAgainAfterStop) {
  for (int round = 0; round < 3; ++round) {
    const int port = FreePort();
    ASSERT_TRUE(StartToolboxServer(PortOptions(port))) << round;
    // FreePort releases the port before the server binds it, so another process could take it in
    // between and the server would move on. The check therefore compares the two reported ports
    // and does not expect the requested one.
    EXPECT_EQ(actualToolboxPort(), toolboxServer()->Port());
    auto reply = SendRaw("127.0.0.1", static_cast<uint16_t>(actualToolboxPort()),
                         BuildRequest("GET", "/", static_cast<uint16_t>(actualToolboxPort())));
    EXPECT_EQ(reply.status, 200) << reply.error;
    stopToolboxServer();
    // Stopping does not wait for connections to finish, so each round lets them drain before the
    // next one starts a new server.
    EXPECT_TRUE(toolboxServer()->WaitConnectionsClosed(kWait));
  }
}

TEST(ToolboxServer, ListensOnLoopbackOnly) {
  Console console;
  std::vector<std::string> want = {"127.0.0.1"};
  // The IPv6 address is expected only where the machine has it. The vectors are compared in order,
  // so it must come after the IPv4 one.
  if (CanBind("::1")) want.push_back("::1");
  EXPECT_EQ(console.server->Addresses(), want);

  if (CanBind("::1")) {
    auto reply =
        SendRaw("::1", console.Port(), BuildRequest("GET", "/api/requests", console.Port()));
    EXPECT_EQ(reply.status, 200) << reply.error;
  }
  // Another address of the machine reaches a listener on every interface,
  // but not this one.
  if (CanBind("127.0.0.2")) {
    auto reply = SendRaw("127.0.0.2", console.Port(), BuildRequest("GET", "/", console.Port()));
    EXPECT_EQ(reply.status, 0);
    // SendRaw uses this prefix only when the connection itself fails. It shows that nothing
    // listens there, as opposed to a listener that accepts and then refuses.
    EXPECT_TRUE(reply.error.starts_with("connect:")) << reply.error;
  }
}

TEST(ToolboxServer, ListenAddressOpensItDeliberately) {
  if (!CanBind("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 is not a local address here";
  // Declared before the console so that it catches the lines logged during the start and is
  // destroyed after the console has stopped.
  LogSink sink;
  ToolboxOptions opts;
  opts.listenAddr = "127.0.0.2";
  Console console(opts);
  EXPECT_EQ(console.server->Addresses(), std::vector<std::string>{"127.0.0.2"});
  auto warn = sink.Matching("toolbox_listen");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("[WARNING]"), std::string::npos) << warn[0];
  EXPECT_TRUE(
      sink.WaitFor(fmt::format("web interface started: http://127.0.0.2:{}", console.Port())));

  std::string req = BuildRequest("GET", "/api/requests", console.Port());
  // Swaps the nine characters of "localhost" in the Host header for the listen address and leaves
  // the port as it is. This host name is accepted here only because it is the listen address; a
  // default console answers it with 403.
  req.replace(req.find("localhost"), 9, "127.0.0.2");
  EXPECT_EQ(SendRaw("127.0.0.2", console.Port(), req).status, 200);
  EXPECT_EQ(SendRaw("127.0.0.1", console.Port(), req).status, 0);
}

TEST(ToolboxServer, AnswersOnlyLoopbackHostNames) {
  Console console;
  struct Case {
    const char* host;  // null: no Host header at all
    int status;
  };
  // The name must match as a whole, in any letter case, so a loopback name used as a prefix of a
  // longer one fails. The port may be any number, not just the console's own, but "x" is refused.
  // An IPv6 address needs its brackets.
  const Case cases[] = {
      {"localhost", 200},
      {"LocalHost:4040", 200},
      {"127.0.0.1:1", 200},
      {"127.0.0.1", 200},
      {"[::1]:4041", 200},
      {"[::1]", 200},
      {"evil.example", 403},
      {"evil.example:4040", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.nip.io", 403},
      {"127.0.0.2", 403},
      {"::1", 403},
      {"localhost:x", 403},
      {"", 403},
      {nullptr, 403},
  };
  for (const Case& c : cases) {
    // Written by hand because BuildRequest puts in a valid Host header of its own. An empty host
    // still sends the header with no value, which is a different case from null.
    std::string req = "GET /api/requests HTTP/1.1\r\nConnection: close\r\n";
    if (c.host) req += std::string("Host: ") + c.host + "\r\n";
    req += "\r\n";
    auto reply = SendRaw("127.0.0.1", console.Port(), req);
    EXPECT_EQ(reply.status, c.status) << (c.host ? c.host : "(none)");
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "{\"error\":\"forbidden\"}\n");
      EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // Two Host headers are one too many.
  auto reply = SendRaw("127.0.0.1", console.Port(),
                       "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n"
                       "Connection: close\r\n\r\n");
  // The first Host header alone would be accepted, so the refusal must come from the second.
  EXPECT_EQ(reply.status, 403);
}

TEST(ToolboxServer, ChangesOnlyFromItsOwnOrigin) {
  Console console;
  const std::string own = fmt::format("Origin: http://localhost:{}", console.Port());
  struct Case {
    const char* method;
    const char* target;
    std::string origin;  // empty: none sent
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/blacklist", "Origin: http://evil.example", 403},
      {"POST", "/api/blacklist", "Origin: null", 403},
      {"POST", "/api/blacklist", fmt::format("Origin: http://127.0.0.1:{}", console.Port()), 403},
      {"DELETE", "/api/requests", "Origin: http://evil.example", 403},
      {"POST", "/api/replay/custom", "Origin: https://localhost:1", 403},
      {"POST", "/api/blacklist", own, 200},
      {"POST", "/api/blacklist", "", 200},
      {"DELETE", "/api/requests", own, 200},
      // Reading is left to the browser's same-origin rule: no CORS header
      // lets another page see the answer.
      {"GET", "/api/requests", "Origin: http://evil.example", 200},
  };
  int added = 0;
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    if (!c.origin.empty()) headers.push_back(c.origin);
    std::string body =
        std::string(c.method) == "POST" ? fmt::format(R"({{"pattern":"10.0.0.{}"}})", ++added) : "";
    auto reply = console.Send(c.method, c.target, body, headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "{\"error\":\"forbidden\"}\n");
    }
  }
  // Only the two accepted adds reached the store.
  EXPECT_EQ(console.blacklist.List().size(), 2u);
}

TEST(ToolboxServer, NoRouteSendsAWildcardOrigin) {
  Console console;
  // Gives the single-request route something to find, so that its success answer is covered as
  // well as the error answers.
  console.requests.Add(inspect::CapturedRequest{});
  const std::string id = console.requests.GetAll().at(0).ID;
  const std::pair<const char*, std::string> calls[] = {
      {"GET", "/"},
      {"GET", "/logo.png"},
      {"GET", "/nothing"},
      {"GET", "/api/requests"},
      {"OPTIONS", "/api/requests"},
      {"GET", "/api/requests/" + id},
      {"OPTIONS", "/api/requests/x"},
      {"GET", "/api/replay/x"},
      {"OPTIONS", "/api/replay/x"},
      {"OPTIONS", "/api/replay/custom"},
      {"POST", "/api/replay/custom"},
      {"GET", "/api/blacklist"},
      {"OPTIONS", "/api/blacklist/"},
      {"GET", "/api/replay"},
  };
  for (const auto& [method, target] : calls) {
    auto reply = console.Send(method, target);
    // Without a response the header would be absent too, and the next check would pass for the
    // wrong reason.
    EXPECT_NE(reply.status, 0) << target << reply.error;
    EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin")) << method << " " << target;
  }
}

TEST(ToolboxServer, OptionsAnswersAndAllowedMethods) {
  Console console;
  struct Case {
    const char* target;
    const char* methods;  // null: no allowed-methods header
  };
  const Case cases[] = {
      {"/api/requests", "GET, DELETE, OPTIONS"},
      {"/api/replay/abc", "POST, OPTIONS"},
      {"/api/replay/custom", "POST, OPTIONS"},
      {"/api/blacklist", "GET, POST, DELETE, OPTIONS"},
      {"/api/blacklist/hits", "GET, POST, DELETE, OPTIONS"},
  };
  for (const Case& c : cases) {
    auto reply = console.Send("OPTIONS", c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, "") << c.target;
    // Header returns an optional; a missing header is empty and never equals a string, so this
    // also proves that the header is present.
    EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), c.methods) << c.target;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"), "Content-Type") << c.target;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8") << c.target;
  }
  // The single-request route treats OPTIONS like GET and names no methods.
  auto reply = console.Send("OPTIONS", "/api/requests/none");
  // The store is empty, so the lookup of "none" fails just as it would for GET.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"error\":\"request not found\"}\n");
  EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Methods"));
  EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Headers"));
}

TEST(ToolboxServer, RouteTableOverHTTP) {
  Console console;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // for 301
    const char* body;      // null: not checked
  };
  const Case cases[] = {
      {"POST", "/api/replay", 301, "/api/replay/", nullptr},
      {"GET", "/api/replay?x=1", 301, "/api/replay/?x=1", nullptr},
      {"GET", "//api//requests", 301, "/api/requests", nullptr},
      {"GET", "/api/../api/requests", 301, "/api/requests", nullptr},
      {"GET", "/api/./blacklist", 301, "/api/blacklist", nullptr},
      {"GET", "/api/replay/custom", 405, nullptr, "{\"error\":\"POST only\"}\n"},
      {"GET", "/api/replay/abc", 405, nullptr, "{\"error\":\"POST only\"}\n"},
      {"GET", "/index.html", 404, nullptr, "404 page not found\n"},
      {"GET", "/favicon.ico", 404, nullptr, "404 page not found\n"},
      {"GET", "/api/nothing", 404, nullptr, "404 page not found\n"},
      // Paths are matched after percent-decoding.
      {"GET", "/api/%72equests", 200, nullptr, "[]\n"},
      {"GET", "/api%2Frequests", 200, nullptr, "[]\n"},
      {"GET", "/api/replay%2Fcustom", 405, nullptr, "{\"error\":\"POST only\"}\n"},
  };
  for (const Case& c : cases) {
    // The client does not follow redirects, so a 301 and its Location are seen as sent. The query
    // must survive the added slash: "/api/replay?x=1" becomes "/api/replay/?x=1".
    auto reply = console.Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << reply.error;
    if (c.location) {
      EXPECT_EQ(reply.Header("Location"), c.location) << c.target;
    }
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    // Unknown paths get a plain-text 404, unlike the JSON 404 for an unknown request ID.
    if (c.status == 404) {
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ToolboxServer, PageAndLogo) {
  Console console;
  const auto page = toolboxFiles().ReadFile("toolbox.html");
  const auto logo = toolboxFiles().ReadFile("logo.png");
  ASSERT_TRUE(page);
  ASSERT_TRUE(logo);
  // The page is served whatever the method, while the API routes tell methods apart.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    auto reply = console.Send(method, "/");
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_EQ(reply.body, AsText(*page)) << method;
  }
  // Comparing the body with the file would also succeed if both were empty; the title shows that
  // the real page is there.
  EXPECT_NE(AsText(*page).find("<title>Quobel · 工具箱</title>"), std::string::npos);
  auto reply = console.Send("GET", "/logo.png");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "image/png");
  EXPECT_EQ(reply.body, AsText(*logo));
  // The eight-byte PNG signature contains no zero byte, so the literal is compared in full.
  EXPECT_TRUE(reply.body.starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(ToolboxServer, MissingFilesAnswerWithErrors) {
  // The options hold only a pointer to this set, so it is declared before the console in order to
  // outlive it.
  const FileSet none;
  ToolboxOptions opts;
  opts.files = &none;
  Console console(opts);
  auto page = console.Send("GET", "/");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "internal error\n");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  auto logo = console.Send("GET", "/logo.png");
  EXPECT_EQ(logo.status, 404);
  EXPECT_EQ(logo.body, "not found\n");
}

TEST(ToolboxServer, StopClosesConnectionsWithoutWaitingForRequests) {
  // The local service takes the replay and never answers.
  auto service = std::make_unique<RecordingService>(1, "");
  ToolboxOptions opts;
  opts.replay.connect = 30s;
  opts.replay.read = 30s;
  Console console(opts);
  inspect::CapturedRequest captured;
  // Directs the replay at the recording service, which is how the test can tell that the replay is
  // under way.
  captured.Tunnel.LocalAddr = service->Addr();
  captured.RawRequest = inspect::Bytes(std::string_view("GET / HTTP/1.1\r\n\r\n"));
  console.requests.Add(captured);
  const std::string id = console.requests.GetAll().at(0).ID;

  // A kept-alive connection that waits for its next request, and one whose
  // request is in progress.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(), console.Port()});
  asio::write(idle,
              asio::buffer(std::string("GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  std::string idleGot;
  // The JSON list ends with "]\n", so the whole response has been read by then and the connection
  // is idle, waiting for another request.
  asio::read_until(idle, asio::dynamic_buffer(idleGot), "]\n");

  HttpReply replayReply;
  // Send blocks until the connection ends, so it needs its own thread. The reply may be read only
  // after the join.
  std::thread caller([&] { replayReply = console.Send("POST", "/api/replay/" + id); });
  // One received byte is enough to show that the replay has reached the service. Stopping earlier
  // could miss the case of a request in progress.
  ASSERT_TRUE(service->WaitReceived(1));
  console.server->Stop();  // returns while the replay still waits

  // Both clients see their connection end now, not when the replay ends.
  caller.join();
  EXPECT_EQ(replayReply.status, 0);
  // Reads until an error occurs, so end of file means that the server closed the connection. If it
  // stayed open, RunFor would return timed_out after kWait.
  auto ec = RunFor(io, kWait, [&](auto done) {
    asio::async_read(idle, asio::dynamic_buffer(idleGot),
                     [done](const asio::error_code& e, std::size_t) { done(e); });
  });
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(SendRaw("127.0.0.1", console.Port(), "GET / HTTP/1.1\r\n\r\n", 2s).status, 0);
  // The replay's thread still runs; it ends with the local service.
  EXPECT_EQ(console.server->OpenConnections(), 1);
  // Destroying the service closes the socket it holds, which ends the replay's read and lets its
  // connection finish. This has to happen before the console's destructor, which waits for the
  // same count to reach zero.
  service.reset();
  EXPECT_TRUE(console.server->WaitConnectionsClosed(kWait));
}

TEST(ToolboxServer, IdleConnectionsAreClosed) {
  ToolboxOptions opts;
  // Far below the ten seconds of kWait, so a server that never closes shows up as timed_out and
  // not as end of file.
  opts.idleTimeout = 1s;
  Console console(opts);
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), console.Port()});
  // One kept-alive request, then silence: the server ends the connection.
  const std::string req = "GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  std::string got;
  auto ec = RunFor(io, kWait, [&](auto done) {
    asio::async_read(sock, asio::dynamic_buffer(got),
                     [done](const asio::error_code& e, std::size_t) { done(e); });
  });
  EXPECT_EQ(ec, asio::error::eof);
  // The request must have been answered before the close, so the connection ended while idle and
  // not in place of a reply.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

// A console on a port that browsers refuse could not be opened: 4045 lies
// inside the console's own range and is passed over.
TEST(ToolboxServer, PortsBrowsersRefuseAreNotTried) {
  struct Case {
    int port;
    bool refused;
  };
  // The neighbours 4044 and 4046 show that only the exact port is refused, not a range around it.
  // Port 0 and 65535 cover the two ends of the range.
  for (const Case c : {Case{4045, true}, Case{6000, true}, Case{10080, true}, Case{1, true},
                       Case{4040, false}, Case{4044, false}, Case{4046, false}, Case{4049, false},
                       Case{0, false}, Case{65535, false}}) {
    EXPECT_EQ(BrowsersRefusePort(c.port), c.refused) << c.port;
  }
}

}  // namespace
}  // namespace quobel::toolbox
