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
  if (peeked_ || SSL_pending(stream_.native_handle()) > 0) co_return std::error_code{};
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&peekedByte_, 1), use_nothrow);
  if (ec) co_return ec;
  peeked_ = n == 1;
  co_return std::error_code{};
}

std::size_t TlsConn::ReadableBytes() {
  // Decrypted bytes that a read returns without waiting.
  return (peeked_ ? 1 : 0) + static_cast<std::size_t>(SSL_pending(stream_.native_handle()));
}

awaitable<std::pair<std::error_code, std::size_t>> TlsConn::ReadSome(asio::mutable_buffer buf) {
  std::size_t got = 0;
  auto* out = static_cast<std::uint8_t*>(buf.data());
  if (peeked_ && buf.size() > 0) {
    out[0] = peekedByte_;
    peeked_ = false;
    got = 1;
    // Take the rest of the record without waiting for more.
    while (got < buf.size() && SSL_pending(stream_.native_handle()) > 0) {
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(out + got, buf.size() - got), use_nothrow);
      if (ec || n == 0) break;
      got += n;
    }
    co_return std::pair{std::error_code{}, got};
  }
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
