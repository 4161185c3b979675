// The console's connections against hostile and careless clients, over real
// loopback sockets: requests without a length, bodies that are refused or too
// large, slow heads and floods of them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "toolbox/json.h"
#include "toolbox/server.h"
#include "toolbox_test_support.h"

namespace quobel::toolbox {
namespace {

using namespace testing;

// Time-outs far below the server's own read time-out (30 s): an answer that
// comes only when that runs out counts as none.
constexpr auto kPrompt = 5s;

std::string Head(std::string_view method, std::string_view target, uint16_t port,
                 const std::vector<std::string>& headers = {}) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\n", method, target, port);
  for (const auto& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

// A connected client whose bytes the test sends as it likes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : sock_(io_) {
    sock_.connect({asio::ip::address_v4::loopback(), port});
  }
  void Send(std::string_view bytes) {
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()));
  }
  // Everything until the server closes, or until `timeout`.
  std::pair<std::string, asio::error_code> ReadToEnd(std::chrono::milliseconds timeout = kWait) {
    std::string got;
    auto ec = RunFor(io_, timeout, [&](auto done) {
      asio::async_read(sock_, asio::dynamic_buffer(got),
                       [done](const asio::error_code& e, std::size_t) { done(e); });
    });
    return {got, ec};
  }
  // Reads until `text` has arrived; false at the end or after `timeout`.
  bool ReadUntil(std::string_view text, std::string& got,
                 std::chrono::milliseconds timeout = kWait) {
    auto ec = RunFor(io_, timeout, [&](auto done) {
      asio::async_read_until(sock_, asio::dynamic_buffer(got), std::string(text),
                             [done](const asio::error_code& e, std::size_t) { done(e); });
    });
    return !ec;
  }
  tcp::socket& Socket() { return sock_; }
  asio::io_context& IO() { return io_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ConsoleConnections, BodyMethodsWithoutLengthHaveNoBody) {
  RecordingService service(0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Console console;
  inspect::CapturedRequest captured;
  captured.Tunnel.LocalAddr = service.Addr();
  captured.RawRequest = inspect::Bytes(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  console.requests.Add(captured);
  const std::string id = console.requests.GetAll().at(0).ID;
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* body;  // null: not checked
  };
  const Case cases[] = {
      {"POST", "/api/replay/" + id, 200, nullptr},
      {"POST", "/api/blacklist", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/api/replay/custom", 400, nullptr},
      {"PUT", "/api/blacklist", 405, "{\"error\":\"method not allowed\"}\n"},
      {"DELETE", "/api/requests", 200, "{\"message\":\"cleared\"}\n"},
  };
  for (const Case& c : cases) {
    // Kept alive, as curl leaves it: the client neither sends more nor closes.
    auto reply =
        SendRaw("127.0.0.1", console.Port(), Head(c.method, c.target, console.Port()), kPrompt);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << reply.error;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
  }
  // The next request on the same connection is read as a request.
  RawClient client(console.Port());
  client.Send(Head("POST", "/api/blacklist", console.Port()) +
              BuildRequest("GET", "/api/blacklist", console.Port()));
  auto [got, ec] = client.ReadToEnd(kPrompt);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(got.find("{\"error\":\"invalid json\"}\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n[]\n")) << got;
}

TEST(ConsoleConnections, AHeadThatDoesNotParseEndsTheConnection) {
  Console console;
  // httplib refuses the unknown method before it reads the header lines;
  // they must not be taken for a request of their own.
  RawClient client(console.Port());
  client.Send("post /api/blacklist HTTP/1.1\r\nHost: localhost\r\nX-A: b\r\n\r\n");
  auto [got, ec] = client.ReadToEnd(kPrompt);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
}

TEST(ConsoleConnections, RefusedFromTheHeadBeforeTheBody) {
  Console console;
  const uint16_t port = console.Port();
  const std::string huge = "Content-Length: 104857600";
  const std::string foreign = "Origin: http://evil.example";
  struct Case {
    std::string request;  // a head only: the announced body never comes
    int status;
    const char* body;
  };
  const Case cases[] = {
      {Head("POST", "/api/blacklist", port, {huge, foreign, "Content-Type: text/plain"}), 403,
       "{\"error\":\"forbidden\"}\n"},
      {"POST /api/blacklist HTTP/1.1\r\nHost: evil.example\r\n" + huge + "\r\n\r\n", 403,
       "{\"error\":\"forbidden\"}\n"},
      {Head("POST", "/api/replay/custom", port, {huge}), 413,
       "{\"error\":\"request body too large\"}\n"},
      {Head("PUT", "/api/blacklist", port, {huge}), 413,
       "{\"error\":\"request body too large\"}\n"},
      {Head("POST", "/api/blacklist", port, {"Content-Length: 99999999999999999999999999"}), 413,
       "{\"error\":\"request body too large\"}\n"},
      {Head("POST", "/api/blacklist", port, {"Content-Length: 12abc"}), 400,
       "{\"error\":\"invalid content length\"}\n"},
      {Head("POST", "/api/blacklist", port, {"Transfer-Encoding: gzip"}), 501,
       "{\"error\":\"unsupported transfer encoding\"}\n"},
      {Head("GET", "/api/requests", port, {"X-Big: " + std::string(70 * 1024, 'a')}), 431,
       "{\"error\":\"request header too large\"}\n"},
      // No "100 Continue" for a body that will be refused.
      {Head("POST", "/api/blacklist", port, {huge, foreign, "Expect: 100-continue"}), 403,
       "{\"error\":\"forbidden\"}\n"},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    client.Send(c.request);
    auto [got, ec] = client.ReadToEnd(kPrompt);
    EXPECT_EQ(ec, asio::error::eof) << c.request;
    EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.request << got;
    EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + c.body)) << c.request << got;
    EXPECT_NE(got.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos)
        << got;
  }
  EXPECT_TRUE(console.blacklist.List().empty());
}

