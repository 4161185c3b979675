/*
 * Three loopback servers, each built from a hidden Impl that owns an io_context, the thread
 * running it and a listening socket. A constructor binds the socket, spawns the accept or receive
 * coroutine and then starts the thread; all later I/O runs as coroutines on that one thread. Test
 * threads learn of progress through counters or a request list guarded by a mutex and a condition
 * variable. The destructors stop and join the thread first, so no coroutine is running when the
 * sockets are destroyed.
 */
#include "support/local_services.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quobel::testing {

namespace {

using asio::redirect_error;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// An io_context on a thread of its own, joined on destruction.
class ServiceThread {
 public:
  ServiceThread() = default;
  // Needs work queued on `io` beforehand: with no work guard here, run() would return at once and
  // the thread would end before serving anything. The constructors therefore spawn their coroutine
  // first.
  void Run() {
    thread_ = std::thread([this] { io.run(); });
  }
  // Before the I/O objects that the thread uses go away.
  void Stop() {
    // stop() makes run() return without waiting for pending operations. A second call, from the
    // destructor after an explicit Stop, finds the thread no longer joinable and does nothing
    // more.
    io.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~ServiceThread() { Stop(); }
  asio::io_context io;

 private:
  std::thread thread_;
};

// Port 0 lets the system pick a free port, which Port() later reads back from the bound socket, so
// parallel test runs don't collide. Each step runs only if the one before succeeded, so the
// message names the first error.
tcp::acceptor loopbackAcceptor(asio::io_context& io) {
  asio::error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on loopback: " + ec.message());
  return a;
}

// A counter that tests can wait on.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++value_;
    cv_.notify_all();
  }
  int Value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Tests for "at least", and the value never falls, so a count reached before the call returns
  // true at once. False means the time ran out first.
  bool WaitFor(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return value_ >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int value_ = 0;
};

}  // namespace

// --- TCP echo ---------------------------------------------------------------

struct TcpEchoServer::Impl {
  // Declared before the acceptor, which is built on service.io and must be destroyed before it.
  ServiceThread service;
  tcp::acceptor acceptor{loopbackAcceptor(service.io)};
  Counter connections;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // Counted before the echo coroutine runs, so a test woken by WaitConnections can't assume
      // that any bytes have been echoed yet.
      connections.Add();
      asio::co_spawn(service.io, echo(std::move(socket)), asio::detached);
    }
  }

  // Owns its socket in the coroutine frame, so returning closes the connection. The whole chunk is
  // written back before the next read; that keeps the byte order and stops reading while the peer
  // doesn't take its data.
  static asio::awaitable<void> echo(tcp::socket socket) {
    std::vector<std::uint8_t> buf(64u << 10);
    for (;;) {
      asio::error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                 redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

TcpEchoServer::TcpEchoServer() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->service.io, impl_->acceptLoop(), asio::detached);
  impl_->service.Run();
}
// Members are destroyed in reverse order, the acceptor before the thread. Without this Stop the
// thread could still be using the acceptor as it goes away.
TcpEchoServer::~TcpEchoServer() { impl_->service.Stop(); }
std::uint16_t TcpEchoServer::Port() const { return impl_->acceptor.local_endpoint().port(); }
int TcpEchoServer::Connections() const { return impl_->connections.Value(); }
bool TcpEchoServer::WaitConnections(int count, std::chrono::milliseconds timeout) const {
  return impl_->connections.WaitFor(count, timeout);
}

// --- UDP echo ---------------------------------------------------------------

struct UdpEchoServer::Impl {
  ServiceThread service;
  // Throws asio::system_error, a std::runtime_error, when it cannot bind.
  udp::socket socket{service.io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Counter datagrams;

  asio::awaitable<void> loop() {
    // 65536 bytes, more than the largest UDP payload over IPv4 (65507), so no datagram is cut
    // short.
    std::vector<std::uint8_t> buf(64u << 10);
    udp::endpoint from;
    for (;;) {
      asio::error_code ec;
      const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                               redirect_error(use_awaitable, ec));
      // Only an aborted receive ends the loop. Other errors, such as one reported for an earlier
      // reply that nobody received, cost one round and leave the service running.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      datagrams.Add();
      co_await socket.async_send_to(asio::buffer(buf.data(), n), from,
                                    redirect_error(use_awaitable, ec));
    }
  }
};

UdpEchoServer::UdpEchoServer() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->service.io, impl_->loop(), asio::detached);
  impl_->service.Run();
}
UdpEchoServer::~UdpEchoServer() { impl_->service.Stop(); }
std::uint16_t UdpEchoServer::Port() const { return impl_->socket.local_endpoint().port(); }
int UdpEchoServer::Datagrams() const { return impl_->datagrams.Value(); }

// --- HTTP responder ---------------------------------------------------------

struct HttpResponder::Impl {
  explicit Impl(std::string b) : body(std::move(b)) {}
  // Set before the thread starts and not changed afterwards, so serve() reads it without the lock.
  std::string body;
  ServiceThread service;
  tcp::acceptor acceptor{loopbackAcceptor(service.io)};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> requests;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      asio::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(service.io, serve(std::move(socket)), asio::detached);
    }
  }

  // Lowercasing keeps the length, so a position found in the copy also fits `head`. The leading
  // newline ties the match to the start of a line: "X-Content-Length:" doesn't count. The pattern
  // is 16 characters long, and stoul skips the blank after it and stops at the line end, so
  // "Content-Length: 5" gives 5. Without the header the body length is 0.
  static std::size_t contentLength(const std::string& head) {
    std::string lowerHead = head;
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lowerHead.find("\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 16));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buf;
    for (;;) {
      asio::error_code ec;
      // May read beyond the blank line; headSize covers only the head with its delimiter, and the
      // rest stays in `buf` as the start of the body.
      const std::size_t headSize = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buf), "\r\n\r\n", redirect_error(use_awaitable, ec));
      if (ec) co_return;
      std::string head = buf.substr(0, headSize);
      buf.erase(0, headSize);
      const std::size_t length = contentLength(head);
      // Reads only what is missing: with a length of 10 and 4 bytes already in `buf`, 6 more.
      if (buf.size() < length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                  asio::transfer_exactly(length - buf.size()),
                                  redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
      // Bytes past the body belong to the next request and stay for the next round.
      buf.erase(0, length);
      {
        // Recorded before the response goes out, so a test that has the response also finds the
        // head in Requests(). The block releases the lock before the co_await; held across it, it
        // could block another connection's coroutine on this same thread.
        std::lock_guard lock(mu);
        requests.push_back(std::move(head));
        cv.notify_all();
      }
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(socket, asio::buffer(response), redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

HttpResponder::HttpResponder(std::string body) : impl_(std::make_unique<Impl>(std::move(body))) {
  asio::co_spawn(impl_->service.io, impl_->acceptLoop(), asio::detached);
  impl_->service.Run();
}
HttpResponder::~HttpResponder() { impl_->service.Stop(); }
std::uint16_t HttpResponder::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<std::string> HttpResponder::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool HttpResponder::WaitRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace quobel::testing
