#pragma once

// Small loopback services that play the client's local service in tests. Each
// binds 127.0.0.1 on an ephemeral port in its constructor (std::runtime_error
// when it cannot), serves on a thread of its own and stops in its destructor.
// Every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quobel::testing {

// Writes back every byte it reads, per connection, until the peer closes.
class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  std::uint16_t Port() const;
  int Connections() const;  // accepted so far
  bool WaitConnections(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends every datagram back to where it came from.
class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  std::uint16_t Port() const;
  int Datagrams() const;  // received so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers every HTTP/1.1 request (head plus Content-Length body) on a kept-alive
// connection with 200, "Content-Type: text/plain" and `body`, and records the
// request heads.
class HttpResponder {
 public:
  explicit HttpResponder(std::string body = "hello from the local service\n");
  ~HttpResponder();
  std::uint16_t Port() const;
  std::vector<std::string> Requests() const;  // heads, in arrival order
  bool WaitRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quobel::testing