TEST(ConsoleConnections, BodyCap) {
  ToolboxOptions opts;
  opts.maxBody = 1000;
  Console console(opts);
  const uint16_t port = console.Port();
  auto padded = [](std::size_t size) {
    std::string json = R"({"pattern":"10.1.2.3"})";
    return json + std::string(size - json.size(), ' ');
  };
  // Exactly the cap is taken.
  auto atCap = console.Send("POST", "/api/blacklist", padded(1000));
  EXPECT_EQ(atCap.status, 200) << atCap.body;
  EXPECT_EQ(console.Send("POST", "/api/blacklist", padded(1001)).status, 413);

  // A chunked body is cut off where it passes the cap.
  RawClient chunked(port);
  chunked.Send(Head("POST", "/api/blacklist", port, {"Transfer-Encoding: chunked"}));
  const std::string chunk = "1f4\r\n" + std::string(500, ' ') + "\r\n";
  for (int i = 0; i < 3; ++i) chunked.Send(chunk);
  std::string got;
  ASSERT_TRUE(chunked.ReadUntil("\r\n\r\n", got, kPrompt));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
  EXPECT_TRUE(chunked.ReadUntil("{\"error\":\"request body too large\"}\n", got, kPrompt)) << got;

  // A chunked body that breaks off is one that cannot be read.
  RawClient broken(port);
  broken.Send(Head("POST", "/api/replay/custom", port, {"Transfer-Encoding: chunked"}) +
              "zz\r\n{}\r\n");
  auto [brokenAnswer, brokenEnd] = broken.ReadToEnd(kPrompt);
  EXPECT_TRUE(brokenAnswer.starts_with("HTTP/1.1 400 ")) << brokenAnswer;
  EXPECT_TRUE(brokenAnswer.ends_with("\r\n\r\n{\"error\":\"failed to read body\"}\n"))
      << brokenAnswer;

  // A chunked body within the cap is read whole.
  RawClient small(port);
  const std::string json = R"({"pattern":"10.9.9.9"})";
  small.Send(
      Head("POST", "/api/blacklist", port, {"Transfer-Encoding: chunked", "Connection: close"}) +
      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", json.size(), json));
  auto [answer, ec] = small.ReadToEnd(kPrompt);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(console.blacklist.List().size(), 2u);
}

TEST(ConsoleConnections, ARefusedUploadStillGetsItsAnswer) {
  // The client goes on sending the body it announced; it must read the 413,
  // not a reset.
  Console console;
  RawClient client(console.Port());
  client.Send(Head("POST", "/api/replay/custom", console.Port(), {"Content-Length: 104857600"}));
  tcp::socket& sock = client.Socket();
  const std::string block(64 * 1024, 'x');
  bool answered = false;
  std::function<void()> sendMore = [&] {
    asio::async_write(sock, asio::buffer(block), [&](const asio::error_code& ec, std::size_t) {
      if (!ec && !answered) sendMore();
    });
  };
  sendMore();
  std::string got;
  const std::string want = "{\"error\":\"request body too large\"}\n";
  asio::async_read_until(sock, asio::dynamic_buffer(got), want,
                         [&](const asio::error_code& ec, std::size_t) {
                           answered = !ec;
                           client.IO().stop();
                         });
  client.IO().run_for(kPrompt);
  EXPECT_TRUE(answered) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
}

TEST(ConsoleConnections, TheDefaultCapFitsALargeCustomRequest) {
  RecordingService upstream(0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Console console;
  const std::string payload(3 * 1024 * 1024, 'p');
  auto reply = console.Send(
      "POST", "/api/replay/custom",
      Json{{"method", "PUT"}, {"url", "http://" + upstream.Addr() + "/up"}, {"body", payload}}
          .dump());
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  ASSERT_TRUE(upstream.WaitReceived(1));
  EXPECT_TRUE(upstream.Received().at(0).ends_with("\r\n\r\n" + payload));
}

TEST(ConsoleConnections, ASlowHeadIsCutAtItsDeadline) {
  ToolboxOptions opts;
  opts.headTimeout = 500ms;
  Console console(opts);
  // One byte every 50 ms: every single read is quick, the head never ends.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), console.Port()});
  const std::string head = "GET /api/requests HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  std::size_t sent = 0;
  asio::steady_timer drip(io);
  std::function<void()> next = [&] {
    asio::error_code ec;
    asio::write(sock, asio::buffer(&head[sent++ % head.size()], 1), ec);
    drip.expires_after(50ms);
    drip.async_wait([&](const asio::error_code& e) {
      if (!e) next();
    });
  };
  next();
  std::array<char, 64> buf;
  asio::error_code readEnd = asio::error::timed_out;
  sock.async_read_some(asio::buffer(buf), [&](const asio::error_code& e, std::size_t) {
    readEnd = e;
    drip.cancel();
  });
  io.run_for(kWait);
  // Closed, not timed out; on Windows a close with bytes of the head still
  // unread resets the connection.
  EXPECT_TRUE(readEnd == asio::error::eof || readEnd == asio::error::connection_reset)
      << readEnd.message();
  EXPECT_GE(sent, 2u);
}

TEST(ConsoleConnections, AFloodOfSlowClientsLeavesTheConsoleLightAndAnswering) {
  ToolboxOptions opts;
  opts.maxConnections = 32;
  opts.maxServing = 4;
  Console console(opts);
  const int threadsBefore = ProcessThreads();

  // Each sends the start of a head and then nothing more.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::address_v4::loopback(), console.Port()});
    asio::write(*s, asio::buffer(std::string_view("GET /api/requests HTTP/1.1\r\nHo")));
    slow.push_back(std::move(s));
  }
  // Everyone was admitted (the ones over the bound have been closed again),
  // so the count has settled.
  auto reply = console.Send("GET", "/api/requests");
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_LE(console.server->OpenConnections(), 32);
  if (threadsBefore > 0) {
    EXPECT_LE(ProcessThreads(), threadsBefore + 4);
  }
  // Normal requests keep being answered while the flood holds on.
  for (int i = 0; i < 20; ++i) {
    auto again = SendRaw("127.0.0.1", console.Port(),
                         BuildRequest("GET", "/api/blacklist", console.Port()), kPrompt);
    ASSERT_EQ(again.status, 200) << i << " " << again.error;
  }
}

}  // namespace
}  // namespace quobel::toolbox
