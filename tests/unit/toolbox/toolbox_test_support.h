#pragma once

// Loopback fixtures for the console tests: a raw HTTP client that sends bytes
// exactly as given, a raw TCP service that records what it receives, a log
// sink that can be waited on, and a console started on its own stores.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "inspect/blacklist.h"
#include "inspect/request_buffer.h"
#include "log/log.h"
#include "log/writer.h"
#include "toolbox/server.h"

namespace quobel::toolbox::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;

inline constexpr auto kWait = 10s;

// Collects log lines while alive; the previous output is put back after.
class LogSink final : public log::Writer {
 public:
  LogSink() {
    previous_ = log::SetOutput(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~LogSink() override { log::SetOutput(previous_); }

  util::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(b);
    cv_.notify_all();
    return b.size();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::shared_ptr<Writer> previous_;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // everything received
  std::string error;

  // The first value of `name` (any letter case), or none.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
};

// Runs the asynchronous operation that `start` begins for at most `timeout`.
template <class Start>
asio::error_code RunFor(asio::io_context& io, std::chrono::milliseconds timeout, Start start) {
  asio::error_code result = asio::error::timed_out;
  bool finished = false;
  start([&](const asio::error_code& ec) {
    finished = true;
    result = ec;
  });
  io.restart();
  io.run_for(timeout);
  if (!finished) io.stop();
  return result;
}

// The length of a whole response at the start of `raw` when its head names a
// Content-Length, or none.
inline std::optional<std::size_t> ResponseLength(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  std::string head = raw.substr(0, headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return headEnd + 4 + std::stoul(head.substr(at + 17));
}

// Writes `request` exactly to addr:port and reads one response: up to its
// Content-Length, or else until the server closes.
inline HttpReply SendRaw(const std::string& addr, uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = kWait) {
  HttpReply reply;
  asio::io_context io;
  tcp::socket sock(io);
  asio::error_code ec = RunFor(io, timeout, [&](auto done) {
    sock.async_connect({asio::ip::make_address(addr), port}, done);
  });
  if (ec) {
    reply.error = "connect: " + ec.message();
    return reply;
  }
  ec = RunFor(io, timeout, [&](auto done) {
    asio::async_write(sock, asio::buffer(request.data(), request.size()),
                      [done](const asio::error_code& e, std::size_t) { done(e); });
  });
  if (ec) {
    reply.error = "write: " + ec.message();
    return reply;
  }
  const bool head = request.starts_with("HEAD ");
  std::array<char, 4096> buf;
  for (;;) {
    auto length = ResponseLength(reply.raw);
    if (head && reply.raw.find("\r\n\r\n") != std::string::npos) break;
    if (length && reply.raw.size() >= *length) break;
    std::size_t n = 0;
    ec = RunFor(io, timeout, [&](auto done) {
      sock.async_read_some(asio::buffer(buf),
                           [&n, done](const asio::error_code& e, std::size_t got) {
                             n = got;
                             done(e);
                           });
    });
    reply.raw.append(buf.data(), n);
    if (ec) {
      if (ec != asio::error::eof) reply.error = "read: " + ec.message();
      break;
    }
  }

  auto headEnd = reply.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (reply.error.empty()) reply.error = "no response head";
    return reply;
  }
  std::string_view headText(reply.raw.data(), headEnd);
  auto lineEnd = headText.find("\r\n");
  std::string_view statusLine = headText.substr(0, lineEnd);
  if (auto sp = statusLine.find(' '); sp != std::string_view::npos) {
    reply.status = std::atoi(std::string(statusLine.substr(sp + 1, 3)).c_str());
  }
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = headText.find("\r\n", start);
    std::string_view line = headText.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  reply.body = reply.raw.substr(headEnd + 4);
  return reply;
}

// A request with Host "localhost:<port>" and "Connection: close".
inline std::string BuildRequest(std::string_view method, std::string_view target, uint16_t port,
                                std::string_view body = {},
                                const std::vector<std::string>& extraHeaders = {}) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: localhost:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  for (const auto& h : extraHeaders) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return req;
}

// A TCP service on 127.0.0.1 that plays a local HTTP service: per connection
// it reads until `expectBytes` bytes have come (0: one request head and its
// Content-Length body) or the peer stops sending, records them, then writes
// `answer` and closes. With an empty
// answer and `hold` it writes nothing and keeps the connection open until
// destroyed.
class RecordingService {
 public:
  RecordingService(std::size_t expectBytes, std::string answer, bool hold = true)
      : expect_(expectBytes), answer_(std::move(answer)), hold_(hold), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingService() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : held_) s->close(ignored);
      io_.stop();
    });
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

  // Everything received on each connection, in order of acceptance.
  std::vector<std::string> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool WaitReceived(std::size_t connections, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_ >= connections; });
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    std::string data;
    // Large reads: under wine every read that has to wait costs milliseconds,
    // and a body of megabytes in 4 KiB reads took seconds.
    std::array<char, 65536> buf{};
    std::size_t index = 0;
  };

  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket sock) {
      if (ec) return;
      auto c = std::make_shared<Conn>(io_);
      c->sock = std::move(sock);
      {
        std::lock_guard lock(mu_);
        c->index = received_.size();
        received_.emplace_back();
      }
      read(c);
      accept();
    });
  }

  bool complete(const std::string& data) const {
    if (expect_ > 0) return data.size() >= expect_;
    auto headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::size_t length = 0;
    auto at = data.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(data.substr(at + 16, 20));
    return data.size() >= headEnd + 4 + length;
  }

  void read(std::shared_ptr<Conn> c) {
    c->sock.async_read_some(asio::buffer(c->buf), [this, c](const asio::error_code& ec,
                                                            std::size_t n) {
      c->data.append(c->buf.data(), n);
      {
        std::lock_guard lock(mu_);
        received_[c->index].append(c->buf.data(), n);
      }
      if (!ec && !complete(c->data)) return read(c);
      {
        std::lock_guard lock(mu_);
        ++done_;
        cv_.notify_all();
      }
      if (answer_.empty() && hold_) {
        held_.push_back(std::make_shared<tcp::socket>(std::move(c->sock)));
        return;
      }
      asio::async_write(c->sock, asio::buffer(answer_), [c](const asio::error_code&, std::size_t) {
        asio::error_code ignored;
        c->sock.shutdown(tcp::socket::shutdown_both, ignored);
        c->sock.close(ignored);
      });
    });
  }

  const std::size_t expect_;
  const std::string answer_;
  const bool hold_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::size_t done_ = 0;
};

