#pragma once

// One network connection of the data plane: a TCP stream, a TLS stream over
// TCP, or a connected UDP socket. Every member is called on the executor the
// connection was made with (its handler's strand).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "tunnel/asio_types.h"

namespace quobel::tunnel {

class Conn {
 public:
  virtual ~Conn() = default;

  // Completes when a read would return without waiting.
  virtual awaitable<std::error_code> WaitReadable() = 0;
  // Bytes a read can return now; 0 when unknown.
  virtual std::size_t ReadableBytes() = 0;
  // One stream read, or one whole datagram.
  virtual awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes all the bytes of one message (one datagram on UDP).
  virtual awaitable<std::error_code> WriteAll(asio::const_buffer buf) = 0;
  virtual void Close() = 0;
  virtual bool IsDatagram() const { return false; }
  virtual std::string RemoteAddress() const = 0;

  // A short text naming the connection's use ("ctrl" for the probe).
  std::string connType;
};

using ConnPtr = std::shared_ptr<Conn>;

class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadableBytes() override;
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override;
  void Close() override;
  std::string RemoteAddress() const override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class TlsConn final : public Conn {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  explicit TlsConn(Stream stream) : stream_(std::move(stream)) {}
  awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadableBytes() override;
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override;
  void Close() override;
  std::string RemoteAddress() const override;
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  // Records that TLS has already taken off the socket are invisible to a
  // readiness wait, so the wait is a one-byte read; the byte is kept here for
  // the next ReadSome.
  std::uint8_t peekedByte_ = 0;
  bool peeked_ = false;
};

class UdpConn final : public Conn {
 public:
  explicit UdpConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadableBytes() override;
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<std::error_code> WriteAll(asio::const_buffer buf) override;
  void Close() override;
  bool IsDatagram() const override { return true; }
  std::string RemoteAddress() const override;

 private:
  asio::ip::udp::socket socket_;
};

// End of stream, a closed socket, a cancelled operation and a TLS stream cut
// without close_notify are the normal ways a connection ends.
bool IsNormalClose(const std::error_code& ec);

}  // namespace quobel::tunnel
