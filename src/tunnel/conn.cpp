#include "tunnel/conn.h"

#include <openssl/ssl.h>

namespace quobel::tunnel {

namespace {

template <class Endpoint>
std::string FormatEndpoint(const Endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

template <class Socket>
void CloseSocket(Socket& s) {
  std::error_code ignored;
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
    s.shutdown(asio::socket_base::shutdown_both, ignored);
  }
  s.close(ignored);
}

}  // namespace

bool IsNormalClose(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

awaitable<std::error_code> TcpConn::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_nothrow);
  co_return ec;
}

std::size_t TcpConn::ReadableBytes() {
  std::error_code ec;
  const std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

awaitable<std::pair<std::error_code, std::size_t>> TcpConn::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, use_nothrow);
  co_return std::pair{ec, n};
}

awaitable<std::error_code> TcpConn::WriteAll(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(socket_, buf, use_nothrow);
  (void)n;
  co_return ec;
}

void TcpConn::Close() { CloseSocket(socket_); }

std::string TcpConn::RemoteAddress() const {
  std::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

awaitable<std::error_code> TlsConn::WaitReadable() {
  // Bytes that TLS has already decrypted never show up on the socket.
  if (SSL_pending(stream_.native_handle()) > 0) co_return std::error_code{};
  auto [ec] = co_await stream_.next_layer().async_wait(asio::socket_base::wait_read, use_nothrow);
  co_return ec;
}

std::size_t TlsConn::ReadableBytes() {
  std::error_code ec;
  std::size_t n = stream_.next_layer().available(ec);
  if (ec) n = 0;
  return n + static_cast<std::size_t>(SSL_pending(stream_.native_handle()));
}

awaitable<std::pair<std::error_code, std::size_t>> TlsConn::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await stream_.async_read_some(buf, use_nothrow);
  co_return std::pair{ec, n};
}

awaitable<std::error_code> TlsConn::WriteAll(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(stream_, buf, use_nothrow);
  (void)n;
  co_return ec;
}

void TlsConn::Close() { CloseSocket(stream_.next_layer()); }

std::string TlsConn::RemoteAddress() const {
  std::error_code ec;
  const auto ep = stream_.next_layer().remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

awaitable<std::error_code> UdpConn::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_nothrow);
  co_return ec;
}

std::size_t UdpConn::ReadableBytes() {
  std::error_code ec;
  const std::size_t n = socket_.available(ec);
  return ec ? 0 : n;
}

awaitable<std::pair<std::error_code, std::size_t>> UdpConn::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_receive(buf, use_nothrow);
  co_return std::pair{ec, n};
}

awaitable<std::error_code> UdpConn::WriteAll(asio::const_buffer buf) {
  auto [ec, n] = co_await socket_.async_send(buf, use_nothrow);
  (void)n;
  co_return ec;
}

void UdpConn::Close() { CloseSocket(socket_); }

std::string UdpConn::RemoteAddress() const {
  std::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

}  // namespace quobel::tunnel