// Holds listening sockets on 127.0.0.1 so that the console finds them taken.
class PortHolder {
 public:
  // `count` consecutive free ports; the first is First(). Blocks are looked
  // for below the usual ephemeral range, where outgoing connections of the
  // other tests do not come and go.
  explicit PortHolder(int count) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> bases(20000, 30000);
    for (int attempt = 0; attempt < 200 && acceptors_.empty(); ++attempt) {
      const int base = bases(random);
      std::vector<std::unique_ptr<tcp::acceptor>> got;
      for (int i = 0; i < count; ++i) {
        auto next = listen(static_cast<uint16_t>(base + i));
        if (!next) break;
        got.push_back(std::move(*next));
      }
      if (static_cast<int>(got.size()) == count) acceptors_ = std::move(got);
    }
    if (acceptors_.empty()) throw std::runtime_error("no block of free ports");
  }

  int First() const { return acceptors_.front()->local_endpoint().port(); }
  // Frees every port but the first `keep`.
  void ReleaseAllBut(std::size_t keep) {
    while (acceptors_.size() > keep) acceptors_.pop_back();
  }

 private:
  std::optional<std::unique_ptr<tcp::acceptor>> listen(uint16_t port) {
    auto a = std::make_unique<tcp::acceptor>(io_);
    asio::error_code ec;
    a->open(tcp::v4(), ec);
    if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a->bind({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return a;
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
};

// A port that is free on 127.0.0.1 right now (and on ::1 where it exists).
inline int FreePort() {
  asio::io_context io;
  for (;;) {
    tcp::acceptor v4(io, {asio::ip::address_v4::loopback(), 0});
    const uint16_t port = v4.local_endpoint().port();
    tcp::acceptor v6(io);
    asio::error_code ec;
    v6.open(tcp::v6(), ec);
    if (ec) return port;  // no IPv6 here
    v6.bind({asio::ip::address_v6::loopback(), port}, ec);
    if (!ec || ec == std::errc::address_not_available) return port;
  }
}

inline ToolboxOptions PortOptions(int firstPort) {
  ToolboxOptions opts;
  opts.firstPort = firstPort;
  return opts;
}

// A console on its own stores with short time-outs; stopped by the destructor,
// which also waits for its connections so the stores outlive them.
class Console {
 public:
  explicit Console(ToolboxOptions opts = {}) {
    opts.firstPort = opts.firstPort == startToolboxPort ? FreePort() : opts.firstPort;
    if (!opts.requests) opts.requests = &requests;
    if (!opts.blacklist) opts.blacklist = &blacklist;
    if (opts.replay.connect == ReplayTimeouts{}.connect) opts.replay.connect = 5s;
    if (opts.replay.read == ReplayTimeouts{}.read) opts.replay.read = 5s;
    auto started = ToolboxServer::Start(std::move(opts));
    if (!started) throw std::runtime_error(started.error().message());
    server = std::move(*started);
  }
  ~Console() {
    server->Stop();
    EXPECT_TRUE(server->WaitConnectionsClosed(kWait));
  }

  uint16_t Port() const { return static_cast<uint16_t>(server->Port()); }

  HttpReply Send(std::string_view method, std::string_view target, std::string_view body = {},
                 const std::vector<std::string>& headers = {}) const {
    return SendRaw("127.0.0.1", Port(), BuildRequest(method, target, Port(), body, headers));
  }

  inspect::RequestBuffer requests;
  inspect::BlacklistStore blacklist;
  std::unique_ptr<ToolboxServer> server;
};

}  // namespace quobel::toolbox::testing
